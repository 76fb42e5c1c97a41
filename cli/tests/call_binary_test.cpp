// `halvorix call` of the built executable in a checkout, against a stand-in
// install on loopback TLS: what the checkout fills in, what an operation
// this build does not know is sent as, an artifact's bytes in raw form, and
// the host's refusal of an operation it does not know.


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/tests/binary_run.hpp"
#include "forge/forge_helpers.hpp"
#include "testing/fake_install.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::call_binary_test {

using nlohmann::json;
using testing::FakeInstall;
using testing::InstallAnswer;
using testing::InstallRequest;
using test::Ran;

using CallBinary = test::InstallBinary;

TEST_F(CallBinary, TheCheckoutFillsRepoAndBranchAndAnUnknownOpGoesUntyped) {
  FakeInstall install([](const InstallRequest& r) -> InstallAnswer {
    if (r.target == "/api/artifact") {
      const json args = json::parse(r.body);
      if (args.value("offset", 0) == 0) return {200, json{{"data", forge::base64_encode("abc")}, {"next", 3}}.dump()};
      return {200, json{{"data", forge::base64_encode("def")}}.dump()};
    }
    return {200, R"({"ok":true})"};
  });
  auto clone = test::repo_with_origin("git@github.com:acme/web.git", "fix-1");
  clone.git({"remote", "add", "aaa", "https://github.com/other/first.git"});

  // origin's repo first, then the branch: no change was named.
  Ran r = run_in(clone.dir(), {"call", "move_cancel"}, install.url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(json::parse(install.bodies("/api/move_cancel").at(0)), (json{{"repo", "acme/web"}, {"branch", "fix-1"}}));
  // A bare number is the change: no branch then.
  r = run_in(clone.dir(), {"call", "move_cancel", "741", "--drain"}, install.url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(install.bodies("/api/move_cancel").at(1)),
            (json{{"repo", "acme/web"}, {"change", 741}, {"drain", true}}));
  // An operation this build does not know: untyped, no checkout defaults.
  r = run_in(clone.dir(), {"call", "future_op", "--max-age", "#12", "--dry", "--tag", "v1"}, install.url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(install.bodies("/api/future_op").at(0)),
            (json{{"max_age", 12}, {"dry", true}, {"tag", "v1"}}));
  // The artifact in raw form: its pages' bytes, no JSON.
  r = run_in(clone.dir(), {"call", "artifact", R"({"repo":"acme/web","from":"fix-1","check":"t","raw":true})"},
             install.url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "abcdef");
  EXPECT_EQ(install.bodies("/api/artifact").size(), 2u);
  EXPECT_EQ(json::parse(install.bodies("/api/artifact").at(1))["offset"], 3);
  // `--raw` is a flag, like the JSON form's true.
  r = run_in(clone.dir(), {"call", "artifact", "--check", "t", "--raw"}, install.url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "abcdef");
  EXPECT_EQ(json::parse(install.bodies("/api/artifact").at(2)),
            (json{{"repo", "acme/web"}, {"branch", "fix-1"}, {"check", "t"}, {"offset", 0}}));
}

// Ops that are about no one change get nothing from the checkout: a `from`
// that is a time or an offset, a `change` that is a head commit, and
// `watch`, whose branch only narrows it.
TEST_F(CallBinary, TheCheckoutAddsNothingToAnOpAboutNoOneChange) {
  FakeInstall install([](const InstallRequest&) -> InstallAnswer { return {200, R"({"ok":true})"}; });
  auto clone = test::repo_with_origin("git@github.com:acme/web.git", "fix-1");
  struct Case {
    std::vector<std::string> words;
    json sent;
  };
  const Case cases[] = {
      {{"facts", "--limit", "3"}, json{{"limit", 3}}},
      {{"runs_log", "--id", "r1"}, json{{"id", "r1"}}},
      {{"metrics"}, json::object()},
      {{"watch", "--since", "5"}, json{{"since", 5}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"call"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Ran r = run_in(clone.dir(), args, install.url());
    ASSERT_EQ(r.code, 0) << c.words[0] << ": " << r.err;
    EXPECT_EQ(json::parse(install.bodies("/api/" + c.words[0]).at(0)), c.sent) << c.words[0];
  }
}

// A parameter that takes an object or a list takes it as JSON in its flag;
// one that also takes a text keeps a plain word as text; JSON that does not
// read, or is not of the parameter's type, is refused before anything is sent.
TEST_F(CallBinary, FlagsOfObjectsAndListsTakeJson) {
  FakeInstall install([](const InstallRequest&) -> InstallAnswer { return {200, R"({"ok":true})"}; });
  testing::GitTempDir dir;
  struct Case {
    std::vector<std::string> words;
    json sent;  // null: refused, nothing sent
  };
  const Case cases[] = {
      {{"notify_channel_add", "--kind", "webhook", "--name", "ops", "--fields", R"({"url": "https://x.example/h"})"},
       json{{"kind", "webhook"}, {"name", "ops"}, {"fields", {{"url", "https://x.example/h"}}}}},
      {{"tasks_save", "--name", "nightly", R"(--argv=["make", "test"])"},
       json{{"name", "nightly"}, {"argv", {"make", "test"}}}},
      {{"my_work", "--type", R"(["pr", "issue"])"}, json{{"type", {"pr", "issue"}}}},
      {{"my_work", "--type", "pr"}, json{{"type", "pr"}}},
      {{"notify_channel_add", "--kind", "webhook", "--name", "ops", "--fields", "url=https://x.example/h"}, nullptr},
      {{"notify_channel_add", "--kind", "webhook", "--name", "ops", "--fields", "[1]"}, nullptr},
      {{"tasks_save", "--name", "nightly", "--argv", "[\"make\""}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"call"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const std::string target = "/api/" + c.words[0];
    const size_t before = install.bodies(target).size();
    Ran r = run_in(dir.path(), args, install.url());
    if (c.sent.is_null()) {
      EXPECT_EQ(r.code, 2) << c.words.back() << ": " << r.out;
      EXPECT_NE(r.err.find("takes a JSON"), std::string::npos) << r.err;
      EXPECT_EQ(install.bodies(target).size(), before) << c.words.back();
      continue;
    }
    ASSERT_EQ(r.code, 0) << c.words.back() << ": " << r.err;
    ASSERT_EQ(install.bodies(target).size(), before + 1) << c.words.back();
    EXPECT_EQ(json::parse(install.bodies(target).back()), c.sent) << c.words.back();
  }
}

TEST_F(CallBinary, OnTheHostAnOperationThisBuildDoesNotKnowIsRefusedBeforeAnythingIsSent) {
  bound::Command c = test::halvorix_command(home_.path(), {"call", "future_op", "--x", "1"},
                                            {{"HALVORIX_HOME", (home_.path() / "install").string()}});
  Ran r = test::ran_of(bound::run_bounded_no_input(c, std::chrono::seconds(60)));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("future_op"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "install"));
}

}  // namespace halvorix::cli::call_binary_test
