/*
 * Wraps C files as stream objects that programs open, read, write, flush and close, turning each
 * failed operation into an Om exception. A stream's file pointer is its state: null means closed
 * or never opened, and operations check it before use. Output streams opened by path are also
 * noted in a table, so that what they still buffer can be flushed when the program ends. A stream
 * leaves that table either by an explicit close or through its finalizer.
 */
#include "c/stream.h"

#include <cerrno>
#include <new>
#include <unordered_set>

#include "c/exception.h"
#include "c/number.h"
#include "c/platform.h"
#include "c/string.h"
#include "c/variable.h"

namespace {

constexpr const char* read_failure = "Failed to read a byte from stream";
constexpr const char* write_failure = "Failed to write a byte to stream";

// Raises for any symbol but the two directions. Since the type is worked out before a file is
// opened, a bad direction leaves the file system untouched.
OmStreamType get_direction_type(OmObject* direction) {
  if (direction == get_in_symbol_object()) return OM_STREAM_TYPE_IN;
  if (direction == get_out_symbol_object()) return OM_STREAM_TYPE_OUT;
  throw_om_exception("Unknown stream type");
}

// A closed stream has a null file, so it raises the same failure as a stream of the wrong
// direction.
FILE* require_file(OmObject* stream, OmStreamType stream_type, const char* failure) {
  FILE* file = get_om_stream_file(stream);
  if (is_null(file) || get_stream_stream_type(get_stream(stream)) != stream_type) {
    throw_om_exception(failure);
  }
  return file;
}

// Clears the error first, so that it is not blamed on a later operation too.
[[noreturn]] void throw_file_error(FILE* file, const char* failure) {
  std::clearerr(file);
  throw_om_exception(failure);
}

// The output streams that may be open, whose files are flushed when the program ends. The
// collector does not see this table, so it keeps no stream alive.
std::unordered_set<Stream*> output_streams;

// Output that was lost where no error could tell the program.
bool has_lost_output;

// Finalizer for streams opened by path. The table entry must go before the block does, or the
// flush at the end would follow a dangling pointer. The file is null here if the stream was closed
// explicitly or never opened. A failed close is only recorded, for write_pending_output to report.
void close_dropped_stream(void* block, void*) {
  auto* stream = static_cast<Stream*>(block);
  output_streams.erase(stream);
  FILE* file = std::exchange(stream->file, nullptr);
  if (is_not_null(file) && std::fclose(file) != 0) has_lost_output = true;
}

// Running out of room here is running out of memory.
void note_output_stream(Stream* stream) {
  bool is_noted = true;
  try {
    output_streams.insert(stream);
  } catch (const std::bad_alloc&) {
    is_noted = false;
  }
  // Raised after the handler has been left, so that the bad_alloc is finished with before the Om
  // exception starts.
  if (!is_noted) throw_om_exception(out_of_memory_message);
}

FILE* open_file(const char* path, OmStreamType stream_type) {
  // Only output paths are offered to open_own_descriptor; null from it means an ordinary open.
  FILE* own = stream_type == OM_STREAM_TYPE_OUT ? open_own_descriptor(path) : nullptr;
  if (is_not_null(own)) return own;
  const char* mode = stream_type == OM_STREAM_TYPE_IN ? file_read_mode : file_write_mode;
  return retry_when_files_run_out([=] { return std::fopen(path, mode); });
}

// The end of input lasts, even on a terminal that would let us read on.
int get_next_byte(FILE* file) { return std::feof(file) ? EOF : get_file_byte(file); }

}  // namespace

// Neither notes the stream nor gives it a finalizer. The standard streams are made through here
// alone, so the collector never closes their files, and write_pending_output has to flush them by
// name.
Stream* create_stream(FILE* file, OmStreamType stream_type) {
  auto* stream = create_om_object<Stream>(OM_TYPE_STREAM);
  set_stream_file(stream, file);
  set_stream_stream_type(stream, stream_type);
  return stream;
}

OmObject* create_std_om_stream(FILE* file, OmObject* direction) {
  return create_stream(file, get_direction_type(direction));
}

void initialize_std_stream_objects() {
  std_input_stream_object = create_std_om_stream(stdin, get_in_symbol_object());
  std_output_stream_object = create_std_om_stream(stdout, get_out_symbol_object());
  std_error_stream_object = create_std_om_stream(stderr, get_out_symbol_object());
}

OmObject* create_om_stream(const char* file_path, OmObject* direction) {
  // Allocate first: once the file is open, and perhaps emptied, nothing more can fail.
  Stream* stream = create_stream(nullptr, get_direction_type(direction));
  vesk_set_finalizer(stream, close_dropped_stream);
  // If the open below fails, the stream stays in the table with a null file, which
  // write_pending_output skips, until the finalizer removes it.
  if (get_stream_stream_type(stream) == OM_STREAM_TYPE_OUT) note_output_stream(stream);
  set_stream_file(stream, open_file(file_path, get_stream_stream_type(stream)));
  if (is_null(get_stream_file(stream))) throw_om_exception("Failed to open stream");
  return stream;
}

const char* resolve_path(OmObject* path) {
  // Looked up at each open, so a new home directory applies from the next one.
  OmObject* home = get_variable_value(get_earmuff_home_directory_symbol_object());
  if (!is_om_string(home)) throw_wrong_kind("open", "*home-directory* to hold a string");
  // Nothing is put between the two parts: "/a/" and "b.om" give "/a/b.om", while "/a" would give
  // "/ab.om".
  return concatenate_string(get_string_view(home), get_string_view(path));
}

