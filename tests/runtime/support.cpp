/*
 * Turns program text into a string that tests can compare. expect_results passes each text to
 * run_omnel, which has for_each_form read and evaluate it form by form under a trap. The file also
 * holds the scratch directory, the notes on skipped tests, and the main function that starts the
 * runtime before any test runs.
 */
#include "support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "c/primitive.h"
#include "c/reader.h"
#include "c/start_up.h"

namespace {

bool matches(std::string_view pattern, std::string_view text) {
  std::size_t gap = pattern.find("{*}");
  if (gap == pattern.npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, gap))) return false;
  // The gap may cover nothing or everything. For "a{*}c" and "abbc", the rest "c" is tried against
  // "bbc", "bc" and "c", and the last one fits. The recursion handles further gaps.
  for (std::size_t rest = gap; rest <= text.size(); rest++) {
    if (matches(pattern.substr(gap + 3), text.substr(rest))) return true;
  }
  return false;
}

// Where scripts/test asks for them, in the directory that VESK_SKIPS names: a line for each test
// that skips, by its name in CTest, with the reason, which scripts/test prints after the summary.
class SkipNotes : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override {
    const char* directory = std::getenv("VESK_SKIPS");
    const testing::TestResult& result = *test.result();
    if (!result.Skipped() || directory == nullptr) return;
    std::string reason;
    for (int index = 0; index < result.total_part_count(); index++) {
      const testing::TestPartResult& part = result.GetTestPartResult(index);
      if (part.skipped()) reason = part.message();
    }
    std::ranges::replace(reason, '\n', ' ');
    std::string name = std::string("runtime.") + test.test_suite_name() + "." + test.name();
    // The process number keeps tests that run at the same time out of each other's files.
    std::ofstream(std::string(directory) + "/" + name + "-" + std::to_string(getpid()),
                  std::ios::app)
        << name << ": " << (reason.empty() ? "no reason given" : reason) << "\n";
  }
};

}  // namespace

std::string for_each_form(const std::string& text, OmObject* each(OmObject*)) {
  // The space follows the last token, and keeps the size above zero for an empty text.
  std::string bytes = text + " ";
  FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
  initialize_read_buffer();
  Outcome outcome = run_trapped([=] {
    OmObject* stream = create_std_om_stream(file, get_in_symbol_object());
    // This remains the result when the text holds no form.
    OmObject* result = get_or_create_symbol_by_name_c("nothing");
    while (OmObject* form = read_string(stream)) result = each(form);
    // Printing happens inside the trap, so an error raised there is reported like one from the
    // forms.
    return create_om_string_with_intern(om_object_to_string(result));
  });
  std::fclose(file);
  if (is_not_null(outcome.value)) return get_string(outcome.value);
  return std::string("! ") + get_om_exception_error_message(outcome.exception);
}

std::string run_omnel(const std::string& text) { return for_each_form(text, om_eval); }

void expect_results(std::initializer_list<Case> cases) {
  for (auto [text, expected] : cases) {
    std::string result = run_omnel(text);
    EXPECT_TRUE(matches(expected, result))
        << text << "\n  expected " << expected << "\n  got      " << result;
  }
}

ScratchDirectory::ScratchDirectory() {
  std::string pattern = std::filesystem::temp_directory_path() / "vesk-test-XXXXXX";
  // mkdtemp writes the final name into the pattern, which therefore has to be a modifiable string.
  path_ = mkdtemp(pattern.data());
  std::filesystem::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
  // The process leaves the directory before it is removed.
  std::filesystem::current_path(path_.parent_path());
  std::filesystem::remove_all(path_);
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream(path) << contents;
}

std::string read_file(const std::filesystem::path& path) {
  return (std::ostringstream() << std::ifstream(path).rdbuf()).str();
}

int main(int count, char** words) {
  testing::InitGoogleTest(&count, words);
  // The list of listeners takes ownership of the object.
  testing::UnitTest::GetInstance()->listeners().Append(new SkipNotes);
  return run_on_large_stack([] {
    vesk_gc_init();
    initialize_veskrun_home_path(VESK_SOURCE_DIR);
    initialize();
    return RUN_ALL_TESTS();
  });
}
