// The memory limit that a process's control groups set, read from small trees of both versions.
#ifndef _WIN32
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "c/platform.h"
#include "support.h"

namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// A group's own line and those of the mount table, as the kernel writes them.
constexpr const char* unified_mount =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// The fourth field is the group at which the hierarchy is mounted, the fifth where it is mounted.
// Here the group /docker/c1 is itself the mount's root, so its files lie directly in
// /sys/fs/cgroup/memory, with no docker/c1 below that.
constexpr const char* separate_mounts =
    "25 24 0:22 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
    "33 30 0:29 /docker/c1 /sys/fs/cgroup/memory ro,nosuid,nodev,noexec,relatime master:11 - "
    "cgroup cgroup rw,memory\n"
    "34 30 0:30 /docker/c1 /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n";

// One case: the files to lay out, by paths relative to the root of the tree, and the limit in
// bytes that must be read from them. SIZE_MAX stands for no limit found.
struct Tree {
  const char* title;
  std::map<std::string, std::string> files;
  std::size_t limit;
};

}  // namespace

// Several trees hold a smaller number where it must not be read, so that taking the least of every
// file in sight would fail: the 1048576 under the cpu mount, the 100 outside both mounts, and the
// 100 in the group that /mine does not belong to.
TEST(ControlGroups, TheLeastLimitOfTheGroupAndThoseAboveIt) {
  // A group set to max leaves the choice to those above it, so the session gets 1073741824 bytes,
  // or 1024 mebibytes, from user.slice. With both versions present the lesser counts: 200000000
  // against 300000000. The huge version 1 value is expected back as it stands, not as SIZE_MAX.
  const Tree trees[] = {
      {"version 2, in a namespace of its own",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", unified_mount},
        {"sys/fs/cgroup/memory.max", "536870912\n"}},
       512 * mebibyte},
      {"version 2, where a group above sets the limit",
       {{"proc/self/cgroup", "0::/user.slice/session-4.scope\n"},
        {"proc/self/mountinfo", unified_mount},
        {"sys/fs/cgroup/user.slice/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/user.slice/session-4.scope/memory.max", "max\n"}},
       1024 * mebibyte},
      {"version 2, where the group's own is the least",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"proc/self/mountinfo", unified_mount},
        {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/a/b/memory.max", "104857600\n"}},
       100 * mebibyte},
      {"version 1, mounted at the container's own group",
       {{"proc/self/cgroup", "5:cpu,cpuacct:/docker/c1\n4:memory:/docker/c1\n0::/\n"},
        {"proc/self/mountinfo", separate_mounts},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"},
        {"sys/fs/cgroup/cpu,cpuacct/memory.limit_in_bytes", "1048576\n"}},
       256 * mebibyte},
      {"version 1, with no limit set",
       {{"proc/self/cgroup", "4:memory:/docker/c1\n"},
        {"proc/self/mountinfo", separate_mounts},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       9223372036854771712u},
      {"version 1 beside version 2, each with a limit",
       {{"proc/self/cgroup", "7:blkio,memory:/g\n0::/g\n"},
        {"proc/self/mountinfo",
         "40 1 0:40 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
         "41 1 0:41 / /sys/fs/cgroup/mixed rw - cgroup cgroup rw,blkio,memory\n"},
        {"sys/fs/cgroup/unified/g/memory.max", "300000000\n"},
        {"sys/fs/cgroup/mixed/g/memory.limit_in_bytes", "200000000\n"},
        {"sys/fs/cgroup/memory.max", "100\n"}},
       200000000},
      {"a mount point that the table writes in octal, and a bind mount of another group",
       {{"proc/self/cgroup", "0::/mine\n"},
        {"proc/self/mountinfo",
         "40 1 0:40 /theirs /groups/theirs rw - cgroup2 cgroup2 rw\n"
         "41 1 0:40 / /groups/all\\040of\\040them rw - cgroup2 cgroup2 rw\n"},
        {"groups/theirs/memory.max", "100\n"},
        {"groups/all of them/mine/memory.max", "400000000\n"}},
       400000000},
      {"the usual places, where the mount table cannot be read",
       {{"proc/self/cgroup", "9:memory:/v1\n0::/v2\n"},
        {"sys/fs/cgroup/v2/memory.max", "600000000\n"},
        {"sys/fs/cgroup/memory/v1/memory.limit_in_bytes", "700000000\n"}},
       600000000},
      {"no memory controller", {{"proc/self/cgroup", "3:cpu:/a\n"}}, SIZE_MAX},
      {"no groups at all", {}, SIZE_MAX},
  };
  for (const Tree& tree : trees) {
    // Names the tree in a failure's message, since all of them share one expectation and the loop
    // goes on after a failure.
    SCOPED_TRACE(tree.title);
    ScratchDirectory root;
    for (const auto& [path, text] : tree.files) {
      // Files may share a directory, which is no error here when it already exists.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      write_file(path, text);
    }
    // The working directory serves as the root of the file system, and the relative paths above
    // were written against it too, so root must live until this call is done.
    EXPECT_EQ(get_control_group_memory_limit(std::filesystem::current_path()), tree.limit);
  }
}
#endif
