// Dictionaries: mutable maps in which two keys are the same when they print the same. Only the
// native replacements (overwrite.h) make them.
#pragma once

#include "c/khash.h"
#include "c/om.h"

struct DictionaryEntry {
  const char* text;  // The printed form of the key.
  Pair pair;         // The key and the value.
};

using StringPairTable = HashTable<DictionaryEntry>;

struct Dictionary : OmObject {
  StringPairTable table;
};

OM_RECORD_KIND(Dictionary, dictionary, OM_TYPE_DICTIONARY)

Dictionary* create_dictionary();
OmSize get_dictionary_count(const Dictionary* dictionary);

// Null when the key has no entry.
OmObject* get_dictionary_value(const Dictionary* dictionary, OmObject* key);
void set_dictionary_value(Dictionary* dictionary, OmObject* key, OmObject* value);
void delete_dictionary_key(Dictionary* dictionary, OmObject* key);

// Both in the order of the table.
OmObject* get_dictionary_keys(const Dictionary* dictionary);
OmObject* get_dictionary_values(const Dictionary* dictionary);

// The same on objects.
OmObject* create_om_dictionary();
OmObject* get_om_dictionary_count(OmObject* dictionary);
OmObject* get_om_dictionary_value(OmObject* dictionary, OmObject* key);
OmObject* set_om_dictionary_value(OmObject* dictionary, OmObject* key, OmObject* value);
OmObject* delete_om_dictionary_key(OmObject* dictionary, OmObject* key);
OmObject* get_om_dictionary_keys(OmObject* dictionary);
OmObject* get_om_dictionary_values(OmObject* dictionary);

bool is_om_dictionary_equal(OmObject* left, OmObject* right);
const char* om_dictionary_to_string(OmObject* dictionary);
