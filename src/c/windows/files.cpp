// What Windows tells of a file and does to it, for writing a file whole. Who may use a file is
// kept in its directory's rules, not in the file, so a new file loses nothing by taking an old
// one's place; only a file with other links is written over.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "c/file_system.h"
#include "c/platform_parts.h"

FileResult failure_from_errno() { return {errno != 0 ? errno : EIO}; }

bool is_want_of_room(FileResult outcome) {
  return outcome.error == ENOSPC || outcome.error == EFBIG;
}

namespace {

FileResult result_of(bool is_done) { return is_done ? done : failure_from_errno(); }

int error_from_system(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

}  // namespace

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

FileResult get_file_facts(const char* path, FileFacts* facts) {
  HANDLE file = open_handle(path, 0, OPEN_EXISTING, 0);
  if (file == INVALID_HANDLE_VALUE) return {error_from_system(GetLastError())};
  BY_HANDLE_FILE_INFORMATION information{};
  bool is_known = GetFileInformationByHandle(file, &information) != 0;
  CloseHandle(file);
  if (!is_known) return {EIO};
  *facts = {.links = information.nNumberOfLinks, .is_own = true};
  return done;
}

bool lets_names_be_replaced(const char*, const FileFacts&) { return true; }

// Shared for deleting, so that an interruption can remove it while it is open. Its permissions come
// from the directory's rules.
FileResult create_file(char* path, unsigned, std::FILE** stream) {
  static unsigned counter = GetTickCount() ^ (GetCurrentProcessId() << 16);
  char* letters = path + std::strlen(path) - 6;
  for (int attempt = 0; attempt < 100; attempt++) {
    std::snprintf(letters, 7, "%06x", (counter += 0x9e3779b9u) & 0xffffffu);
    HANDLE file = open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return {error_from_system(error)};
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    *stream = descriptor < 0 ? nullptr : _fdopen(descriptor, "w+b");
    if (*stream != nullptr) return done;
    if (descriptor < 0) {
      CloseHandle(file);
    } else {
      _close(descriptor);
    }
    DeleteFileA(path);
    return {EMFILE};
  }
  return {EEXIST};
}

// Removed by the C library once it is closed.
FileResult create_unnamed_file(std::FILE** file) {
  *file = std::tmpfile();
  return result_of(*file != nullptr);
}

FileResult take_identity(std::FILE*, const char*, const FileFacts&) { return done; }
FileResult give_permissions(std::FILE*, const FileFacts&) { return done; }

namespace {

FileResult sync_descriptor(int descriptor) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  return result_of(_commit(descriptor) == 0 || GetFileType(file) != FILE_TYPE_DISK);
}

}  // namespace

FileResult sync_file(std::FILE* file) { return sync_descriptor(_fileno(file)); }

// A move through the system writes its directory through.
FileResult sync_directory_of(const char*) { return done; }

FileResult replace_file(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) return done;
  return {error_from_system(GetLastError())};
}

bool remove_file(const char* path) { return DeleteFileA(path) != 0; }

// --- Writing over a file ---

FileResult open_for_writing_over(const char* path, int* descriptor) {
  *descriptor = _open(path, _O_RDWR | _O_BINARY);
  return result_of(*descriptor >= 0);
}

int get_descriptor(std::FILE* file) { return _fileno(file); }

FileResult get_size(int descriptor, FileSize* size) {
  *size = _filelengthi64(descriptor);
  return result_of(*size >= 0);
}

bool close_descriptor(int descriptor) { return _close(descriptor) == 0; }

// A lock on a file here keeps readers out too, so none is taken.
void lock_whole_file(int, const char*) {}

FileResult set_size(int descriptor, FileSize size) {
  int error = _chsize_s(descriptor, size);
  return {error};
}

namespace {

// From the start, not yet on the disk.
FileResult copy_into(int source, int target) {
  FileSize size = 0;
  FileResult outcome = get_size(source, &size);
  if (outcome.is_done() &&
      (_lseeki64(source, 0, SEEK_SET) != 0 || _lseeki64(target, 0, SEEK_SET) != 0)) {
    outcome = failure_from_errno();
  }
  char buffer[1 << 16];
  for (FileSize offset = 0; outcome.is_done() && offset < size;) {
    int length = _read(source, buffer, sizeof buffer);
    if (length <= 0) return length == 0 ? FileResult{EIO} : failure_from_errno();
    for (int written = 0; outcome.is_done() && written < length;) {
      int step = _write(target, buffer + written, length - written);
      if (step <= 0) outcome = step == 0 ? FileResult{ENOSPC} : failure_from_errno();
      written += step;
    }
    offset += length;
  }
  if (outcome.is_done()) outcome = set_size(target, size);
  return outcome;
}

}  // namespace

// Blocks cannot be shared between files.
FileResult clone_old_contents(int, const char*, Backup*) { return {EOPNOTSUPP}; }
Cloning clone_contents(int, int) { return CLONE_REFUSED; }

FileResult copy_old_contents(int target, const char*, Backup* backup) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return failure_from_errno();
  FileResult outcome = copy_into(target, _fileno(file));
  if (!outcome.is_done()) {
    std::fclose(file);
    return outcome;
  }
  *backup = {.descriptor = _fileno(file), .stream = file};
  return done;
}

// A copy that the C library made has no name to keep.
const char* name_backup(const Backup&, const char*) { return nullptr; }

void drop_backup(Backup* backup) {
  if (backup->stream != nullptr) std::fclose(backup->stream);
  *backup = {};
}

// A file that grows is given its new size at once, which the system fills with zeros on the disk or
// refuses.
FileResult reserve_room(int descriptor, FileSize old_size, FileSize size) {
  if (size <= old_size) return done;
  FileResult outcome = set_size(descriptor, size);
  if (!outcome.is_done()) set_size(descriptor, old_size);
  return outcome;
}

// A block written over stays where it was.
FileResult check_room_to_write_over(int, FileSize) { return done; }

FileResult copy_contents(int source, int target) {
  FileResult outcome = copy_into(source, target);
  return outcome.is_done() ? sync_descriptor(target) : outcome;
}

FileResult put_back_contents(const Backup& backup, int target) {
  return copy_contents(backup.descriptor, target);
}

// The set-user bit and the rights of a program are not the file's to carry.
FileResult drop_content_rights(int, ContentRights* rights) {
  *rights = {};
  return done;
}
FileResult restore_content_rights(int, ContentRights*) { return done; }
void forget_content_rights(ContentRights*) {}
FileResult check_content_rights_gone(int) { return done; }
