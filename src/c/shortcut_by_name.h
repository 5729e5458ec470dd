// How a shortcut goes on once it has run code of the program's own: the function given to map, a
// print hook, the rest of a proof.
//
// After each return of that code, the shortcut goes on in its own way only if is_kernel_intact
// still holds. Otherwise each call that the function's steps make from that point on is made here
// by go_on_by_name, in their order and with their arguments, their selectors of lists among them,
// and nothing that they do by a call is done here in place.
//
// A shortcut gives what the steps give because it is entered only while every function that they
// call is the kernel's own. The program's code may rebind any of them, and the steps would then
// call what the slots hold: done in place, the rest would give another answer, or leave out calls
// that a program can count. A call by name is right whether or not anything was rebound, so what
// the steps do with a value that the program's code made, which may be anything (a hook's value
// that is no text), is done by name in either case.
//
// Only the sources of the shortcuts include this header: it needs c/compiled_kernel.h, which
// includes c/shortcut.h.
#pragma once

#include <algorithm>
#include <cstddef>

#include "c/compiled_kernel.h"
#include "c/symbol.h"

// The name of a function, spelled as a template argument.
template <std::size_t size>
struct FunctionName {
  char text[size];
  consteval FunctionName(const char (&name)[size]) { std::copy_n(name, size, text); }
};

// A call that the steps make once the program's code has returned, through the slot of the name.
template <FunctionName name, typename... Objects>
OM_INLINE OmObject* go_on_by_name(Objects... objects) {
  static OmObject* const symbol = get_or_create_symbol_by_name_c(name.text);
  return call_by_name(symbol, objects...);
}
