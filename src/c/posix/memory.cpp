// The memory that a process may use on Linux, as its resource limits, the machine and its control
// groups bound it, and the advice that the system takes about pages.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "c/platform.h"
#include "c/platform_parts.h"

std::size_t get_resource_limit(int resource) {
  rlimit limit{};
  return getrlimit(resource, &limit) == 0 ? limit.rlim_cur : SIZE_MAX;
}

namespace {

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

void prefer_large_pages(void* start, void* end) {
  auto first = reinterpret_cast<std::uintptr_t>(start) / mebibyte * mebibyte;
  madvise(reinterpret_cast<void*>(first), reinterpret_cast<std::uintptr_t>(end) - first,
          MADV_HUGEPAGE);
}

std::size_t get_process_memory_limit() {
  auto physical = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE));
  return std::min({physical, get_resource_limit(RLIMIT_AS), get_resource_limit(RLIMIT_DATA)});
}

namespace {

// Read once, at start-up: it takes a while to find, and only an administrator changes it.
std::size_t get_own_control_group_limit() {
  static const std::size_t limit = get_control_group_memory_limit("");
  return limit;
}

}  // namespace

std::size_t get_memory_limit() {
  return std::min(get_process_memory_limit(), get_own_control_group_limit());
}

std::size_t get_memory_in_use() { return get_address_space_in_use(); }

// Read into a buffer of its own, so that it can run on the smallest stack.
std::size_t get_address_space_in_use() {
  static char text[64];
  int descriptor = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return 0;
  ssize_t length = read(descriptor, text, sizeof text - 1);
  close(descriptor);
  std::size_t pages = 0;
  for (ssize_t at = 0; at < length && text[at] >= '0' && text[at] <= '9'; at++) {
    pages = pages * 10 + static_cast<std::size_t>(text[at] - '0');
  }
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A control group counts what the process holds, which its address space bounds, and also pages
// of files that it reads and writes and the system's own records of it, which do not count there:
// an eighth is left for those.
void keep_within_control_groups() {
#ifdef VESK_SANITIZE  // The address sanitizer reserves far more address space than it uses.
  return;
#endif
  std::size_t groups = get_own_control_group_limit();
  if (groups >= get_process_memory_limit()) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return;
  limit.rlim_cur = groups - groups / 8;
  setrlimit(RLIMIT_AS, &limit);
}
