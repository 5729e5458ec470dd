// The two booleans. Their addresses are constants, so testing one is a single comparison.
#pragma once

#include "c/om.h"

extern OmObject true_boolean_record;
extern OmObject false_boolean_record;
inline constexpr OmObject* true_boolean_object = &true_boolean_record;
inline constexpr OmObject* false_boolean_object = &false_boolean_record;

void initialize_boolean_objects();

OM_INLINE OmObject* get_true_boolean_object() { return true_boolean_object; }
OM_INLINE OmObject* get_false_boolean_object() { return false_boolean_object; }
OM_INLINE bool get_boolean(OmObject* boolean) { return boolean == true_boolean_object; }

OM_INLINE bool is_om_boolean(OmObject* object) {
  return object == true_boolean_object || object == false_boolean_object;
}

OM_INLINE OmObject* create_om_boolean(bool truth) {
  return truth ? true_boolean_object : false_boolean_object;
}

// Lets generic code treat predicates like the operations that give objects.
OM_INLINE OmObject* to_om_object(bool truth) { return create_om_boolean(truth); }
OM_INLINE OmObject* to_om_object(OmObject* object) { return object; }
