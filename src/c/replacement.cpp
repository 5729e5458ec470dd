#include "c/replacement.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "c/exception.h"
#include "c/platform.h"
#include "c/stream.h"
#include "c/symbol.h"

namespace {

constexpr const char* open_failure = "Failed to open stream";
constexpr const char* close_failure = "Failed to close stream";

// A file being replaced. The collector sees the list through its head, and so keeps each stream and
// path; the cleanup of an interruption walks it, so it changes only while interruptions are held.
struct Replacement {
  Replacement* next = nullptr;
  OmObject* stream = nullptr;
  const char* target = nullptr;  // Links followed.
  const char* beside = nullptr;  // The new file, while it has a name to remove.
  bool is_in_place = false;      // Whether the stream writes the target itself.
  bool is_known = false;         // Whether the target is a plain file that identity describes.
  FileIdentity identity{};
};

Replacement* replacements;

// Run by a signal handler, and at the end of the program, which leaves no new file that was never
// put in place.
void remove_new_files() {
  for (Replacement* replacement = replacements; replacement; replacement = replacement->next) {
    if (replacement->beside) remove_file(replacement->beside);
  }
}

// Before the first replacement, so that holding interruptions holds them all.
void require_cleanup() {
  static bool is_cleanup_set = false;
  if (std::exchange(is_cleanup_set, true)) return;
  set_interruption_cleanup(remove_new_files);
  std::atexit(remove_new_files);
}

void enlist(Replacement* replacement) {
  replacement->next = replacements;
  replacements = replacement;
}

void delist(Replacement* replacement) {
  Replacement** link = &replacements;
  while (*link != replacement) link = &(*link)->next;
  *link = replacement->next;
}

Replacement* find_replacement(OmObject* stream, const char* function) {
  for (Replacement* replacement = replacements; replacement; replacement = replacement->next) {
    if (replacement->stream == stream) return replacement;
  }
  throw_wrong_kind(function, "a stream that replaces a file");
}

// A plain file that could not be opened for writing is refused as opening it would be, before a
// new file is made to replace it. Appending changes nothing.
void require_writable(const char* path) {
  FILE* file = retry_when_files_run_out([=] { return std::fopen(path, "ab"); });
  if (is_null(file)) throw_om_exception(open_failure);
  std::fclose(file);
}

// Run while interruptions are held, since the file was made.
void start_replacement(Replacement* replacement, Stream* stream, FILE* file) {
  set_stream_file(stream, file);
  replacement->stream = stream;
  enlist(replacement);
  release_interruptions();
}

// False where the directory takes no new files, which may still let its files be written. A new
// file for a target that has no identity to give it is made as `open` would make it.
bool open_beside(Replacement* replacement) {
  Stream* stream = create_stream(nullptr, OM_STREAM_TYPE_OUT);
  char* beside = get_path_beside(replacement->target);
  unsigned permissions = replacement->is_known ? 0600 : 0666;
  // Between its making and its listing the new file is out of reach of an interruption.
  hold_interruptions();
  FILE* file = retry_when_files_run_out([=] { return create_file(beside, permissions); });
  if (is_null(file)) {
    int cause = errno;
    release_interruptions();
    if (cause == EACCES || cause == EPERM) return false;
    throw_om_exception(open_failure);
  }
  replacement->beside = beside;
  start_replacement(replacement, stream, file);
  return true;
}

// The new contents of a file in a directory that takes no new files go elsewhere, to a file with
// no name, from which they are written over the old ones.
void open_elsewhere(Replacement* replacement) {
  Stream* stream = create_stream(nullptr, OM_STREAM_TYPE_OUT);
  hold_interruptions();
  FILE* file = retry_when_files_run_out(create_unnamed_file);
  if (is_null(file)) {
    release_interruptions();
    throw_om_exception(open_failure);
  }
  start_replacement(replacement, stream, file);
}

// Whether others share the file, through links or by owning it, so that it must be written over.
// The new file takes its identity either way.
bool is_shared(Replacement* replacement, FILE* file) {
  if (!replacement->is_known) return false;
  bool is_own = take_identity(file, replacement->target, replacement->identity);
  return replacement->identity.links > 1 || !is_own;
}

bool write_over(FILE* file, const char* target) {
  bool is_written = overwrite_file(file, target) == OVERWRITTEN;
  return std::fclose(file) == 0 && is_written;
}

// What became of the new contents once they were whole and on the disk.
enum Placing { PLACED, NOT_PLACED, TO_BE_MOVED };

// Writes the new contents over the old ones where the new file cannot simply take their place, and
// closes their file. A file that others share, and that has no room for them, is replaced after
// all.
Placing write_over_where_needed(Replacement* replacement, FILE* file) {
  if (is_null(replacement->beside)) {
    return write_over(file, replacement->target) ? PLACED : NOT_PLACED;
  }
  if (is_shared(replacement, file)) {
    Overwriting overwriting = overwrite_file(file, replacement->target);
    if (overwriting != LEFT_AS_IT_WAS) {
      return std::fclose(file) == 0 && overwriting == OVERWRITTEN ? PLACED : NOT_PLACED;
    }
  }
  return std::fclose(file) == 0 ? TO_BE_MOVED : NOT_PLACED;
}

// Run while interruptions are held.
void finish(Replacement* replacement) {
  if (replacement->beside) remove_file(replacement->beside);
  delist(replacement);
}

}  // namespace

