// Replacing a file and writing over one on Windows, whose files keep no owner and no permissions of
// their own.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "c/platform.h"
#include "c/platform_parts.h"

FileKind get_file_kind(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FILE_ABSENT
                                                                          : FILE_OTHER;
  }
  constexpr DWORD not_plain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (attributes & not_plain) == 0 ? FILE_PLAIN : FILE_OTHER;
}

// Windows keeps who may use a file in its directory's rules, not in the file.
bool get_file_identity(const char* path, FileIdentity* identity) {
  HANDLE file = open_handle(path, 0, OPEN_EXISTING, 0);
  BY_HANDLE_FILE_INFORMATION information{};
  bool is_known =
      file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &information) != 0;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  *identity = {.links = information.nNumberOfLinks, .owner = 0, .group = 0, .permissions = 0};
  return is_known;
}

// Shared for deleting, so that an interruption can remove it while it is open. Its permissions come
// from the directory's rules.
FILE* create_file(char* path, unsigned) {
  static unsigned counter = GetTickCount() ^ (GetCurrentProcessId() << 16);
  char* letters = path + std::strlen(path) - 6;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::snprintf(letters, 7, "%06x", (counter += 0x9e3779b9u) & 0xffffffu);
    HANDLE file = open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0);
    if (file != INVALID_HANDLE_VALUE) {
      int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
      FILE* stream = descriptor < 0 ? nullptr : _fdopen(descriptor, "w+b");
      if (stream == nullptr) {
        if (descriptor < 0) {
          CloseHandle(file);
        } else {
          _close(descriptor);
        }
        DeleteFileA(path);
        errno = EMFILE;
      }
      return stream;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      errno = error == ERROR_ACCESS_DENIED ? EACCES : EIO;
      return nullptr;
    }
  }
  errno = EEXIST;
  return nullptr;
}

// Removed by the C library once it is closed.
FILE* create_unnamed_file() { return std::tmpfile(); }

bool take_identity(FILE*, const char*, const FileIdentity&) { return true; }

namespace {

bool sync_descriptor(int descriptor) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  return _commit(descriptor) == 0 || GetFileType(file) != FILE_TYPE_DISK;
}

}  // namespace

bool sync_file(FILE* file) { return sync_descriptor(_fileno(file)); }

// A move through the system writes its directory through.
bool sync_directory_of(const char*) { return true; }

namespace {

using FileOffset = __int64;

int open_for_overwrite(const char* path) { return _open(path, _O_WRONLY | _O_BINARY); }
int get_descriptor(FILE* file) { return _fileno(file); }
FileOffset get_file_size(int descriptor) { return _lseeki64(descriptor, 0, SEEK_END); }
bool rewind_file(int descriptor) { return _lseeki64(descriptor, 0, SEEK_SET) == 0; }
bool set_file_size(int descriptor, FileOffset size) { return _chsize_s(descriptor, size) == 0; }

// A file that grows is given its new size at once, which the system fills with zeros on the disk or
// refuses.
bool reserve_room(int descriptor, FileOffset old_size, FileOffset size) {
  if (size <= old_size || set_file_size(descriptor, size)) return true;
  set_file_size(descriptor, old_size);
  return false;
}

// A block written over stays where it was.
bool has_room_to_write_over(int, FileOffset) { return true; }

// A lock on a file here keeps readers out too, so none is taken; nor can blocks be shared between
// files, and the set-user bit and the rights of a program are not the file's to carry.
void lock_whole_file(int) {}
enum Cloning { CLONED, CLONE_REFUSED, CLONE_FAILED };
Cloning clone_file(int, int) { return CLONE_REFUSED; }
struct ContentRights {};
bool drop_content_rights(int, ContentRights*) { return true; }
void restore_content_rights(int, ContentRights*) {}
void forget_content_rights(ContentRights*) {}

}  // namespace

bool replace_file(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) return true;
  errno = EACCES;
  return false;
}

bool remove_file(const char* path) { return DeleteFileA(path) != 0; }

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
