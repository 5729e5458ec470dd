// The predefined symbols. They are interned at start-up, so that the runtime can recognise them by
// identity: X(if, "if") declares if_symbol_object and get_if_symbol_object().
#pragma once

#include "c/om.h"

// clang-format off
#define OM_PRIMITIVE_SYMBOLS(X) \
  X(if, "if") X(and, "and") X(or, "or") X(cond, "cond") X(intern, "intern") X(pos, "pos") \
  X(tlstr, "tlstr") X(cn, "cn") X(str, "str") X(is_string, "string?") X(n_to_string, "n->string") \
  X(string_to_n, "string->n") X(set, "set") X(value, "value") X(simple_error, "simple-error") \
  X(trap_error, "trap-error") X(error_to_string, "error-to-string") X(cons, "cons") X(hd, "hd") \
  X(tl, "tl") X(is_cons, "cons?") X(defun, "defun") X(lambda, "lambda") X(let, "let") \
  X(is_equal, "=") X(eval_om, "eval-om") X(freeze, "freeze") X(type, "type") \
  X(absvector, "absvector") X(set_absvector_element, "address->") \
  X(get_absvector_element, "<-address") X(is_absvector, "absvector?") X(write_byte, "write-byte") \
  X(read_byte, "read-byte") X(open, "open") X(close, "close") X(get_time, "get-time") X(add, "+") \
  X(subtract, "-") X(multiply, "*") X(divide, "/") X(is_greater, ">") X(is_less, "<") \
  X(is_greater_or_equal, ">=") X(is_less_or_equal, "<=") X(is_number, "number?")

// The two directions that a stream can be opened with, which are compared by identity like the
// other predefined symbols.
#define OM_STREAM_SYMBOLS(X) \
  X(in, "in") X(out, "out")

// The clock names that get_om_number_time accepts; it raises an error for other symbols.
#define OM_SYSTEM_SYMBOLS(X) \
  X(unix, "unix") X(run, "run")

// The first argument is pasted into C++ identifiers and the second is the name that programs use,
// so characters such as "?", "/" and "->" are spelled out in the first: X(is_symbol, "symbol?")
// declares is_symbol_symbol_object. Since it is only pasted, it may be a word that C++ reserves,
// such as `not`. It must be unique across all the lists, or the same variable would be defined
// twice.
#define OM_OVERWRITE_SYMBOLS(X) \
  X(exit, "exit") X(slash_dot, "/.") X(vesk_ebr, "vesk.ebr") X(hash, "hash") \
  X(is_symbol, "symbol?") X(is_boolean, "boolean?") X(is_integer, "integer?") \
  X(is_variable, "variable?") X(not, "not") X(value_slash_or, "value/or") \
  X(get_absvector_element_slash_or, "<-address/or") X(map, "map") X(reverse, "reverse") \
  X(append, "append") X(is_element, "element?") X(assoc, "assoc") X(occurrences, "occurrences") \
  X(nth, "nth") X(limit, "limit") X(dict, "dict") X(is_dict, "dict?") X(dict_count, "dict-count") \
  X(get_dict_value, "<-dict") X(get_dict_value_slash_or, "<-dict/or") X(set_dict_value, "dict->") \
  X(dict_rm, "dict-rm") X(dict_keys, "dict-keys") X(dict_values, "dict-values") \
  X(dict_fold, "dict-fold") X(length, "length") X(vesk_fail, "vesk.fail!") \
  X(vesk_hdtl, "vesk.hdtl") X(vesk_is_numbyte, "vesk.numbyte?") \
  X(read_file_as_charlist, "read-file-as-charlist") X(vesk_byte_to_digit, "vesk.byte->digit") \
  X(vesk_pvar, "vesk.pvar") X(vesk_is_pvar, "vesk.pvar?") \
  X(vesk_earmuff_prologvectors, "vesk.*prologvectors*") \
  X(vesk_earmuff_varcounter, "vesk.*varcounter*") X(vesk_valvector, "vesk.valvector") \
  X(vesk_null, "vesk.-null-") X(vesk_lazyderef, "vesk.lazyderef") X(vesk_deref, "vesk.deref") \
  X(vesk_is_occurs, "vesk.occurs?") X(vesk_bindv, "vesk.bindv") X(vesk_unbindv, "vesk.unbindv") \
  X(bind, "bind") X(vesk_lzy_equal_exclamation, "vesk.lzy=!") X(vesk_mk_pvar, "vesk.mk-pvar") \
  X(vesk_copy_vector, "vesk.copy-vector") X(vesk_resize_vector, "vesk.resize-vector") \
  X(vesk_resizeprocessvector, "vesk.resizeprocessvector") X(vesk_newpv, "vesk.newpv") \
  X(vesk_list_to_str, "vesk.list->str") X(vesk_str_to_str, "vesk.str->str") \
  X(vesk_vector_to_str, "vesk.vector->str") X(vesk_atom_to_str, "vesk.atom->str") \
  X(vesk_arg_to_str, "vesk.arg->str") X(vesk_compose, "vesk.compose") X(protect, "protect")

// The dot cannot stand in an identifier, so "c.loop" is reached through c_loop_symbol_object.
#define OM_EXTENSION_SYMBOLS(X) \
  X(c_loop, "c.loop") X(c_recur, "c.recur") X(c_quote, "c.quote") X(c_mcons, "c.mcons") \
  X(c_ocons, "c.ocons") X(c_nth_hd, "c.nth-hd") X(c_nth_tl, "c.nth-tl") X(c_flush, "c.flush")
// clang-format on

#define OM_PREDEFINED_SYMBOLS(X) \
  OM_PRIMITIVE_SYMBOLS(X)        \
  OM_STREAM_SYMBOLS(X)           \
  OM_SYSTEM_SYMBOLS(X)           \
  OM_OVERWRITE_SYMBOLS(X)        \
  OM_EXTENSION_SYMBOLS(X)

// Inline variables give every file that includes this header the same pointer. Each is null until
// register_symbol_objects has run, so a getter called earlier returns null, and a comparison with
// it recognises nothing.
#define OM_DECLARE_SYMBOL(name, text)    \
  inline OmObject* name##_symbol_object; \
  OM_INLINE OmObject* get_##name##_symbol_object() { return name##_symbol_object; }
// Declaration goes through the combined list, but registration goes through the separate ones. A
// new entry in an existing list is thus both declared and interned, while a new list needs a line
// in OM_PREDEFINED_SYMBOLS and a registering function of its own called from
// register_symbol_objects.
OM_PREDEFINED_SYMBOLS(OM_DECLARE_SYMBOL)

void register_symbol_objects();
