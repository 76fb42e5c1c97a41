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
  EXPECT_EQ(log_lines_no_ellipsis("  a \r\n\n\xE2\x80\xA6\n\xE2\x80\xA6 more\n").size(), 2u);
}

}  // namespace
}  // namespace halvorix::core
