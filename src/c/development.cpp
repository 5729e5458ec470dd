/*
 * Counts how often functions run, using counters that live in the interpreted program as global
 * variables. Wrapping a function body makes a counter variable, sets it to 0, puts it at the head
 * of a list and gives back a form that adds one before it runs the body. The report copies that
 * list to a vector, sorts it and writes a line for each counter. Set-up has to come first, because
 * wrapping extends the list and assigns to a symbol that set-up makes.
 */
#include "c/development.h"

#include <cinttypes>

#include "c/primitive.h"

namespace {

// The report takes the length of this suffix off each counter's name, so every symbol in the
// counter list has to end in it.
constexpr std::string_view counter_suffix = "-counter";

OmObject* symbol_counter_name_list_object;
OmObject* symbol_counter_names_symbol_object;
OmObject* output_symbol_count_symbol_object;

// A new symbol, which takes the place of any other of that name in the table.
OmObject* enter_new_symbol(std::string_view text) {
  OmObject* symbol = create_om_symbol_by_name(text);
  extend_symbol_table(get_om_symbol_name(symbol), symbol);
  return symbol;
}

OmInteger get_count(OmObject* counter) {
  OmObject* count = get_variable_value(counter);
  if (!is_om_number_l(count)) throw_wrong_kind("output-symbol-count", "integers as counts");
  return get_om_number_number_l(count);
}

// By exchanges, which fixes the order of equal counts.
void sort_by_falling_count(std::span<OmObject*> counters) {
  // Each place takes the highest count of those that remain. Counts 1, 3, 2 become 3, 1, 2 in the
  // first round and 3, 2, 1 in the second. Equal counts can change their order: a 1, b 1, c 2
  // comes out as c, b, a.
  for (std::size_t place = 0; place < counters.size(); place++) {
    for (OmObject*& later : counters.subspan(place)) {
      if (get_count(counters[place]) < get_count(later)) std::swap(counters[place], later);
    }
  }
}

OmObject* output_symbol_count() {
  std::span counters = elements_of(om_list_to_vector(get_symbol_counter_name_list_object()));
  // Sorting reads each count, even that of a lone counter, since a place is also compared with
  // itself. A counter that holds no integer therefore raises here, before the file is open.
  sort_by_falling_count(counters);
  FILE* file = std::fopen("symbol_count.txt", "w");
  if (is_null(file)) throw_om_exception("Failed to open symbol_count.txt");
  for (OmObject* counter : counters) {
    std::string_view name = get_om_symbol_text(counter);
    // The precision cuts the name: "fib-counter" has 11 characters and the suffix 8, so 3 are
    // printed, "fib".
    std::fprintf(file, "%8" PRId64 " %.*s\n", get_count(counter),
                 static_cast<int>(name.size() - counter_suffix.size()), name.data());
  }
  std::fclose(file);
  return get_empty_om_list();
}

OM_DEFINE_NATIVE_FUNCTION(primitive_function_output_symbol_count, output_symbol_count)

void initialize_symbol_counter_name_list_object() {
  set_symbol_counter_name_list_object(get_empty_om_list());
}

void register_symbol_counter_names_symbol_object() {
  symbol_counter_names_symbol_object = enter_new_symbol("symbol-counter-names");
}

void register_output_symbol_count_symbol_object() {
  output_symbol_count_symbol_object = enter_new_symbol("output-symbol-count");
}

void register_primitive_om_function_output_symbol_count() {
  install_operation<output_symbol_count>(get_output_symbol_count_symbol_object(),
                                         primitive_function_output_symbol_count);
}

}  // namespace

OmObject* get_symbol_counter_name_list_object() { return symbol_counter_name_list_object; }
OmObject* get_symbol_counter_names_symbol_object() { return symbol_counter_names_symbol_object; }
OmObject* get_output_symbol_count_symbol_object() { return output_symbol_count_symbol_object; }

void set_symbol_counter_name_list_object(OmObject* counters) {
  symbol_counter_name_list_object = counters;
}

void initialize_symbol_counter() {
  initialize_symbol_counter_name_list_object();
  register_symbol_counter_names_symbol_object();
  // This has to precede the next call, which installs the operation under the symbol made here.
  register_output_symbol_count_symbol_object();
  register_primitive_om_function_output_symbol_count();
}

OmObject* inject_symbol_counter(OmObject* function_symbol, OmObject* body) {
  OmObject* counter =
      enter_new_symbol(concatenate_string(get_om_symbol_text(function_symbol), counter_suffix));
  // The counter needs a number before the wrapped body first runs, because the added form reads
  // the old value in order to add to it.
  om_eval(list_of(get_set_symbol_object(), counter, create_om_number_l(0)));
  set_symbol_counter_name_list_object(
      create_om_list(counter, get_symbol_counter_name_list_object()));
  // Putting a counter at the head makes a new list, so the global has to be set again each time or
  // it would still show the list without the newest counter.
  set_variable_value(get_symbol_counter_names_symbol_object(),
                     get_symbol_counter_name_list_object());

  OmObject* next_count = list_of(get_add_symbol_object(), create_om_number_l(1),
                                 list_of(get_value_symbol_object(), counter));
  // This `_` is in no table, so it cannot hide a variable of the body.
  return list_of(get_let_symbol_object(), create_om_symbol_by_name("_"),
                 list_of(get_set_symbol_object(), counter, next_count), body);
}
