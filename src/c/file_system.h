// What the system tells of a file and does to it, for writing a file whole (replacement.h decides
// how). Each action gives its outcome, the error that stopped it or none, so that the caller never
// reads errno after a later call has changed it. Paths are whole, as `open` would take them.
//
// Linux and Windows each have their own source file. Windows keeps no owners, links or attributes
// that the program could lose, so there a file is only ever replaced by a new one or written as
// `open` writes it.
#pragma once

#include <cstdint>
#include <cstdio>

// What an action of the system came to: done, or stopped by the error.
struct FileResult {
  int error = 0;
  bool is_done() const { return error == 0; }
};

inline constexpr FileResult done{};

// The error that the last call left in errno, as an outcome. A call that fails without one, such as
// a short write, has run out of room.
FileResult failure_from_errno();

// Whether the error says that there is no room for what was asked: a full disk, a quota, or the
// limit on the size of a file.
bool is_want_of_room(FileResult outcome);

// --- Facts ---

// What a path names, links not followed. Only a plain file is written whole by this program; a
// device or a directory is written in place, or refused by the system.
enum FileKind { FILE_ABSENT, FILE_PLAIN, FILE_OTHER };
FileKind get_file_kind(const char* path);

// The file that the path names once its symbolic links are followed, which may not exist yet. Null
// for a chain of links that never ends. A link that the system resolves by itself, such as one to a
// descriptor of this program, which /dev/stdout is, is given as it is, to be written in place.
const char* follow_links(const char* path);

// Whether the path leads to a stream that this program reads: its standard input, whichever way it
// was opened, or a descriptor open for reading alone, as /dev/stdin is where standard input is a
// file. Written to, that file would change under what the program is reading.
bool leads_to_own_input(const char* path);

// What writing a plain file must keep of it, and what decides how it may be written.
struct FileFacts {
  std::uint64_t links = 0;
  unsigned owner = 0, group = 0;
  unsigned mode = 0;            // The permissions, with the set-user, set-group and sticky bits.
  bool is_own = false;          // Whether this program's user owns it.
  bool is_mount_point = false;  // A file bound over another, or the root of another file system.
};
FileResult get_file_facts(const char* path, FileFacts* facts);

// Whether the directory of the path lets a name in it be renamed over: not where it may only grow
// (append-only) or not change at all (immutable), nor where it is sticky and neither it nor the
// file is this program's user's.
bool lets_names_be_replaced(const char* path, const FileFacts& facts);

// --- A new file beside the old one ---

// A short name for a new file in the directory of `beside`, whose last six letters are left for
// create_file to choose.
char* get_path_beside(const char* beside);

// Creates an empty file with the permissions asked for, as far as the umask and the directory's
// default access control list let it have them, choosing the last six letters of the path so that
// it names nothing yet, and gives it open for writing and reading. Nothing is allocated, so
// nothing is raised.
FileResult create_file(char* path, unsigned permissions, std::FILE** file);

// A file with no name, open for writing and reading, for new contents that cannot be written beside
// the old ones: in the temporary directory, or failing that in memory. It is gone once it is
// closed, or the program ends.
FileResult create_unnamed_file(std::FILE** file);

// Gives a new file the owner, group and extended attributes, its access control list among them,
// of the old one at the path: exactly those, the inherited ones removed. It stays open to its owner
// alone until give_permissions, but only once the system has been seen to let it have the old
// permissions. Fails where any of it cannot be given. The attributes that give a program rights or
// vouch for its contents stay with the old contents.
FileResult take_identity(std::FILE* file, const char* path, const FileFacts& facts);

// The old file's permissions, but the set-user bit and the set-group bit where it means set-group,
// which stay with the old contents.
FileResult give_permissions(std::FILE* file, const FileFacts& facts);

// Puts what was written on the disk, once it has been flushed. Done where there is no disk to speak
// of, as for a device.
FileResult sync_file(std::FILE* file);
FileResult sync_directory_of(const char* path);

