#include "c/choice.h"

#include <algorithm>
#include <bit>

#include "c/in_place.h"
#include "c/operation.h"
#include "c/platform.h"
#include "c/primitive.h"
#include "c/special_form.h"
#include "c/waiting.h"

namespace {

// A value that fails often would only go back and forth between the frame and the stack, where a
// `let` that lends its frame keeps the slots aside at less cost. So each choice keeps the balance
// of its runs alone, which gain a little, against its alternatives that have run, which lose more,
// and once the balance has gone it runs as such a `let` from then on. The answer is the same.
constexpr int gain_of_run_alone = 1;
constexpr int cost_of_alternative = 8;
constexpr int highest_balance = 1 << 10;

struct Choice : Let {  // The slot is Result's.
  const Code* code;    // That the form is part of, whose frame the body needs.
  int kept;            // The slots from 0 up that the body may read, besides Result.
  int balance;
};

// --- The stack of waiting alternatives ---

// Alternatives that follow one another mostly hold the same values, so each keeps only those of
// its slots that differ from the one below it, and the slots of the newest are kept apart, whole.
// Going up, an alternative is: what the one below holds in the slots where the two differ; a word
// that says which slots those are, and how many times over the alternative waits; and its choice.
struct AlternativeStack {
  OmObject** words;  // The collector sees those below the height, and the block holds no others.
  std::size_t size;
  std::size_t repeats;  // Of all the alternatives, past the first time each.
  OmObject* newest[largest_unrolled_count];
};

AlternativeStack alternatives;

// A header holds, from the lowest bit up: which slots differ, how many they are, how many runs had
// begun since the alternative below it was left, and how many times over it waits. It is a small
// integer to the collector. No stack holds as many runs as the field does, which stands for a
// bottom with nothing below.
constexpr int slot_bits = largest_unrolled_count;
constexpr int count_bits = 4;
constexpr int runs_bits = 26;
constexpr int runs_shift = slot_bits + count_bits;
constexpr int repeat_shift = runs_shift + runs_bits;
constexpr std::intptr_t bottom_runs = (std::intptr_t{1} << runs_bits) - 1;
constexpr std::intptr_t most_repeats = (std::intptr_t{1} << (62 - repeat_shift)) - 1;
static_assert(largest_unrolled_count < 1 << count_bits);

OmObject* to_header(unsigned slots, int count, std::intptr_t runs) {
  std::intptr_t fields = std::intptr_t{1} << repeat_shift |
                         std::min(runs, bottom_runs) << runs_shift |
                         std::intptr_t{count} << slot_bits | slots;
  return from_bits(fields << 1 | 1);
}

std::intptr_t get_field(OmObject* header, int shift, int bits) {
  return (to_bits(header) >> (shift + 1)) & ((std::intptr_t{1} << bits) - 1);
}

unsigned get_slots(OmObject* header) { return get_field(header, 0, slot_bits); }
int get_count(OmObject* header) {
  return static_cast<int>(get_field(header, slot_bits, count_bits));
}
std::intptr_t get_runs(OmObject* header) {
  std::intptr_t runs = get_field(header, runs_shift, runs_bits);
  return runs == bottom_runs ? no_waiting_run : runs;
}
std::intptr_t get_repeats(OmObject* header) { return to_bits(header) >> (repeat_shift + 1); }

OmObject* add_repeats(OmObject* header, std::intptr_t repeats) {
  return from_bits(to_bits(header) + (repeats << (repeat_shift + 1)));
}

OmObject* to_word(const Choice* choice) {
  return reinterpret_cast<OmObject*>(const_cast<Choice*>(choice));
}

// The stack stands for frames that would otherwise be on the native stack, and takes its memory
// from the far end of that where it can, in steps of this many words.
constexpr std::size_t growth = std::size_t{1} << 18;

// Past this, the pages of a stack that has emptied again go back to the system.
constexpr std::size_t idle_size = std::size_t{1} << 22;

[[gnu::cold, gnu::noinline]] void make_room(std::size_t words) {
  std::size_t needed = waiting_height + words;
  if (char* far_end = get_stack_far_end()) {
    std::size_t size = (needed + growth - 1) / growth * growth;
    if (!set_stack_floor(size * sizeof(OmObject*))) throw_stack_overflow();
    alternatives.words = reinterpret_cast<OmObject**>(far_end);
    alternatives.size = size;
    return;
  }
  if (needed * sizeof(OmObject*) > stack_base - stack_limit) throw_stack_overflow();
  std::size_t size = std::max({needed, 2 * alternatives.size, growth});
  auto** words_now = static_cast<OmObject**>(vesk_malloc_pointer_free(size * sizeof(OmObject*)));
  std::copy_n(alternatives.words, waiting_height, words_now);
  alternatives.words = words_now;
  alternatives.size = size;
}

[[gnu::cold, gnu::noinline]] void give_room_back() {
  if (get_stack_far_end() == nullptr) {
    alternatives.words =
        static_cast<OmObject**>(vesk_malloc_pointer_free(growth * sizeof(OmObject*)));
    alternatives.size = growth;
  } else if (set_stack_floor(growth * sizeof(OmObject*))) {
    alternatives.size = growth;
  }
}

template <int kept>
OM_INLINE void keep_alternative(const Choice* choice, Frame frame) {
  std::size_t height = waiting_height;
  if (height + kept + 2 > alternatives.size) [[unlikely]] {
    make_room(kept + 2);
  }
  OmObject** entry = alternatives.words + height;
  unsigned slots = 0;
  int count = 0;
#pragma GCC unroll largest_unrolled_count
  for (int slot = 0; slot < kept; slot++) {
    if (alternatives.newest[slot] != frame[slot]) {
      entry[count++] = std::exchange(alternatives.newest[slot], frame[slot]);
      slots |= 1U << slot;
    }
  }
  if (slots == 0 && runs_over_waiting == 0 && entry[-1] == to_word(choice) &&
      get_repeats(entry[-2]) < most_repeats) {
    // Each time over stands for a frame as well, and a recursion without end meets the limit.
    if (++alternatives.repeats * sizeof(OmObject*) > stack_base - stack_limit) [[unlikely]] {
      alternatives.repeats--;
      throw_stack_overflow();
    }
    entry[-2] = add_repeats(entry[-2], 1);
    return;
  }
  entry[count] = to_header(slots, count, runs_over_waiting);
  entry[count + 1] = to_word(choice);
  waiting_height = height + count + 2;
  runs_over_waiting = 0;
}

Choice* peek_alternative() {
  return reinterpret_cast<Choice*>(alternatives.words[waiting_height - 1]);
}

// Takes the newest alternative off the stack, once or every time over.
template <bool is_whole>
OM_INLINE void take_alternative() {
  OmObject** top = alternatives.words + waiting_height;
  OmObject* header = top[-2];
  std::intptr_t repeats = get_repeats(header);
  if (repeats > 1 && !is_whole) {
    top[-2] = add_repeats(header, -1);
    alternatives.repeats--;
    return;
  }
  alternatives.repeats -= repeats - 1;
  int count = get_count(header);
  waiting_height -= count + 2;
  OmObject** kept = top - 2 - count;
  for (unsigned left = get_slots(header); left != 0; left &= left - 1) {
    alternatives.newest[std::countr_zero(left)] = *kept++;
  }
  runs_over_waiting = get_runs(header);
}

struct Gate : Node {
  Node* entry;
};

// A run that has not been counted goes on as one that is, in the same frame, until it ends. Then
// the frame's own run, which no longer goes on, is left as it was.
[[gnu::noinline]] OmObject* run_counted(Node* entry, Frame frame) {
  OmObject* header = frame[-1];
  frame[-1] = from_bits(to_bits(header) | counted_frame);
  begin_run();
  OmObject* result = end_run(make_call_after_frame_if_left(run_node(entry, frame)));
  frame[-1] = header;
  return result;
}

OmObject* eval_gate(Node* node, Frame frame) {
  Node* entry = static_cast<Gate*>(node)->entry;
  if (is_counted_frame(frame)) return continue_with(entry, frame);
  return run_counted(entry, frame);
}

template <int kept>
OmObject* eval_choice(Node* node, Frame frame) {
  auto* choice = static_cast<Choice*>(node);
  if (choice->balance < highest_balance) choice->balance += gain_of_run_alone;
  keep_alternative<kept>(choice, frame);
  return continue_with(choice->value, frame);
}

void note_alternative(Choice* choice) {
  choice->balance -= cost_of_alternative;
  if (choice->balance < 0) choice->eval = choose_lending_let(choice->slot);
}

void note_idle_stack() {
  if (waiting_height == 0 && alternatives.size > idle_size) give_room_back();
}

// The newest alternative first. Those that the runs add come on top, and so come next, as they
// would inside the form.
[[gnu::noinline]] OmObject* run_alternatives(OmObject* result) {
  Frame frame = nullptr;
  std::intptr_t room = 0;
  while (runs_over_waiting == 0) {
    if (result != get_false_boolean_object() && is_intact<is_om_object_equal>) {
      while (runs_over_waiting == 0) take_alternative<true>();
      break;
    }
    Choice* choice = peek_alternative();
    note_alternative(choice);
    std::intptr_t size = choice->code->frame_size;
    if (size > room) {
      std::size_t bytes = (size + 1) * sizeof(OmObject*);
      check_stack_depth(bytes);
      frame = static_cast<Frame>(__builtin_alloca_with_align(bytes, 64)) + 1;
      room = size;
    }
    frame[-1] = from_bits(to_bits(make_frame_header(room, false)) | counted_frame);
    copy_values(frame, alternatives.newest, choice->kept);
    clear_frame(frame + choice->kept, room - choice->kept);
    take_alternative<false>();
    frame[choice->slot] = result;
    result = run_node(choice->body, frame);
  }
  note_idle_stack();
  return result;
}

}  // namespace

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "Clauses in turn".
OmObject* find_otherwise(OmObject* name, OmObject* body, const Scope* scope) {
  if (!is_form_of(body, get_if_symbol_object(), scope) || !has_argument_count(body, 3) ||
      get_om_list_element(body, 3) != name) {
    return nullptr;
  }
  OmObject* test = get_om_list_element(body, 1);
  if (!is_non_empty_om_list(test) || !is_form_of(test, get_is_equal_symbol_object(), scope) ||
      !has_argument_count(test, 2) || get_om_list_element(test, 1) != name ||
      get_om_list_element(test, 2) != get_false_boolean_object()) {
    return nullptr;
  }
  return get_om_list_element(body, 2);
}

