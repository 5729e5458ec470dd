// Replacing a file and writing over one on Linux: making the new file, giving it the old one's
// identity, putting it on the disk and finding room for it.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <utility>

#include "c/platform.h"
#include "c/platform_parts.h"
#include "c/string.h"

FileKind get_file_kind(const char* path) {
  struct stat status {};
  if (lstat(path, &status) != 0) return errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
  return S_ISREG(status.st_mode) ? FILE_PLAIN : FILE_OTHER;
}

bool get_file_identity(const char* path, FileIdentity* identity) {
  struct stat status {};
  if (stat(path, &status) != 0) return false;
  *identity = {.links = status.st_nlink,
               .owner = status.st_uid,
               .group = status.st_gid,
               .permissions = status.st_mode & 0777u};
  return true;
}

namespace {

FILE* open_descriptor_as_file(int descriptor) {
  if (descriptor < 0) return nullptr;
  FILE* file = fdopen(descriptor, "w+");
  if (file == nullptr) {
    int cause = errno;
    close(descriptor);
    errno = cause;
  }
  return file;
}

}  // namespace

// The letters are chosen afresh until the name is one that nothing has taken, even in a path whose
// letters an earlier attempt chose. The permissions are asked for as the file is made, as `open`
// asks for them, so that a default access control list shapes them as it would those of any new
// file.
FILE* create_file(char* path, unsigned permissions) {
  static unsigned counter = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16);
  }();
  char* letters = path + std::strlen(path) - 6;
  for (int attempt = 0; attempt < 100; attempt++) {
    // Five bits a letter.
    unsigned bits = counter += 0x9e3779b9u;
    for (int letter = 0; letter < 6; letter++, bits >>= 5) {
      letters[letter] = "0123456789abcdefghijklmnopqrstuv"[bits & 31];
    }
    int descriptor = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (descriptor < 0 && errno == EEXIST) continue;
    FILE* file = open_descriptor_as_file(descriptor);
    if (file == nullptr && descriptor >= 0) unlink(path);
    return file;
  }
  errno = EEXIST;
  return nullptr;
}

FILE* create_unnamed_file() {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || *directory == '\0') directory = "/tmp";
  int descriptor = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor < 0) descriptor = memfd_create("vesk", MFD_CLOEXEC);
  return open_descriptor_as_file(descriptor);
}

namespace {

// What a program may do that its user may not, and the measures of the old contents, belong to
// those contents, as the set-user bit does.
constexpr std::string_view attributes_of_contents[] = {"security.capability", "security.ima",
                                                       "security.evm"};

// The extended attributes of the file at the path, such as an access control list. False where one
// could not be given to the new file.
bool copy_attributes(const char* path, int descriptor) {
  ssize_t length = listxattr(path, nullptr, 0);
  if (length <= 0) return length == 0 || errno == ENOTSUP;
  // Out of the collector's sight, which they need not be in, and freed here.
  auto* names = static_cast<char*>(std::malloc(XATTR_LIST_MAX + XATTR_SIZE_MAX));
  if (names == nullptr) return false;
  char* value = names + XATTR_LIST_MAX;
  length = listxattr(path, names, XATTR_LIST_MAX);
  bool is_copied = length >= 0;
  for (ssize_t start = 0; is_copied && start < length; start += std::strlen(names + start) + 1) {
    const char* name = names + start;
    if (std::ranges::find(attributes_of_contents, std::string_view{name}) !=
        std::end(attributes_of_contents)) {
      continue;
    }
    ssize_t size = getxattr(path, name, value, XATTR_SIZE_MAX);
    is_copied = size >= 0 && fsetxattr(descriptor, name, value, size, 0) == 0;
  }
  std::free(names);
  return is_copied;
}

}  // namespace

// The set-user and set-group bits are not carried over to new contents. The attributes come after
// the owner, whose change would drop some, and before the permissions, which set the access control
// list's own part.
bool take_identity(FILE* file, const char* path, const FileIdentity& identity) {
  int descriptor = fileno(file);
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return false;
  bool has_owner = status.st_uid == identity.owner ||
                   fchown(descriptor, identity.owner, static_cast<gid_t>(-1)) == 0;
  bool has_group = status.st_gid == identity.group ||
                   fchown(descriptor, static_cast<uid_t>(-1), identity.group) == 0;
  bool has_attributes = copy_attributes(path, descriptor);
  mode_t permissions = identity.permissions & (has_group ? 0777u : 0707u);
  return fchmod(descriptor, permissions) == 0 && has_owner && has_group && has_attributes;
}

