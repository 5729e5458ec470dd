// The descriptors of this program on Linux: the standard ones that it was started without, and
// those that the paths of /proc/self/fd lead to.
#include <fcntl.h>
#include <linux/limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "c/file_system.h"
#include "c/platform.h"
#include "c/platform_parts.h"
#include "c/string.h"

void fill_missing_standard_descriptors() {
  for (int descriptor = 0; descriptor <= 2; descriptor++) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as those below it are taken.
    int filled = open("/dev/null", descriptor == 0 ? O_WRONLY : O_RDONLY);
    if (filled != descriptor && filled != -1) close(filled);
  }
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
  // Both the process's own folder and that of its one thread hold its descriptors. They are found
  // through the links that name them, for the process's number as the process file system counts
  // it may not be the one that the process knows itself by: in a namespace of processes of its
  // own, it sees its parent's.
  char own[PATH_MAX];
  char thread_own[PATH_MAX];
  bool is_own =
      (realpath("/proc/self/fd", own) && std::strcmp(directory, own) == 0) ||
      (realpath("/proc/thread-self/fd", thread_own) && std::strcmp(directory, thread_own) == 0);
  if (!is_own) return -1;
  int descriptor = 0;
  for (char digit : name) descriptor = descriptor * 10 + (digit - '0');
  return descriptor;
}

// The way in which the descriptor of this program's that the path leads to is open, or -1.
int get_own_descriptor_access(const char* path, int* descriptor) {
  const char* target = follow_links(path);
  *descriptor = is_null(target) ? -1 : find_own_descriptor(target);
  int flags = *descriptor < 0 ? -1 : fcntl(*descriptor, F_GETFL);
  return flags < 0 ? -1 : flags & O_ACCMODE;
}

}  // namespace

// Standard input is read however it was opened: for reading and writing too, as `0<>file` opens it.
bool leads_to_own_input(const char* path) {
  int descriptor;
  int access = get_own_descriptor_access(path, &descriptor);
  return access == O_RDONLY || (access >= 0 && descriptor == STDIN_FILENO);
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
