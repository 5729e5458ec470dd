// The Prolog group of the native replacements. A process number selects a vector of bindings in
// vesk.*prologvectors* and a count of variables in vesk.*varcounter*. Slot 0 of the vector of
// bindings holds its limit.
//
// Nothing installs this group, so its variable test and its dereferencing below run nowhere. Those
// that run are the kernel's vesk.pvar? and vesk.lazyderef (prolog.vesk), and the native shortcut's
// reading of them in shortcut_unify.cpp: mend those, not these.
#include <algorithm>

#include "c/overwrite.h"
#include "c/primitive.h"

namespace {

// The index is boxed as a number object because om_get_address takes its index as an Om object,
// like the slot numbers kept inside variables.
OmObject* get_om_vector_element(OmObject* vector, OmInteger index) {
  return om_get_address(vector, create_om_number_l(index));
}

// Returns what om_set_address returns, which om_mk_pvar goes on to use as the vector itself.
OmObject* set_om_vector_element(OmObject* vector, OmInteger index, OmObject* object) {
  return om_set_address(vector, create_om_number_l(index), object);
}

// Only a small integer passes, and anything else throws under the given function name, so the
// callers can do plain machine arithmetic on the result.
OmInteger require_limit(OmObject* limit, const char* name) {
  if (!is_small_integer(limit)) throw_wrong_kind(name, "an integer as a limit");
  return get_small_integer(limit);
}

OmObject* get_process_vectors() {
  return get_variable_value(get_vesk_earmuff_prologvectors_symbol_object());
}

OmObject* get_process_vector(OmObject* process) {
  return om_get_address(get_process_vectors(), process);
}

// --- Variables and their bindings ---

bool om_is_pvar(OmObject* term) {
  // The size is tested first, as an empty vector has no slot 0 to read. The marker is compared by
  // identity, so any vector that begins with this symbol counts as a variable.
  return is_om_vector(term) && get_om_vector_size(term) > 0 &&
         get_om_vector_element(term, 0) == get_vesk_pvar_symbol_object();
}

// A variable is a vector of two slots, the marker and then its number. It holds no value itself:
// the number is its slot in a process's vector of bindings.
OmObject* om_mk_pvar(OmObject* number) {
  OmObject* variable = set_om_vector_element(create_om_vector(2), 0, get_vesk_pvar_symbol_object());
  return set_om_vector_element(variable, 1, number);
}

OmObject* om_valvector(OmObject* variable, OmObject* process) {
  return om_get_address(get_process_vector(process), get_om_vector_element(variable, 1));
}

OmObject* om_bindv(OmObject* variable, OmObject* value, OmObject* process) {
  return om_set_address(get_process_vector(process), get_om_vector_element(variable, 1), value);
}

// Unbinding writes the null symbol, the mark at which om_lazyderef stops.
OmObject* om_unbindv(OmObject* variable, OmObject* process) {
  return om_bindv(variable, get_vesk_null_symbol_object(), process);
}

// Follows a chain of variables to its end but does not look inside a list. If variable 2 is bound
// to variable 3 and 3 is unbound, the result is variable 3.
OmObject* om_lazyderef(OmObject* term, OmObject* process) {
  while (om_is_pvar(term)) {
    OmObject* value = om_valvector(term, process);
    if (value == get_vesk_null_symbol_object()) break;
    term = value;
  }
  return term;
}

// Replaces bound variables throughout nested lists, building new cells as it goes. It recurses on
// the tail as well as the head, so a long list also uses stack, hence the depth check.
OmObject* om_deref(OmObject* term, OmObject* process) {
  check_stack_depth();
  term = om_lazyderef(term, process);
  if (!is_non_empty_om_list(term)) return term;
  return create_om_list(om_deref(get_head_om_list(term), process),
                        om_deref(get_tail_om_list(term), process));
}

// --- Unification ---

bool om_occurs(OmObject* wanted, OmObject* term) {
  // Only heads recurse, while the loop walks the tails, so depth grows with nesting and not with
  // length. Each remaining tail is itself compared with the wanted term, including the last one.
  check_stack_depth();
  for (; !is_om_object_equal(term, wanted); term = get_tail_om_list(term)) {
    if (!is_non_empty_om_list(term)) return false;
    if (om_occurs(wanted, get_head_om_list(term))) break;
  }
  return true;
}

// The binding lasts only while the continuation runs. It is undone before the result is returned,
// so that a caller can try another choice with the variable unbound.
OmObject* om_bind(OmObject* variable, OmObject* value, OmObject* process, OmObject* next) {
  om_bindv(variable, value, process);
  OmObject* result = eval_call(next);
  om_unbindv(variable, process);
  return result;
}

// The steps of unification call the functions that they name through their symbols, so that a
// rebinding of one of them takes effect.
bool can_bind(OmObject* variable, OmObject* value, OmObject* process) {
  // The value is dereferenced in full first, because om_occurs does not look through bindings and
  // would miss the variable behind another one.
  return om_is_pvar(variable) && eval_call(get_vesk_is_occurs_symbol_object(), variable,
                                           om_deref(value, process)) == get_false_boolean_object();
}

OmObject* bind_by_name(OmObject* variable, OmObject* value, OmObject* process, OmObject* next) {
  return eval_call(get_bind_symbol_object(), variable, value, process, next);
}

// Both terms must arrive lazily dereferenced, since a variable seen here is taken as unbound and
// om_bind would overwrite its value. The result is that of the continuation, or false where the
// terms do not unify.
OmObject* om_unify(OmObject* left, OmObject* right, OmObject* process, OmObject* next) {
  check_stack_depth();
  // This comes before the occurs check, which would refuse to bind a variable to itself.
  if (is_om_object_equal(left, right)) return eval_call(next);
  if (can_bind(left, right, process)) return bind_by_name(left, right, process, next);
  if (can_bind(right, left, process)) return bind_by_name(right, left, process, next);
  if (!is_non_empty_om_list(left) || !is_non_empty_om_list(right)) {
    return get_false_boolean_object();
  }
  // The tails are dereferenced only when the heads are unified, as that may have bound them.
  auto tail_of = [&](OmObject* list) {
    return list_of(get_vesk_lazyderef_symbol_object(), quote(get_tail_om_list(list)), process);
  };
  // This is code to be evaluated later, so the tails and the continuation are quoted to pass
  // through as they are. Frozen, it becomes the continuation of unifying the heads.
  OmObject* tails = list_of(get_vesk_lzy_equal_exclamation_symbol_object(), tail_of(left),
                            tail_of(right), process, quote(next));
  return eval_call(get_vesk_lzy_equal_exclamation_symbol_object(),
                   om_lazyderef(get_head_om_list(left), process),
                   om_lazyderef(get_head_om_list(right), process), process,
                   om_eval(list_of(get_freeze_symbol_object(), tails)));
}

// --- Room for new variables ---

OmObject* om_copy_vector(OmObject* source, OmObject* target, OmObject* source_limit,
                         OmObject* target_limit, OmObject* fill) {
  OmInteger last_copied = require_limit(source_limit, "vesk.copy-vector");
  // The loop runs to the larger limit, so the target needs room for that many slots beyond slot 0.
  // With limits 2 and 4, slots 1 and 2 are copied and 3 and 4 get the fill.
  OmInteger last = std::max(last_copied, require_limit(target_limit, "vesk.copy-vector"));
  for (OmInteger index = 1; index <= last; index++) {
    set_om_vector_element(target, index,
                          index <= last_copied ? get_om_vector_element(source, index) : fill);
  }
  return target;
}

OmObject* om_resize_vector(OmObject* vector, OmObject* limit, OmObject* fill) {
  // One slot more than the limit, as slot 0 holds the limit itself. The copy starts at slot 1 and
  // leaves it alone.
  OmObject* resized = create_om_vector(require_limit(limit, "vesk.resize-vector") + 1);
  set_om_vector_element(resized, 0, limit);
  return om_copy_vector(vector, resized, get_om_vector_element(vector, 0), limit, fill);
}

OmObject* om_resize_process_vector(OmObject* process, OmObject* limit) {
  // The argument is the present limit, not the wanted one: 10 gives a limit of 20, with slots 11
  // to 20 filled as unbound.
  OmObject* doubled = create_om_number_l(2 * require_limit(limit, "vesk.resizeprocessvector"));
  OmObject* resized =
      om_resize_vector(get_process_vector(process), doubled, get_vesk_null_symbol_object());
  return om_set_address(get_process_vectors(), process, resized);
}

OmObject* om_newpv(OmObject* process) {
  OmObject* counters = get_variable_value(get_vesk_earmuff_varcounter_symbol_object());
  // The count is raised before it is used, so a counter that starts at 0 gives 1 first and never
  // the slot of the limit.
  OmObject* count = add_om_number(om_get_address(counters, process), create_om_number_l(1));
  om_set_address(counters, process, count);
  OmObject* limit = get_om_vector_element(get_process_vector(process), 0);
  // Growth happens as the last slot is handed out: with a limit of 10, the tenth variable doubles
  // the vector, so the eleventh finds its slot ready.
  if (is_om_number_equal(count, limit)) {
    eval_call(get_vesk_resizeprocessvector_symbol_object(), process, limit);
  }
  return om_mk_pvar(count);
}

}  // namespace

