/*
 * Keeps key and value pairs in a hash table that is searched by the printed text of the key. Each
 * lookup, change and removal first prints the key, then hashes that text and compares it with the
 * texts in the table. The functions on plain objects unwrap the dictionary, pass the work to the
 * typed ones and wrap the result where needed.
 */
#include "c/dictionary.h"

#include "c/exception.h"
#include "c/object.h"

namespace {

// Compares characters, not addresses. The test holds only a view, so the text has to outlive it.
auto has_text(std::string_view text) {
  return [text](const DictionaryEntry& entry) { return entry.text == text; };
}

DictionaryEntry* find_text(const Dictionary* dictionary, std::string_view text) {
  return find_entry(dictionary->table, hash_text(text), has_text(text));
}

// The member pointer picks the car for keys or the cdr for values. Both lists come from the same
// walk over the table, so they correspond as long as the table does not change in between.
OmObject* list_entries(const Dictionary* dictionary, OmObject* Pair::*field) {
  ListBuilder list;
  for_each_entry(dictionary->table,
                 [&](const DictionaryEntry& entry) { append_element(&list, entry.pair.*field); });
  return finish_list(&list);
}

}  // namespace

Dictionary* create_dictionary() { return create_om_object<Dictionary>(OM_TYPE_DICTIONARY); }

OmSize get_dictionary_count(const Dictionary* dictionary) {
  return static_cast<OmSize>(dictionary->table.count);
}

OmObject* get_dictionary_value(const Dictionary* dictionary, OmObject* key) {
  DictionaryEntry* entry = find_text(dictionary, om_object_to_string(key));
  return is_null(entry) ? nullptr : get_pair_cdr(&entry->pair);
}

void set_dictionary_value(Dictionary* dictionary, OmObject* key, OmObject* value) {
  const char* text = om_object_to_string(key);
  // An entry that exists gets only a new value. It keeps the key object and text it was first made
  // with, even if the new key is another object that prints the same.
  if (DictionaryEntry* entry = find_text(dictionary, text)) {
    return set_pair_cdr(&entry->pair, value);
  }
  // Reached only when the text was not found, so no text gets two entries. The entry keeps the
  // pointer to the text, not a copy.
  if (!insert_entry(dictionary->table, hash_text(text), DictionaryEntry{text, {key, value}})) {
    throw_om_exception("Failed to set a value to a dictionary");
  }
}

void delete_dictionary_key(Dictionary* dictionary, OmObject* key) {
  const char* text = om_object_to_string(key);
  erase_entry(dictionary->table, hash_text(text), has_text(text));
}

OmObject* get_dictionary_keys(const Dictionary* dictionary) {
  return list_entries(dictionary, &Pair::car);
}

OmObject* get_dictionary_values(const Dictionary* dictionary) {
  return list_entries(dictionary, &Pair::cdr);
}

OmObject* create_om_dictionary() { return create_dictionary(); }

OmObject* get_om_dictionary_count(OmObject* dictionary) {
  return create_om_number_l(get_dictionary_count(get_dictionary(dictionary)));
}

OmObject* get_om_dictionary_value(OmObject* dictionary, OmObject* key) {
  return get_dictionary_value(get_dictionary(dictionary), key);
}

OmObject* set_om_dictionary_value(OmObject* dictionary, OmObject* key, OmObject* value) {
  set_dictionary_value(get_dictionary(dictionary), key, value);
  return value;
}

OmObject* delete_om_dictionary_key(OmObject* dictionary, OmObject* key) {
  delete_dictionary_key(get_dictionary(dictionary), key);
  return key;
}

OmObject* get_om_dictionary_keys(OmObject* dictionary) {
  return get_dictionary_keys(get_dictionary(dictionary));
}

OmObject* get_om_dictionary_values(OmObject* dictionary) {
  return get_dictionary_values(get_dictionary(dictionary));
}

bool is_om_dictionary_equal(OmObject* left, OmObject* right) {
  if (left == right) return true;
  if (!is_om_dictionary(left) || !is_om_dictionary(right)) return false;
  // A value can be a dictionary in turn, so comparing values can nest as deeply as the data does.
  check_stack_depth();
  // With equal counts it is enough to look up the left keys on the right, as the keys within a
  // table differ. For a, b against a, c the counts agree, but b is not found and the result is
  // false.
  bool is_equal = get_om_dictionary_count(left) == get_om_dictionary_count(right);
  for_each_entry(get_dictionary(left)->table, [&](const DictionaryEntry& entry) {
    // The walk does not stop early. Once the result is false the value stays null, which keeps it
    // false and skips the remaining lookups and comparisons.
    OmObject* value = is_equal ? get_om_dictionary_value(right, entry.pair.car) : nullptr;
    is_equal = is_not_null(value) && is_om_object_equal(entry.pair.cdr, value);
  });
  return is_equal;
}

// The contents are not visited, so even a dictionary that holds itself can be printed. Where this
// text serves as a key, any two dictionaries are the same key.
const char* om_dictionary_to_string(OmObject*) { return "(dict ...)"; }
