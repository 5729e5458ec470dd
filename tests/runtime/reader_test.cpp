/*
 * Checks how text becomes objects and how the prompt carries a session through. The token cases
 * are read but not evaluated, and the printed form of the last object is compared. The prompt runs
 * on the real standard input and output, redirected for the test.
 */
#include <cstdio>

#include "c/repl.h"
#include "support.h"

namespace {

std::string read_last(const std::string& text) {
  return for_each_form(text, [](OmObject* form) { return form; });
}

}  // namespace

TEST(Reader, Tokens) {
  // Minus signs before a number cancel in pairs, and a number ends where it cannot go on, so 1.5.3
  // reads as 1.5 and 0.3.
  const Case cases[] = {
      {" \b\t\n\f\r", "nothing"},
      {")", "[]"},
      {"(a(b c)\"x\\\n\xff\"12 -3.5 true;)", "[a [b c] \"x\\\n\xff\" 12 -3.5 true;]"},
      {"(--5 -+-5 +-5 .5 -.5 - -- +a +.x ..5)", "[5 5 -5 0.5 -0.5 - -- +a +.x ..5]"},
      {"(1.5e3 5abc 1-2 1.5.3 1. )", "[1.5 e3 5 abc 1 -2 1.5 0.3 1.0 .]"},
      {"(9223372036854775807 -9223372036854775808)", "[9223372036854775807 -9223372036854775808]"},
      {"9223372036854775808", "! Integer literal out of range"},
      {"-9223372036854775809", "! Integer literal out of range"},
      {"(a [b])", "! No parsing rules found"},
      {"\v", "! No parsing rules found"},
      {"\x1f", "! No parsing rules found"},
      {"\xff", "! No parsing rules found"},
      {"\"open", "! String not closed"},
      {"(a (b)", "! List not closed"},
      // Longer than the room that a token starts with.
      {"(a-symbol-longer-than-a-token-starts-with 2.50000000000000000000000000000000000000)",
       "[a-symbol-longer-than-a-token-starts-with 2.5]"},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(read_last(text), expected) << text;
  // An odd count of signs leaves the number negative.
  EXPECT_EQ(read_last(std::string(1001, '-') + "7"), "-7");
  // The explicit length keeps the zero byte in the text, and the reader then drops it.
  EXPECT_EQ(read_last(std::string("\"a\0b\"", 5)), "\"ab\"");
}

TEST(RawPrompt, GoesOnAfterErrorsAndEndsWithItsInput) {
  ScratchDirectory scratch;
  write_file("input", "(+ 1 2) (hd 1) (f) (cons a ())");
  ASSERT_NE(std::freopen("input", "r", stdin), nullptr);
  testing::internal::CaptureStdout();
  run_om_repl();
  // The last prompt is printed before the end of input is found.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "> 3\n\n> Exception: hd expects a list\n\n> Exception: Function f is undefined\n\n"
            "> [a]\n\n> ");
}