#define OM_PROLOG_REPLACEMENTS(X)                                                   \
  X(vesk_is_pvar, "vesk.pvar?", om_is_pvar)                                         \
  X(vesk_valvector, "vesk.valvector", om_valvector)                                 \
  X(vesk_lazyderef, "vesk.lazyderef", om_lazyderef)                                 \
  X(vesk_deref, "vesk.deref", om_deref)                                             \
  X(vesk_is_occurs, "vesk.occurs?", om_occurs)                                      \
  X(vesk_bindv, "vesk.bindv", om_bindv)                                             \
  X(vesk_unbindv, "vesk.unbindv", om_unbindv)                                       \
  X(bind, "bind", om_bind)                                                          \
  X(vesk_lzy_equal_exclamation, "vesk.lzy=!", om_unify)                             \
  X(vesk_mk_pvar, "vesk.mk-pvar", om_mk_pvar)                                       \
  X(vesk_copy_vector, "vesk.copy-vector", om_copy_vector)                           \
  X(vesk_resize_vector, "vesk.resize-vector", om_resize_vector)                     \
  X(vesk_resizeprocessvector, "vesk.resizeprocessvector", om_resize_process_vector) \
  X(vesk_newpv, "vesk.newpv", om_newpv)

// The table is expanded twice here, once to define the primitives and once as the body of
// register_overwrite_prolog_primitive_om_functions.
OM_DEFINE_REPLACEMENT_GROUP(prolog, OM_PROLOG_REPLACEMENTS)
