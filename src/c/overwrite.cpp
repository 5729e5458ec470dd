/*
 * Implements a set of kernel functions natively, as operations that check their arguments, raise
 * an exception on a wrong kind, and otherwise compute the result directly. The tables near the end
 * pair each operation with its kernel name, and the registration functions generated from them put
 * the operations into the function slots of those symbols. Operations that take a function or a
 * frozen fallback call back into the evaluator, so program code can run in the middle of them.
 * List operations walk cells and build results with ListBuilder, and several use
 * require_end_of_list to reject a list with an improper end.
 */
#include "c/overwrite.h"

#include <cmath>

#include "c/dictionary.h"
#include "c/primitive.h"

namespace {

// Stops at the first thing that is not a cell. A proper list ends in the empty list and passes; [1
// | 2] stops at 2 and raises, and so does an argument that is no list at all, such as 5.
void require_end_of_list(OmObject* list, const char* message) {
  while (is_non_empty_om_list(list)) list = get_tail_om_list(list);
  if (!is_empty_om_list(list)) throw_om_exception(message);
}

// Applies the frozen expression to no arguments. Callers come here only once they know that they
// need the fallback, so its effects do not happen otherwise.
OmObject* eval_simple_closure_function_application(OmObject* frozen) {
  return apply_om_function_values(frozen, nullptr);
}

// --- toplevel ---

OmObject* om_exit(OmObject* status) {
  if (!is_om_number_l(status)) throw_om_exception("Argument of exit function should be a number");
  exit_with_om_status(status);
}

// --- core ---

OmInteger count_occurrences(OmObject* wanted, OmObject* tree) {
  check_stack_depth();
  OmInteger count = 0;
  // The tree is compared before it is opened, so a match is counted once and not searched inside.
  // Tails count as subtrees too: [2] occurs once in [1 2], and the empty list occurs twice in [1
  // [2]], at the end of the inner list and of the outer one. Only heads recurse, so a long flat
  // list takes no stack.
  for (; !is_om_object_equal(tree, wanted); tree = get_tail_om_list(tree)) {
    if (!is_non_empty_om_list(tree)) return count;
    count += count_occurrences(wanted, get_head_om_list(tree));
  }
  return count + 1;
}

bool is_form_of_size(OmObject* form, OmObject* head, OmSize size) {
  // The size counts cells whatever the list ends in, so the walk that follows is needed to reject
  // a form with an improper tail.
  if (get_head_om_list(form) != head || get_om_list_size(form) != size) return false;
  for (; size > 0; size--) form = get_tail_om_list(form);
  return is_empty_om_list(form);
}

// Replaces `old` by `replacement`, except where a binder has made it a new variable.
OmObject* om_ebr(OmObject* replacement, OmObject* old, OmObject* body) {
  check_stack_depth();
  // This comes before the test for a cell, so `old` may be a whole expression and not just a
  // variable. The recursion below also brings tails here, so a matching tail is replaced as well.
  if (is_om_object_equal(body, old)) return replacement;
  if (!is_non_empty_om_list(body)) return body;
  OmObject* variable = get_om_list_element(body, 1);
  bool is_abstraction = is_form_of_size(body, get_slash_dot_symbol_object(), 3) ||
                        is_form_of_size(body, get_lambda_symbol_object(), 3);
  // The abstraction comes back untouched if `old` occurs anywhere in its parameter. With X
  // replaced by 1, [/. X [f X]] stays as it is, while [/. Y [f X]] becomes [/. Y [f 1]].
  if (is_abstraction && count_occurrences(old, variable) > 0) return body;
  // The value of a let lies outside the scope of its variable, so it is still rewritten, while the
  // body is kept. With X replaced by 1, [let X [f X] X] becomes [let X [f 1] X].
  if (is_form_of_size(body, get_let_symbol_object(), 4) && is_om_object_equal(variable, old)) {
    return list_of(get_let_symbol_object(), variable,
                   om_ebr(replacement, old, get_om_list_element(body, 2)),
                   get_om_list_element(body, 3));
  }
  return create_om_list(om_ebr(replacement, old, get_head_om_list(body)),
                        om_ebr(replacement, old, get_tail_om_list(body)));
}

// --- sys: atoms and vectors ---

std::uint64_t djb2_hash(std::string_view text) {
  // Unsigned arithmetic wraps around on overflow, which is well defined. For "a", whose byte is
  // 97, the result is 33 * 5381 + 97 = 177670.
  std::uint64_t hash = 5381;
  for (unsigned char byte : text) hash = 33 * hash + byte;
  return hash;
}

// The limit must be at least 1, since it is the divisor. The remainder lies between 0 and limit -
// 1, and 0 is turned into 1: a hash of 177670 with limit 10 leaves 0 and so gives 1. A limit of 1
// gives 1 as well.
OmInteger bounded_hash(std::string_view text, OmInteger limit) {
  auto hash = static_cast<OmInteger>(djb2_hash(text) % static_cast<std::uint64_t>(limit));
  return hash == 0 ? 1 : hash;
}

OmObject* om_object_bounded_hash(OmObject* object, OmObject* limit) {
  // The kind is tested first because the accessor does not check it. The hash is taken from the
  // printed form, so objects that print alike get the same hash.
  if (!is_om_number_l(limit) || get_om_number_number_l(limit) < 1) {
    throw_wrong_kind("hash", "a positive integer as its limit");
  }
  return create_om_number_l(
      bounded_hash(om_object_to_string(object), get_om_number_number_l(limit)));
}

bool om_is_symbol(OmObject* object) { return is_om_symbol(object); }

bool om_is_integer(OmObject* object) {
  if (!is_om_number_d(object)) return is_om_number_l(object);
  double decimal = get_om_number_number_d(object);
  // A whole decimal such as 3.0 counts as an integer, and 3.5 does not. The upper bound is
  // exclusive because 2^63 itself does not fit in an OmInteger. The bounds also turn away the
  // infinities, and a NaN fails the comparisons.
  return decimal >= -0x1p63 && decimal < 0x1p63 && decimal == std::trunc(decimal);
}

bool om_is_variable(OmObject* object) {
  if (!is_om_symbol(object)) return false;
  char first = *get_string(get_om_symbol_name(object));
  return first >= 'A' && first <= 'Z';
}

bool om_not(OmObject* truth) {
  if (!is_om_boolean(truth)) throw_wrong_kind("not", "a boolean");
  return !get_boolean(truth);
}

OmObject* om_value_or(OmObject* name, OmObject* otherwise) {
  // A name that is not a symbol is treated like a symbol without a value: both run the fallback
  // and raise nothing here.
  OmObject* value = is_om_symbol(name) ? find_variable_value(name) : nullptr;
  return is_null(value) ? eval_simple_closure_function_application(otherwise) : value;
}

OmObject* om_get_address_or(OmObject* vector, OmObject* index, OmObject* otherwise) {
  // The order matters, as the size may be read only from a vector and the integer only from a
  // small integer. Valid indexes run from 0 to size - 1; anything else, including a first argument
  // that is no vector, runs the fallback.
  bool has_slot = is_om_vector(vector) && is_small_integer(index) &&
                  get_small_integer(index) >= 0 &&
                  get_small_integer(index) < get_om_vector_size(vector);
  return has_slot ? om_get_address(vector, index)
                  : eval_simple_closure_function_application(otherwise);
}

OmObject* om_limit(OmObject* vector) {
  if (!is_om_vector(vector)) throw_om_exception("Argument of limit should be a vector");
  // The limit of a vector is kept in its slot 0.
  return om_get_address(vector, create_om_number_l(0));
}

// --- sys: lists ---

OmObject* om_map(OmObject* function, OmObject* list) {
  ListBuilder values;
  // The function runs on the elements from front to back, and the end of the list is checked
  // afterwards. For [1 | 2] it has therefore already been called with 1 when the exception is
  // raised.
  for (OmObject* element : elements_of(list)) append_element(&values, eval_call(function, element));
  require_end_of_list(list, "Wrong arguments for map function");
  return finish_list(&values);
}

OmObject* om_reverse(OmObject* list) {
  if (!is_om_list(list)) throw_om_exception("Wrong argument for reverse function");
  return reverse_om_list(list);
}

OmObject* om_append(OmObject* front, OmObject* back) {
  require_end_of_list(front, "Wrong argument for append function");
  ListBuilder copy;
  for (OmObject* element : elements_of(front)) append_element(&copy, element);
  // The cells of the front are copied because lists must not change, while the back is shared.
  // With an empty front the builder has no last cell, and the back itself is returned. The back
  // need not be a list: [1] and 2 give [1 | 2].
  return finish_list(&copy, back);
}

// Something that is not a list has no elements to visit and gives false, where assoc would raise.
bool om_is_element(OmObject* wanted, OmObject* list) {
  for (OmObject* element : elements_of(list)) {
    if (is_om_object_equal(wanted, element)) return true;
  }
  return false;
}

OmObject* om_assoc(OmObject* key, OmObject* list) {
  for (OmObject* entry : elements_of(list)) {
    // Entries that are not cells are passed over. A hit returns the whole entry, key included, and
    // leaves the rest of the list unexamined, so an improper end is noticed only after a miss.
    if (is_non_empty_om_list(entry) && is_om_object_equal(key, get_head_om_list(entry))) {
      return entry;
    }
  }
  require_end_of_list(list, "Wrong argument for assoc function");
  return get_empty_om_list();
}

OmObject* om_occurrences(OmObject* wanted, OmObject* tree) {
  return create_om_number_l(count_occurrences(wanted, tree));
}

OmObject* om_nth(OmObject* position, OmObject* list) {
  if (!is_om_number_l(position)) throw_om_exception("First argument of nth should be an integer");
  OmInteger left = get_om_number_number_l(position);
  if (left < 1) throw_om_exception("First argument of nth should be greater than 0");
  for (OmObject* element : elements_of(list)) {
    // Positions count from 1. For position 2 in [a b], `left` drops to 1 at a and to 0 at b, which
    // is returned. Running out of elements leads to the exception below.
    if (--left == 0) return element;
  }
  throw_om_exception("Wrong arguments passed to nth");
}

OmObject* om_length(OmObject* list) {
  // Must come before the count, which would give 1 for [1 | 2].
  require_end_of_list(list, "Non-list argument passed to length");
  return create_om_number_l(get_om_list_size(list));
}

// --- sys: dictionaries ---

OmObject* require_dictionary(OmObject* object, const char* argument) {
  // The text in `argument` opens the message, so it has to read as its subject. The object is
  // handed back so that a check can be wrapped around an argument in place.
  if (!is_om_dictionary(object)) throw_om_exception({argument, " should be a dictionary"});
  return object;
}

// The argument is ignored, but it gives the operation its arity of 1.
OmObject* om_dict(OmObject*) { return create_om_dictionary(); }

OmObject* om_dict_count(OmObject* dictionary) {
  return get_om_dictionary_count(require_dictionary(dictionary, "Argument of dict-count"));
}

OmObject* om_dict_get(OmObject* dictionary, OmObject* key) {
  require_dictionary(dictionary, "First argument of <-dict");
  // A null reference stands for a missing key, which keeps it distinct from stored values such as
  // false or the empty list.
  if (OmObject* value = get_om_dictionary_value(dictionary, key)) return value;
  throw_om_exception("Dictionary value not found");
}

OmObject* om_dict_get_or(OmObject* dictionary, OmObject* key, OmObject* otherwise) {
  require_dictionary(dictionary, "First argument of <-dict/or");
  if (OmObject* value = get_om_dictionary_value(dictionary, key)) return value;
  return eval_simple_closure_function_application(otherwise);
}

OmObject* om_dict_set(OmObject* dictionary, OmObject* key, OmObject* value) {
  require_dictionary(dictionary, "First argument of dict->");
  return set_om_dictionary_value(dictionary, key, value);
}

OmObject* om_dict_rm(OmObject* dictionary, OmObject* key) {
  return delete_om_dictionary_key(require_dictionary(dictionary, "First argument of dict-rm"), key);
}

OmObject* om_dict_keys(OmObject* dictionary) {
  return get_om_dictionary_keys(require_dictionary(dictionary, "Argument of dict-keys"));
}

OmObject* om_dict_values(OmObject* dictionary) {
  return get_om_dictionary_values(require_dictionary(dictionary, "Argument of dict-values"));
}

OmObject* om_dict_fold(OmObject* function, OmObject* dictionary, OmObject* accumulated) {
  require_dictionary(dictionary, "Second argument of dict-fold");
  // From lists made beforehand, since the function may change the dictionary.
  OmObject* values = get_om_dictionary_values(dictionary);
  // The range is evaluated once, before the first call, so the keys too are fixed beforehand. The
  // two lists are walked in step and must therefore have the same order. An empty dictionary gives
  // back the starting value.
  for (OmObject* key : elements_of(get_om_dictionary_keys(dictionary))) {
    accumulated = eval_call(function, key, get_head_om_list(values), accumulated);
    values = get_tail_om_list(values);
  }
  return accumulated;
}

// --- yacc ---

OmObject* om_hdtl(OmObject* list) { return om_hd(om_tl(list)); }

// --- reader ---

bool is_digit_byte(OmObject* byte) {
  // Accepts an object of any kind; the tag is tested before the value is read.
  return is_small_integer(byte) && get_small_integer(byte) >= '0' && get_small_integer(byte) <= '9';
}

bool om_is_numbyte(OmObject* byte) {
  // An integer outside the digits gives false, but something that is no integer raises.
  if (!is_om_number_l(byte)) throw_wrong_kind("vesk.numbyte?", "an integer");
  return is_digit_byte(byte);
}

OmObject* om_byte_to_digit(OmObject* byte) {
  if (!is_digit_byte(byte)) throw_om_exception("Out of range error in vesk.byte->digit");
  // The byte of '7' is 55 and that of '0' is 48, which gives 7.
  return create_om_number_l(get_small_integer(byte) - '0');
}

const char* read_file(FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) {
    throw_om_exception("Failed to seek to the end position of the file");
  }
  long size = std::ftell(file);
  if (size < 0) throw_om_exception("Failed to get string size of the file");
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    throw_om_exception("Failed to seek to the start position of the file");
  }
  // One byte more than the file size leaves room for the terminator, also when the file is empty.
  auto* text = static_cast<char*>(vesk_malloc_pointer_free(static_cast<std::size_t>(size) + 1));
  // The terminator goes after the bytes actually read, which can be fewer than `size`. The check
  // of ferror then tells a failed read from one that merely came up short.
  text[std::fread(text, 1, size, file)] = '\0';
  if (std::ferror(file)) throw_om_exception("Failed to read a byte from stream");
  return text;
}

