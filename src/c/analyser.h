// From forms to nodes. Analysis has no effects and finds no faults: a malformed form becomes a node
// that raises if it is ever reached.
#pragma once

#include "c/node.h"

void initialize_analyser();

// Where a form stands.
struct Context {
  Code* code;  // The body that it is part of.
  const Scope* scope;
  int next_slot;
  int depth = 0;
  int operand_level = 0;  // How many forms are waiting for a value around this one.
  bool is_tail = true;
  bool keeps_frame =
      false;           // A call in tail position still takes a frame, as the goal of an inference.
  int loop_size = -1;  // When the body is a rewritten loop, the number of its variables.
  // Once the form has its value, nothing reads a slot from this one up until it has been written
  // again. It is 0 where the value is the frame's, or goes to a `let` that has lent the frame.
  int free_above = 0;
  bool is_lent = false;  // The value goes to such a `let`, not out of the frame.
  // A slot that holds false while the rest of a long nest of clauses runs, or -1
  // (special_form.cpp).
  int false_slot = -1;
};

inline Context as_operand(Context context) {
  context.operand_level++;
  context.is_tail = false;
  context.keeps_frame = false;
  context.free_above = context.next_slot;
  return context;
}

// The last argument of a call of a function: it runs once the others have their values, and the
// call reads nothing from the frame after it.
inline Context as_last_argument(Context context) {
  int free_above = context.free_above;
  context = as_operand(context);
  context.free_above = free_above;
  return context;
}

// The context inside a binding of the name to the next free slot, which holds its value.
Context bind_to_next_slot(OmObject* name, Context context);

// The same, for a variable that is read through a node of its own.
Context bind_node(OmObject* name, Node* variable, Context context);

const Scope* create_outermost_scope(Environment* environment);

// The node of the variable in the frame, or null.
Node* find_variable(OmObject* name, const Scope* scope);

// Whether the form starts with the symbol, and no variable hides it.
bool is_form_of(OmObject* form, OmObject* symbol, const Scope* scope);

// The present values of the variables in scope, for a form that turns up at run time.
Environment* capture_environment(const Scope* scope, Frame frame);

Node* create_constant(OmObject* value);
Node* create_variable(int slot);  // Reads the slot.
Node* create_failure(const char* message);
Node* create_let(int slot, Node* value, Node* body);

// A `let` whose value is the frame's last use but for the slots below `slot`, which only its body
// reads. Those are kept aside while the value runs, so that the value's calls in tail position may
// take over the frame, as they would if they gave the frame's value.
Node* create_lending_let(int slot, Node* value, Node* body);

// What runs a Let whose variable takes that slot, lending it the frame.
Executor* choose_lending_let(int slot);

// Whether a `let` there may lend its frame: the frame must be the `let`'s to give, and the slots to
// keep aside few.
bool can_lend_frame(const Context& context);
Context as_lent_value(Context context);

// Whether the form, in tail position, may end in a call that takes the frame over. Nothing depends
// on the answer but speed, so it is a guess from the form alone, which a variable or a rebinding
// may make wrong.
bool may_end_in_call(OmObject* form);

// Only calls check the stack when they run, so deeply nested forms get a check every few levels.
Node* guard_depth(Node* node, const Context& context);

Node* analyse(OmObject* form, Context context);

// A list, taking its head to have this symbol as its value.
Node* analyse_with_head(OmObject* symbol, OmObject* form, Context context);

// A call node with the analysed arguments of the form, but with no head and no executor yet. The
// arguments of a call of a named function are all evaluated before it is made.
Call* analyse_arguments(OmObject* form, Context context, bool is_named_call = false);

// Analyses the body if that has not been done yet.
const Code& get_user_function_code(UserFunction* function);
