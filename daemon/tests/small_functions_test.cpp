// The small functions other parts call: the work-directory walks on a real
// tree, the commit-line filter, the access gaps, the status-line test, the
// relay's HTML answers and the issuer key of a JSON Web Key.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/cloud/cloud_assertion.hpp"
#include "daemon/cloud/hub_pin.hpp"
#include "daemon/facts/small_functions.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::small_functions_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The searched text abc123 lies in three files: one.txt, three.bin and four.txt. From `root` the
// last is reachable only through the symlink, so a walk that followed links would report a third
// name.
TEST(SmallFunctions, TheWorkDirWalksFindFilesByContentAndUnderABase) {
  halvorix::testing::TempDir dir{"hx-walks"};
  const fs::path root = dir.path() / "work";
  fs::create_directories(root / "a" / "deep");
  fs::create_directories(dir.path() / "outside");
  std::ofstream(root / "a" / "deep" / "one.txt") << "token=abc123 here";
  std::ofstream(root / "a" / "two.txt") << "nothing";
  // The explicit length of 8 keeps the x, the NUL and the six characters after it. Built from the
  // literal alone, the string would end at the NUL and the file would hold no abc123.
  std::ofstream(root / "three.bin") << std::string("x\0abc123", 8);
  std::ofstream(dir.path() / "outside" / "four.txt") << "abc123";
  fs::create_directory_symlink(dir.path() / "outside", root / "link");

  std::vector<fs::path> found;
  // The empty needle must match nothing. Taken as a substring of every text, it would bring
  // two.txt into the result.
  files_named_like(root, {"", "abc123"}, found);
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "three.bin"}));  // the link is not followed
  found.clear();
  files_named_like(root / "missing", {"abc123"}, found);
  EXPECT_TRUE(found.empty());

  std::vector<fs::path> under;
  // The walk starts at the second path, but the results are relative to the first: one.txt comes
  // back as a/deep/one.txt, not deep/one.txt.
  files_under(root, root / "a", under);
  std::vector<std::string> rel;
  for (const auto& p : under) rel.push_back(p.string());
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{"a/deep/one.txt", "a/two.txt"}));
  under.clear();
  // A start directory that is not below the base yields nothing, although four.txt does exist
  // there.
  files_under(root / "a", dir.path() / "outside", under);
  EXPECT_TRUE(under.empty());
}

TEST(SmallFunctions, LinesAccessAndStatusLines) {
  // The trailer is matched without regard to case and at the start of a line; the same words in
  // mid-sentence, two lines down, leave the line in.
  EXPECT_FALSE(keep_commit_line("Co-Authored-By: Ann <ann@example.com>"));
  EXPECT_FALSE(keep_commit_line("CO-AUTHORED-BY: x"));
  EXPECT_TRUE(keep_commit_line("Thanks to the co-authored-by trailer fix"));
  EXPECT_FALSE(keep_commit_line("Generated with an agent (https://claude.com/claude-code)"));
  EXPECT_FALSE(keep_commit_line("Reviewed <noreply@anthropic.com>"));
  EXPECT_TRUE(keep_commit_line("Fix the parser"));

  // A right that is false and a right that is absent both count as a gap. With only `pull` given,
  // the lacking `push` and `admin` are joined into one sentence.
  EXPECT_EQ(forge_access_gaps("acme/web", json{{"access", {{"pull", true}, {"push", true}, {"admin", false}}}}),
            "acme/web (cannot register its webhook)");
  EXPECT_EQ(forge_access_gaps("acme/web", json{{"access", {{"pull", true}}}}),
            "acme/web (cannot post check results or merge, register its webhook)");
  EXPECT_EQ(forge_access_gaps("acme/web", json{{"access", {{"pull", true}, {"push", true}, {"admin", true}}}}),
            std::nullopt);
  // An access answer that is an error, or no answer at all, reports no gap: the rights are unknown
  // then, not refused.
  EXPECT_EQ(forge_access_gaps("acme/web", json{{"access", {{"error", "no"}}}}), std::nullopt);
  EXPECT_EQ(forge_access_gaps("acme/web", json::object()), std::nullopt);

  struct Case {
    std::string_view line;
    bool names;
  };
  // A line names the check only with a leading mark and the whole name, so "tests" does not pass
  // for "test". What follows the name counts too: "runs on box" is accepted, while "runs on box in
  // turn" and "waits:" are not.
  for (const Case& c : {Case{"~ test: declared output x was not made", true}, Case{"\u2717 test failed", true},
                        Case{"~ tests: other", false}, Case{"test: no mark", false},
                        Case{"~ test: waits: a machine", false}, Case{"~ test: runs on box in turn", false},
                        Case{"~ test: runs on box", true}})
    EXPECT_EQ(status_line_names("test", c.line), c.names) << c.line;
}

TEST(SmallFunctions, TheRelaysHtmlAnswersAndTheIssuerKeyOfAJwk) {
  const json page = relay_not_here("r1", 404, "a<b");
  EXPECT_EQ(page["id"], "r1");
  EXPECT_EQ(page["status"], 404);
  EXPECT_EQ(page["type"], "text/html; charset=utf-8");
  // The message is escaped on its way into the page, so the < of a<b arrives as &lt; and opens no
  // tag.
  EXPECT_EQ(page["body"], "<!doctype html><meta charset=utf-8><title>Not here</title><p>a&lt;b</p>");

  // The pair is the `kid` and then `x` as the text it was, not decoded.
  EXPECT_EQ(ed25519_jwk_key(json{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "k1"}, {"x", "AAAA"}}),
            (std::pair<std::string, std::string>{"k1", "AAAA"}));
  EXPECT_FALSE(ed25519_jwk_key(json{{"kty", "EC"}, {"crv", "Ed25519"}, {"kid", "k1"}, {"x", "AAAA"}}));
  EXPECT_FALSE(ed25519_jwk_key(json{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "k1"}}));
}

}  // namespace halvorix::daemon::small_functions_test