OmObject* open_om_stream(OmObject* path, OmObject* direction) {
  if (!is_om_string(path)) throw_om_exception("File path should be a string");
  if (!is_om_symbol(direction)) throw_om_exception("Stream direction should be a symbol");
  return create_om_stream(resolve_path(path), direction);
}

OmObject* close_om_stream(OmObject* stream) {
  if (!is_om_stream(stream)) throw_wrong_kind("close", "a stream");
  // The handle is gone even when closing fails, so forget it first.
  FILE* file = std::exchange(get_stream(stream)->file, nullptr);
  // Does nothing for an input or standard stream, which was never noted.
  output_streams.erase(get_stream(stream));
  // A standard stream keeps its descriptor, or the next file opened would receive its traffic.
  bool is_closed = is_not_null(file) &&
                   (is_std_input_stream(stream) ||
                    (is_std_output_stream(stream) ? std::fflush(file) : std::fclose(file)) == 0);
  // Closing a second time finds a null file and raises too.
  if (!is_closed) throw_om_exception("Failed to close stream");
  return get_empty_om_list();
}

OmObject* flush_om_stream(OmObject* stream) {
  if (!is_om_stream(stream)) throw_om_exception("Non-stream argument passed to c.flush");
  FILE* file = get_om_stream_file(stream);
  // An input stream has nothing to flush, so it succeeds as long as it is open.
  bool is_output = get_stream_stream_type(get_stream(stream)) == OM_STREAM_TYPE_OUT;
  if (is_null(file) || (is_output && std::fflush(file) != 0)) {
    throw_om_exception("Failed to flush stream");
  }
  return get_empty_om_list();
}

bool write_pending_output() {
  // Output lost in a finalizer makes the result false even if every flush below succeeds. The
  // results are gathered with &=, so one failure does not keep the remaining streams from being
  // flushed.
  bool is_written = !has_lost_output;
  for (Stream* stream : output_streams) {
    if (is_not_null(stream->file)) is_written &= std::fflush(stream->file) == 0;
  }
  // A standard stream holds what write-byte gave it.
  is_written &= std::fflush(stdout) == 0;
  is_written &= std::fflush(stderr) == 0;
  if (!is_written) std::fprintf(stderr, "%s\n", write_failure);
  return is_written;
}

// Gives 0 to 255 for a byte and -1 at the end of input. Both the end and an error arrive as EOF,
// and ferror tells them apart.
int read_byte(FILE* file) {
  int byte = get_next_byte(file);
  if (byte != EOF) return byte;
  if (std::ferror(file)) throw_file_error(file, read_failure);
  return -1;
}

int write_byte(FILE* file, OmInteger byte) {
  // The cast keeps the low eight bits: 300 writes and returns 44. A byte of -1 becomes 255, so a
  // successful write is never mistaken for EOF.
  int written = std::putc(static_cast<unsigned char>(byte), file);
  if (written == EOF) throw_file_error(file, write_failure);
  return written;
}

OmObject* read_om_stream_byte(OmObject* stream) {
  if (!is_om_stream(stream)) throw_om_exception("Parameter should be a stream object");
  return create_om_number_l(read_byte(require_file(stream, OM_STREAM_TYPE_IN, read_failure)));
}

OmObject* write_om_stream_byte(OmObject* stream, OmObject* number) {
  if (!is_om_stream(stream)) throw_om_exception("Parameter is not a stream object");
  if (!is_om_number(number)) throw_om_exception("Parameter is not a number object");
  if (!is_om_number_l(number)) throw_wrong_kind("write-byte", "an integer");
  FILE* file = require_file(stream, OM_STREAM_TYPE_OUT, write_failure);
  return create_om_number_l(write_byte(file, get_om_number_number_l(number)));
}

OmObject* read_om_stream_unit_string(OmObject* stream) {
  if (!is_om_stream(stream)) throw_om_exception("vesk.read-unit-string expects stream");
  FILE* file = get_om_stream_file(stream);
  if (is_null(file)) throw_om_exception(read_failure);
  bool is_input = get_stream_stream_type(get_stream(stream)) == OM_STREAM_TYPE_IN;
  // An output stream counts as being at its end, so it raises the same exception as exhausted
  // input.
  int byte = is_input ? get_next_byte(file) : EOF;
  if (byte == EOF) throw_om_exception("end of stream");
  return get_unit_om_string(static_cast<unsigned char>(byte));
}

OmObject* write_om_stream_string(OmObject* string, OmObject* stream) {
  if (!is_om_string(string) || !is_om_stream(stream)) {
    throw_om_exception("vesk.write-string expects string and stream");
  }
  FILE* file = require_file(stream, OM_STREAM_TYPE_OUT, write_failure);
  // Flushed with each string, so the text does not wait in the buffer as a byte from write_byte
  // may.
  if (std::fputs(get_string(string), file) == EOF || std::fflush(file) != 0) {
    throw_file_error(file, write_failure);
  }
  return string;
}

const char* stream_type_to_stream_type_string(OmStreamType stream_type) {
  if (stream_type == OM_STREAM_TYPE_IN) return "in";
  if (stream_type == OM_STREAM_TYPE_OUT) return "out";
  throw_om_exception("Unknown stream type");
}

// The file is not consulted, so a stream prints the same before and after it is closed.
const char* om_stream_to_string(OmObject* stream) {
  if (stream == get_std_input_stream_object()) return "#<Stream {stinput} in>";
  if (stream == get_std_output_stream_object()) return "#<Stream {stoutput} out>";
  if (stream == get_std_error_stream_object()) return "#<Stream {sterror} out>";
  const char* direction =
      stream_type_to_stream_type_string(get_stream_stream_type(get_stream(stream)));
  return join_texts({"#<Stream ", identity_to_string(stream), " ", direction, ">"});
}
