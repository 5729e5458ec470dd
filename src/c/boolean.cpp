/*
 * Stores the two boolean records, whose addresses identify them, and sets their type.
 */
#include "c/boolean.h"

OmObject true_boolean_record;
OmObject false_boolean_record;

void initialize_boolean_objects() {
  set_om_object_type(true_boolean_object, OM_TYPE_BOOLEAN);
  set_om_object_type(false_boolean_object, OM_TYPE_BOOLEAN);
}
