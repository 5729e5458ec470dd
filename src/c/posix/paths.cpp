// Following the symbolic links of a path on Linux, short of those that the system resolves itself.
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "c/file_system.h"
#include "c/platform.h"
#include "c/platform_parts.h"
#include "c/string.h"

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
