// Native answers for a few kernel functions whose own steps take time in proportion to the square
// of a text, or many calls for one small answer. Only the trusting version of the function runs
// one, and so only while every function that it calls still holds its kernel version. Each gives
// what the function would give, or null for an argument that it leaves to the function's own steps.
#pragma once

#include "c/om.h"

// Notes the print hooks of the lambda table that the kernel's files have set up, so that a table
// that a program sets later is told apart from it.
void remember_kernel_print_hooks();

// integer?
OmObject* om_integer_shortcut(OmObject* object);

// vesk.misc?, for an integer.
OmObject* om_misc_code_shortcut(OmObject* object);

// vesk.explode-h: the unit strings of a string.
OmObject* om_explode_shortcut(OmObject* string);

// vesk.string->bytes: the codes of the bytes of a string.
OmObject* om_string_bytes_shortcut(OmObject* string);

// vesk.hashkey, for a value that is printed without the printer's rules for lists and vectors.
OmObject* om_hashkey_shortcut(OmObject* object);

// vesk.mod, for two integers whose doublings stay far inside the range.
OmObject* om_mod_shortcut(OmObject* number, OmObject* divisor);

// get, for a key that vesk.hashkey takes the short way, when the property is there.
OmObject* om_get_shortcut(OmObject* object, OmObject* pointer, OmObject* vector);

// arity, which also knows when get would raise and so give -1.
OmObject* om_arity_shortcut(OmObject* name);

// symbol? and variable?, for a symbol and for the kinds of value that they turn down at once.
OmObject* om_symbol_shortcut(OmObject* object);
OmObject* om_variable_shortcut(OmObject* object);

// vesk.insert-h: the bytes in front of the first directive move to the accumulator at once.
OmObject* om_insert_shortcut(OmObject* argument, OmObject* format, OmObject* done);

// vesk.proc-nl: every ~% becomes a line feed, in one pass.
OmObject* om_line_break_shortcut(OmObject* format);

// vesk.list->str and vesk.vector->str, in one pass, for a value in which nothing lacks a printed
// form and nothing has a print hook but tuples, while the lambda table holds the kernel's own hook
// for them.
OmObject* om_list_text_shortcut(OmObject* list, OmObject* mode);
OmObject* om_vector_text_shortcut(OmObject* vector, OmObject* mode);

// vesk.internal-to-vesk? and vesk.internal-to-P?: whether a name begins with a package and a dot.
OmObject* om_internal_to_vesk_shortcut(OmObject* name);
OmObject* om_internal_to_package_shortcut(OmObject* package, OmObject* name);

// vesk.<s-exprs>: the same items by vesk.read-items, which reads nesting and length by a loop.
OmObject* om_items_shortcut(OmObject* input);

// vector? and tuple?, which look at slot 0 of an absvector.
OmObject* om_vector_shortcut(OmObject* object);
OmObject* om_tuple_shortcut(OmObject* object);

// vesk.string->byte: the code of the byte at a position of a string, or vesk.eos.
OmObject* om_string_byte_shortcut(OmObject* string, OmObject* index);

// map: the results in their order in one pass, for as long as the function applied leaves every
// kernel function in place; then vesk.map-h takes over with what has been made.
OmObject* om_map_shortcut(OmObject* function, OmObject* list);

// adjoin of a symbol: the symbols of the list that it made last are known, so that a list that
// grows a name at a time is not searched again at every name.
OmObject* om_adjoin_shortcut(OmObject* object, OmObject* set);

// vesk.update-lambdatable: the entry goes into the table through its index, for a symbol.
OmObject* om_lambda_table_shortcut(OmObject* name, OmObject* arity);

// fn: the closure of the name's entry, found through the index of the table.
OmObject* om_fn_shortcut(OmObject* name);

// vesk.unify-values without the occurs check: the same bindings in the same order, and the same
// trail of them.
OmObject* om_unify_shortcut(OmObject* left, OmObject* right, OmObject* check, OmObject* bindings,
                            OmObject* trail);

// vesk.goal-cells: the cells that the hypotheses of a goal that holds no unbound variable take, or
// false.
OmObject* om_goal_cells_shortcut(OmObject* term, OmObject* type, OmObject* hyps, OmObject* bindings,
                                 OmObject* record);

// vesk.alpha-convert, where every binder binds a symbol other than lambda and let and every list
// ends in the empty list: the names that enclosing binders give are found through a table, where
// the steps make a substitution for each binder, and the parts that keep their names are shared.
OmObject* om_alpha_convert_shortcut(OmObject* term);

// vesk.triple-stack, for patterns that are variables and constants and places that are names: each
// variable is replaced by its place in one walk of the action, where the steps walk it once for
// each. Matching then ends with the steps.
OmObject* om_triple_stack_shortcut(OmObject* tests, OmObject* patterns, OmObject* places,
                                   OmObject* action);

// vesk.beta and vesk.unprotect, which share the parts of a term that they do not change, where the
// steps copy every list.
OmObject* om_beta_shortcut(OmObject* old, OmObject* replacement, OmObject* term);
OmObject* om_unprotect_shortcut(OmObject* term);

// vesk.find-free-vars, where each atom of the term is one that variable? is known to turn down or
// a symbol: the bound names are counted in a table, where the steps search a list of them.
OmObject* om_free_variables_shortcut(OmObject* bound, OmObject* term);
