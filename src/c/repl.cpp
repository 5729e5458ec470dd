#include "c/repl.h"

#include <cstdio>

#include "c/compiled_kernel.h"
#include "c/in_place.h"
#include "c/reader.h"
#include "c/sequence.h"
#include "c/shortcut_print.h"
#include "c/start_up.h"
#include "c/thaw.h"
#include "c/ticket_chain.h"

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

// Every function of the kernel is defined, and made native, before the forms that set up the
// kernel's state run, so that those run natively too. They run in the order of the files.
void load_vesk_om_files() {
  ListBuilder set_up;
  ListBuilder defined;
  for (const char* path : kernel_file_paths) {
    OmObject* stream = create_om_stream_from_home_path(path, get_in_symbol_object());
    while (OmObject* form = read_string(stream)) {
      if (get_head_om_list(form) == get_defun_symbol_object()) {
        om_eval(form);
        append_element(&defined, get_head_om_list(get_tail_om_list(form)));
      } else {
        append_element(&set_up, form);
      }
    }
    close_om_stream(stream);
  }
  register_compiled_kernel_functions(finish_list(&defined));
  adopt_kernel_sequence();
  adopt_kernel_not();
  adopt_kernel_thaw();
  adopt_ticket_functions();
  for (OmObject* forms = finish_list(&set_up); is_non_empty_om_list(forms);
       forms = get_tail_om_list(forms)) {
    om_eval(get_head_om_list(forms));
  }
  remember_kernel_print_hooks();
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
