// What applies to objects of every kind: equality, and the runtime's printed form. That form shows
// in error messages and in the raw Omnel prompt; what a user normally sees is the kernel's printer.
#pragma once

#include "c/number.h"
#include "c/om.h"
#include "c/vector.h"

// --- Equality: by structure for lists and vectors, by value for numbers, else by identity ---

bool is_om_object_equal_by_kinds(OmObject* left, OmObject* right);
bool is_om_list_equal(OmObject* left, OmObject* right);
bool is_om_vector_equal(OmObject* left, OmObject* right);

OM_INLINE bool is_om_object_equal(OmObject* left, OmObject* right) {
  if (left == right) return !has_made_nan || is_om_object_equal_by_kinds(left, right);
  if (are_small_integers(left, right) || is_record(left, OM_TYPE_SYMBOL)) return false;
  return is_om_object_equal_by_kinds(left, right);
}

// Whether nothing else is equal to the object, so that comparing references is enough.
bool is_equal_only_to_itself(OmObject* object);

// --- Printed forms ---

const char* om_object_to_string(OmObject* object);
const char* om_boolean_to_string(OmObject* boolean);
OmObject* om_boolean_to_om_string(OmObject* boolean);
const char* om_function_to_string(OmObject* function);
const char* om_list_to_string(OmObject* list);
const char* om_vector_to_string(OmObject* vector);
const char* vector_to_string(Vector* vector);

// To standard output, followed by no, one and two line feeds.
void print_om_object(OmObject* object);
void println_om_object(OmObject* object);
void printlnln_om_object(OmObject* object);