OmObject* read_file_by_file_path(const char* path) {
  FILE* file = std::fopen(path, file_read_mode);
  if (is_null(file)) throw_om_exception("Failed to open file");
  // An exception while reading is held in the outcome, so that the file gets closed on this path
  // as well. It is raised again after the close, and takes precedence over a failure to close.
  Outcome outcome = run_trapped([=] { return create_om_string_with_intern(read_file(file)); });
  bool is_closed = std::fclose(file) == 0;
  if (is_null(outcome.value)) throw_om_exception(get_om_exception_error_message(outcome.exception));
  if (!is_closed) throw_om_exception("Failed to close file");
  return outcome.value;
}

OmObject* om_read_file_as_charlist(OmObject* path) {
  if (!is_om_string(path)) {
    throw_om_exception("The argument of read-file-as-charlist should be a string");
  }
  ListBuilder bytes;
  // Reading the bytes as unsigned keeps them within 0 to 255; as a signed char, byte 233 would
  // become -23.
  for (unsigned char byte : get_string_view(read_file_by_file_path(resolve_path(path)))) {
    append_element(&bytes, create_om_number_l(byte));
  }
  return finish_list(&bytes);
}

// --- writer ---

OmObject* om_arg_to_str(OmObject* object, OmObject* mode) {
  // Has to come first, since this object is a symbol and would otherwise be written by the atom
  // case at the end.
  if (object == get_vesk_fail_symbol_object()) return get_three_dots_string_object();
  // The kernel's writers are called through their symbols, so a program that rebinds one of them
  // is respected.
  if (is_om_list(object)) return eval_call(get_vesk_list_to_str_symbol_object(), object, mode);
  if (is_om_string(object)) return eval_call(get_vesk_str_to_str_symbol_object(), object, mode);
  if (is_om_vector(object)) return eval_call(get_vesk_vector_to_str_symbol_object(), object, mode);
  // Dictionaries take the runtime's own printed form, and `mode` has no effect on them.
  if (is_om_dictionary(object)) return create_om_string_with_intern(om_object_to_string(object));
  return eval_call(get_vesk_atom_to_str_symbol_object(), object);
}

