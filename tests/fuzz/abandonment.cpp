// An input that the timer abandons leaves nothing held. This one has a new file that it never puts
// in place, and is in the middle of a write of the C library's, which holds the lock of the stream,
// when the timer's signal comes. Once the input is abandoned, the lock must be free, the new file
// gone and its descriptor closed, and the input set aside as one that runs on.

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "c/repl.h"
#include "c/replacement.h"
#include "c/string.h"
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size);

const long microseconds_for_input = 10'000;

namespace {

constexpr std::string_view endless_loop = "(c.loop (X 0) (c.recur X))";

// A write to it takes the processor for five of the timer's intervals.
ssize_t write_slowly(void*, const char*, std::size_t size) {
  std::clock_t end = std::clock() + 5 * microseconds_for_input * CLOCKS_PER_SEC / 1'000'000;
  while (std::clock() < end) {
  }
  return static_cast<ssize_t>(size);
}

FILE* slow_stream;

// Asked from another thread, since the lock is the holder's to take again.
bool is_unlocked(FILE* file) {
  bool is_free = false;
  std::thread([&] {
    is_free = ftrylockfile(file) == 0;
    if (is_free) funlockfile(file);
  }).join();
  return is_free;
}

int count_in(const std::filesystem::path& directory, std::string_view prefix) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    count += entry.path().filename().string().starts_with(prefix);
  }
  return count;
}

int failures = 0;

void expect(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "abandonment: %s\n", what);
  failures++;
}

}  // namespace

void prepare_prompt() {}

void run_prompt() {
  open_om_file_beside(create_om_string_with_intern("written"));
  std::fputc('x', slow_stream);
  std::fflush(slow_stream);
  run_om_repl();
}

int main() {
  std::filesystem::path directory = std::filesystem::temp_directory_path() / "abandonment-XXXXXX";
  std::string name = directory.string();
  if (mkdtemp(name.data()) == nullptr) return 1;
  std::filesystem::current_path(name);
  slow_stream = fopencookie(nullptr, "w", {.read = nullptr, .write = write_slowly});
  LLVMFuzzerInitialize(nullptr, nullptr);
  int descriptors = count_in("/proc/self/fd", "");

  LLVMFuzzerTestOneInput(endless_loop.data(), endless_loop.size());
  expect(is_unlocked(slow_stream), "the lock of a stream is still held");
  expect(count_in(name, ".vesk-") == 0, "the new file is still there");
  expect(count_in("/proc/self/fd", "") == descriptors, "a descriptor is still open");
  expect(count_in(name, "unfinished-") == 1, "the input is not set aside as unfinished");

  std::filesystem::current_path("/");
  std::filesystem::remove_all(name);
  std::fprintf(stderr, "abandonment: %d passed, %d failed\n", 4 - failures, failures);
  return failures == 0 ? 0 : 1;
}
