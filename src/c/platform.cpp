#include "c/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "c/string.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#endif

namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// A directory's part of a path, up to its last separator, or nothing.
std::string_view get_directory_part(std::string_view path) {
#ifdef _WIN32
  constexpr std::string_view separators = "/\\:";
#else
  constexpr std::string_view separators = "/";
#endif
  std::size_t last = path.find_last_of(separators);
  return last == std::string_view::npos ? std::string_view{} : path.substr(0, last + 1);
}

// Room for the collector and the C library, which never check the depth.
constexpr std::size_t margin = mebibyte / 2;

void set_stack_bounds(std::uintptr_t base, std::size_t size) {
  stack_base = base;
  stack_limit = base - size + margin;
}

}  // namespace

#ifdef _WIN32

void adopt_process_stack() {
  ULONG_PTR lowest, highest;
  GetCurrentThreadStackLimits(&lowest, &highest);
  // The system keeps the lowest pages as guards.
  set_stack_bounds(highest, highest - lowest - mebibyte);
}

// The linker has reserved the stack already.
int run_on_large_stack(int (*program)()) {
  adopt_process_stack();
  return program();
}

char* get_stack_far_end() { return nullptr; }
bool set_stack_floor(std::size_t) { return false; }
bool release_idle_stack() { return true; }
bool clear_idle_stack(std::size_t) { return true; }
void prefer_large_pages(void*, void*) {}

// A file's size has no limit of its own to pass.
void let_writes_fail_past_size_limit() {}

// The C library reserves descriptors 0 to 2 whether or not the process has those handles, so no
// file can take them.
void fill_missing_standard_descriptors() {}

std::size_t get_memory_limit() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : SIZE_MAX;
}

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

// The system has no links into the descriptors of a process.
FILE* open_own_descriptor(const char*) { return nullptr; }

namespace {

HANDLE open_handle(const char* path, DWORD access, DWORD disposition, DWORD flags) {
  constexpr DWORD anyone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return CreateFileA(path, access, anyone, nullptr, disposition, flags, nullptr);
}

}  // namespace

// The system follows the links in opening the file, and names what it opened.
const char* follow_links(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  HANDLE file = open_handle(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (file == INVALID_HANDLE_VALUE) return path;
  char final_path[MAX_PATH * 4];
  DWORD length = GetFinalPathNameByHandleA(file, final_path, sizeof final_path, 0);
  CloseHandle(file);
  return length > 0 && length < sizeof final_path ? join_texts({{final_path, length}}) : path;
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

// The system has no links into the descriptors of a process.
bool leads_to_own_input(const char*) { return false; }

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

void (*interruption_cleanup)();
// Held by the program while it changes what the cleanup would remove, and by the cleanup for good.
CRITICAL_SECTION interruption_lock;
INIT_ONCE interruption_lock_made = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK make_interruption_lock(INIT_ONCE*, void*, void**) {
  InitializeCriticalSection(&interruption_lock);
  return TRUE;
}

void require_interruption_lock() {
  InitOnceExecuteOnce(&interruption_lock_made, make_interruption_lock, nullptr, nullptr);
}

// Runs on a thread of its own. The program ends once the handlers that follow have had their turn.
BOOL WINAPI on_interruption(DWORD) {
  require_interruption_lock();
  EnterCriticalSection(&interruption_lock);
  if (interruption_cleanup != nullptr) interruption_cleanup();
  return FALSE;
}

}  // namespace

void set_interruption_cleanup(void (*cleanup)()) {
  interruption_cleanup = cleanup;
  SetConsoleCtrlHandler(on_interruption, TRUE);
}

void hold_interruptions() {
  require_interruption_lock();
  EnterCriticalSection(&interruption_lock);
}

void release_interruptions() { LeaveCriticalSection(&interruption_lock); }

#else

namespace {

// The part of the stack that ordinary programs stay within.
constexpr std::size_t shallow_size = 2 * mebibyte;

char* large_stack;
std::size_t large_stack_size;
std::size_t stack_floor;  // The bytes from the far end that another stack holds, in whole pages.

// Where the idle pages of the stack begin: past those of the other stack.
char* get_idle_end() { return large_stack + stack_floor; }

std::size_t get_resource_limit(int resource) {
  rlimit limit{};
  return getrlimit(resource, &limit) == 0 ? limit.rlim_cur : SIZE_MAX;
}

// The number that the file begins with, or SIZE_MAX where it holds none, as "max" says no limit.
std::size_t read_size(const std::string& path) {
  std::size_t size = SIZE_MAX;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(file, "%zu", &size) != 1) size = SIZE_MAX;
    std::fclose(file);
  }
  return size;
}

