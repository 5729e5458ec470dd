/*
 * Walks lists cell by cell, and sets up the empty list that ends them.
 */
#include "c/om.h"

OmObject empty_list_record;

// Until this runs, the zero-filled record reads as OM_TYPE_SYMBOL, whose value is 0.
void initialize_empty_om_list() {
  vesk_register_offset(OM_TAG_PAIR);
  set_om_object_type(empty_list_object, OM_TYPE_LIST);
}

OmSize get_om_list_size(OmObject* list) {
  OmSize size = 0;
  for (; is_non_empty_om_list(list); list = get_tail_om_list(list)) size++;
  return size;
}

// Counts from 0; past the end it gives the empty list.
OmObject* get_om_list_element(OmObject* list, OmSize index) {
  for (; index > 0; index--) list = get_tail_om_list(list);
  return get_head_om_list(list);
}

OmObject* reverse_om_list(OmObject* list) {
  OmObject* reversed = get_empty_om_list();
  for (OmObject* element : elements_of(list)) reversed = create_om_list(element, reversed);
  return reversed;
}
