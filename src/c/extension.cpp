/*
 * Rewrites nested list calls in a function body into single calls that do the same work, and
 * supplies the primitives that these calls use. The rewrite walks down the form, handles nests of
 * cons, hd and tl specially and leaves quoted data alone. A part in which nothing changes comes
 * back as the same object, and the callers compare addresses to see whether they need to build
 * anything.
 */
#include "c/extension.h"

#include "c/primitive.h"

namespace {

// The size includes the head, so (cons a b), with two arguments, has size 3.
bool is_call_of(OmObject* form, OmObject* function, OmSize argument_count) {
  return get_head_om_list(form) == function && get_om_list_size(form) == argument_count + 1;
}

bool is_cons_call(OmObject* form) { return is_call_of(form, get_cons_symbol_object(), 2); }

OmObject* merge_calls(OmObject* form);

// Applies `merge` to each element, and copies no further than the last one that it changes.
template <typename Merge>
OmObject* merge_each(OmObject* list, Merge merge) {
  // If only b changes in (a b c d), the copy gets a and the new b, and then shares the tail (c d).
  // With no change nothing is copied and the list itself comes back.
  ListBuilder copy;
  OmObject* uncopied = list;
  for (OmObject* cell = list; is_non_empty_om_list(cell); cell = get_tail_om_list(cell)) {
    OmObject* merged = merge(get_head_om_list(cell));
    if (merged == get_head_om_list(cell)) continue;
    for (; uncopied != cell; uncopied = get_tail_om_list(uncopied)) {
      append_element(&copy, get_head_om_list(uncopied));
    }
    append_element(&copy, merged);
    uncopied = get_tail_om_list(cell);
  }
  return finish_list(&copy, uncopied);
}

OmObject* merge_cons_nest(OmObject* form) {
  if (!is_cons_call(form)) return form;
  // A single cons gains nothing from merging, so only its parts are rewritten.
  if (!is_cons_call(get_om_list_element(form, 2))) return merge_each(form, merge_calls);
  ListBuilder merged;
  append_element(&merged, get_c_mcons_symbol_object());
  // Follows the second arguments, so (cons a (cons b c)) gives one call with a, b and c. The loop
  // ends at c, the tail of the new list, which is added after it.
  for (; is_cons_call(form); form = get_om_list_element(form, 2)) {
    append_element(&merged, merge_calls(get_om_list_element(form, 1)));
  }
  append_element(&merged, merge_calls(form));
  return finish_list(&merged);
}

// Whether the form, or the end of the chain of conses that it is, is some other call.
bool ends_in_other_call(OmObject* form) {
  while (is_cons_call(form)) form = get_om_list_element(form, 2);
  OmObject* head = get_head_om_list(form);
  return is_non_empty_om_list(form) && head != get_cons_symbol_object() &&
         head != get_hd_symbol_object() && head != get_tl_symbol_object();
}

OmObject* merge_selector_nest(OmObject* form, OmObject* merged_selector) {
  OmObject* selector = get_head_om_list(form);
  OmObject* innermost = form;
  OmInteger depth = 0;
  // Counts the nested calls of one selector: (hd (hd (hd x))) gives depth 3 and leaves x, and the
  // result is (c.nth-hd 3 x).
  for (; is_call_of(innermost, selector, 1); depth++) innermost = get_om_list_element(innermost, 1);
  if (depth == 0) return form;
  OmObject* nest = merge_calls(innermost);
  // The test looks at the form as written. After merging, a chain of conses has another head and
  // would count as some other call. So (hd (hd (f x))) keeps its two calls, while (hd (hd (tl x)))
  // is merged.
  if (depth > 1 && !ends_in_other_call(innermost)) {
    return list_of(merged_selector, create_om_number_l(depth), nest);
  }
  if (nest == innermost) return form;
  // Puts the same number of selectors back around the rewritten inner form.
  for (; depth > 0; depth--) nest = list_of(selector, nest);
  return nest;
}

// The bindings are a flat list of names and values, which is no call even if it looks like one.
OmObject* merge_loop(OmObject* form) {
  int position = 0;
  // Elements are visited once each from the front, so position 0 is the head and 1 the bindings.
  // Within the bindings each value is rewritten on its own.
  return merge_each(form, [&](OmObject* element) {
    return position++ == 1 ? merge_each(element, merge_calls) : merge_calls(element);
  });
}

OmObject* merge_calls(OmObject* form) {
  if (!is_non_empty_om_list(form)) return form;
  check_stack_depth();
  OmObject* head = get_head_om_list(form);
  // Quoted lists are data. Rewriting one that looks like a call would change the value the program
  // sees.
  if (head == get_c_quote_symbol_object()) return form;
  if (head == get_c_loop_symbol_object()) return merge_loop(form);
  if (head == get_cons_symbol_object()) return merge_cons_nest(form);
  if (head == get_hd_symbol_object()) {
    return merge_selector_nest(form, get_c_nth_hd_symbol_object());
  }
  if (head == get_tl_symbol_object()) {
    return merge_selector_nest(form, get_c_nth_tl_symbol_object());
  }
  return merge_each(form, merge_calls);
}

// A merged nest fails with the message of the selector that the program wrote.
template <OmObject* select(OmObject*)>
OmObject* select_repeatedly(const char* name, OmObject* depth, OmObject* list) {
  if (!is_om_number_l(depth)) throw_wrong_kind(name, "an integer and a list");
  // Stops early at an empty list: three steps of tl on (a b) give (b), then (), and end there. A
  // depth of zero or less gives the list back unchanged.
  for (OmInteger left = get_om_number_number_l(depth); left > 0 && !is_empty_om_list(list);
       left--) {
    list = select(list);
  }
  return list;
}

OM_EXTENSION_PRIMITIVES(OM_DEFINE_PRIMITIVE)

}  // namespace

OmObject* optimize_multiple_function_calls(OmObject* body_object) {
  return merge_calls(body_object);
}

OmObject* om_nth_hd(OmObject* depth, OmObject* list) {
  return select_repeatedly<om_hd>("c.nth-hd", depth, list);
}

OmObject* om_nth_tl(OmObject* depth, OmObject* list) {
  return select_repeatedly<om_tl>("c.nth-tl", depth, list);
}

void register_extension_primitive_om_functions() { OM_EXTENSION_PRIMITIVES(OM_REGISTER_PRIMITIVE) }