// --- macros ---

OmObject* om_compose(OmObject* functions, OmObject* value) {
  // The first function in the list is applied first: [f g] turns v into g(f(v)). An empty list
  // returns the value unchanged.
  for (OmObject* function : elements_of(functions)) value = eval_call(function, value);
  require_end_of_list(functions, "Wrong argument for vesk.compose function");
  return value;
}

}  // namespace

#define OM_TOPLEVEL_REPLACEMENTS(X) X(exit, "exit", om_exit)
#define OM_CORE_REPLACEMENTS(X) X(vesk_ebr, "vesk.ebr", om_ebr)
#define OM_YACC_REPLACEMENTS(X) X(vesk_hdtl, "vesk.hdtl", om_hdtl)
#define OM_WRITER_REPLACEMENTS(X) X(vesk_arg_to_str, "vesk.arg->str", om_arg_to_str)
#define OM_MACROS_REPLACEMENTS(X) X(vesk_compose, "vesk.compose", om_compose)

// In each row the first entry becomes part of a C++ identifier, the second is the name that
// programs call, and the third is the operation, whose parameter count sets the arity.
#define OM_SYS_REPLACEMENTS(X)                                         \
  X(hash, "hash", om_object_bounded_hash)                              \
  X(is_symbol, "symbol?", om_is_symbol)                                \
  X(is_integer, "integer?", om_is_integer)                             \
  X(is_boolean, "boolean?", is_om_boolean)                             \
  X(is_variable, "variable?", om_is_variable)                          \
  X(not, "not", om_not)                                                \
  X(value_slash_or, "value/or", om_value_or)                           \
  X(get_absvector_element_slash_or, "<-address/or", om_get_address_or) \
  X(map, "map", om_map)                                                \
  X(reverse, "reverse", om_reverse)                                    \
  X(append, "append", om_append)                                       \
  X(is_element, "element?", om_is_element)                             \
  X(assoc, "assoc", om_assoc)                                          \
  X(occurrences, "occurrences", om_occurrences)                        \
  X(nth, "nth", om_nth)                                                \
  X(limit, "limit", om_limit)                                          \
  X(dict, "dict", om_dict)                                             \
  X(is_dict, "dict?", is_om_dictionary)                                \
  X(dict_count, "dict-count", om_dict_count)                           \
  X(get_dict_value, "<-dict", om_dict_get)                             \
  X(get_dict_value_slash_or, "<-dict/or", om_dict_get_or)              \
  X(set_dict_value, "dict->", om_dict_set)                             \
  X(dict_rm, "dict-rm", om_dict_rm)                                    \
  X(dict_keys, "dict-keys", om_dict_keys)                              \
  X(dict_values, "dict-values", om_dict_values)                        \
  X(dict_fold, "dict-fold", om_dict_fold)                              \
  X(length, "length", om_length)

