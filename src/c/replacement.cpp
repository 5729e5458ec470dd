// The whole policy of writing a file: which way to write it, decided before the first byte from
// what the system tells of it, and what each failure on the way leads to. The system's facts and
// actions are in file_system.h.
#include "c/replacement.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "c/exception.h"
#include "c/file_system.h"
#include "c/platform.h"
#include "c/stream.h"
#include "c/string.h"
#include "c/symbol.h"

namespace {

constexpr const char* open_failure = "Failed to open stream";
constexpr const char* close_failure = "Failed to close stream";

// The ways of writing a file, each keeping all that the one before it keeps, and more.
enum Way {
  // As `open` writes: a device, a pipe, a stream of the program's own, or a new file in a
  // directory whose names may not be renamed over.
  WRITE_IN_PLACE,
  // A new file, complete and on the disk, takes the old one's place, with its identity.
  REPLACE,
  // The old file is written over from the new contents, which keeps its links, owner and all
  // else, with its old contents kept aside to be put back should the writing stop part way.
  WRITE_OVER,
};

// A file being written. The collector sees the list through its head, and so keeps each stream and
// path; the cleanup of an interruption walks it, so it changes only while interruptions are held.
struct Replacement {
  Replacement* next = nullptr;
  OmObject* stream = nullptr;
  const char* name = nullptr;    // As it was given, for what the program says of it.
  const char* target = nullptr;  // Links followed.
  const char* beside = nullptr;  // The new file, while it has a name to remove.
  Way way = WRITE_IN_PLACE;
  // Where there is no room for the new contents in the old file, a file of the writer's own with
  // other links may take the new file in its place under this name, and the links keep the old.
  bool may_take_new_file = false;
  FileFacts facts{};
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
  hold_interruptions();
  replacement->next = replacements;
  replacements = replacement;
  release_interruptions();
}

// Run while interruptions are held.
void finish(Replacement* replacement) {
  if (replacement->beside) remove_file(std::exchange(replacement->beside, nullptr));
  Replacement** link = &replacements;
  while (*link != replacement) link = &(*link)->next;
  *link = replacement->next;
}

void finish_now(Replacement* replacement) {
  hold_interruptions();
  finish(replacement);
  release_interruptions();
}

Replacement* find_replacement(OmObject* stream, const char* function) {
  for (Replacement* replacement = replacements; replacement; replacement = replacement->next) {
    if (replacement->stream == stream) return replacement;
  }
  throw_wrong_kind(function, "a stream that replaces a file");
}

// Tries again once the collector has closed the streams that were dropped, if it may help.
template <typename Attempt>
FileResult retry_when_out_of_files(Attempt attempt) {
  FileResult outcome = attempt();
  if (outcome.error != EMFILE && outcome.error != ENFILE) return outcome;
  vesk_collect();
  return attempt();
}

// --- Deciding, before the first byte ---

// A plain file that could not be opened for writing is refused as opening it would be, before a
// new file is made to replace it. Appending changes nothing.
void require_writable(const char* path) {
  FILE* file = retry_when_files_run_out([=] { return std::fopen(path, "ab"); });
  if (is_null(file)) throw_om_exception(open_failure);
  std::fclose(file);
}

// A new file beside the target, made as `open` would make it where there is no old one, and
// otherwise open to its owner alone until it takes the old one's place. Its making and its listing
// are out of reach of an interruption.
FileResult open_beside(Replacement* replacement, FILE** file) {
  char* beside = get_path_beside(replacement->target);
  unsigned permissions = replacement->way == REPLACE && replacement->facts.links == 0 ? 0666 : 0600;
  hold_interruptions();
  FileResult made = retry_when_out_of_files([=] { return create_file(beside, permissions, file); });
  if (made.is_done()) replacement->beside = beside;
  release_interruptions();
  return made;
}

void start(Replacement* replacement, FILE* file) {
  Stream* stream = create_stream(nullptr, OM_STREAM_TYPE_OUT);
  set_stream_file(stream, file);
  replacement->stream = stream;
}

// What is not a plain file, and a path that leads to a stream of the program's own, is written as
// `open` writes it; what the program reads would be lost.
OmObject* open_in_place(Replacement* replacement) {
  if (leads_to_own_input(replacement->target)) throw_om_exception(open_failure);
  replacement->stream = create_om_stream(replacement->target, get_out_symbol_object());
  replacement->way = WRITE_IN_PLACE;
  enlist(replacement);
  return replacement->stream;
}

// A new file takes its place where the directory lets it; a directory that only grows takes a
// new name, but lets none be renamed over.
OmObject* open_for_new_file(Replacement* replacement) {
  replacement->facts = {.links = 0, .is_own = true};
  if (!lets_names_be_replaced(replacement->target, replacement->facts)) {
    return open_in_place(replacement);
  }
  replacement->way = REPLACE;
  enlist(replacement);
  FILE* file = nullptr;
  if (!open_beside(replacement, &file).is_done()) {
    finish_now(replacement);
    throw_om_exception(open_failure);
  }
  start(replacement, file);
  return replacement->stream;
}

// A file with one link is replaced where its new file can be given all that it has. Otherwise it
// is written over: a file with other links, so that every link sees the new contents; a file whose
// owner, group, permissions or attributes a new file could not have; a mount point; and a file in
// a directory that takes no new files or lets no name be renamed over, whose new contents go to a
// file with no name elsewhere.
OmObject* open_for_plain_file(Replacement* replacement) {
  require_writable(replacement->target);
  FileFacts& facts = replacement->facts;
  if (!get_file_facts(replacement->target, &facts).is_done()) throw_om_exception(open_failure);
  bool is_movable = !facts.is_mount_point && lets_names_be_replaced(replacement->target, facts);
  replacement->way = is_movable && facts.links == 1 ? REPLACE : WRITE_OVER;
  enlist(replacement);
  FILE* file = nullptr;
  FileResult made = is_movable ? open_beside(replacement, &file) : FileResult{EACCES};
  if (made.is_done()) {
    bool is_identical = take_identity(file, replacement->target, facts).is_done();
    if (!is_identical) replacement->way = WRITE_OVER;
    replacement->may_take_new_file = is_identical && facts.links > 1 && facts.is_own;
  } else if (made.error == EACCES || made.error == EPERM) {
    replacement->way = WRITE_OVER;
    made = retry_when_out_of_files([&] { return create_unnamed_file(&file); });
  }
  if (!made.is_done()) {
    finish_now(replacement);
    throw_om_exception(open_failure);
  }
  start(replacement, file);
  return replacement->stream;
}

// --- Writing over ---

// What writing over a file came to.
enum WritingOver {
  WRITTEN_OVER,  // It holds the new contents, on the disk.
  NO_ROOM,       // Nothing was changed: the file has no room for the new contents.
  NOT_BEGUN,     // Nothing was changed, for another reason.
  PUT_BACK,      // The writing stopped part way, and the old contents were put back.
  KEPT_ASIDE,    // The same, but they could not be put back: they are in a file of their own.
  RIGHTS_LOST,   // The old contents are whole, but what belonged to them could not be given back.
};

struct Overwriting {
  WritingOver result;
  const char* kept = nullptr;  // The file that holds the old contents, where they were kept aside.
};

// Writing has begun: the old contents go back, or else they stay where they were kept.
Overwriting put_back(Backup* backup, int target, const char* path) {
  Overwriting overwriting{PUT_BACK};
  if (!put_back_contents(*backup, target).is_done()) {
    overwriting = {KEPT_ASIDE, name_backup(*backup, path)};
  }
  drop_backup(backup);
  return overwriting;
}

// The new contents over the old: cloned where the file system shares blocks, which takes no room,
// and otherwise copied into room found for them first. Until the old contents have been kept
// aside, nothing is changed but what belongs to them, which is given back.
Overwriting write_over_kept(int source, int target, const char* path) {
  FileSize size = 0;
  FileSize old_size = 0;
  if (!get_size(source, &size).is_done() || !get_size(target, &old_size).is_done()) {
    return {NOT_BEGUN};
  }
  Backup backup;
  bool is_cloned = false;
  if (clone_old_contents(target, path, &backup).is_done()) {
    Cloning cloning = clone_contents(source, target);
    if (cloning == CLONE_FAILED) return put_back(&backup, target, path);
    is_cloned = cloning == CLONED;
  }
  if (!is_cloned) {
    // Room to write over the old blocks, and to write over them again should the old contents
    // have to be put back.
    FileResult room = reserve_room(target, old_size, size);
    if (room.is_done()) {
      room = check_room_to_write_over(target, std::min(size, old_size) + old_size);
    }
    if (room.is_done() && backup.descriptor < 0) room = copy_old_contents(target, path, &backup);
    if (!room.is_done()) {
      set_size(target, old_size);
      drop_backup(&backup);
      return {is_want_of_room(room) ? NO_ROOM : NOT_BEGUN};
    }
    if (!copy_contents(source, target).is_done()) return put_back(&backup, target, path);
  }
  if (!check_content_rights_gone(target).is_done()) return put_back(&backup, target, path);
  drop_backup(&backup);
  return {WRITTEN_OVER};
}

// What belongs to the old contents goes first, as any change to the file may take it: only the
// owner may drop it, and for another writer the system drops it as it writes, which is checked.
// Contents that are neither the old nor the new are given none of it.
Overwriting write_over_locked(int source, int target, const char* path) {
  ContentRights rights{};
  FileResult dropped = drop_content_rights(target, &rights);
  bool is_refused = !dropped.is_done() && dropped.error != EPERM;
  if (!dropped.is_done() && !restore_content_rights(target, &rights).is_done()) {
    return {RIGHTS_LOST};
  }
  if (is_refused) return {NOT_BEGUN};
  Overwriting overwriting = write_over_kept(source, target, path);
  if (overwriting.result == WRITTEN_OVER || overwriting.result == KEPT_ASIDE) {
    forget_content_rights(&rights);
  } else if (!restore_content_rights(target, &rights).is_done()) {
    overwriting.result = RIGHTS_LOST;
  }
  return overwriting;
}

// Interruptions are held once the file is locked, and while its old contents are not whole.
Overwriting write_over(Replacement* replacement, FILE* file) {
  int target = -1;
  if (!open_for_writing_over(replacement->target, &target).is_done()) return {NOT_BEGUN};
  // An interruption while another writer holds the file ends the program as it would have.
  lock_whole_file(target, replacement->name);
  hold_interruptions();
  Overwriting overwriting = write_over_locked(get_descriptor(file), target, replacement->target);
  // Which lets the file go.
  bool is_closed = close_descriptor(target);
  release_interruptions();
  if (!is_closed && overwriting.result == WRITTEN_OVER) overwriting.result = NOT_BEGUN;
  return overwriting;
}

// --- Putting the new contents in place ---

void raise_close_failure(const Overwriting& overwriting) {
  if (overwriting.result == RIGHTS_LOST) {
    throw_om_exception(join_texts(
        {close_failure, "; the old text is whole, but not the rights that it gave a program"}));
  }
  if (overwriting.result == KEPT_ASIDE) {
    throw_om_exception(overwriting.kept ? join_texts({close_failure, "; the old text is kept in ",
                                                      overwriting.kept})
                                        : join_texts({close_failure, "; the old text is lost"}));
  }
  throw_om_exception(close_failure);
}

// The new file takes the old one's place, with the old one's permissions.
bool move_in(Replacement* replacement, FILE* file) {
  bool is_ready = !replacement->facts.links || give_permissions(file, replacement->facts).is_done();
  bool is_closed = std::fclose(file) == 0;
  hold_interruptions();
  bool is_moved =
      is_ready && is_closed && replace_file(replacement->beside, replacement->target).is_done();
  if (is_moved) replacement->beside = nullptr;
  finish(replacement);
  release_interruptions();
  return is_moved;
}

OmObject* put_written_over(Replacement* replacement, FILE* file) {
  Overwriting overwriting = write_over(replacement, file);
  if (overwriting.result == NO_ROOM && replacement->may_take_new_file) {
    if (!move_in(replacement, file)) throw_om_exception(close_failure);
    return get_empty_om_list();
  }
  bool is_closed = std::fclose(file) == 0;
  finish_now(replacement);
  if (overwriting.result != WRITTEN_OVER || !is_closed) raise_close_failure(overwriting);
  return get_empty_om_list();
}

}  // namespace

