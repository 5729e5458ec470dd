// What Linux tells of a file and does to it, for writing a file whole.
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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <utility>

#include "c/file_system.h"
#include "c/platform_parts.h"
#include "c/string.h"

FileResult failure_from_errno() { return {errno != 0 ? errno : EIO}; }

bool is_want_of_room(FileResult outcome) {
  return outcome.error == ENOSPC || outcome.error == EDQUOT || outcome.error == EFBIG;
}

namespace {

FileResult result_of(bool is_done) { return is_done ? done : failure_from_errno(); }

// The directory of a path, to be opened.
const char* get_directory_of(const char* path) {
  std::string_view part = get_directory_part(path);
  return part.empty() ? "." : concatenate_string(part, "");
}

}  // namespace

FileKind get_file_kind(const char* path) {
  struct stat status {};
  if (lstat(path, &status) != 0) return errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
  return S_ISREG(status.st_mode) ? FILE_PLAIN : FILE_OTHER;
}

// A file bound over another lies on the same device as its directory, but in another mount.
FileResult get_file_facts(const char* path, FileFacts* facts) {
  struct statx file {
  }, directory{};
  constexpr unsigned wanted = STATX_BASIC_STATS | STATX_MNT_ID;
  if (statx(AT_FDCWD, path, 0, wanted, &file) != 0) return failure_from_errno();
  bool is_directory_known = statx(AT_FDCWD, get_directory_of(path), 0, wanted, &directory) == 0;
  bool are_mounts_known = is_directory_known && (file.stx_mask & directory.stx_mask & STATX_MNT_ID);
  *facts = {.links = file.stx_nlink,
            .owner = file.stx_uid,
            .group = file.stx_gid,
            .mode = file.stx_mode & 07777u,
            .is_own = file.stx_uid == geteuid(),
            .is_mount_point = is_directory_known &&
                              (file.stx_dev_major != directory.stx_dev_major ||
                               file.stx_dev_minor != directory.stx_dev_minor ||
                               (are_mounts_known && file.stx_mnt_id != directory.stx_mnt_id))};
  return done;
}

bool lets_names_be_replaced(const char* path, const FileFacts& facts) {
  const char* directory = get_directory_of(path);
  int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  bool is_fixed = descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  if (descriptor >= 0) close(descriptor);
  // Root may rename in a sticky directory whoever owns what.
  struct stat status {};
  bool is_sticky_for_others = stat(directory, &status) == 0 && (status.st_mode & S_ISVTX) != 0 &&
                              geteuid() != 0 && status.st_uid != geteuid() && !facts.is_own;
  return !is_fixed && !is_sticky_for_others;
}

namespace {

FileResult open_descriptor_as_file(int descriptor, std::FILE** file) {
  if (descriptor < 0) return failure_from_errno();
  *file = fdopen(descriptor, "w+");
  if (*file != nullptr) return done;
  FileResult failure = failure_from_errno();
  close(descriptor);
  return failure;
}

unsigned next_random_letters() {
  static unsigned counter = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16);
  }();
  return counter += 0x9e3779b9u;
}

// Six letters of five bits each, in place of the last six of the path.
void choose_letters(char* path) {
  char* letters = path + std::strlen(path) - 6;
  unsigned bits = next_random_letters();
  for (int letter = 0; letter < 6; letter++, bits >>= 5) {
    letters[letter] = "0123456789abcdefghijklmnopqrstuv"[bits & 31];
  }
}

}  // namespace

// The letters are chosen afresh until the name is one that nothing has taken, even in a path whose
// letters an earlier attempt chose. The permissions are asked for as the file is made, as `open`
// asks for them, so that a default access control list shapes them as it would those of any new
// file.
FileResult create_file(char* path, unsigned permissions, std::FILE** file) {
  for (int attempt = 0; attempt < 100; attempt++) {
    choose_letters(path);
    int descriptor = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (descriptor < 0 && errno == EEXIST) continue;
    FileResult outcome = open_descriptor_as_file(descriptor, file);
    if (!outcome.is_done() && descriptor >= 0) unlink(path);
    return outcome;
  }
  return {EEXIST};
}