namespace {

bool sync_descriptor(int descriptor) {
  return fsync(descriptor) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace

bool sync_file(FILE* file) { return sync_descriptor(fileno(file)); }

bool sync_directory_of(const char* path) {
  std::string_view part = get_directory_part(path);
  const char* directory = part.empty() ? "." : concatenate_string(part, "");
  int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that may not be read cannot be synced, and its files are still there.
  if (descriptor < 0) return true;
  bool is_synced = sync_descriptor(descriptor);
  close(descriptor);
  return is_synced;
}

namespace {

using FileOffset = off_t;

// Read as well where it may be, to take room by writing.
int open_for_overwrite(const char* path) {
  int descriptor = open(path, O_RDWR | O_CLOEXEC);
  return descriptor >= 0 || errno != EACCES ? descriptor : open(path, O_WRONLY | O_CLOEXEC);
}

int get_descriptor(FILE* file) { return fileno(file); }
FileOffset get_file_size(int descriptor) { return lseek(descriptor, 0, SEEK_END); }
bool rewind_file(int descriptor) { return lseek(descriptor, 0, SEEK_SET) == 0; }
bool set_file_size(int descriptor, FileOffset size) { return ftruncate(descriptor, size) == 0; }

// Room taken by writing, where the file system cannot set it aside: the old contents over
// themselves, which gives a hole in them its blocks, and zeros after them up to the new size, all
// put on the disk. A reader sees nothing change but the zeros. A short count is a full disk.
bool take_room(int descriptor, FileOffset old_size, FileOffset size) {
  char buffer[1 << 16];
  for (FileOffset offset = 0; offset < size;) {
    FileOffset length = std::min<FileOffset>(sizeof buffer, size - offset);
    FileOffset old_length = std::clamp<FileOffset>(old_size - offset, 0, length);
    std::memset(buffer + old_length, 0, length - old_length);
    if (pread(descriptor, buffer, old_length, offset) != old_length ||
        pwrite(descriptor, buffer, length, offset) != length) {
      return false;
    }
    offset += length;
  }
  return fsync(descriptor) == 0;
}

// On a failure the file is cut back to its old size, and its old contents are as they were.
bool reserve_room(int descriptor, FileOffset old_size, FileOffset size) {
  if (size == 0 || fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
  bool has_room =
      errno != ENOSPC && errno != EDQUOT && errno != EFBIG && take_room(descriptor, old_size, size);
  if (!has_room) set_file_size(descriptor, old_size);
  return has_room;
}

// A file system that puts each block written in a new place, as btrfs does for a file that it may
// copy on write, needs room for all of the old blocks that are written over, which no reservation
// sets aside. Without that much room the copy would stop part way, so it is not begun.
bool has_room_to_write_over(int descriptor, FileOffset size) {
  struct statfs system {};
  int flags = 0;
  if (fstatfs(descriptor, &system) != 0 || system.f_type != BTRFS_SUPER_MAGIC) return true;
  if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0) return true;
  return static_cast<FileOffset>(system.f_bavail * system.f_bsize) >= size;
}

// A file system that keeps no locks, as some network file systems do, lets the file be written
// without one.
void lock_whole_file(int descriptor) {
  while (flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// All of the source's blocks, shared with the target, in the place of the target's own. A target
// longer than the source keeps its end until it is cut. CLONE_REFUSED, with nothing changed, where
// the file system shares no blocks, or not between these two; a clone that fails on the way, for
// want of room for the file system's own records say, may have changed some of them.
enum Cloning { CLONED, CLONE_REFUSED, CLONE_FAILED };
Cloning clone_file(int source, int target) {
  if (ioctl(target, FICLONE, source) == 0) return CLONED;
  constexpr int refusals[] = {EOPNOTSUPP, ENOTTY, ENOSYS, EXDEV,  EINVAL,
                              EBADF,      EPERM,  EISDIR, ETXTBSY};
  return std::ranges::find(refusals, errno) != std::end(refusals) ? CLONE_REFUSED : CLONE_FAILED;
}

// What the old contents had that new ones must not inherit, as a new file would not: the set-user
// bit, the set-group bit where it means set-group (with the group's execute bit; without it, it
// asks for mandatory locking), and the attributes that belong to the contents. Kept, so that they
// can be given back to old contents that are left as they were.
struct ContentRights {
  mode_t permissions;
  bool is_mode_changed;
  char* values[std::size(attributes_of_contents)];  // Null for an attribute that was not there.
  ssize_t sizes[std::size(attributes_of_contents)];
};

bool is_set_group(mode_t mode) { return (mode & S_ISGID) != 0 && (mode & S_IXGRP) != 0; }

bool take_attribute(int descriptor, const char* name, char** kept, ssize_t* size) {
  *size = fgetxattr(descriptor, name, nullptr, 0);
  if (*size < 0) return errno == ENODATA || errno == ENOTSUP;
  // Out of the collector's sight, which it need not be in, and freed by the caller.
  auto* value = static_cast<char*>(std::malloc(std::max<ssize_t>(*size, 1)));
  bool is_taken = value != nullptr && fgetxattr(descriptor, name, value, *size) == *size &&
                  fremovexattr(descriptor, name) == 0;
  if (is_taken) {
    *kept = value;
  } else {
    std::free(value);
  }
  return is_taken;
}

void restore_content_rights(int descriptor, ContentRights* rights) {
  for (std::size_t index = 0; index < std::size(attributes_of_contents); index++) {
    if (char* value = std::exchange(rights->values[index], nullptr)) {
      fsetxattr(descriptor, attributes_of_contents[index].data(), value, rights->sizes[index], 0);
      std::free(value);
    }
  }
  if (rights->is_mode_changed) fchmod(descriptor, rights->permissions);
}

void forget_content_rights(ContentRights* rights) {
  for (char*& value : rights->values) std::free(std::exchange(value, nullptr));
}

// False, with whatever was dropped given back, where one of them could not be dropped.
bool drop_content_rights(int descriptor, ContentRights* rights) {
  *rights = {};
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return false;
  rights->permissions = status.st_mode & 07777;
  mode_t kept = rights->permissions & ~(S_ISUID | (is_set_group(status.st_mode) ? S_ISGID : 0));
  rights->is_mode_changed = kept != rights->permissions;
  bool is_dropped = !rights->is_mode_changed || fchmod(descriptor, kept) == 0;
  for (std::size_t index = 0; is_dropped && index < std::size(attributes_of_contents); index++) {
    is_dropped = take_attribute(descriptor, attributes_of_contents[index].data(),
                                &rights->values[index], &rights->sizes[index]);
  }
  if (!is_dropped) restore_content_rights(descriptor, rights);
  return is_dropped;
}

}  // namespace

bool replace_file(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool remove_file(const char* path) { return unlink(path) == 0; }

namespace {

bool copy_contents(int source, int target) {
  char buffer[1 << 16];
  for (;;) {
    auto length = read(source, buffer, sizeof buffer);
    if (length <= 0) return length == 0;
    for (decltype(length) written = 0; written < length;) {
      auto step = write(target, buffer + written, length - written);
      if (step <= 0) return false;
      written += step;
    }
  }
}

// The new contents in the old ones' place, given that no other writer of the file is at work.
// They are copied from the start and cut to size only at the end, so that the room that was found
// for them is never given back on the way.
Overwriting write_over(int source, int target) {
  FileOffset size = get_file_size(source);
  FileOffset old_size = get_file_size(target);
  ContentRights rights;
  if (size < 0 || old_size < 0 || !drop_content_rights(target, &rights)) return LEFT_AS_IT_WAS;
  Cloning cloning = clone_file(source, target);
  if (cloning != CLONE_REFUSED) {
    forget_content_rights(&rights);
    bool is_whole = cloning == CLONED && (size >= old_size || set_file_size(target, size)) &&
                    sync_descriptor(target);
    return is_whole ? OVERWRITTEN : OVERWRITE_FAILED;
  }
  if (!reserve_room(target, old_size, size) ||
      !has_room_to_write_over(target, std::min(size, old_size))) {
    set_file_size(target, old_size);
    restore_content_rights(target, &rights);
    return LEFT_AS_IT_WAS;
  }
  forget_content_rights(&rights);
  bool is_copied = rewind_file(source) && rewind_file(target) && copy_contents(source, target) &&
                   set_file_size(target, size) && sync_descriptor(target);
  return is_copied ? OVERWRITTEN : OVERWRITE_FAILED;
}

}  // namespace

Overwriting overwrite_file(FILE* file, const char* path) {
  int target = open_for_overwrite(path);
  if (target < 0) return LEFT_AS_IT_WAS;
  // An interruption while another writer holds the file ends the program as it would have.
  lock_whole_file(target);
  hold_interruptions();
  Overwriting overwriting = write_over(get_descriptor(file), target);
  // Which lets the file go.
  bool is_closed = close(target) == 0;
  release_interruptions();
  return is_closed || overwriting != OVERWRITTEN ? overwriting : OVERWRITE_FAILED;
}
