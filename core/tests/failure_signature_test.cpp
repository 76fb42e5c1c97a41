#include <gtest/gtest.h>

#include "core/failure_signature.hpp"

namespace halvorix::core {
namespace {

TEST(FailureSignature, WordShapes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"deadbeef", "deadbeef"}, {"deadbee1", "<sha>"}, {"abc123", "abc<n>"}, {"x1.2.10", "x<n>.<n>.<n>"},
      {"~", "<path>"},          {"a/b", "<path>"},     {"()", ""},          {"'(code:", "code"},
      {"--", "--"}};
  for (const auto& [word, shape] : cases) EXPECT_EQ(line_shape_word(word), shape) << word;
  EXPECT_EQ(line_shape("error: cannot open /tmp/x42 (code 7)"), "error cannot open <path> code <n>");
  EXPECT_EQ(line_shape("-- ()"), "--");
}

TEST(FailureSignature, WholeTexts) {
  EXPECT_EQ(failure_signature("building\n\xE2\x80\xA6\nexit 1\n"), "exit <n>");
  // Error lines only, distinct, in byte order.
  EXPECT_EQ(failure_signature("error: disk 1 full\nok\nfatal: no space on /dev/sda1\nerror: disk 2 full\n"),
            "error disk <n> full | fatal no space on <path>");
  EXPECT_EQ(failure_signature(""), "");
  // The daemon's own lines are not the check's failure: a red with no output
  // of its own has no signature, and one with output is signed by it alone.
  EXPECT_EQ(failure_signature("\nhalvorix: the host during the run: 12% of its 4 CPUs in use, 0% stolen\n"), "");
  EXPECT_EQ(failure_signature("exit 1\nhalvorix: during the run the host was busy\n"), "exit <n>");
  EXPECT_EQ(failure_signature("error: x\nhalvorix: inconclusive: the hypervisor stole 12% (error)\n"), "error x");
  // Nor is the output cap's note, between its ellipses: two reds cut at the
  // cap that printed nothing else are signed by nothing.
  const std::string cut =
      "\n\xE2\x80\xA6 halvorix: 8388608 bytes of output cut here (a log keeps its first 1 MiB and its last 7 MiB) "
      "\xE2\x80\xA6\n";
  EXPECT_EQ(failure_signature(cut), "");
  EXPECT_EQ(failure_signature("y\n" + cut), "y");
  EXPECT_TRUE(is_daemon_line("\xE2\x80\xA6 halvorix: 5 bytes of output cut here"));
  EXPECT_FALSE(is_daemon_line("\xE2\x80\xA6 more"));
  EXPECT_EQ(log_lines_no_ellipsis("  a \r\n\n\xE2\x80\xA6\n\xE2\x80\xA6 more\n").size(), 2u);
}

// A command's output in one line: the failing lines as they stand
// (matched in any case, kept apart when their case differs), else the last.
TEST(FailureSignature, SummaryAndSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"all good\nerror: disk full\nERROR: disk full\n", "ERROR: disk full | error: disk full"},
      {"step 1\nstep 2\r\n", "step 2"},
      {"thread 'main' panicked at x\ntests FAILED\n", "tests FAILED | thread 'main' panicked at x"},
      {"fatal: no merge-base\nfatal: no merge-base\n", "fatal: no merge-base"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(failure_summary(text), want) << text;
  EXPECT_EQ(collapse_spaces("  two\twords\n"), "two words");
  EXPECT_EQ(collapse_spaces(" \n "), "");
}

}  // namespace
}  // namespace halvorix::core