Node* analyse_choice(OmObject* name, OmObject* value, OmObject* body, const Context& context) {
  if (!is_om_symbol(name) || !can_lend_frame(context) || !may_end_in_call(value)) return nullptr;
  Context inside = bind_to_next_slot(name, context);
  OmObject* otherwise = find_otherwise(name, body, inside.scope);
  if (is_null(otherwise)) return nullptr;
  context.code->makes_choices = true;
  Node* value_node = analyse(value, context);
  Node* body_node = analyse(body, inside);
  // A constant reads nothing, and so keeps nothing.
  int kept = is_non_empty_om_list(otherwise) || is_om_symbol(otherwise) ? context.next_slot : 0;
  // can_lend_frame has allowed no more slots than alternatives.newest and a header hold.
  OM_ASSERT(kept <= largest_unrolled_count);
  Executor* eval = choose_by_count(kept, []<int fixed> {
    if constexpr (fixed == ANY_COUNT) return eval_choice<largest_unrolled_count>;
    return eval_choice<fixed>;
  });
  constexpr int first_balance = 8 * cost_of_alternative;
  return allocate(Choice{{{eval, NODE_GENERAL, context.next_slot}, value_node, body_node},
                         context.code,
                         kept,
                         first_balance});
}

Node* enter_choices(const Code& code, Node* entry) {
  return code.makes_choices ? allocate(Gate{{eval_gate}, entry}) : entry;
}

void initialize_choice() {
  vesk_see_stack(reinterpret_cast<void* const* const*>(&alternatives.words), &waiting_height);
}

OmObject* settle_waiting_alternatives(OmObject* result) {
  // With `=` as it was made, each would give back a value other than false.
  if (result != get_false_boolean_object() && is_intact<is_om_object_equal>) [[likely]] {
    do take_alternative<true>();
    while (runs_over_waiting == 0);
    note_idle_stack();
    return result;
  }
  return run_alternatives(result);
}

void drop_waiting_alternatives(std::size_t height) {
  while (waiting_height > height) take_alternative<true>();
  note_idle_stack();
}