// Puts the file `from` in the place of `to` in one step, whether or not `to` exists.
FileResult replace_file(const char* from, const char* to);

// Safe in the cleanup of an interruption.
bool remove_file(const char* path);

// --- Writing over a file ---
// The descriptors are the system's own, with a position that these actions do not rely on.

using FileSize = std::int64_t;

// Open for reading and writing: the old contents are read to keep them.
FileResult open_for_writing_over(const char* path, int* descriptor);
int get_descriptor(std::FILE* file);
FileResult get_size(int descriptor, FileSize* size);
bool close_descriptor(int descriptor);

// Waits for an exclusive lock on the whole file, so that two programs that write over one file take
// turns, and a reader that takes a shared lock sees one text whole. After a second it says on
// standard error whose file it waits for, under the name given. A file system that keeps no locks
// lets the file be written without one.
void lock_whole_file(int descriptor, const char* name);

// The old contents, kept where they can be put back from. Neither kind of copy has a name unless it
// must be kept.
struct Backup {
  int descriptor = -1;
  const char* directory = nullptr;  // Where it lies, for a name if it must be kept.
  std::FILE* stream = nullptr;      // Where the C library made it, the stream of the descriptor.
};

// A clone beside the file, which takes no room, where the file system shares blocks between files.
FileResult clone_old_contents(int target, const char* path, Backup* backup);

// A copy, in the temporary directory, which leaves the room beside the file for the new contents,
// or else beside the file.
FileResult copy_old_contents(int target, const char* path, Backup* backup);

// Gives the backup a name in its directory, made from that of the file at `path`, for old contents
// that could not be put back. Gives the name, or null where none could be given.
const char* name_backup(const Backup& backup, const char* path);
void drop_backup(Backup* backup);

// What cloning one file's contents into another came to. CLONE_REFUSED, with nothing changed,
// where the file system shares no blocks, or not between these two; CLONE_FAILED where the target
// may hold neither text.
enum Cloning { CLONED, CLONE_REFUSED, CLONE_FAILED };

// The source's blocks in the place of the target's, cut to their size and put on the disk.
Cloning clone_contents(int source, int target);

// Room for `size` bytes in the file, which holds `old_size`, so that copying the new contents over
// the old ones cannot run out of it on the way. Where the file system cannot set room aside, it is
// taken by writing the old contents over themselves and zeros after them. A failure leaves the old
// contents as they were, cut back to their size.
FileResult reserve_room(int descriptor, FileSize old_size, FileSize size);

// A file system that writes each block in a new place, as btrfs does for a file that it may copy on
// write, needs room for every block that is written over, which nothing can set aside. Fails where
// there is clearly less than that.
FileResult check_room_to_write_over(int descriptor, FileSize size);

// The source's contents copied over the target's from the start, then cut to their size and put on
// the disk, so that room that was set aside is never given back on the way.
FileResult copy_contents(int source, int target);

FileResult set_size(int descriptor, FileSize size);

// The old contents in the target's place again, by a clone where the backup is one, on the disk.
FileResult put_back_contents(const Backup& backup, int target);

// What the old contents had that new ones must not inherit, as a new file would not: the set-user
// bit, the set-group bit where it means set-group (with the group's execute bit; without it, it
// asks for mandatory locking), and the attributes that give a program rights or vouch for its
// contents. Only the owner can drop them; for a writer who is not the owner, the system drops them
// as it writes.
struct ContentRights {
  unsigned mode;
  bool is_mode_changed;
  char* values[3];  // Null for an attribute that was not there.
  std::int64_t sizes[3];
};
// What was dropped before a failure is in the record all the same.
FileResult drop_content_rights(int descriptor, ContentRights* rights);
// Gives what the record holds back to old contents that were put back, and empties the record.
FileResult restore_content_rights(int descriptor, ContentRights* rights);
void forget_content_rights(ContentRights* rights);
// Fails where the file still has any of them.
FileResult check_content_rights_gone(int descriptor);
