#include "c/choice.h"

#include <utility>

#include "c/auxiliary.h"
#include "c/compiled_kernel.h"
#include "c/special_form.h"
#include "c/symbol.h"

// The tests that show a form to give false, as a tree. A null branch dismisses nothing.
struct Probe {
  enum Kind {
    ALWAYS,    // The form gives false.
    IF_SAME,   // Then `next` or `otherwise`, by the answer of the test.
    IF_EQUAL,  // The same through `=` itself, for a number or a string.
    IF_CONS,
    IF_VARIABLE,
    BOTH,  // Both `next` and `otherwise` dismiss.
    READ,  // Reads a term through the bindings into `read`, then `next`.
    LOCK,  // The operand is a lock, whose test gives an answer and raises nothing; then `next`.
  };
  // What a probe reads: a slot of the frame or a constant, or else a term that it has read.
  struct Operand {
    enum Source { NONE, SLOT, CONSTANT, READ } source;
    int index;  // Of the slot, or of the term read.
    OmObject* constant;
  };
  Kind kind;
  Operand operands[2];
  int read;
  const Probe* next;
  const Probe* otherwise;
};

namespace {

// The kernel function that tells whether a procedure's later clauses may still be tried.
OmObject* lock_test;

// The names that the forms under inquiry bind, innermost first. A probe may read such a name only
// if it holds a term read through the bindings: any other value may not exist yet.
struct Names {
  OmObject* name;
  int read;  // Where the probe keeps the term, or -1.
  const Names* outer;
};

// A probe keeps the terms that it reads in a few words of its own.
constexpr int most_reads = 6;

struct Inquiry {
  const Context* context;
  int reads;   // Taken so far.
  int probes;  // Made so far.
};

// A tree larger than this is not worth its time.
constexpr int most_probes = 48;

const Names* find_name(OmObject* symbol, const Names* names) {
  while (is_not_null(names) && names->name != symbol) names = names->outer;
  return names;
}

bool is_call_of(OmObject* form, OmObject* symbol, OmSize count, const Names* names,
                const Inquiry& inquiry) {
  return is_non_empty_om_list(form) && has_argument_count(form, count) &&
         is_form_of(form, symbol, inquiry.context->scope) && is_null(find_name(symbol, names));
}

// One that `=` finds equal only to itself.
bool is_identity_atom(OmObject* object) {
  return is_om_symbol(object) || is_om_boolean(object) || is_empty_om_list(object);
}

// A form whose value the probe can have before Value runs, and that is the same after: a variable
// of the frame, a constant, or a term that the probe has read. Its source is NONE otherwise.
Probe::Operand find_operand(OmObject* form, const Names* names, const Inquiry& inquiry) {
  if (is_non_empty_om_list(form)) return {Probe::Operand::NONE, 0, nullptr};
  if (const Names* found = is_om_symbol(form) ? find_name(form, names) : nullptr) {
    if (found->read < 0) return {Probe::Operand::NONE, 0, nullptr};
    return {Probe::Operand::READ, found->read, nullptr};
  }
  Node* node = analyse(form, as_operand(*inquiry.context));
  if (node->kind == NODE_VARIABLE) return {Probe::Operand::SLOT, node->slot, nullptr};
  if (node->kind == NODE_CONSTANT) {
    return {Probe::Operand::CONSTANT, 0, static_cast<Constant*>(node)->value};
  }
  return {Probe::Operand::NONE, 0, nullptr};
}

bool is_found(const Probe::Operand& operand) { return operand.source != Probe::Operand::NONE; }

// A constant that `=` compares without looking inside anything.
bool is_atom(const Probe::Operand& operand) {
  return operand.source == Probe::Operand::CONSTANT &&
         (is_identity_atom(operand.constant) || is_om_number(operand.constant) ||
          is_om_string(operand.constant));
}

const Probe* make_probe(Probe probe, Inquiry* inquiry) {
  return ++inquiry->probes > most_probes ? nullptr : allocate(probe);
}

const Probe always_false{Probe::ALWAYS, {}, -1, nullptr, nullptr};
const Probe* const always = &always_false;

const Probe* both(const Probe* first, const Probe* second, Inquiry* inquiry) {
  if (is_null(first) || is_null(second)) return nullptr;
  if (first == always) return second;
  if (second == always) return first;
  return make_probe({Probe::BOTH, {}, -1, first, second}, inquiry);
}

// For a test that the bindings and the frame decide: its kind of probe, with the operands.
bool find_steady_test(OmObject* test, const Names* names, Inquiry* inquiry, Probe* probe) {
  if (is_call_of(test, get_is_equal_symbol_object(), 2, names, *inquiry)) {
    probe->operands[0] = find_operand(get_om_list_element(test, 1), names, *inquiry);
    probe->operands[1] = find_operand(get_om_list_element(test, 2), names, *inquiry);
    // The atom goes second.
    if (is_atom(probe->operands[0])) std::swap(probe->operands[0], probe->operands[1]);
    if (!is_found(probe->operands[0]) || !is_atom(probe->operands[1])) return false;
    probe->kind = is_identity_atom(probe->operands[1].constant) ? Probe::IF_SAME : Probe::IF_EQUAL;
    return true;
  }
  if (is_call_of(test, get_is_cons_symbol_object(), 1, names, *inquiry)) {
    probe->kind = Probe::IF_CONS;
  } else if (is_call_of(test, get_vesk_is_pvar_symbol_object(), 1, names, *inquiry)) {
    probe->kind = Probe::IF_VARIABLE;
  } else {
    return false;
  }
  probe->operands[0] = find_operand(get_om_list_element(test, 1), names, *inquiry);
  return is_found(probe->operands[0]);
}

const Probe* dismiss_after(OmObject* name, OmObject* body, const Names* names, Inquiry* inquiry);

// The probe that shows that the form would give false, and do nothing else, or null.
const Probe* dismiss(OmObject* form, const Names* names, Inquiry* inquiry) {
  check_stack_depth();
  if (form == get_false_boolean_object()) return always;
  if (is_call_of(form, get_if_symbol_object(), 3, names, *inquiry)) {
    OmObject* test = get_om_list_element(form, 1);
    const Probe* if_true = dismiss(get_om_list_element(form, 2), names, inquiry);
    const Probe* if_false = dismiss(get_om_list_element(form, 3), names, inquiry);
    Probe probe{Probe::ALWAYS, {}, -1, if_true, if_false};
    if (find_steady_test(test, names, inquiry, &probe)) {
      return is_null(if_true) && is_null(if_false) ? nullptr : make_probe(probe, inquiry);
    }
    if (!is_call_of(test, lock_test, 1, names, *inquiry)) return nullptr;
    Probe::Operand lock = find_operand(get_om_list_element(test, 1), names, *inquiry);
    const Probe* rest = both(if_true, if_false, inquiry);
    if (!is_found(lock) || is_null(rest)) return nullptr;
    return make_probe({Probe::LOCK, {lock}, -1, rest, nullptr}, inquiry);
  }
  if (!is_call_of(form, get_let_symbol_object(), 3, names, *inquiry)) return nullptr;
  OmObject* name = get_om_list_element(form, 1);
  OmObject* value = get_om_list_element(form, 2);
  OmObject* body = get_om_list_element(form, 3);
  if (!is_om_symbol(name)) return nullptr;
  if (is_call_of(value, get_vesk_lazyderef_symbol_object(), 2, names, *inquiry) &&
      inquiry->reads < most_reads) {
    Probe::Operand term = find_operand(get_om_list_element(value, 1), names, *inquiry);
    Probe::Operand bindings = find_operand(get_om_list_element(value, 2), names, *inquiry);
    if (is_found(term) && is_found(bindings)) {
      Names inner{name, inquiry->reads++, names};
      // The term is read even where nothing tests it: reading it may raise.
      const Probe* rest = dismiss(body, &inner, inquiry);
      if (is_null(rest)) return nullptr;
      return make_probe({Probe::READ, {term, bindings}, inner.read, rest, nullptr}, inquiry);
    }
  }
  Names inner{name, -1, names};
  bool is_pure = is_found(find_operand(value, names, *inquiry)) ||
                 is_call_of(value, get_freeze_symbol_object(), 1, names, *inquiry) ||
                 is_call_of(value, get_lambda_symbol_object(), 2, names, *inquiry);
  if (is_pure) return dismiss(body, &inner, inquiry);
  // A choice of its own gives false only where its value does, and then what follows.
  const Probe* first = dismiss(value, names, inquiry);
  return is_null(first) ? nullptr
                        : both(first, dismiss_after(name, body, &inner, inquiry), inquiry);
}

// For the body (if (= Name false) Otherwise Name): the probe that dismisses Otherwise, or null.
const Probe* dismiss_after(OmObject* name, OmObject* body, const Names* names, Inquiry* inquiry) {
  if (!is_call_of(body, get_if_symbol_object(), 3, names, *inquiry) ||
      get_om_list_element(body, 3) != name) {
    return nullptr;
  }
  OmObject* test = get_om_list_element(body, 1);
  if (!is_call_of(test, get_is_equal_symbol_object(), 2, names, *inquiry) ||
      get_om_list_element(test, 1) != name ||
      get_om_list_element(test, 2) != get_false_boolean_object()) {
    return nullptr;
  }
  return dismiss(get_om_list_element(body, 2), names, inquiry);
}

// --- Running a probe ---

// The slot as <-address reads it, or null where that would raise.
[[gnu::noinline]] OmObject* peek_unstored_slot(OmObject* vector, OmInteger index) {
  if (!is_om_vector(vector) || index < 0 || index >= OmInteger{get_om_vector_size(vector)}) {
    return nullptr;
  }
  return read_vector_slot(get_vector(vector), static_cast<OmSize>(index));
}

OM_INLINE OmObject* peek_slot(OmObject* vector, OmInteger index) {
  if (!is_om_vector(vector) ||
      static_cast<std::uint64_t>(index) >=
          static_cast<std::uint64_t>(get_vector_stored_size(get_vector(vector)))) {
    return peek_unstored_slot(vector, index);
  }
  OmObject* object = get_vector_element(get_vector(vector), static_cast<OmSize>(index));
  return is_null(object) ? get_vesk_fail_symbol_object() : object;
}

bool is_variable_term(OmObject* term) {
  return is_om_vector_tagged(term, get_vesk_pvar_symbol_object());
}

// The term as vesk.lazyderef reads it, or null where that would raise: a chain of bindings longer
// than the count of variables is a cycle.
OmObject* read_term(OmObject* term, OmObject* bindings) {
  if (!is_variable_term(term)) return term;
  for (OmInteger links = 0;; links++) {
    OmObject* ticket = peek_slot(term, 1);
    OmObject* value =
        is_small_integer(ticket) ? peek_slot(bindings, get_small_integer(ticket)) : nullptr;
    if (is_null(value)) return nullptr;
    if (value == get_vesk_null_symbol_object()) return term;
    if (!is_variable_term(value)) return value;
    OmObject* tickets = peek_slot(bindings, 1);
    if (!is_small_integer(tickets) || links >= get_small_integer(tickets)) return nullptr;
    term = value;
  }
}

OmObject* fetch_operand(const Probe::Operand& operand, Frame frame, OmObject* const* reads) {
  if (operand.source == Probe::Operand::SLOT) return frame[operand.index];
  return operand.source == Probe::Operand::READ ? reads[operand.index] : operand.constant;
}

bool is_dismissed(const Probe* probe, Frame frame, OmObject** reads) {
  for (;;) {
    OmObject* first = fetch_operand(probe->operands[0], frame, reads);
    bool answer = false;
    switch (probe->kind) {
      case Probe::ALWAYS:
        return true;
      case Probe::IF_SAME:
        answer = first == probe->operands[1].constant;
        break;
      case Probe::IF_EQUAL:
        answer = is_om_object_equal(first, probe->operands[1].constant);
        break;
      case Probe::IF_CONS:
        answer = is_non_empty_om_list(first);
        break;
      case Probe::IF_VARIABLE:
        answer = is_variable_term(first);
        break;
      case Probe::BOTH:
        if (!is_dismissed(probe->next, frame, reads)) return false;
        probe = probe->otherwise;
        continue;
      case Probe::READ:
        reads[probe->read] = read_term(first, fetch_operand(probe->operands[1], frame, reads));
        if (is_null(reads[probe->read])) return false;
        probe = probe->next;
        continue;
      case Probe::LOCK:
        if (!is_om_boolean(peek_slot(first, 1))) return false;
        probe = probe->next;
        continue;
    }
    probe = answer ? probe->next : probe->otherwise;
    if (is_null(probe)) return false;
  }
}

struct Choice : Node {
  const Probe* probe;
  Node* alone;
  Node* plain;
};

// Out of line, so that nothing of it stays on the stack while the chosen node runs.
[[gnu::noinline]] bool is_choice_dismissed(const Probe* probe, Frame frame) {
  OmObject* reads[most_reads];
  return is_dismissed(probe, frame, reads);
}

// The probe counts only while the functions that the forms call are the kernel's own.
OmObject* eval_choice(Node* node, Frame frame) {
  auto* choice = static_cast<Choice*>(node);
  bool is_alone = is_kernel_intact && is_choice_dismissed(choice->probe, frame);
  return continue_with(is_alone ? choice->alone : choice->plain, frame);
}

}  // namespace

const Probe* find_dismissal(OmObject* name, OmObject* body, const Context& context) {
  if (context.is_choice_value || !is_om_symbol(name)) return nullptr;
  Names result{name, -1, nullptr};
  Inquiry inquiry{&context, 0, 0};
  return dismiss_after(name, body, &result, &inquiry);
}

Node* create_choice(const Probe* probe, OmObject* value, Node* plain, Context context) {
  context.is_choice_value = true;
  Node* alone = analyse(value, context);
  return allocate(Choice{{eval_choice}, probe, alone, plain});
}

void initialize_choice() { lock_test = get_or_create_symbol_by_name_c("vesk.unlocked?"); }
