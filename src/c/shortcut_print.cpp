#include "c/shortcut_print.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "c/assertion.h"
#include "c/auxiliary.h"
#include "c/compiled_kernel.h"
#include "c/exception.h"
#include "c/gc_shim.h"
#include "c/indexed_list.h"
#include "c/number.h"
#include "c/object.h"
#include "c/primitive.h"
#include "c/shortcut_by_name.h"
#include "c/shortcut_kind.h"
#include "c/shortcut_table.h"
#include "c/string.h"
#include "c/symbol.h"
#include "c/variable.h"
#include "c/vector.h"

// A nest of values is printed by a nest of calls, as deep as the values, so the frames of render,
// render_list and render_vector hold no more than a few words: no structure lives in them (at a
// low level of optimisation it would be kept in memory, with guards around it under the address
// sanitizer), and what a sequence under way needs is kept on a stack of its own.

namespace {

// --- Texts made out of order ---

// The steps print a tuple's second component before its first. Where a component may be handed to
// them, and so run a program's hook, which could tell the order, each component is made in a text
// of its own, and the text around the tuple holds its place: the whole is read in order at the end.
struct Text;

struct Splice {
  std::size_t at;  // The tuple stands before this byte of the text around it.
  Text* first;
  Text* second;
};

struct Text {
  TextBuffer bytes;
  Splice* splices;
  std::size_t splice_count;
  std::size_t splice_room;
};

// A place in a text: after so many of its bytes and so many of its tuples.
struct Mark {
  std::size_t byte;
  std::size_t splice;
};

Text* create_text() { return allocate(Text{}); }

Mark get_end(const Text* text) { return {text->bytes.length, text->splice_count}; }

void cut_back(Text* text, std::size_t byte, std::size_t splice) {
  text->bytes.length = byte;
  if (is_not_null(text->bytes.bytes)) text->bytes.bytes[byte] = '\0';
  text->splice_count = splice;
}

void add_splice(Text* text, Text* first, Text* second) {
  if (text->splice_count == text->splice_room) {
    std::size_t room = std::max<std::size_t>(2 * text->splice_room, 4);
    auto* splices = allocate_array<Splice>(room);
    std::copy_n(text->splices, text->splice_count, splices);
    text->splices = splices;
    text->splice_room = room;
  }
  text->splices[text->splice_count++] = {text->bytes.length, first, second};
}

void read_text(const Text* text, Mark from, Mark to, TextBuffer* out) {
  check_stack_depth();
  std::string_view bytes = get_text_view(text->bytes);
  std::size_t at = from.byte;
  for (std::size_t index = from.splice; index < to.splice; index++) {
    const Splice& splice = text->splices[index];
    append_string(out, bytes.substr(at, splice.at - at));
    append_string(out, "(@p ");
    read_text(splice.first, {0, 0}, get_end(splice.first), out);
    append_string(out, " ");
    read_text(splice.second, {0, 0}, get_end(splice.second), out);
    append_string(out, ")");
    at = splice.at;
  }
  append_string(out, bytes.substr(at, to.byte - at));
}

// The place at a byte of the text, which a tuple may stand at too: the place where an item begins
// is before such a tuple, and the place where an item ends is after it.
Mark get_mark_before(const Text* text, std::size_t byte) {
  auto* end = text->splices + text->splice_count;
  auto* found = std::partition_point(text->splices, end,
                                     [&](const Splice& splice) { return splice.at < byte; });
  return {byte, static_cast<std::size_t>(found - text->splices)};
}

Mark get_mark_after(const Text* text, std::size_t byte) {
  auto* end = text->splices + text->splice_count;
  auto* found = std::partition_point(text->splices, end,
                                     [&](const Splice& splice) { return splice.at <= byte; });
  return {byte, static_cast<std::size_t>(found - text->splices)};
}

OmObject* create_string_of(const Text* text, Mark from, Mark to) {
  if (from.splice == to.splice) {
    return create_om_string_with_intern(
        get_text_view(text->bytes).substr(from.byte, to.byte - from.byte));
  }
  TextBuffer out;
  read_text(text, from, to, &out);
  return create_om_string_with_intern(get_text_view(out));
}

// --- Printing ---

enum Frame : std::uint8_t {
  INNER,  // An item with others after it: its text is joined to a space and the rest.
  LAST,   // The last item, whose text is the rest.
  TAIL,   // The last tail of an improper list, after a bar.
};

// What the steps gave for an item of a sequence, a value that was not a string to write.
struct Given {
  std::size_t item;
  OmObject* value;
  Frame frame;
};

enum Brackets : std::uint8_t { SQUARE, ROUND, ANGLE, DOUBLE_ANGLE };

// The budget as the steps count it down, by one an item, until it equals 0.
enum BudgetKind : std::size_t {
  INTEGER_BUDGET,   // Its count is its value, and each step of it is a wrapping subtraction.
  COUNTED_DECIMAL,  // A whole decimal of up to 2^53, whose steps are exact: (double) count.
  ENDLESS_DECIMAL,  // Any other decimal, which equals 0 after no count of items that memory holds.
};

struct Budget {
  BudgetKind kind;
  OmInteger count;  // Of the items that may still be shown: negative where there is no limit.
  double start;     // The value of an endless decimal.
};

// A list or a vector under way.
struct Sequence {
  std::size_t start_byte;  // Where its text begins.
  std::size_t start_splice;
  std::size_t first_item;
  std::size_t first_given;
  std::size_t brackets;
  // What the budget was when the sequence began, for the steps that may have to finish it.
  std::size_t budget_kind;
  std::size_t budget_start;  // The bits of an endless decimal.
};

// The words of a sequence that the one inside it keeps, while it is under way, on the stack.
constexpr std::size_t kept_words = 7;

struct Printing {
  OmObject* mode;
  Text* text;  // Where the value in hand is written.
  // False while a tuple is tried in one go, before anything in it could have been handed over.
  bool may_hand_over;
  // False inside a tuple whose try failed, whose own tuples are made apart at once: a try that
  // fails has printed its text in vain, and tries nested in it would each do so again.
  bool may_try;
  int depth;
  Sequence sequence;  // The innermost sequence under way.
  // For each sequence under way, the words that the sequence inside it keeps of it, and the byte at
  // which each of its items begins, in case it has to be finished by its steps, which join the
  // items' texts one at a time. An item begins after the space or the bar that comes before it, so
  // no tuple stands at the place where it begins.
  std::size_t* stack;
  std::size_t height;
  std::size_t room;
  Given* given;
  std::size_t given_count;
  std::size_t given_room;
  // Found at the first tuple, and again after the program's code has run.
  std::optional<bool> has_kernel_tuple_hook;
};

// What rendering a value comes to: null once its text has been written, `untried` where it was
// left alone before anything ran (the value itself, or one met in a try), and otherwise what the
// steps gave for it, which is not written: it is no string, or the kernel is no longer intact, so
// that what comes after is theirs to do.
using Rendered = OmObject*;
char untried_place;
Rendered const untried = reinterpret_cast<OmObject*>(&untried_place);

Rendered render(Printing& printing, OmObject* object);

void append(Printing& printing, std::string_view text) {
  append_string(&printing.text->bytes, text);
}

Mark get_mark(const Printing& printing) { return get_end(printing.text); }

// The room for the stack that the last printing left, which the next one takes over, so that
// printing values one after another allocates none. A printing that an error ends leaves none.
std::size_t* spare_stack;
std::size_t spare_room;
constexpr std::size_t largest_spare_room = std::size_t{1} << 16;

[[gnu::noinline]] void make_room(Printing& printing) {
  std::size_t room = std::max<std::size_t>(2 * printing.room, 256);
  auto* stack = static_cast<std::size_t*>(vesk_malloc_pointer_free(room * sizeof(std::size_t)));
  std::copy_n(printing.stack, printing.height, stack);
  printing.stack = stack;
  printing.room = room;
}

void push(Printing& printing, std::size_t word) {
  if (printing.height == printing.room) [[unlikely]] {
    make_room(printing);
  }
  printing.stack[printing.height++] = word;
}

// Notes where the next item of the sequence under way begins, and gives its number.
std::size_t note_item(Printing& printing) {
  push(printing, printing.text->bytes.length);
  return printing.height - 1;
}

OmObject* create_string(std::string_view text) { return create_om_string_with_intern(text); }

OmObject* join(OmObject* front, OmObject* back) { return go_on_by_name<"@s">(front, back); }

// What the steps give for a value, taken as its text while nothing has been rebound.
[[gnu::noinline]] Rendered take(Printing& printing, OmObject* printed) {
  if (is_kernel_intact && is_om_string(printed)) {
    append(printing, get_string_view(printed));
    return nullptr;
  }
  return printed;
}

// Lets the kernel's steps print one value, as they would print it in its place.
[[gnu::noinline]] Rendered hand_over(Printing& printing, OmObject* object) {
  static OmObject* const printer = get_or_create_symbol_by_name_c("vesk.arg->str");
  if (!printing.may_hand_over || printing.depth == 0) return untried;
  OmObject* printed = call_by_name(printer, object, printing.mode);
  // A hook of the program's may have changed the lambda table.
  printing.has_kernel_tuple_hook.reset();
  return printed;
}

// The printer's budget, read as vesk.iter-list and vesk.iter-vector count it down: an item is
// shown while (= 0 Max) is false, and Max becomes (- Max 1). Whatever is no number is left to them,
// as is a variable without a value; a number never costs more than a count.
std::optional<Budget> read_budget() {
  static OmObject* const variable = get_or_create_symbol_by_name_c("*maximum-print-sequence-size*");
  OmObject* value = get_om_symbol_variable_value(variable);
  if (is_null(value)) return std::nullopt;
  if (is_small_integer(value)) [[likely]] {
    return Budget{INTEGER_BUDGET, get_small_integer(value), 0};
  }
  if (is_om_number_l(value)) return Budget{INTEGER_BUDGET, get_om_number_number_l(value), 0};
  if (!is_om_number_d(value)) return std::nullopt;
  // Counting down from a whole decimal below 2^53 is exact, and so it reaches 0. From a fraction it
  // keeps its fraction while it is above 1, and is below 0 after that; from NaN, an infinity or a
  // negative number it never gets to 0; and from 2^53 or more it would take 2^52 items.
  double decimal = get_om_number_number_d(value);
  constexpr double exact_bound = 9007199254740992.0;
  if (decimal >= 0 && decimal < exact_bound && decimal == std::floor(decimal)) {
    return Budget{COUNTED_DECIMAL, static_cast<OmInteger>(decimal), decimal};
  }
  return Budget{ENDLESS_DECIMAL, -1, decimal};
}

// One item shown: (- Max 1), which wraps around for an integer as the steps' does.
OmInteger count_down(OmInteger count) {
  return static_cast<OmInteger>(static_cast<std::uint64_t>(count) - 1);
}

// The steps' Max at the item whose count is `count`, in the sequence under way.
OmObject* get_steps_budget(const Sequence& sequence, OmInteger count) {
  switch (static_cast<BudgetKind>(sequence.budget_kind)) {
    case INTEGER_BUDGET:
      return create_om_number_l(count);
    case COUNTED_DECIMAL:
      return create_om_number_d(static_cast<double>(count));
    case ENDLESS_DECIMAL:
      break;
  }
  // Subtracted once for each item shown, as the steps did, since the roundings add up.
  double value = std::bit_cast<double>(static_cast<std::uint64_t>(sequence.budget_start));
  for (OmInteger shown = -1 - count; shown > 0; shown--) value -= 1;
  return create_om_number_d(value);
}

// --- Sequences ---

constexpr std::string_view openings[] = {"[", "(", "<", "<<"};
constexpr std::string_view closings[] = {"]", ")", ">", ">>"};

// Makes a new sequence the one under way.
[[gnu::always_inline]] inline void open_sequence(Printing& printing, Brackets brackets,
                                                 const Budget& budget) {
  Sequence& sequence = printing.sequence;
  if (printing.room - printing.height < kept_words) [[unlikely]] {
    make_room(printing);
  }
  std::size_t* kept = printing.stack + printing.height;
  kept[0] = sequence.start_byte;
  kept[1] = sequence.start_splice;
  kept[2] = sequence.first_item;
  kept[3] = sequence.first_given;
  kept[4] = sequence.brackets;
  kept[5] = sequence.budget_kind;
  kept[6] = sequence.budget_start;
  printing.height += kept_words;
  sequence.start_byte = printing.text->bytes.length;
  sequence.start_splice = printing.text->splice_count;
  sequence.first_item = printing.height;
  sequence.first_given = printing.given_count;
  sequence.brackets = brackets;
  sequence.budget_kind = budget.kind;
  sequence.budget_start = std::bit_cast<std::uint64_t>(budget.start);
  append(printing, openings[brackets]);
}

// Makes the sequence around the one under way the one under way again.
void restore_sequence(Printing& printing) {
  Sequence& sequence = printing.sequence;
  printing.height = sequence.first_item - kept_words;
  printing.given_count = sequence.first_given;
  const std::size_t* kept = printing.stack + printing.height;
  sequence.start_byte = kept[0];
  sequence.start_splice = kept[1];
  sequence.first_item = kept[2];
  sequence.first_given = kept[3];
  sequence.brackets = kept[4];
  sequence.budget_kind = kept[5];
  sequence.budget_start = kept[6];
}

// What the frame of an item gives, from the value of the item and that of the items after it.
OmObject* join_frame(Frame frame, OmObject* item, OmObject* rest) {
  static OmObject* const space = create_string(" ");
  static OmObject* const bar = create_string("|");
  switch (frame) {
    case INNER:
      return join(item, join(space, rest));
    case LAST:
      return item;
    case TAIL:
      return join(bar, join(space, item));
  }
  return item;
}

// The steps' joins of the items before `last`, whose frame gave `rest`, and of the brackets: the
// value of the whole sequence under way, which ends it and leaves nothing written. They come after
// the steps have given a value, which a hook may have made, and so they are made by name
// (c/shortcut_by_name.h).
Rendered finish_by_name(Printing& printing, std::size_t last, Frame frame, OmObject* rest) {
  static OmObject* const space = create_string(" ");
  const Sequence& sequence = printing.sequence;
  const std::size_t* starts = printing.stack;
  OmObject* value = rest;
  std::size_t given = printing.given_count;
  while (given > sequence.first_given && printing.given[given - 1].item >= last) given--;
  for (std::size_t index = last; index-- > sequence.first_item;) {
    // A space comes between two items, and a bar and a space before a last tail.
    std::size_t end = starts[index + 1] - (index + 1 == last && frame == TAIL ? 3 : 1);
    OM_ASSERT(get_text_view(printing.text->bytes)[end] == ' ');
    OmObject* text;
    if (given > sequence.first_given && printing.given[given - 1].item == index) {
      text = printing.given[--given].value;
    } else {
      text = create_string_of(printing.text, get_mark_before(printing.text, starts[index]),
                              get_mark_after(printing.text, end));
    }
    value = join(text, join(space, value));
  }
  value = join(value, create_string(closings[sequence.brackets]));
  std::string_view opening = openings[sequence.brackets];
  for (std::size_t count = opening.size(); count > 0; count--) {
    value = join(create_string(opening.substr(count - 1, 1)), value);
  }
  cut_back(printing.text, sequence.start_byte, sequence.start_splice);
  restore_sequence(printing);
  printing.has_kernel_tuple_hook.reset();
  return value;
}

// Notes what the steps gave for an item while the kernel is intact, a value that is no string, so
// that the steps' join of it fails once the items after it have been printed.
void note_given(Printing& printing, std::size_t item, Frame frame, OmObject* value) {
  if (printing.given_count == printing.given_room) {
    std::size_t room = std::max<std::size_t>(2 * printing.given_room, 4);
    auto* given = allocate_array<Given>(room);
    std::copy_n(printing.given, printing.given_count, given);
    printing.given = given;
    printing.given_room = room;
  }
  printing.given[printing.given_count++] = {item, value, frame};
}

// The end of a sequence that holds a given value: the items after the last of them were written.
[[gnu::noinline]] Rendered finish_given(Printing& printing) {
  const Given& given = printing.given[printing.given_count - 1];
  // Nothing was written for the item, and a space follows it where more comes.
  OmObject* rest = nullptr;
  if (given.frame == INNER) {
    std::size_t after = printing.stack[given.item] + 1;
    OM_ASSERT(get_text_view(printing.text->bytes)[after - 1] == ' ');
    rest =
        create_string_of(printing.text, get_mark_before(printing.text, after), get_mark(printing));
  }
  return finish_by_name(printing, given.item, given.frame,
                        join_frame(given.frame, given.value, rest));
}

// Ends the sequence under way.
[[gnu::always_inline]] inline Rendered close_sequence(Printing& printing) {
  if (printing.given_count > printing.sequence.first_given) [[unlikely]] {
    return finish_given(printing);
  }
  append(printing, closings[printing.sequence.brackets]);
  restore_sequence(printing);
  return nullptr;
}

constexpr OmSize no_slot = ~OmSize{0};

// What comes of an item that the steps gave a value for: it is noted while the kernel is intact,
// and otherwise the rest of the sequence is left to the steps. Giving the value has run a program's
// code, and so everything after it goes by name (c/shortcut_by_name.h), the steps' own selector of
// the rest of a list among it. For a list, `sequence` is the cell of the item:
// (vesk.iter-list (tl Cell) Mode (- Max 1)); for a vector, it is the vector, whose item was in the
// slot: (vesk.iter-vector Vector (+ N 1) Mode (- Max 1)).
[[gnu::noinline]] Rendered give_item(Printing& printing, std::size_t item, Frame frame,
                                     OmObject* value, OmObject* sequence, OmInteger left,
                                     OmSize slot) {
  if (is_kernel_intact) {
    note_given(printing, item, frame, value);
    return nullptr;
  }
  OmObject* after = nullptr;
  if (frame == INNER) {
    OmObject* budget = get_steps_budget(printing.sequence, left);
    if (slot != no_slot) {
      OmObject* following = go_on_by_name<"+">(create_om_number_l(slot), create_om_number_l(1));
      OmObject* count = go_on_by_name<"-">(budget, create_om_number_l(1));
      after = go_on_by_name<"vesk.iter-vector">(sequence, following, printing.mode, count);
    } else {
      OmObject* rest = go_on_by_name<"tl">(sequence);
      OmObject* count = go_on_by_name<"-">(budget, create_om_number_l(1));
      after = go_on_by_name<"vesk.iter-list">(rest, printing.mode, count);
    }
  }
  return finish_by_name(printing, item, frame, join_frame(frame, value, after));
}

// A try that failed leaves each sequence that it had begun, as it stands.
[[gnu::noinline]] Rendered leave_untried(Printing& printing) {
  restore_sequence(printing);
  return untried;
}

// --- Lists ---

Rendered render_list(Printing& printing, OmObject* list) {
  static OmObject* const round = get_or_create_symbol_by_name_c("vesk.r");
  std::optional<Budget> budget = read_budget();
  if (!budget) [[unlikely]] {
    return hand_over(printing, list);
  }
  open_sequence(printing, printing.mode == round ? ROUND : SQUARE, *budget);
  for (OmInteger left = budget->count; !is_empty_om_list(list); left = count_down(left)) {
    if (left == 0) {
      append(printing, "... etc");
      break;
    }
    bool is_tail = !is_non_empty_om_list(list);
    if (is_tail) append(printing, "| ");
    std::size_t item = note_item(printing);
    Rendered outcome = render(printing, is_tail ? list : get_head_om_list(list));
    if (outcome == untried) [[unlikely]] {
      return leave_untried(printing);
    }
    OmObject* rest = is_tail ? list : get_tail_om_list(list);
    Frame frame = is_tail ? TAIL : is_empty_om_list(rest) ? LAST : INNER;
    if (is_not_null(outcome)) [[unlikely]] {
      outcome = give_item(printing, item, frame, outcome, list, left, no_slot);
      if (is_not_null(outcome)) return outcome;
    }
    if (frame != INNER) break;
    list = rest;
    append(printing, " ");
  }
  return close_sequence(printing);
}

// --- Vectors ---

// Whether slot 0 makes the vector one that no hook prints; false too when that cannot be told here.
bool has_no_hook(OmObject* first) {
  static OmObject* const variable = get_or_create_symbol_by_name_c("vesk.pvar");
  static OmObject* const arity = get_or_create_symbol_by_name_c("arity");
  static OmObject* const properties = get_or_create_symbol_by_name_c("*property-vector*");
  if (first == get_tuple_symbol() || first == variable) return false;
  if (is_om_vector(first) || is_om_number(first)) return true;
  OmObject* table = get_om_symbol_variable_value(properties);
  OmObject* count = nullptr;
  return is_not_null(table) && look_up_property(first, arity, table, &count) == LOOKUP_MISSING;
}

// Kept out of render_vector, so that the frames of a deep nest of tuples stay small.
[[gnu::noinline]] Rendered render_slots(Printing& printing, OmObject* vector, OmObject* first) {
  static OmObject* const out_of_bounds = get_or_create_symbol_by_name_c("vesk.out-of-bounds");
  if (!has_no_hook(first)) return hand_over(printing, vector);
  bool is_standard =
      is_om_number(first) && is_om_number_greater_or_equal(first, create_om_number_l(0));
  std::optional<Budget> budget = read_budget();
  if (!budget) [[unlikely]] {
    return hand_over(printing, vector);
  }
  open_sequence(printing, is_standard ? ANGLE : DOUBLE_ANGLE, *budget);
  Vector* slots = get_vector(vector);
  OmSize size = get_vector_size(slots);
  OmInteger left = budget->count;
  for (OmSize slot = is_standard ? 1 : 0;; slot++, left = count_down(left)) {
    if (left == 0) {
      append(printing, "... etc");
      break;
    }
    // The steps read the slot after an item before they print the item.
    OmObject* item = slot < size ? read_vector_slot(slots, slot) : out_of_bounds;
    OmObject* next = slot + 1 < size ? read_vector_slot(slots, slot + 1) : out_of_bounds;
    if (item == out_of_bounds) break;
    Frame frame = next == out_of_bounds ? LAST : INNER;
    std::size_t noted = note_item(printing);
    Rendered outcome = render(printing, item);
    if (outcome == untried) [[unlikely]] {
      return leave_untried(printing);
    }
    if (is_not_null(outcome)) [[unlikely]] {
      outcome = give_item(printing, noted, frame, outcome, vector, left, slot);
      if (is_not_null(outcome)) return outcome;
    }
    if (frame == LAST) break;
    append(printing, " ");
  }
  return close_sequence(printing);
}

// --- Tuples ---

// The lambda table's closure for tuples, as the kernel's own set-up made it.
OmObject* kernel_tuple_hook;

// The first entry of an association list whose key is the symbol, as assoc finds it, or else the
// empty list.
OmObject* find_symbol_entry(OmObject* symbol, OmObject* list) {
  for (; is_non_empty_om_list(list); list = get_tail_om_list(list)) {
    OmObject* entry = get_head_om_list(list);
    // A symbol is equal only to itself.
    if (is_non_empty_om_list(entry) && get_head_om_list(entry) == symbol) return entry;
  }
  return get_empty_om_list();
}

// What fn gives for vesk.tuple, or null where that cannot be told here. Where the variable holds
// the lambda table, it is searched from the front, as assoc searches it: the index would be made
// anew for a table that a program has just set.
OmObject* find_tuple_hook() {
  static OmObject* const table = get_or_create_symbol_by_name_c("vesk.*lambdatable*");
  OmObject* tuple = get_tuple_symbol();
  OmObject* arity = om_arity_shortcut(tuple);
  if (is_null(arity) || is_om_number_equal(arity, create_om_number_l(0))) return nullptr;
  OmObject* list = get_om_symbol_variable_value(table);
  OmObject* entry = is_null(list) ? om_indexed_assoc(tuple, table) : find_symbol_entry(tuple, list);
  return is_non_empty_om_list(entry) ? get_tail_om_list(entry) : nullptr;
}

[[gnu::always_inline]] inline OmObject* quoted_mode() {
  static OmObject* const quoted = get_or_create_symbol_by_name_c("vesk.s");
  return quoted;
}

// Both components in the text around the tuple, the first one first, where nothing can be handed
// over, and so nothing could tell the order.
Rendered render_tuple_in_one(Printing& printing, OmObject* first, OmObject* second) {
  OmObject* mode = printing.mode;
  printing.mode = quoted_mode();
  append(printing, "(@p ");
  Rendered outcome = render(printing, first);
  if (is_null(outcome)) {
    append(printing, " ");
    outcome = render(printing, second);
    append(printing, ")");
  }
  printing.mode = mode;
  return outcome;
}

// The rest of vesk.tuple, which is the steps' to do once they have given a value for a component:
// (cn "(@p " (vesk.app First (cn " " (vesk.app Second ")" vesk.s)) vesk.s)). The value may have
// come from a hook, so all of that goes by name (c/shortcut_by_name.h).
[[gnu::noinline]] Rendered finish_tuple_by_name(Printing& printing, OmObject* first,
                                                Rendered first_outcome, Text* second_text,
                                                Rendered second_outcome) {
  printing.has_kernel_tuple_hook.reset();
  OmObject* shown;
  if (is_not_null(second_outcome)) {
    OmObject* after = go_on_by_name<"cn">(create_string(" "),
                                          go_on_by_name<"cn">(second_outcome, create_string(")")));
    shown = go_on_by_name<"vesk.app">(first, after, quoted_mode());
  } else {
    TextBuffer bytes;
    append_string(&bytes, " ");
    read_text(second_text, {0, 0}, get_end(second_text), &bytes);
    append_string(&bytes, ")");
    shown = go_on_by_name<"cn">(first_outcome, create_string(get_text_view(bytes)));
  }
  return go_on_by_name<"cn">(create_string("(@p "), shown);
}

// The second component first, each in a text of its own.
Rendered render_tuple_apart(Printing& printing, OmObject* first, OmObject* second) {
  Text* around = printing.text;
  Text* first_text = create_text();
  Text* second_text = create_text();
  OmObject* mode = printing.mode;
  printing.mode = quoted_mode();
  printing.text = second_text;
  Rendered second_outcome = render(printing, second);
  Rendered first_outcome = nullptr;
  if (is_null(second_outcome)) {
    printing.text = first_text;
    first_outcome = render(printing, first);
  }
  printing.text = around;
  printing.mode = mode;
  if (is_not_null(second_outcome) || is_not_null(first_outcome)) {
    return finish_tuple_by_name(printing, first, first_outcome, second_text, second_outcome);
  }
  add_splice(around, first_text, second_text);
  return nullptr;
}

// A tuple tried in one go, and made apart where something in it has to be handed over.
[[gnu::noinline]] Rendered try_tuple(Printing& printing, OmObject* first, OmObject* second) {
  std::size_t byte = printing.text->bytes.length;
  std::size_t splice = printing.text->splice_count;
  printing.may_hand_over = false;
  Rendered outcome = render_tuple_in_one(printing, first, second);
  printing.may_hand_over = true;
  if (outcome != untried) return outcome;
  cut_back(printing.text, byte, splice);
  printing.may_try = false;
  outcome = render_tuple_apart(printing, first, second);
  printing.may_try = true;
  return outcome;
}

// The hook of a tuple is what fn gives for vesk.tuple. While that is the kernel's own closure, it
// calls vesk.tuple, which shows both components quoted; but a program may have given the name an
// arity of 0, or set the lambda table to one with another entry for it.
Rendered render_tuple(Printing& printing, OmObject* vector) {
  if (!printing.has_kernel_tuple_hook) {
    printing.has_kernel_tuple_hook =
        is_not_null(kernel_tuple_hook) && find_tuple_hook() == kernel_tuple_hook;
  }
  Vector* tuple = get_vector(vector);
  if (get_vector_size(tuple) < 3 || !*printing.has_kernel_tuple_hook) {
    return hand_over(printing, vector);
  }
  // vesk.tuple reads both slots before it prints either.
  OmObject* first = read_vector_slot(tuple, 1);
  OmObject* second = read_vector_slot(tuple, 2);
  if (!printing.may_hand_over) return render_tuple_in_one(printing, first, second);
  if (!printing.may_try) return render_tuple_apart(printing, first, second);
  return try_tuple(printing, first, second);
}

Rendered render_vector(Printing& printing, OmObject* vector) {
  Vector* slots = get_vector(vector);
  if (get_vector_size(slots) == 0) return hand_over(printing, vector);
  OmObject* first = read_vector_slot(slots, 0);
  if (first == get_tuple_symbol()) return render_tuple(printing, vector);
  return render_slots(printing, vector, first);
}

// --- Any value ---

Rendered render_value(Printing& printing, OmObject* object) {
  static OmObject* const bare = get_or_create_symbol_by_name_c("vesk.a");
  if (object == get_vesk_fail_symbol_object()) {
    append(printing, "...");
  } else if (is_empty_om_list(object) || is_non_empty_om_list(object)) {
    return render_list(printing, object);
  } else if (is_om_string(object)) {
    bool is_bare = printing.mode == bare;
    if (!is_bare) append(printing, "\"");
    append(printing, get_string_view(object));
    if (!is_bare) append(printing, "\"");
  } else if (is_om_vector(object)) {
    return render_vector(printing, object);
  } else if (is_om_symbol(object)) {
    append(printing, get_string_view(get_om_symbol_name(object)));
  } else if (is_om_number(object) || is_om_boolean(object) || is_om_function(object) ||
             is_om_stream(object)) {
    append(printing, om_object_to_string(object));
  } else {
    return hand_over(printing, object);  // Its placeholder text counts up the generated symbols.
  }
  return nullptr;
}

Rendered render(Printing& printing, OmObject* object) {
  check_stack_depth();
  [[maybe_unused]] std::size_t byte = printing.text->bytes.length;
  [[maybe_unused]] std::size_t splice = printing.text->splice_count;
  printing.depth++;
  Rendered outcome = render_value(printing, object);
  printing.depth--;
  if (is_null(outcome) || outcome == untried) return outcome;
  // A value that the steps gave stands for all that was printed of this one.
  OM_ASSERT(printing.text->bytes.length == byte && printing.text->splice_count == splice);
  return take(printing, outcome);
}

template <auto render_kind>
OmObject* render_whole(OmObject* object, OmObject* mode) {
  Printing printing{.mode = mode,
                    .text = create_text(),
                    .may_hand_over = true,
                    .may_try = true,
                    .depth = 0,
                    .sequence = {},
                    .stack = std::exchange(spare_stack, nullptr),
                    .height = 0,
                    .room = std::exchange(spare_room, 0),
                    .given = nullptr,
                    .given_count = 0,
                    .given_room = 0,
                    .has_kernel_tuple_hook = {}};
  Rendered outcome = render_kind(printing, object);
  if (printing.room <= largest_spare_room) {
    spare_stack = printing.stack;
    spare_room = printing.room;
  }
  if (outcome == untried) return nullptr;
  if (is_not_null(outcome)) return outcome;
  return create_string_of(printing.text, {0, 0}, get_end(printing.text));
}

}  // namespace

void remember_kernel_print_hooks() { kernel_tuple_hook = find_tuple_hook(); }

OmObject* om_list_text_shortcut(OmObject* list, OmObject* mode) {
  if (!is_empty_om_list(list) && !is_non_empty_om_list(list)) return nullptr;
  return render_whole<render_list>(list, mode);
}

OmObject* om_vector_text_shortcut(OmObject* vector, OmObject* mode) {
  if (!is_om_vector(vector)) return nullptr;
  return render_whole<render_vector>(vector, mode);
}
