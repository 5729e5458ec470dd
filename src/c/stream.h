// Byte streams over the C library's files. A stream that is dropped while open is closed when the
// collector finds it; one that has been closed fails every operation.
#pragma once

#include <cerrno>
#include <cstdio>

#include "c/om.h"

enum OmStreamType : std::uint32_t { OM_STREAM_TYPE_IN, OM_STREAM_TYPE_OUT };

struct Stream : OmObject {
  OmStreamType stream_type;
  FILE* file;  // Null once closed.
};

OM_RECORD_KIND(Stream, stream, OM_TYPE_STREAM)
OM_FIELD_ACCESSORS(Stream, stream, stream_type)
OM_FIELD_ACCESSORS(Stream, stream, file)

inline FILE* get_om_stream_file(OmObject* stream) { return get_stream_file(get_stream(stream)); }

inline OmObject* std_input_stream_object;
inline OmObject* std_output_stream_object;
inline OmObject* std_error_stream_object;
inline OmObject* get_std_input_stream_object() { return std_input_stream_object; }
inline OmObject* get_std_output_stream_object() { return std_output_stream_object; }
inline OmObject* get_std_error_stream_object() { return std_error_stream_object; }

void initialize_std_stream_objects();

inline bool is_std_input_stream(OmObject* object) { return object == std_input_stream_object; }
inline bool is_std_output_stream(OmObject* object) {
  return object == std_output_stream_object || object == std_error_stream_object;
}

// A direction is the symbol `in` or `out`.
Stream* create_stream(FILE* file, OmStreamType stream_type);
OmObject* create_std_om_stream(FILE* file, OmObject* direction);
OmObject* create_om_stream(const char* file_path, OmObject* direction);

// The path, a string, behind the text of *home-directory*.
const char* resolve_path(OmObject* path);

OmObject* open_om_stream(OmObject* path, OmObject* direction);
OmObject* close_om_stream(OmObject* stream);
OmObject* flush_om_stream(OmObject* stream);

// Writes what every output stream still holds, when the program ends. If some of it cannot be
// written, or some was lost earlier where no error could report it, in a stream that was dropped
// while it was open, standard error is told and the result is false.
bool write_pending_output();

// A byte is 0 to 255; -1 is the end of input.
int read_byte(FILE* file);
int write_byte(FILE* file, OmInteger byte);
OmObject* read_om_stream_byte(OmObject* stream);
OmObject* write_om_stream_byte(OmObject* stream, OmObject* number);

// How the kernel talks to the console. The first raises "end of stream"; the second flushes.
OmObject* read_om_stream_unit_string(OmObject* stream);
OmObject* write_om_stream_string(OmObject* string, OmObject* stream);

// Tries again once the collector has closed the streams that were dropped, if it may help.
template <typename Attempt>
auto retry_when_files_run_out(Attempt attempt) {
  errno = 0;  // Wine's C library names no cause when its table of files is full.
  auto result = attempt();
  if (result || (errno != 0 && errno != EMFILE && errno != ENFILE)) return result;
  vesk_collect();
  return attempt();
}

const char* stream_type_to_stream_type_string(OmStreamType stream_type);
const char* om_stream_to_string(OmObject* stream);
