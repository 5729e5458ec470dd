// Makes one of the calls by which a program changes a file fail, so that a test can see what the
// program leaves behind when that call fails, for each call in turn. Loaded with LD_PRELOAD, it
// stands in front of the C library's functions, counts the calls that it watches, and makes the
// Nth fail as a full disk, a broken disk or a quota would, or write only part of what it was
// given. Every other call goes through untouched.
//
//   VESK_FAIL_CALL=N      the call to fail, counted from 1; none where it is absent or 0
//   VESK_FAIL_WITH=KIND   ENOSPC, EIO or EDQUOT; or SHORT, which counts only the calls that
//                         write, and makes the Nth write half of what it was asked to
//   VESK_FAIL_AGAIN=M     once the Nth call has failed, the Mth watched call counted after it
//                         fails too, in the same way; none where it is absent or 0
//   VESK_FAIL_REPORT=PATH where to say how many calls were counted and which failed: a line
//                         with the count, then one with the function of each call that failed,
//                         the Nth's and then the second's
//
// A second failure reaches what a program does once the first has failed, such as putting back
// what it had begun to change.
//
// The report is written as the call fails, since the program may then end by a signal, and again
// as the program ends. The C library's streams write through calls of its own that no library in
// front of it can reach, so a failing fflush stands in for a failed write of a stream's buffer.
//
// Nothing here allocates: a failure may come in the middle of the program's own allocation. The
// program has one thread, so neither do the counts take a lock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

// The function of the name that this one stands in front of, found once: the C library's, or a
// sanitizer's that stands in front of that.
#define REAL(name)                                                                     \
  ({                                                                                   \
    static __typeof__(&name) real_##name;                                              \
    if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name); \
    real_##name;                                                                       \
  })

static bool is_set_up;
static long failing_call;  // 0 for none.
static long again;         // How many calls after it the second fails; 0 for none.
static int failure;        // The error number, or 0 for a short write.
static const char* report_path;
static long counted;
static const char* failed_function;
static const char* failed_again_function;

static void set_up(void) {
  if (is_set_up) return;
  is_set_up = true;
  const char* call = getenv("VESK_FAIL_CALL");
  failing_call = call == NULL ? 0 : strtol(call, NULL, 10);
  const char* after = getenv("VESK_FAIL_AGAIN");
  again = after == NULL || failing_call <= 0 ? 0 : strtol(after, NULL, 10);
  const char* kind = getenv("VESK_FAIL_WITH");
  failure = kind == NULL                  ? ENOSPC
            : strcmp(kind, "EIO") == 0    ? EIO
            : strcmp(kind, "EDQUOT") == 0 ? EDQUOT
            : strcmp(kind, "SHORT") == 0  ? 0
                                          : ENOSPC;
  report_path = getenv("VESK_FAIL_REPORT");
}

__attribute__((constructor)) static void start(void) { set_up(); }

// Each name followed by a line's end, after the text that is there.
static int add_line(char* text, int size, const char* name) {
  size_t length = strlen(name);
  memcpy(text + size, name, length);
  size += (int)length;
  text[size++] = '\n';
  return size;
}

// "COUNT\n", then "FUNCTION\n" for each call that failed, in the order in which they failed.
static void report(void) {
  if (report_path == NULL) return;
  char text[96];
  char digits[24];
  int length = 0;
  long left = counted;
  do {
    digits[length++] = (char)('0' + left % 10);
    left /= 10;
  } while (left > 0);
  int size = 0;
  while (length > 0) text[size++] = digits[--length];
  text[size++] = '\n';
  if (failed_function != NULL) size = add_line(text, size, failed_function);
  if (failed_again_function != NULL) size = add_line(text, size, failed_again_function);
  int saved = errno;
  int file = REAL(open)(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file >= 0) {
    // Where it cannot be written, the test finds the report short.
    ssize_t written = REAL(write)(file, text, (size_t)size);
    (void)written;
    close(file);
  }
  errno = saved;
}

__attribute__((destructor)) static void finish(void) { report(); }

// Counts a watched call, and says whether it is one to fail. A call that fails with an error has
// errno set here; one that is to be short has only the writing calls counted.
static bool strikes(const char* function, bool is_write) {
  set_up();
  if (failure == 0 && !is_write) return false;
  ++counted;
  if (counted == failing_call) {
    failed_function = function;
  } else if (again > 0 && counted - failing_call == again) {
    failed_again_function = function;
  } else {
    return false;
  }
  report();
  errno = failure;
  return true;
}

static bool is_standard(int descriptor) { return descriptor >= 0 && descriptor <= 2; }