// The whole of a file of the process file system, whose size it does not say, or nothing.
std::string read_text(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    char piece[4096];
    while (std::size_t read = std::fread(piece, 1, sizeof piece, file)) text.append(piece, read);
    std::fclose(file);
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t end; (end = text.find(separator)) != std::string_view::npos;) {
    parts.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  parts.push_back(text);
  return parts;
}

bool contains(const std::vector<std::string_view>& parts, std::string_view part) {
  return std::find(parts.begin(), parts.end(), part) != parts.end();
}

// A path of the mount table, where a space, a tab, a newline and a backslash are written in octal.
std::string unescape(std::string_view path) {
  std::string plain;
  for (std::size_t at = 0; at < path.size(); at++) {
    std::string_view digits = path.substr(at + 1, 3);
    if (path[at] == '\\' && digits.size() == 3 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
      plain += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + digits[2] - '0');
      at += 3;
    } else {
      plain += path[at];
    }
  }
  return plain;
}

// A hierarchy of control groups that holds the memory controller: the group of this process in it,
// as /proc/self/cgroup names it, and the file that holds each group's limit.
struct MemoryHierarchy {
  bool is_unified;
  std::string_view group;
  const char* limit_file;
};

// The least limit that the group and those above it set, up to the top of the mount: each group is
// held to the limits of all that hold it. `within` is the group's path below the mount's own root.
std::size_t read_group_limits(std::string directory, std::string_view within, const char* file) {
  std::size_t least = read_size(directory + "/" + file);
  for (std::string_view group : split(within, '/')) {
    if (group.empty()) continue;
    directory.append("/").append(group);
    least = std::min(least, read_size(directory + "/" + file));
  }
  return least;
}

// The group's path below a mount whose root is `mount_root`, or false where the group lies outside.
bool find_below(std::string_view group, std::string_view mount_root, std::string_view* within) {
  if (mount_root == "/") mount_root = "";
  if (group.substr(0, mount_root.size()) != mount_root) return false;
  std::string_view rest = group.substr(mount_root.size());
  if (!rest.empty() && rest[0] != '/') return false;
  *within = rest;
  return true;
}

}  // namespace

std::size_t get_control_group_memory_limit(const std::string& root) {
  // Each line is "number:controllers:path": the number 0 and no controllers for version 2.
  std::vector<MemoryHierarchy> hierarchies;
  std::string groups = read_text(root + "/proc/self/cgroup");
  for (std::string_view line : split(groups, '\n')) {
    std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    std::string_view group = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) {
      hierarchies.push_back({true, group, "memory.max"});
    } else if (contains(split(fields[1], ','), "memory")) {
      hierarchies.push_back({false, group, "memory.limit_in_bytes"});
    }
  }
  // Each line of the mount table is "id parent device root mount-point options... - type source
  // super-options". A hierarchy may be mounted more than once, or in part.
  std::string mounts = read_text(root + "/proc/self/mountinfo");
  std::size_t least = SIZE_MAX;
  for (const MemoryHierarchy& hierarchy : hierarchies) {
    bool is_found = false;
    for (std::string_view line : split(mounts, '\n')) {
      std::vector<std::string_view> fields = split(line, ' ');
      auto dash = std::find(fields.begin(), fields.end(), "-");
      if (fields.size() < 5 || fields.end() - dash < 4) continue;
      bool is_that_kind = hierarchy.is_unified
                              ? dash[1] == "cgroup2"
                              : dash[1] == "cgroup" && contains(split(dash[3], ','), "memory");
      std::string_view within;
      if (!is_that_kind || !find_below(hierarchy.group, unescape(fields[3]), &within)) continue;
      is_found = true;
      least = std::min(least,
                       read_group_limits(root + unescape(fields[4]), within, hierarchy.limit_file));
    }
    // Without a mount table to say where, the usual place.
    if (!is_found) {
      std::string usual =
          root + (hierarchy.is_unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory");
      least = std::min(least, read_group_limits(usual, hierarchy.group, hierarchy.limit_file));
    }
  }
  return least;
}

namespace {

bool map_large_stack() {
#ifndef VESK_SANITIZE  // The address sanitizer loses track of a stack that it did not start on.
  std::size_t wanted = std::min(1024 * mebibyte, get_memory_limit() / 4);
  for (std::size_t size = wanted / mebibyte * mebibyte; size > 2 * shallow_size; size /= 2) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) continue;
    large_stack = static_cast<char*>(block);
    large_stack_size = size;
    prefer_large_pages(large_stack, large_stack + size - shallow_size);
    return true;
  }
#endif
  return false;
}

}  // namespace

