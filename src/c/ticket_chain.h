// A clause's new variables, made and given back in one node.
//
// A head that builds a term of new variables makes each with vesk.newpv and wraps all that follows
// in vesk.gc, which gives the ticket back if that fails: (vesk.gc B (let X1 (vesk.newpv B) (vesk.gc
// B ... (let Xn (vesk.newpv B) (vesk.gc B Rest))))). While nothing has been rebound, one node makes
// the variables, runs Rest and then makes the n + 1 calls of vesk.gc, all in one small frame.
#pragma once

#include "c/analyser.h"

// Finds the native functions of vesk.gc and vesk.newpv, once the slots hold them.
void adopt_ticket_functions();

// For a call of vesk.gc that prepare_in_place has prepared: a node that runs it together with the
// calls of vesk.newpv and vesk.gc that it wraps, or the call itself.
Node* chain_ticket_wrappers(Call* call);