#define OM_READER_REPLACEMENTS(X)                             \
  X(vesk_is_numbyte, "vesk.numbyte?", om_is_numbyte)          \
  X(vesk_byte_to_digit, "vesk.byte->digit", om_byte_to_digit) \
  X(read_file_as_charlist, "read-file-as-charlist", om_read_file_as_charlist)

OM_DEFINE_REPLACEMENT_GROUP(toplevel, OM_TOPLEVEL_REPLACEMENTS)
OM_DEFINE_REPLACEMENT_GROUP(core, OM_CORE_REPLACEMENTS)
namespace {

// Expands to a native function and a registration function for each row, which the function below
// then calls.
OM_SYS_REPLACEMENTS(OM_DEFINE_PRIMITIVE)

// `dict` alone takes any number of arguments, and looks at none of them.
OmObject* primitive_function_dict_of_anything(OmObject*, Vector*, Environment*, Environment*) {
  // Unlike the functions generated from the table, this one does not check the argument count.
  return create_om_dictionary();
}

}  // namespace

void register_overwrite_sys_primitive_om_functions() {
  // The table installs `dict` with a check for exactly one argument. The installation after it
  // replaces that entry, so the two must stay in this order.
  OM_SYS_REPLACEMENTS(OM_REGISTER_PRIMITIVE)
  install_operation<om_dict>(get_dict_symbol_object(), primitive_function_dict_of_anything);
}
OM_DEFINE_REPLACEMENT_GROUP(yacc, OM_YACC_REPLACEMENTS)
OM_DEFINE_REPLACEMENT_GROUP(reader, OM_READER_REPLACEMENTS)
OM_DEFINE_REPLACEMENT_GROUP(writer, OM_WRITER_REPLACEMENTS)
OM_DEFINE_REPLACEMENT_GROUP(macros, OM_MACROS_REPLACEMENTS)
