#include "c/shortcut_binder.h"

#include "c/auxiliary.h"
#include "c/boolean.h"
#include "c/compiled_kernel.h"
#include "c/environment.h"
#include "c/exception.h"
#include "c/number.h"
#include "c/shortcut_kind.h"
#include "c/symbol.h"
#include "c/variable.h"
#include "c/vector.h"

namespace {

OmObject* lambda_symbol() { return get_lambda_symbol_object(); }
OmObject* let_symbol() { return get_let_symbol_object(); }

OM_INLINE bool has_length(OmObject* list, int length) {
  for (; length > 0; length--) {
    if (!is_non_empty_om_list(list)) return false;
    list = get_tail_om_list(list);
  }
  return is_empty_om_list(list);
}

// Whether the list begins with `head` and has exactly `length` elements.
OM_INLINE bool is_form(OmObject* term, OmObject* head, int length) {
  return is_non_empty_om_list(term) && get_head_om_list(term) == head && has_length(term, length);
}

OM_INLINE bool is_lambda_form(OmObject* term) { return is_form(term, lambda_symbol(), 3); }
OM_INLINE bool is_let_form(OmObject* term) { return is_form(term, let_symbol(), 4); }

OmObject* second_element(OmObject* list) { return get_head_om_list(get_tail_om_list(list)); }
OmObject* third_element(OmObject* list) { return second_element(get_tail_om_list(list)); }
OmObject* fourth_element(OmObject* list) { return third_element(get_tail_om_list(list)); }

// The list of what `each` gives for the elements of a list, which shares the cells after the last
// element that it changes, or is the list itself where it changes none. Null where `each` gives
// null, or where the list ends in an atom and map would raise.
template <typename Each>
OmObject* map_sharing(OmObject* list, Each each) {
  ListBuilder changed;
  OmObject* unchanged = list;  // The first cell not yet copied into `changed`.
  OmObject* rest = list;
  for (; is_non_empty_om_list(rest); rest = get_tail_om_list(rest)) {
    OmObject* element = get_head_om_list(rest);
    OmObject* result = each(element);
    if (is_null(result)) return nullptr;
    if (result == element) continue;
    for (; unchanged != rest; unchanged = get_tail_om_list(unchanged)) {
      append_element(&changed, get_head_om_list(unchanged));
    }
    append_element(&changed, result);
    unchanged = get_tail_om_list(rest);
  }
  if (!is_empty_om_list(rest)) return nullptr;
  return unchanged == list ? list : finish_list(&changed, unchanged);
}

// A binder's substitution replaces a symbol by identity alone. One of lambda or let would also
// unmake the binders inside it.
bool has_plain_variable(OmObject* binder) {
  OmObject* variable = second_element(binder);
  return is_om_symbol(variable) && variable != lambda_symbol() && variable != let_symbol();
}

// Each name that a binder around the walk binds has the list of those binders, innermost first,
// each as [Depth | Fresh]: the number of binders outside it, and the name that it gives.
struct Renaming {
  Environment* binders;
  OmInteger depth;
};

// The steps substitute for a binder's variable in its scope, outermost binder first, so a name
// takes the fresh name of its innermost binder; and a binder inside that one which happens to bind
// the fresh name takes it on again.
OmObject* renamed(const Renaming& renaming, OmObject* name) {
  OmInteger outside = -1;
  for (;;) {
    OmObject* binders = lookup_environment(name, renaming.binders);
    if (is_null(binders) || is_empty_om_list(binders)) return name;
    OmObject* innermost = get_head_om_list(binders);
    OmInteger depth = get_small_integer(get_head_om_list(innermost));
    if (depth <= outside) return name;
    outside = depth;
    name = get_tail_om_list(innermost);
  }
}

OmObject* rename_binders(Renaming& renaming, OmObject* term);

OmObject* rename_in_scope(Renaming& renaming, OmObject* variable, OmObject* fresh, OmObject* body) {
  OmObject* outer = lookup_environment(variable, renaming.binders);
  if (is_null(outer)) outer = get_empty_om_list();
  OmObject* binder = create_om_list(create_om_number_l(renaming.depth), fresh);
  extend_environment(variable, create_om_list(binder, outer), renaming.binders);
  renaming.depth++;
  OmObject* renamed_body = rename_binders(renaming, body);
  renaming.depth--;
  extend_environment(variable, outer, renaming.binders);
  return renamed_body;
}

// Each fresh name is drawn before anything inside its binder is converted, as the steps draw it.
// Null where the steps must do the work: at a binder whose variable they would replace otherwise
// than by identity, and at a list that ends in an atom, where map raises once it has converted
// what comes before.
OmObject* rename_binders(Renaming& renaming, OmObject* term) {
  static OmObject* const gensym = get_or_create_symbol_by_name_c("gensym");
  static OmObject* const lambda_prefix = get_or_create_symbol_by_name_c("Z");
  static OmObject* const let_prefix = get_or_create_symbol_by_name_c("W");
  check_stack_depth();
  if (is_om_symbol(term)) return renamed(renaming, term);
  if (is_lambda_form(term)) {
    if (!has_plain_variable(term)) return nullptr;
    OmObject* fresh = call_by_name(gensym, lambda_prefix);
    OmObject* body = rename_in_scope(renaming, second_element(term), fresh, third_element(term));
    return is_null(body) ? nullptr : list_of(lambda_symbol(), fresh, body);
  }
  if (is_let_form(term)) {
    if (!has_plain_variable(term)) return nullptr;
    OmObject* fresh = call_by_name(gensym, let_prefix);
    OmObject* value = rename_binders(renaming, third_element(term));
    if (is_null(value)) return nullptr;
    OmObject* body = rename_in_scope(renaming, second_element(term), fresh, fourth_element(term));
    return is_null(body) ? nullptr : list_of(let_symbol(), fresh, value, body);
  }
  if (!is_non_empty_om_list(term)) return term;
  return map_sharing(term, [&](OmObject* element) { return rename_binders(renaming, element); });
}

// As `=` finds them; a symbol is equal only to itself.
OM_INLINE bool is_same_term(OmObject* term, OmObject* old) {
  return is_om_symbol(old) ? term == old : is_om_object_equal(term, old);
}

// vesk.beta, which shares every part that holds nothing to replace.
OmObject* substitute(OmObject* old, OmObject* replacement, OmObject* term) {
  check_stack_depth();
  if (is_same_term(term, old)) return replacement;
  if (!is_non_empty_om_list(term)) return term;
  if (is_lambda_form(term) && is_same_term(second_element(term), old)) return term;
  if (is_let_form(term) && is_same_term(second_element(term), old)) {
    OmObject* value = third_element(term);
    OmObject* substituted = substitute(old, replacement, value);
    if (is_null(substituted)) return nullptr;
    if (substituted == value) return term;
    return list_of(let_symbol(), second_element(term), substituted, fourth_element(term));
  }
  return map_sharing(term,
                     [&](OmObject* element) { return substitute(old, replacement, element); });
}

// The variable patterns of a rule, which vesk.triple-stack replaces by their places one vesk.beta
// after another. A substitution is held off inside each binder of its variable.
struct Substitution {
  OmObject* variable;
  OmObject* place;
  OmInteger binders;  // Those of the variable around the walk.
};

struct Substitutions {
  Substitution* each;
  OmSize count;
  OmSize held_off;
};

// Each substitution in turn takes the atom as those before it have left it.
OmObject* substituted_atom(const Substitutions& substitutions, OmObject* atom) {
  for (OmSize index = 0; index < substitutions.count; index++) {
    const Substitution& substitution = substitutions.each[index];
    if (substitution.binders == 0 && atom == substitution.variable) atom = substitution.place;
  }
  return atom;
}

void count_binders(Substitutions& substitutions, OmObject* variable, OmInteger change) {
  for (OmSize index = 0; index < substitutions.count; index++) {
    Substitution& substitution = substitutions.each[index];
    if (substitution.variable != variable) continue;
    bool was_held_off = substitution.binders > 0;
    substitution.binders += change;
    substitutions.held_off += (substitution.binders > 0) - was_held_off;
  }
}

OmObject* substitute_each(Substitutions& substitutions, OmObject* term);

OmObject* substitute_in_scope(Substitutions& substitutions, OmObject* variable, OmObject* body) {
  count_binders(substitutions, variable, 1);
  OmObject* substituted = substitute_each(substitutions, body);
  count_binders(substitutions, variable, -1);
  return substituted;
}

// A binder's variable is never replaced: the substitution of that variable leaves the binder
// alone, and the others find another name there. Where every substitution is held off, no
// vesk.beta looks inside.
OmObject* substitute_each(Substitutions& substitutions, OmObject* term) {
  check_stack_depth();
  if (!is_non_empty_om_list(term)) return substituted_atom(substitutions, term);
  if (substitutions.held_off == substitutions.count) return term;
  if ((is_lambda_form(term) || is_let_form(term)) && is_om_symbol(second_element(term))) {
    OmObject* variable = second_element(term);
    if (is_lambda_form(term)) {
      OmObject* body = third_element(term);
      OmObject* substituted = substitute_in_scope(substitutions, variable, body);
      if (is_null(substituted)) return nullptr;
      return substituted == body ? term : list_of(lambda_symbol(), variable, substituted);
    }
    OmObject* value = third_element(term);
    OmObject* body = fourth_element(term);
    OmObject* substituted_value = substitute_each(substitutions, value);
    if (is_null(substituted_value)) return nullptr;
    OmObject* substituted_body = substitute_in_scope(substitutions, variable, body);
    if (is_null(substituted_body)) return nullptr;
    if (substituted_value == value && substituted_body == body) return term;
    return list_of(let_symbol(), variable, substituted_value, substituted_body);
  }
  return map_sharing(term,
                     [&](OmObject* element) { return substitute_each(substitutions, element); });
}

// vesk.unprotect, in the same way; null also at a tuple that fst or snd would refuse.
OmObject* unprotect(OmObject* term) {
  static OmObject* const pair = get_or_create_symbol_by_name_c("@p");
  check_stack_depth();
  if (is_form(term, get_protect_symbol_object(), 2)) return unprotect(second_element(term));
  if (is_non_empty_om_list(term)) return map_sharing(term, unprotect);
  if (!is_om_vector_tagged(term, get_tuple_symbol())) return term;
  if (get_vector_stored_size(get_vector(term)) != 3) return nullptr;
  OmObject* first = unprotect(read_vector_slot(get_vector(term), 1));
  if (is_null(first)) return nullptr;
  OmObject* second = unprotect(read_vector_slot(get_vector(term), 2));
  return is_null(second) ? nullptr : call_by_name(pair, first, second);
}

// What variable? gives for an atom, or null where only its steps can tell.
OmObject* variable_test(OmObject* atom) {
  // The steps give false where str raises, as it does for these.
  if (is_empty_om_list(atom) || is_om_vector(atom)) return get_false_boolean_object();
  return om_variable_shortcut(atom);
}

// The number of binders around the walk of each name that is bound there, and the free
// occurrences of variables that it has met, the latest first.
struct FreeVariables {
  Environment* bound;
  OmObject* occurrences;
};

void count_binding(FreeVariables& gathering, OmObject* name, OmInteger change) {
  OmObject* count = lookup_environment(name, gathering.bound);
  OmInteger before = is_null(count) ? 0 : get_small_integer(count);
  extend_environment(name, create_om_number_l(before + change), gathering.bound);
}

bool is_bound(const FreeVariables& gathering, OmObject* name) {
  OmObject* count = lookup_environment(name, gathering.bound);
  return is_not_null(count) && get_small_integer(count) > 0;
}

bool gather_free_occurrences(FreeVariables& gathering, OmObject* term);

// Only a symbol can be equal to a variable.
bool gather_in_scope(FreeVariables& gathering, OmObject* variable, OmObject* body) {
  if (!is_om_symbol(variable)) return gather_free_occurrences(gathering, body);
  count_binding(gathering, variable, 1);
  bool is_known = gather_free_occurrences(gathering, body);
  count_binding(gathering, variable, -1);
  return is_known;
}

// False where an atom is left to the steps. The steps take each tail of a list as a term of its
// own, so a tail can be a binder too.
bool gather_free_occurrences(FreeVariables& gathering, OmObject* term) {
  check_stack_depth();
  for (;;) {
    if (!is_non_empty_om_list(term)) {
      OmObject* is_variable = variable_test(term);
      if (is_null(is_variable)) return false;
      if (is_variable == get_true_boolean_object() && !is_bound(gathering, term)) {
        gathering.occurrences = create_om_list(term, gathering.occurrences);
      }
      return true;
    }
    if (is_form(term, get_protect_symbol_object(), 2)) return true;
    if (is_let_form(term)) {
      return gather_free_occurrences(gathering, third_element(term)) &&
             gather_in_scope(gathering, second_element(term), fourth_element(term));
    }
    if (is_lambda_form(term)) {
      return gather_in_scope(gathering, second_element(term), third_element(term));
    }
    if (!gather_free_occurrences(gathering, get_head_om_list(term))) return false;
    term = get_tail_om_list(term);
  }
}

}  // namespace

