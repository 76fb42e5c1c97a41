// The staged repo move's record and the pending move read from the home.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/relocate/repo_move_ask.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::relocate {
namespace {

// Checks how the text of a repo move request is read, first from a string and then from a file in
// a home. read_ask takes an object or a positional array and says what is wrong and where, while
// pending_repo_move turns a missing or unreadable file into the same empty answer.
TEST(RepoMoveAsk, ObjectAndArrayFormsAndTheirErrors) {
  const Ask bare{"o/r", "acme", "beta", std::nullopt, std::nullopt};
  EXPECT_EQ(*read_ask(R"({"repo":"o/r","from":"acme","to":"beta"})"), bare);
  // Key order is free, a key that Ask has no field for (dry_run) is passed over, and a null
  // project equals an absent one.
  EXPECT_EQ(*read_ask(R"({"to":"beta","project":null,"dry_run":true,"from":"acme","repo":"o/r"})"), bare);
  EXPECT_EQ(*read_ask(R"(["o/r","acme","beta"])"), bare);
  // An array is read by position: three elements are enough, and a fourth fills the project.
  EXPECT_EQ(*read_ask(R"(["o/r","acme","beta","web"])"), (Ask{"o/r", "acme", "beta", "web", std::nullopt}));
  EXPECT_EQ(*read_ask(R"({"repo":"o/r","from":"acme","to":"beta","project":"web","title":"Web"})"),
            (Ask{"o/r", "acme", "beta", "web", "Web"}));
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"repo":"o/r","from":"acme"})", "missing field `to`"},
      {R"({"repo":"o/r"})", "missing field `from`"},
      {R"(["o/r","acme"])", "invalid length 2, expected struct Ask with 5 elements"},
      {R"([])", "invalid length 0, expected struct Ask with 5 elements"},
      {R"({"repo":"o/r","repo":"x","from":"a","to":"b"})", "duplicate field `repo`"},
      {"42", "expected struct Ask"},
      {R"({"repo":"o/r","from":"acme","to":"beta","project":7})", "expected"},
  };
  for (const auto& [text, error] : refused) {
    auto got = read_ask(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().to_string().find(error), std::string::npos) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(" at line 1 column "), std::string::npos) << got.error().to_string();
  }
}

TEST(RepoMoveAsk, ADamagedOrMissingFileIsNoPendingMove) {
  halvorix::testing::TempDir home;
  EXPECT_EQ(pending_repo_move(home.path()), std::nullopt);
  for (std::string_view text : {"", R"({"repo":"o/r","from")", "7"}) {
    // The stream is a temporary, so the text is flushed and the file closed before the next line
    // reads it. Each opening truncates what the last round wrote.
    std::ofstream(home.path() / kRepoMoveFile) << text;
    EXPECT_EQ(pending_repo_move(home.path()), std::nullopt) << text;
  }
  std::ofstream(home.path() / kRepoMoveFile) << R"({"repo":"o/r","from":"acme","to":"beta"})" << "\n";
  EXPECT_EQ(pending_repo_move(home.path()), (Ask{"o/r", "acme", "beta", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace halvorix::daemon::relocate