OmObject* open_om_file_beside(OmObject* path) {
  if (!is_om_string(path)) throw_om_exception("File path should be a string");
  // An empty path names no file, even though it has a directory in which to make one.
  const char* target = follow_links(resolve_path(path));
  if (is_null(target) || *target == '\0') throw_om_exception(open_failure);
  require_cleanup();
  auto* replacement = static_cast<Replacement*>(vesk_malloc(sizeof(Replacement)));
  *replacement = {.target = target};
  FileKind kind = get_file_kind(target);
  if (kind == FILE_PLAIN) {
    require_writable(target);
    replacement->is_known = get_file_identity(target, &replacement->identity);
  }
  if (kind != FILE_OTHER && open_beside(replacement)) return replacement->stream;
  if (kind == FILE_PLAIN) {
    open_elsewhere(replacement);
    return replacement->stream;
  }
  // Written to, what the program reads would be lost.
  if (leads_to_own_input(target)) throw_om_exception(open_failure);
  replacement->stream = create_om_stream(target, get_out_symbol_object());
  replacement->is_in_place = true;
  hold_interruptions();
  enlist(replacement);
  release_interruptions();
  return replacement->stream;
}

OmObject* put_om_file_in_place(OmObject* stream) {
  Replacement* replacement = find_replacement(stream, "vesk.put-in-place");
  FILE* file = std::exchange(get_stream(stream)->file, nullptr);
  bool is_written = is_not_null(file) && std::fflush(file) == 0 && sync_file(file);
  if (replacement->is_in_place) {
    hold_interruptions();
    delist(replacement);
    release_interruptions();
    bool is_closed = is_not_null(file) && std::fclose(file) == 0;
    if (!is_written || !is_closed) throw_om_exception(close_failure);
    return get_empty_om_list();
  }
  // Only the whole of the new contents, on the disk, may take the old ones' place.
  bool has_name = is_not_null(replacement->beside);
  Placing placing = is_written ? write_over_where_needed(replacement, file) : NOT_PLACED;
  if (!is_written && is_not_null(file)) std::fclose(file);
  hold_interruptions();
  bool is_moved = placing == TO_BE_MOVED && replace_file(replacement->beside, replacement->target);
  // A name that is a mount point, or that leads to another device, cannot be renamed over.
  bool is_immovable = placing == TO_BE_MOVED && !is_moved && (errno == EBUSY || errno == EXDEV);
  if (is_moved) replacement->beside = nullptr;
  if (!is_immovable) finish(replacement);
  release_interruptions();
  if (is_immovable) {
    FILE* again =
        retry_when_files_run_out([=] { return std::fopen(replacement->beside, file_read_mode); });
    placing = is_not_null(again) && write_over(again, replacement->target) ? PLACED : NOT_PLACED;
    hold_interruptions();
    finish(replacement);
    release_interruptions();
  }
  if (!(is_moved || placing == PLACED) || (has_name && !sync_directory_of(replacement->target))) {
    throw_om_exception(close_failure);
  }
  return get_empty_om_list();
}

OmObject* discard_om_file_beside(OmObject* stream) {
  Replacement* replacement = find_replacement(stream, "vesk.discard-beside");
  if (FILE* file = std::exchange(get_stream(stream)->file, nullptr)) std::fclose(file);
  hold_interruptions();
  finish(replacement);
  release_interruptions();
  return get_empty_om_list();
}