static bool is_making(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The permissions follow the flags only where the flags make a file, as the C library reads them.
#define READ_MODE(flags, mode)          \
  do {                                  \
    if (is_making(flags)) {             \
      va_list arguments;                \
      va_start(arguments, flags);       \
      mode = va_arg(arguments, mode_t); \
      va_end(arguments);                \
    }                                   \
  } while (0)

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  READ_MODE(flags, mode);
  if (is_making(flags) && strikes("open", false)) return -1;
  return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  READ_MODE(flags, mode);
  if (is_making(flags) && strikes("open64", false)) return -1;
  return REAL(open64)(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  READ_MODE(flags, mode);
  if (is_making(flags) && strikes("openat", false)) return -1;
  return REAL(openat)(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  READ_MODE(flags, mode);
  if (is_making(flags) && strikes("openat64", false)) return -1;
  return REAL(openat64)(directory, path, flags, mode);
}

// --- Writing: a short write does half of what was asked, which for more than a byte is one at
// least.

ssize_t write(int descriptor, const void* bytes, size_t count) {
  if (is_standard(descriptor) || !strikes("write", true)) {
    return REAL(write)(descriptor, bytes, count);
  }
  return failure == 0 ? REAL(write)(descriptor, bytes, count / 2) : -1;
}

ssize_t pwrite(int descriptor, const void* bytes, size_t count, off_t offset) {
  if (is_standard(descriptor) || !strikes("pwrite", true)) {
    return REAL(pwrite)(descriptor, bytes, count, offset);
  }
  return failure == 0 ? REAL(pwrite)(descriptor, bytes, count / 2, offset) : -1;
}

ssize_t pwrite64(int descriptor, const void* bytes, size_t count, off64_t offset) {
  if (is_standard(descriptor) || !strikes("pwrite64", true)) {
    return REAL(pwrite64)(descriptor, bytes, count, offset);
  }
  return failure == 0 ? REAL(pwrite64)(descriptor, bytes, count / 2, offset) : -1;
}

ssize_t writev(int descriptor, const struct iovec* pieces, int count) {
  if (is_standard(descriptor) || !strikes("writev", true)) {
    return REAL(writev)(descriptor, pieces, count);
  }
  if (failure != 0) return -1;
  size_t total = 0;
  for (int index = 0; index < count; index++) total += pieces[index].iov_len;
  // The first half of the pieces' bytes, in pieces of their own.
  struct iovec half[IOV_MAX];
  int halves = 0;
  for (size_t left = total / 2; left > 0 && halves < count && halves < IOV_MAX; halves++) {
    half[halves] = pieces[halves];
    if (half[halves].iov_len > left) half[halves].iov_len = left;
    left -= half[halves].iov_len;
  }
  return REAL(writev)(descriptor, half, halves);
}

ssize_t copy_file_range(int source, off64_t* source_offset, int target, off64_t* target_offset,
                        size_t count, unsigned int flags) {
  if (is_standard(target) || !strikes("copy_file_range", true)) {
    return REAL(copy_file_range)(source, source_offset, target, target_offset, count, flags);
  }
  if (failure != 0) return -1;
  return REAL(copy_file_range)(source, source_offset, target, target_offset, count / 2, flags);
}

// --- Putting on the disk, sizing and reserving room

int fsync(int descriptor) { return strikes("fsync", false) ? -1 : REAL(fsync)(descriptor); }

int fdatasync(int descriptor) {
  return strikes("fdatasync", false) ? -1 : REAL(fdatasync)(descriptor);
}

int ftruncate(int descriptor, off_t size) {
  return strikes("ftruncate", false) ? -1 : REAL(ftruncate)(descriptor, size);
}

int ftruncate64(int descriptor, off64_t size) {
  return strikes("ftruncate64", false) ? -1 : REAL(ftruncate64)(descriptor, size);
}

int fallocate(int descriptor, int mode, off_t offset, off_t length) {
  return strikes("fallocate", false) ? -1 : REAL(fallocate)(descriptor, mode, offset, length);
}

int fallocate64(int descriptor, int mode, off64_t offset, off64_t length) {
  return strikes("fallocate64", false) ? -1 : REAL(fallocate64)(descriptor, mode, offset, length);
}

// --- Names

int rename(const char* from, const char* to) {
  return strikes("rename", false) ? -1 : REAL(rename)(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  return strikes("renameat", false) ? -1 : REAL(renameat)(from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) {
  if (strikes("renameat2", false)) return -1;
  return REAL(renameat2)(from_directory, from, to_directory, to, flags);
}

int link(const char* from, const char* to) {
  return strikes("link", false) ? -1 : REAL(link)(from, to);
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  if (strikes("linkat", false)) return -1;
  return REAL(linkat)(from_directory, from, to_directory, to, flags);
}

// --- Sharing blocks between files, of all that ioctl does

int ioctl(int descriptor, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  bool is_clone = request == FICLONE || request == FICLONERANGE;
  if (is_clone && strikes("ioctl", false)) return -1;
  return REAL(ioctl)(descriptor, request, argument);
}

// --- Owner, permissions and attributes

int fchmod(int descriptor, mode_t mode) {
  return strikes("fchmod", false) ? -1 : REAL(fchmod)(descriptor, mode);
}

int fchown(int descriptor, uid_t owner, gid_t group) {
  return strikes("fchown", false) ? -1 : REAL(fchown)(descriptor, owner, group);
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size, int flags) {
  if (strikes("fsetxattr", false)) return -1;
  return REAL(fsetxattr)(descriptor, name, value, size, flags);
}

int fremovexattr(int descriptor, const char* name) {
  return strikes("fremovexattr", false) ? -1 : REAL(fremovexattr)(descriptor, name);
}

// --- The buffer of a stream that writes a file: failed, it writes nothing

int fflush(FILE* stream) {
  bool is_file = stream != NULL && stream != stdin && stream != stdout && stream != stderr;
  if (is_file && strikes("fflush", false)) return EOF;
  return REAL(fflush)(stream);
}