void adopt_process_stack() {
  // The arguments and the environment may take a quarter of the limit.
  std::size_t size = std::min(get_resource_limit(RLIMIT_STACK), 64 * mebibyte);
  set_stack_bounds(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), size / 4 * 3);
}

int run_on_large_stack(int (*program)()) {
  if (!map_large_stack()) {
    adopt_process_stack();
    return program();
  }
  static int (*pending_program)();
  static int status;
  pending_program = program;
  set_stack_bounds(reinterpret_cast<std::uintptr_t>(large_stack) + large_stack_size,
                   large_stack_size);
  ucontext_t caller, callee;
  getcontext(&callee);
  callee.uc_stack = {.ss_sp = large_stack, .ss_flags = 0, .ss_size = large_stack_size};
  callee.uc_link = &caller;
  makecontext(
      &callee, [] { status = pending_program(); }, 0);
  swapcontext(&caller, &callee);
  return status;
}

char* get_stack_far_end() { return large_stack; }

bool set_stack_floor(std::size_t bytes) {
  if (large_stack == nullptr) return false;
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t floor = (bytes + page - 1) / page * page;
  std::uintptr_t limit = reinterpret_cast<std::uintptr_t>(large_stack) + floor + margin;
  if (limit + margin > get_stack_pointer()) return false;
  if (floor < stack_floor) madvise(large_stack + floor, stack_floor - floor, MADV_DONTNEED);
  stack_floor = floor;
  stack_limit = limit;
  return true;
}

bool release_idle_stack() {
  if (stack_base - get_stack_pointer() > shallow_size / 2) return false;
  if (large_stack == nullptr) return true;
  char* shallow_end = large_stack + large_stack_size - shallow_size;
  if (get_idle_end() < shallow_end)
    madvise(get_idle_end(), shallow_end - get_idle_end(), MADV_DONTNEED);
  return true;
}

bool clear_idle_stack(std::size_t depth) {
  if (stack_base - get_stack_pointer() > shallow_size / 2) return false;
  if (large_stack == nullptr) return true;
  // Below the depth that was seen, frames may have gone further unseen: those pages are given back.
  std::size_t cleared =
      std::min((depth + shallow_size) / shallow_size * shallow_size, large_stack_size);
  char* low = std::max(large_stack + (large_stack_size - cleared), get_idle_end());
  // Up to the frames that are live now: new frames over the old ones would show the collector the
  // words that they leave unwritten. The last stretch is cleared here, not by a call that has a
  // frame of its own down there.
  constexpr std::size_t last_stretch = 1024;
  auto* high = reinterpret_cast<char*>(get_stack_pointer() - 128);
  std::memset(low, 0, high - last_stretch - low);
  for (auto* word = reinterpret_cast<volatile std::uintptr_t*>(high - last_stretch);
       word < reinterpret_cast<volatile std::uintptr_t*>(high); word++) {
    *word = 0;
  }
  madvise(get_idle_end(), low - get_idle_end(), MADV_DONTNEED);
  return true;
}

void prefer_large_pages(void* start, void* end) {
  auto first = reinterpret_cast<std::uintptr_t>(start) / mebibyte * mebibyte;
  madvise(reinterpret_cast<void*>(first), reinterpret_cast<std::uintptr_t>(end) - first,
          MADV_HUGEPAGE);
}

void fill_missing_standard_descriptors() {
  for (int descriptor = 0; descriptor <= 2; descriptor++) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as those below it are taken.
    int filled = open("/dev/null", descriptor == 0 ? O_WRONLY : O_RDONLY);
    if (filled != descriptor && filled != -1) close(filled);
  }
}

std::size_t get_memory_limit() {
  auto physical = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE));
  return std::min({physical, get_control_group_memory_limit(""), get_resource_limit(RLIMIT_AS),
                   get_resource_limit(RLIMIT_DATA)});
}

FileKind get_file_kind(const char* path) {
  struct stat status {};
  if (lstat(path, &status) != 0) return errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
  return S_ISREG(status.st_mode) ? FILE_PLAIN : FILE_OTHER;
}