namespace {

const char* get_temporary_directory() {
  const char* directory = std::getenv("TMPDIR");
  return directory == nullptr || *directory == '\0' ? "/tmp" : directory;
}

}  // namespace

FileResult create_unnamed_file(std::FILE** file) {
  int descriptor = open(get_temporary_directory(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor < 0) descriptor = memfd_create("vesk", MFD_CLOEXEC);
  return open_descriptor_as_file(descriptor, file);
}

namespace {

// What a program may do that its user may not, and the measures of the old contents, belong to
// those contents, as the set-user bit does.
constexpr std::string_view attributes_of_contents[] = {"security.capability", "security.ima",
                                                       "security.evm"};
static_assert(std::size(attributes_of_contents) == std::size(ContentRights{}.values));

bool belongs_to_contents(std::string_view name) {
  return std::ranges::find(attributes_of_contents, name) != std::end(attributes_of_contents);
}

// Whether the list of names, each ended by a zero, holds the name.
bool lists(const char* names, ssize_t length, std::string_view name) {
  for (ssize_t start = 0; start < length; start += std::strlen(names + start) + 1) {
    if (names + start == name) return true;
  }
  return false;
}

// The extended attributes of the file at the path, such as an access control list, and no others:
// those that the new file was given as it was made, a directory's default access control list say,
// are removed.
FileResult copy_attributes(const char* path, int descriptor) {
  // Out of the collector's sight, which they need not be in, and freed here.
  auto* names = static_cast<char*>(std::malloc(2 * XATTR_LIST_MAX + XATTR_SIZE_MAX));
  if (names == nullptr) return {ENOMEM};
  char* new_names = names + XATTR_LIST_MAX;
  char* value = new_names + XATTR_LIST_MAX;
  ssize_t length = listxattr(path, names, XATTR_LIST_MAX);
  if (length < 0 && errno == ENOTSUP) length = 0;
  FileResult outcome = result_of(length >= 0);
  for (ssize_t start = 0; outcome.is_done() && start < length;
       start += std::strlen(names + start) + 1) {
    const char* name = names + start;
    if (belongs_to_contents(name)) continue;
    ssize_t size = getxattr(path, name, value, XATTR_SIZE_MAX);
    outcome = result_of(size >= 0 && fsetxattr(descriptor, name, value, size, 0) == 0);
  }
  ssize_t new_length = flistxattr(descriptor, new_names, XATTR_LIST_MAX);
  if (new_length < 0 && errno == ENOTSUP) new_length = 0;
  if (outcome.is_done()) outcome = result_of(new_length >= 0);
  for (ssize_t start = 0; outcome.is_done() && start < new_length;
       start += std::strlen(new_names + start) + 1) {
    const char* name = new_names + start;
    if (!lists(names, length, name)) outcome = result_of(fremovexattr(descriptor, name) == 0);
  }
  std::free(names);
  return outcome;
}

bool is_set_group(unsigned mode) { return (mode & S_ISGID) != 0 && (mode & S_IXGRP) != 0; }

// The mode bits that new contents keep.
unsigned get_kept_mode(unsigned mode) {
  return mode & ~(S_ISUID | (is_set_group(mode) ? S_ISGID : 0u));
}

FileResult take_owner_and_attributes(int descriptor, const char* path, const FileFacts& facts) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return failure_from_errno();
  if (status.st_uid != facts.owner && fchown(descriptor, facts.owner, -1) != 0) {
    return failure_from_errno();
  }
  if (status.st_gid != facts.group && fchown(descriptor, -1, facts.group) != 0) {
    return failure_from_errno();
  }
  return copy_attributes(path, descriptor);
}

}  // namespace

