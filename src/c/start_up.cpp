/*
 * Brings up the runtime's shared state in one fixed sequence, then loads source files by
 * evaluating each form before the next is read. Paths are joined onto a home prefix, which has to
 * be set before the first file is opened.
 */
#include "c/start_up.h"

#include "c/analyser.h"
#include "c/auxiliary.h"
#include "c/extension.h"
#include "c/in_place.h"
#include "c/loop.h"
#include "c/primitive.h"
#include "c/reader.h"

namespace {

const char* veskrun_home_path;

}  // namespace

void initialize() {
  initialize_boolean_objects();
  initialize_empty_om_list();
  initialize_empty_loop_frame_pair();
  initialize_start_clock();
  initialize_trapped_om_exception_stack();
  initialize_loop_frame_stack();
  initialize_string_table();
  initialize_symbol_table();
  register_string_objects();
  register_symbol_objects();
  register_primitive_om_functions();
  register_extension_primitive_om_functions();
  register_auxiliary_primitive_om_functions();
  initialize_analyser();
  initialize_in_place_primitives();
  initialize_read_buffer();
  // Direction symbols are told apart by identity when these streams are made, so the symbols must
  // be registered by now.
  initialize_std_stream_objects();
  register_global_variables();
}

void initialize_veskrun_home_path(const char* path) {
  // The slash is added once here, so "/a" is kept as "/a/" and later paths follow it directly.
  veskrun_home_path = concatenate_string(path, "/");
}

const char* get_veskrun_home_path() { return veskrun_home_path; }

OmObject* create_om_stream_from_home_path(const char* path, OmObject* direction) {
  return create_om_stream(concatenate_string(get_veskrun_home_path(), path), direction);
}

OmObject* load_om_file(const char* path) {
  OmObject* stream = create_om_stream_from_home_path(path, get_in_symbol_object());
  while (OmObject* form = read_string(stream)) om_eval(form);
  return close_om_stream(stream);
}