OmObject* open_om_file_beside(OmObject* path) {
  if (!is_om_string(path)) throw_om_exception("File path should be a string");
  // An empty path names no file, even though it has a directory in which to make one.
  const char* name = resolve_path(path);
  const char* target = follow_links(name);
  if (is_null(target) || *target == '\0') throw_om_exception(open_failure);
  require_cleanup();
  auto* replacement = static_cast<Replacement*>(vesk_malloc(sizeof(Replacement)));
  *replacement = {.name = name, .target = target};
  switch (get_file_kind(target)) {
    case FILE_ABSENT:
      return open_for_new_file(replacement);
    case FILE_PLAIN:
      return open_for_plain_file(replacement);
    case FILE_OTHER:
      break;
  }
  return open_in_place(replacement);
}

// Only the whole of the new contents, on the disk, may take the old ones' place.
OmObject* put_om_file_in_place(OmObject* stream) {
  Replacement* replacement = find_replacement(stream, "vesk.put-in-place");
  FILE* file = std::exchange(get_stream(stream)->file, nullptr);
  bool is_written = is_not_null(file) && std::fflush(file) == 0 && sync_file(file).is_done();
  if (!is_written || replacement->way == WRITE_IN_PLACE) {
    bool is_closed = is_not_null(file) && std::fclose(file) == 0;
    finish_now(replacement);
    if (!is_written || !is_closed) throw_om_exception(close_failure);
    return get_empty_om_list();
  }
  bool has_name = is_not_null(replacement->beside);
  if (replacement->way == WRITE_OVER) {
    put_written_over(replacement, file);
  } else if (!move_in(replacement, file)) {
    throw_om_exception(close_failure);
  }
  if (has_name && !sync_directory_of(replacement->target).is_done()) {
    throw_om_exception(close_failure);
  }
  return get_empty_om_list();
}

OmObject* discard_om_file_beside(OmObject* stream) {
  Replacement* replacement = find_replacement(stream, "vesk.discard-beside");
  if (FILE* file = std::exchange(get_stream(stream)->file, nullptr)) std::fclose(file);
  finish_now(replacement);
  return get_empty_om_list();
}
