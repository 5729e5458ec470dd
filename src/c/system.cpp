/*
 * Reads the clocks and ends the program. The `run` clock counts processor time from
 * initialize_start_clock, which therefore has to be called at start-up.
 */
#include "c/system.h"

#include <cstdlib>
#include <ctime>

#include "c/exception.h"
#include "c/number.h"
#include "c/stream.h"
#include "c/symbol.h"

namespace {

std::clock_t start_clock;

}  // namespace

void initialize_start_clock() { start_clock = std::clock(); }

OmObject* get_om_number_time(OmObject* clock_name) {
  if (!is_om_symbol(clock_name)) throw_om_exception("Parameter should be a symbol");
  if (clock_name == get_unix_symbol_object()) return create_om_number_l(std::time(nullptr));
  if (clock_name == get_run_symbol_object()) {
    return create_om_number_d(static_cast<double>(std::clock() - start_clock) / CLOCKS_PER_SEC);
  }
  throw_om_exception("Parameter should be a symbol unix or run");
}

void end_program(int status) {
  // Output is written before exiting so that a failure can still change the status: 0 becomes 1,
  // while a status such as 3 is kept.
  if (!write_pending_output() && status == 0) status = 1;
  std::exit(status);
}

OmObject* exit_with_om_status(OmObject* status) {
  if (!is_om_number_l(status)) throw_wrong_kind("exit", "an integer");
  end_program(static_cast<int>(get_om_number_number_l(status)));
}