// Where the steps must do the work, they draw the fresh names again from the same count, and
// find the names that the walk has interned as new as ever: nothing refers to those.
OmObject* om_alpha_convert_shortcut(OmObject* term) {
  static OmObject* const counter = get_or_create_symbol_by_name_c("vesk.*gensym*");
  OmObject* count = get_om_symbol_variable_value(counter);
  Renaming renaming{create_environment(), 0};
  OmObject* converted = rename_binders(renaming, term);
  if (is_null(converted)) set_om_symbol_variable_value(counter, count);
  return converted;
}

OmObject* om_beta_shortcut(OmObject* old, OmObject* replacement, OmObject* term) {
  return substitute(old, replacement, term);
}

OmObject* om_triple_stack_shortcut(OmObject* tests, OmObject* patterns, OmObject* places,
                                   OmObject* action) {
  static OmObject* const self = get_or_create_symbol_by_name_c("vesk.triple-stack");
  static OmObject* const equal = get_or_create_symbol_by_name_c("=");
  // The steps finish a rule once its patterns are matched, and take a constructor apart.
  OmSize variables = 0;
  OmObject* pattern = patterns;
  OmObject* place = places;
  for (; is_non_empty_om_list(pattern); pattern = get_tail_om_list(pattern)) {
    OmObject* is_variable = variable_test(get_head_om_list(pattern));
    if (is_null(is_variable) || has_length(get_head_om_list(pattern), 3) ||
        !is_non_empty_om_list(place) || !is_om_symbol(get_head_om_list(place))) {
      return nullptr;
    }
    variables += is_variable == get_true_boolean_object();
    place = get_tail_om_list(place);
  }
  if (pattern == patterns || !is_empty_om_list(pattern) || !is_empty_om_list(place)) return nullptr;
  auto* each = static_cast<Substitution*>(vesk_calloc(variables, sizeof(Substitution)));
  if (is_null(each)) return nullptr;
  Substitutions substitutions{each, 0, 0};
  // A constant becomes a test instead, and the latest test comes first.
  place = places;
  for (OmObject* constant : elements_of(patterns)) {
    OmObject* parameter = get_head_om_list(place);
    if (variable_test(constant) == get_true_boolean_object()) {
      each[substitutions.count++] = {constant, parameter, 0};
    } else {
      tests = create_om_list(list_of(equal, constant, parameter), tests);
    }
    place = get_tail_om_list(place);
  }
  OmObject* substituted = substitute_each(substitutions, action);
  if (is_null(substituted)) return nullptr;
  return call_by_name(self, tests, get_empty_om_list(), get_empty_om_list(), substituted);
}

OmObject* om_unprotect_shortcut(OmObject* term) { return unprotect(term); }

OmObject* om_free_variables_shortcut(OmObject* bound, OmObject* term) {
  FreeVariables gathering{create_environment(), get_empty_om_list()};
  for (; is_non_empty_om_list(bound); bound = get_tail_om_list(bound)) {
    OmObject* name = get_head_om_list(bound);
    if (is_om_symbol(name)) count_binding(gathering, name, 1);
  }
  // element? raises at a list that ends in an atom, once it gets there.
  if (!is_empty_om_list(bound) || !gather_free_occurrences(gathering, term)) return nullptr;
  // Each variable stands once, at the place of its last free occurrence.
  Environment* listed = create_environment();
  OmObject* variables = get_empty_om_list();
  for (OmObject* variable : elements_of(gathering.occurrences)) {
    if (is_not_null(lookup_environment(variable, listed))) continue;
    extend_environment(variable, get_true_boolean_object(), listed);
    variables = create_om_list(variable, variables);
  }
  return variables;
}
