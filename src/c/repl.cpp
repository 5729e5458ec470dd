#include "c/repl.h"

#include <cstdio>

#include "c/compiled_kernel.h"
#include "c/in_place.h"
#include "c/reader.h"
#include "c/start_up.h"

namespace {

// A hook between loading the kernel and entering it. Nothing is needed there at present.
void call_vesk_initialise() {}

// False at the end of input.
bool run_om_turn() {
  std::fputs("> ", stdout);
  std::fflush(stdout);
  OmObject* form = read_string(get_std_input_stream_object());
  if (is_not_null(form)) printlnln_om_object(om_eval(form));
  return is_not_null(form);
}

}  // namespace

void initialize_and_run_vesk_repl(const char* home_path) {
  initialize_veskrun_home_path(home_path);
  initialize();
  load_vesk_om_files();
  call_vesk_initialise();
  run_vesk_repl();
}

void load_vesk_om_files() {
  for (const char* path : kernel_file_paths) load_om_file(path);
  register_compiled_kernel_functions();
  adopt_kernel_control_functions();
}

void run_vesk_repl() { om_eval(list_of(get_or_create_symbol_by_name_c("vesk.vesk"))); }

void run_om_repl() {
  for (;;) {
    Outcome outcome = run_trapped([] { return create_om_boolean(run_om_turn()); });
    if (outcome.value == get_false_boolean_object()) return;
    if (is_null(outcome.exception)) continue;
    std::printf("Exception: %s\n\n", get_om_exception_error_message(outcome.exception));
    if (is_null(get_om_stream_file(get_std_input_stream_object()))) return;
  }
}

OmObject* load_development_om_file() { return load_om_file("src/om/development.om"); }