namespace {

// A link of the process file system, such as those of /proc/self/fd that /dev/stdout leads to, is
// one that the system resolves by itself: to a pipe, say, or to the very file that a descriptor of
// this program writes. Its text may name no file, or one that must not be renamed over.
bool is_process_link(const char* path) {
  std::string_view directory = get_directory_part(path);
  struct statfs status {};
  return statfs(directory.empty() ? "." : concatenate_string(directory, ""), &status) == 0 &&
         status.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

const char* follow_links(const char* path) {
  // As many links as the system itself would follow.
  for (int link = 0; link < 40; link++) {
    char text[PATH_MAX];
    ssize_t length = readlink(path, text, sizeof text);
    if (length < 0 || length == sizeof text || is_process_link(path)) return path;
    std::string_view named{text, static_cast<std::size_t>(length)};
    path = join_texts({named[0] == '/' ? std::string_view{} : get_directory_part(path), named});
  }
  errno = ELOOP;
  return nullptr;
}

namespace {

// The descriptor of this program that a path of the process file system names, or -1.
int find_own_descriptor(const char* path) {
  std::string_view name = path;
  std::string_view directory_part = get_directory_part(name);
  name.remove_prefix(directory_part.size());
  bool is_number =
      !name.empty() && name.size() < 10 &&
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  char resolved[PATH_MAX];
  const char* directory =
      is_number ? realpath(concatenate_string(directory_part, "."), resolved) : nullptr;
  if (is_null(directory)) return -1;
  // Both the process's own folder and that of its one thread hold its descriptors.
  char own[64];
  char thread_own[96];
  std::snprintf(own, sizeof own, "/proc/%d/fd", static_cast<int>(getpid()));
  std::snprintf(thread_own, sizeof thread_own, "/proc/%d/task/%d/fd", static_cast<int>(getpid()),
                static_cast<int>(gettid()));
  if (std::strcmp(directory, own) != 0 && std::strcmp(directory, thread_own) != 0) return -1;
  int descriptor = 0;
  for (char digit : name) descriptor = descriptor * 10 + (digit - '0');
  return descriptor;
}

}  // namespace

namespace {

// The way in which the descriptor of this program's that the path leads to is open, or -1.
int get_own_descriptor_access(const char* path, int* descriptor) {
  const char* target = follow_links(path);
  *descriptor = is_null(target) ? -1 : find_own_descriptor(target);
  int flags = *descriptor < 0 ? -1 : fcntl(*descriptor, F_GETFL);
  return flags < 0 ? -1 : flags & O_ACCMODE;
}

}  // namespace

bool leads_to_own_input(const char* path) {
  int descriptor;
  return get_own_descriptor_access(path, &descriptor) == O_RDONLY;
}

FILE* open_own_descriptor(const char* path) {
  int descriptor;
  int access = get_own_descriptor_access(path, &descriptor);
  if (access < 0 || access == O_RDONLY) return nullptr;
  // Opened again by its name, a plain file behind the descriptor would be emptied under what the
  // program wrote to it, and a socket would not open at all. What the program's own streams hold
  // goes first, so that the text follows it.
  std::fflush(nullptr);
  int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  FILE* file = copy < 0 ? nullptr : fdopen(copy, file_write_mode);
  if (is_null(file) && copy >= 0) close(copy);
  return file;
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

void let_writes_fail_past_size_limit() { signal(SIGXFSZ, SIG_IGN); }

namespace {

void (*interruption_cleanup)();
sigset_t held_signals, mask_before_hold;

// Neither caught nor held: their default action does not end the program, they cannot be caught,
// or they have been ignored since start-up.
constexpr int harmless_signals[] = {SIGKILL, SIGSTOP,  SIGXFSZ, SIGCHLD, SIGCONT,
                                    SIGURG,  SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};

// A fault is raised by the instruction that makes it, which cannot wait for a release.
constexpr int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

bool is_harmless(int signal_number) {
  // The C library keeps the numbers between the ordinary signals and SIGRTMIN for itself.
  return std::ranges::find(harmless_signals, signal_number) != std::end(harmless_signals) ||
         (signal_number > SIGSYS && signal_number < SIGRTMIN);
}

// Only what is safe in a handler: the cleanup unlinks paths made beforehand.
void on_ending_signal(int signal_number) {
  interruption_cleanup();
  // Blocked while this runs, the signal ends the program as soon as it returns.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void set_interruption_cleanup(void (*cleanup)()) {
  interruption_cleanup = cleanup;
  sigemptyset(&held_signals);
  for (int signal_number = 1; signal_number <= SIGRTMAX; signal_number++) {
    if (is_harmless(signal_number)) continue;
    // A program started to ignore hangups, say, goes on ignoring them.
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) continue;
    action.sa_handler = on_ending_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool is_fault = std::ranges::find(faults, signal_number) != std::end(faults);
    if (sigaction(signal_number, &action, nullptr) == 0 && !is_fault) {
      sigaddset(&held_signals, signal_number);
    }
  }
}

void hold_interruptions() { sigprocmask(SIG_BLOCK, &held_signals, &mask_before_hold); }

void release_interruptions() { sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr); }

#endif

char* get_path_beside(const char* beside) {
  return const_cast<char*>(join_texts({get_directory_part(beside), ".vesk-XXXXXX"}));
}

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