// The attributes come after the owner, whose change would drop some, and before the permissions,
// which set the access control list's own part. The system may leave out a bit that it was asked
// for, such as the set-group bit of a group that the user is not in, so the mode is read back.
FileResult give_permissions(std::FILE* file, const FileFacts& facts) {
  int descriptor = fileno(file);
  unsigned mode = get_kept_mode(facts.mode);
  struct stat status {};
  if (fchmod(descriptor, mode) != 0 || fstat(descriptor, &status) != 0) return failure_from_errno();
  return (status.st_mode & 07777u) == mode ? done : FileResult{EPERM};
}

FileResult take_identity(std::FILE* file, const char* path, const FileFacts& facts) {
  FileResult outcome = take_owner_and_attributes(fileno(file), path, facts);
  if (outcome.is_done()) outcome = give_permissions(file, facts);
  // With an access control list, this also masks out every entry but the owner's.
  fchmod(fileno(file), 0600);
  return outcome;
}

namespace {

FileResult sync_descriptor(int descriptor) {
  return result_of(fsync(descriptor) == 0 || errno == EINVAL || errno == EROFS);
}

}  // namespace

FileResult sync_file(std::FILE* file) { return sync_descriptor(fileno(file)); }

FileResult sync_directory_of(const char* path) {
  int descriptor = open(get_directory_of(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that may not be read cannot be synced, and its files are still there.
  if (descriptor < 0) return done;
  FileResult outcome = sync_descriptor(descriptor);
  close(descriptor);
  return outcome;
}

FileResult replace_file(const char* from, const char* to) {
  return result_of(std::rename(from, to) == 0);
}

bool remove_file(const char* path) { return unlink(path) == 0; }

// --- Writing over a file ---

FileResult open_for_writing_over(const char* path, int* descriptor) {
  *descriptor = open(path, O_RDWR | O_CLOEXEC);
  return result_of(*descriptor >= 0);
}

int get_descriptor(std::FILE* file) { return fileno(file); }

FileResult get_size(int descriptor, FileSize* size) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return failure_from_errno();
  *size = status.st_size;
  return done;
}

bool close_descriptor(int descriptor) { return close(descriptor) == 0; }

namespace {

bool try_lock(int descriptor, int how) {
  int result;
  while ((result = flock(descriptor, how)) != 0 && errno == EINTR) {
  }
  // A file system that keeps no locks says so with another error.
  return result == 0 || errno != EWOULDBLOCK;
}

}  // namespace

void lock_whole_file(int descriptor, const char* name) {
  constexpr int tries = 100;
  for (int attempt = 0; attempt < tries; attempt++) {
    if (try_lock(descriptor, LOCK_EX | LOCK_NB)) return;
    timespec pause{.tv_sec = 0, .tv_nsec = 10'000'000};
    nanosleep(&pause, nullptr);
  }
  std::fprintf(stderr, "Waiting for another program's lock on %s\n", name);
  try_lock(descriptor, LOCK_EX);
}

namespace {

// Every byte asked for, from the offset on. A write that writes nothing has found no room.
FileResult write_at(int descriptor, const char* bytes, FileSize length, FileSize offset) {
  while (length > 0) {
    ssize_t written = pwrite(descriptor, bytes, length, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return failure_from_errno();
    if (written == 0) return {ENOSPC};
    bytes += written;
    length -= written;
    offset += written;
  }
  return done;
}

// Room taken by writing, where the file system cannot set it aside: the old contents over
// themselves, which gives a hole in them its blocks, and zeros after them up to the new size, all
// put on the disk. A reader sees nothing change but the zeros.
FileResult take_room(int descriptor, FileSize old_size, FileSize size) {
  char buffer[1 << 16];
  for (FileSize offset = 0; offset < size;) {
    FileSize length = std::min<FileSize>(sizeof buffer, size - offset);
    FileSize old_length = std::clamp<FileSize>(old_size - offset, 0, length);
    std::memset(buffer + old_length, 0, length - old_length);
    if (pread(descriptor, buffer, old_length, offset) != old_length) return failure_from_errno();
    FileResult written = write_at(descriptor, buffer, length, offset);
    if (!written.is_done()) return written;
    offset += length;
  }
  return sync_descriptor(descriptor);
}

}  // namespace

FileResult reserve_room(int descriptor, FileSize old_size, FileSize size) {
  if (size == 0 || fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return done;
  FileResult outcome = failure_from_errno();
  if (outcome.error == EOPNOTSUPP || outcome.error == ENOSYS) {
    outcome = take_room(descriptor, old_size, size);
  }
  if (!outcome.is_done()) ftruncate(descriptor, old_size);
  return outcome;
}

FileResult check_room_to_write_over(int descriptor, FileSize size) {
  struct statfs system {};
  int flags = 0;
  if (fstatfs(descriptor, &system) != 0 || system.f_type != BTRFS_SUPER_MAGIC) return done;
  if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0) return done;
  return static_cast<FileSize>(system.f_bavail * system.f_bsize) >= size ? done
                                                                         : FileResult{ENOSPC};
}

namespace {

Cloning clone_into(int source, int target) {
  if (ioctl(target, FICLONE, source) == 0) return CLONED;
  constexpr int refusals[] = {EOPNOTSUPP, ENOTTY, ENOSYS, EXDEV,  EINVAL,
                              EBADF,      EPERM,  EISDIR, ETXTBSY};
  return std::ranges::find(refusals, errno) != std::end(refusals) ? CLONE_REFUSED : CLONE_FAILED;
}

// From the start, not yet on the disk.
FileResult copy_into(int source, int target) {
  FileSize size = 0;
  FileResult outcome = get_size(source, &size);
  char buffer[1 << 16];
  for (FileSize offset = 0; outcome.is_done() && offset < size;) {
    ssize_t length =
        pread(source, buffer, std::min<FileSize>(sizeof buffer, size - offset), offset);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return length == 0 ? FileResult{EIO} : failure_from_errno();
    outcome = write_at(target, buffer, length, offset);
    offset += length;
  }
  if (outcome.is_done()) outcome = set_size(target, size);
  return outcome;
}

// Without O_EXCL, so that it can be given a name.
int create_unnamed_file_in(const char* directory) {
  return open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

}  // namespace

FileResult set_size(int descriptor, FileSize size) {
  return result_of(ftruncate(descriptor, size) == 0);
}

// A clone of contents whose end is not that of a block is refused over a longer target, which is
// then cut to their length first.
Cloning clone_contents(int source, int target) {
  FileSize size = 0;
  FileSize old_size = 0;
  if (!get_size(source, &size).is_done() || !get_size(target, &old_size).is_done()) {
    return CLONE_REFUSED;
  }
  Cloning cloning = clone_into(source, target);
  if (cloning == CLONE_REFUSED && errno == EINVAL && old_size > size) {
    if (ftruncate(target, size) != 0) return CLONE_FAILED;
    cloning = clone_into(source, target) == CLONED ? CLONED : CLONE_FAILED;
  }
  bool is_whole =
      cloning == CLONED && ftruncate(target, size) == 0 && sync_descriptor(target).is_done();
  return cloning == CLONED && !is_whole ? CLONE_FAILED : cloning;
}

FileResult copy_contents(int source, int target) {
  FileResult outcome = copy_into(source, target);
  return outcome.is_done() ? sync_descriptor(target) : outcome;
}

FileResult put_back_contents(const Backup& backup, int target) {
  Cloning cloning = clone_contents(backup.descriptor, target);
  return cloning == CLONE_REFUSED ? copy_contents(backup.descriptor, target)
                                  : result_of(cloning == CLONED);
}

FileResult clone_old_contents(int target, const char* path, Backup* backup) {
  const char* beside = get_directory_of(path);
  int descriptor = create_unnamed_file_in(beside);
  if (descriptor < 0) return failure_from_errno();
  if (clone_into(target, descriptor) != CLONED) {
    FileResult failure = failure_from_errno();
    close(descriptor);
    return failure;
  }
  *backup = {.descriptor = descriptor, .directory = beside};
  return done;
}

FileResult copy_old_contents(int target, const char* path, Backup* backup) {
  FileResult outcome;
  for (const char* directory : {get_temporary_directory(), get_directory_of(path)}) {
    int descriptor = create_unnamed_file_in(directory);
    outcome = descriptor < 0 ? failure_from_errno() : copy_into(target, descriptor);
    if (outcome.is_done()) {
      *backup = {.descriptor = descriptor, .directory = directory};
      return done;
    }
    if (descriptor >= 0) close(descriptor);
  }
  return outcome;
}

// Linked through the process file system, which is how a file with no name is given one.
const char* name_backup(const Backup& backup, const char* path) {
  std::string_view base = path;
  base.remove_prefix(get_directory_part(path).size());
  char* name = const_cast<char*>(join_texts({backup.directory, "/", base, ".old-XXXXXX"}));
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", backup.descriptor);
  for (int attempt = 0; attempt < 100; attempt++) {
    choose_letters(name);
    if (linkat(AT_FDCWD, link, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

void drop_backup(Backup* backup) {
  if (backup->descriptor >= 0) close(std::exchange(backup->descriptor, -1));
}

// --- What belongs to the contents ---

namespace {

FileResult take_attribute(int descriptor, const char* name, char** kept, std::int64_t* size) {
  *size = fgetxattr(descriptor, name, nullptr, 0);
  if (*size < 0) return errno == ENODATA || errno == ENOTSUP ? done : failure_from_errno();
  // Out of the collector's sight, which it need not be in, and freed by the caller.
  auto* value = static_cast<char*>(std::malloc(std::max<std::int64_t>(*size, 1)));
  if (value == nullptr) return {ENOMEM};
  FileResult result = result_of(fgetxattr(descriptor, name, value, *size) == *size &&
                                fremovexattr(descriptor, name) == 0);
  if (result.is_done()) {
    *kept = value;
  } else {
    std::free(value);
  }
  return result;
}

}  // namespace

FileResult restore_content_rights(int descriptor, ContentRights* rights) {
  FileResult result = done;
  for (std::size_t index = 0; index < std::size(attributes_of_contents); index++) {
    if (char* value = std::exchange(rights->values[index], nullptr)) {
      if (fsetxattr(descriptor, attributes_of_contents[index].data(), value, rights->sizes[index],
                    0) != 0) {
        result = failure_from_errno();
      }
      std::free(value);
    }
  }
  if (std::exchange(rights->is_mode_changed, false) && fchmod(descriptor, rights->mode) != 0) {
    result = failure_from_errno();
  }
  return result;
}

void forget_content_rights(ContentRights* rights) {
  for (char*& value : rights->values) std::free(std::exchange(value, nullptr));
}

// What was dropped before a failure stays in the record, to be given back.
FileResult drop_content_rights(int descriptor, ContentRights* rights) {
  *rights = {};
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return failure_from_errno();
  unsigned mode = status.st_mode & 07777u;
  unsigned kept = get_kept_mode(mode);
  if (kept != mode) {
    if (fchmod(descriptor, kept) != 0) return failure_from_errno();
    rights->mode = mode;
    rights->is_mode_changed = true;
  }
  for (std::size_t index = 0; index < std::size(attributes_of_contents); index++) {
    FileResult taken = take_attribute(descriptor, attributes_of_contents[index].data(),
                                      &rights->values[index], &rights->sizes[index]);
    if (!taken.is_done()) return taken;
  }
  return done;
}

FileResult check_content_rights_gone(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return failure_from_errno();
  if (get_kept_mode(status.st_mode) != status.st_mode) return {EPERM};
  for (std::string_view name : attributes_of_contents) {
    if (fgetxattr(descriptor, name.data(), nullptr, 0) >= 0) return {EPERM};
  }
  return done;
}
