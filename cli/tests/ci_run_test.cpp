/*
 * Checks how a CI run is requested from a clone and then followed to its exit code. The first half
 * builds real git repositories, hands them to `ci_command` and inspects the JSON request: a clean,
 * pushed clone sends only names, while local work adds a commit and a base64 bundle. The second
 * half feeds `show_ci_run` scripted answers, used up in order, and compares what it asked, what it
 * printed and the code it returned. Log text belongs on standard output and everything else on the
 * error stream, so the two are captured apart.
 */
#include "cli/ci_run.hpp"

#include <deque>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/error_records.hpp"
#include "testing/git_repo.hpp"
#include "testing/captured_file.hpp"
#include "cli/tests/scripted_install.hpp"

namespace halvorix::cli::ci_run_test {

using nlohmann::json;
using testing::GitRepo;

using Captured = halvorix::testing::CapturedFile;

// The text must be valid padded base64, since a failed decode returns -1 and there is no check for
// it here.
std::string base64_decoded(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as data and yields three bytes for every four characters.
  // `YQ==` therefore decodes to 3 bytes, of which the 2 padding ones are cut to leave `a`.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

TEST(CiRun, RepoFromRemote) {
  struct Case {
    const char* address;
    std::optional<std::string> repo;
  } cases[] = {
      {"git@github.com:o/n.git", "o/n"},
      {"https://github.com/o/n", "o/n"},
      {"https://user@github.com/o/n.git.git", "o/n"},
      {"ssh://git@github.com/o/n/", "o/n"},
      {"git://github.com/o/n.git", "o/n"},
      {"https://github.com/mirror/github.com/o/n", "o/n"},
      {"https://github.com/o", std::nullopt},
      {"git@gitlab.com:o/n.git", std::nullopt},
  };
  // Repeated `.git` endings and a closing slash are dropped, and where github.com appears twice
  // the last one counts, so a mirror's path gives `o/n`.
  for (const auto& c : cases) EXPECT_EQ(repo_from_remote(c.address), c.repo) << c.address;
  // A single quote can't be escaped inside single quotes, so the quoting closes, adds an escaped
  // quote and opens again. Empty text still gives a pair of quotes, or the argument would vanish
  // from the command.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

// A clone of an upstream with one pushed commit on `main`.
struct Clone {
  // Must stay declared before `clone`, whose initializer commits to it and then clones it; members
  // are initialized in declaration order.
  GitRepo upstream = GitRepo::init();
  GitRepo clone = [this] {
    upstream.write("a.txt", "a\n");
    upstream.commit("first");
    return upstream.clone();
  }();

  CiRunInput input() const {
    CiRunInput in;
    in.dir = clone.dir();
    // Naming the repo spares `ci_command` from reading it off origin; CloneFailures resets it to
    // test that path.
    in.repo = "o/n";
    return in;
  }
};

TEST(CiRun, CleanPushedCloneUploadsNothing) {
  Clone c;
  Captured err;
  auto request = ci_command(c.input(), err.file());
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(*request, json::parse(R"({"repo":"o/n","ref":"main"})"));
  EXPECT_EQ(err.text(), "");
}

TEST(CiRun, LocalCommitTravelsAsABundleOfWhatOriginLacks) {
  Clone c;
  c.clone.write("b.txt", "b\n");
  std::string head = c.clone.commit("local");
  Captured err;
  auto request = ci_command(c.input(), err.file());
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_TRUE(err.text().starts_with("halvorix: uploading the working tree (")) << err.text();
  std::string commit = (*request)["commit"];
  // The uploaded commit is made on top of the local one, so both travel in the bundle, even though
  // the working tree here has nothing uncommitted.
  EXPECT_EQ(c.clone.git({"rev-parse", commit + "^"}), head);
  EXPECT_EQ(c.clone.git({"log", "-1", "--format=%an <%ae>|%s", commit}),
            "halvorix run <run@halvorix.invalid>|halvorix run: the working tree");

  // The upstream, which has the first commit, takes the bundle; an empty
  // repository lacks its prerequisite.
  std::filesystem::path file = c.upstream.dir() / "run.bundle";
  // The stream is a temporary that closes with this statement, so the bundle is complete on disk
  // before git verifies it.
  std::ofstream(file, std::ios::binary) << base64_decoded((*request)["bundle"]);
  EXPECT_TRUE(c.upstream.run({"bundle", "verify", file.string()}).ok());
  auto empty = GitRepo::init();
  EXPECT_FALSE(empty.run({"bundle", "verify", file.string()}).ok());
}

TEST(CiRun, WorkingTreeGoesUpAndTheCloneStaysAsItWas) {
  Clone c;
  c.clone.write("a.txt", "changed\n");
  c.clone.write("new.txt", "untracked\n");
  c.clone.write("staged.txt", "staged\n");
  c.clone.git({"add", "staged.txt"});
  // Taken while one file is modified, one untracked and one staged, so the later comparison also
  // shows if the upload staged or unstaged something in the user's index.
  const std::string status_before = c.clone.git({"status", "--porcelain"});
  const std::string head = c.clone.rev();
  Captured err;
  auto request = ci_command(c.input(), err.file());
  ASSERT_TRUE(request) << request.error().to_string();
  std::string commit = (*request)["commit"];
  // The commit can still be read by its hash although its temporary ref is gone, since git keeps
  // unreferenced objects until they are pruned.
  EXPECT_EQ(c.clone.git({"show", commit + ":a.txt"}), "changed");
  EXPECT_EQ(c.clone.git({"show", commit + ":new.txt"}), "untracked");
  EXPECT_EQ(c.clone.git({"show", commit + ":staged.txt"}), "staged");
  EXPECT_EQ(c.clone.git({"status", "--porcelain"}), status_before);
  EXPECT_EQ(c.clone.rev(), head);
  EXPECT_FALSE(c.clone.run({"rev-parse", "--verify", "--quiet", "refs/halvorix/upload"}).ok());
  EXPECT_FALSE(std::filesystem::exists(c.clone.dir() / ".git/halvorix-run-index"));
  EXPECT_FALSE(std::filesystem::exists(c.clone.dir() / ".git/halvorix-run.bundle"));
}

TEST(CiRun, RequestFieldsFromTheArguments) {
  Clone c;
  c.clone.write("dirty.txt", "x\n");
  CiRunInput in = c.input();
  in.from = "topic";
  in.check = "test";
  in.filter = {"my_test", "--exact"};
  in.backend = "big";
  Captured err;
  auto request = ci_command(in, err.file());
  ASSERT_TRUE(request) << request.error().to_string();
  // --from: the branch as pushed, nothing uploaded even from a dirty tree.
  EXPECT_EQ(*request, json::parse(R"({"repo":"o/n","ref":"topic","steps":"test",
                                      "args":["my_test","--exact"],"backend":"big"})"));

  // `from` is still set, so this second request uploads nothing either. With a command in place of
  // a check, the words go out as `script`.
  in.check.reset();
  in.filter.clear();
  in.command = {"cargo", "test", "-p", "x y"};
  // `auto` means no choice of backend, so the field is left out.
  in.backend = "auto";
  request = ci_command(in, err.file());
  ASSERT_TRUE(request);
  // Each word is quoted by itself, which keeps `x y` a single argument when a shell reads the
  // script.
  EXPECT_EQ((*request)["script"], "'cargo' 'test' '-p' 'x y'");
  EXPECT_FALSE(request->contains("backend"));
  EXPECT_FALSE(request->contains("args"));
}

TEST(CiRun, CloneFailures) {
  Clone c;
  c.clone.git({"remote", "set-url", "origin", "https://github.com/acme/widgets.git"});
  CiRunInput in = c.input();
  in.repo.reset();
  Captured err;
  auto request = ci_command(in, err.file());
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ((*request)["repo"], "acme/widgets");

  c.clone.git({"remote", "set-url", "origin", "git@gitlab.com:acme/widgets.git"});
  EXPECT_EQ(ci_command(in, err.file()).error().to_string(), "origin is not a GitHub repo");

  // A detached head fails before anything is read, with or without --from.
  c.clone.git({"checkout", "--detach", "HEAD"});
  for (bool with_from : {false, true}) {
    // A fresh input names the repo again, so the gitlab.com origin set above can't be the reason
    // for this failure.
    CiRunInput d = c.input();
    if (with_from) d.from = "main";
    auto failed = ci_command(d, err.file());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "HEAD is not on a branch");
    EXPECT_GT(failed.error().chain().size(), 1u);
  }
}

using test::ScriptedInstall;

TEST(CiRun, FollowsTheRunToItsExitCode) {
  ScriptedInstall install;
  install.answers.push_back(json::parse(
      R"({"id":"r1","run":{"repo":"o/n","ref":"main","sha":"0123456789abcdef","state":"queued",
          "why":"waiting for a machine"}})"));
  install.answers.push_back(json::parse(
      R"({"log":"","cells":["picked: local","queued here"],"next":0,
          "run":{"state":"queued","why":"waiting for a machine"},"done":false})"));
  // Cells arrive as the full list so far, so the two already seen must not print again. Of the new
  // ones, the running and passed steps stay silent, while the failed step and the plain note are
  // shown.
  install.answers.push_back(json::parse(
      R"({"log":"line 1\n","cells":["picked: local","queued here","… test: running on local",
          "✓ build","✗ lint not started","note"],"next":7,
          "run":{"state":"running","why":""},"done":false})"));
  // This answer says done but still carries log text, so another request follows from offset 14.
  // The empty, finished answer after it ends the loop, which makes five requests in all.
  install.answers.push_back(json::parse(
      R"({"log":"line 2\n","cells":[],"next":14,"run":{"state":"red","why":"test failed","exit":101},
          "done":true})"));
  install.answers.push_back(json::parse(
      R"({"log":"","cells":[],"next":14,"run":{"state":"red","why":"test failed","exit":101},
          "done":true})"));
  Captured out;
  Captured err;
  auto code = show_ci_run(install.caller(), json{{"repo", "o/n"}}, out.file(), err.file());
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(*code, 101);
  EXPECT_EQ(out.text(), "line 1\nline 2\n");
  // The sha is cut to 12 characters. The reason for waiting appears in the opening line and once
  // more while following, and is not repeated after that.
  EXPECT_EQ(err.text(),
            "halvorix: run r1: o/n main at 0123456789ab (queued: waiting for a machine)\n"
            "queued here\n"
            "halvorix: waiting for a machine\n"
            "✗ lint not started\n"
            "note\n"
            "halvorix: run r1: red: test failed\n");
  ASSERT_EQ(install.asked.size(), 5u);
  EXPECT_EQ(install.asked[0].first, "run");
  EXPECT_EQ(install.asked[1].second, json::parse(R"({"id":"r1","after":0,"wait":20})"));
  EXPECT_EQ(install.asked[3].second["after"], 7);
  EXPECT_EQ(install.asked[4].second["after"], 14);
}

TEST(CiRun, AnswersThatEndTheFollowing) {
  ScriptedInstall no_id;
  // The id has to be a string; a number is treated as no id at all.
  no_id.answers.push_back(json::parse(R"({"id":7})"));
  Captured out;
  Captured err;
  EXPECT_EQ(show_ci_run(no_id.caller(), json::object(), out.file(), err.file()).error().to_string(),
            "no run id");

  // An error answer of the install comes back as it is, status and all.
  ScriptedInstall refusing;
  refusing.answers.push_back(json::parse(R"({"id":"r2","run":{"state":"queued"}})"));
  refusing.answers.push_back(fail(core::error_from(core::ApiFailure{503, {{"error", "busy"}}})));
  auto failed = show_ci_run(refusing.caller(), json::object(), out.file(), err.file());
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().payload_as<core::ApiFailure>(), nullptr);
  EXPECT_EQ(failed.error().payload_as<core::ApiFailure>()->status, 503);
}

TEST(CiRun, ExitCodeOfTheRun) {
  struct Case {
    const char* run;
    int code;
  } cases[] = {
      {R"({"state":"green"})", 0},        {R"({"state":"cancelled"})", 130},
      {R"({"state":"red","exit":101})", 101}, {R"({"state":"red","exit":255})", 255},
      {R"({"state":"red","exit":0})", 1}, {R"({"state":"red","exit":256})", 1},
      {R"({"state":"red","exit":-3})", 1}, {R"({"state":"red"})", 1},
      {R"({"state":"error"})", 2},        {R"({})", 2},
  };
  // A red run passes on its own exit code only within 1..255. Zero would report success, and 256
  // would wrap to zero in a process status, so these become 1, as do a negative or absent code. A
  // state that is neither green, red nor cancelled gives 2.
  for (const auto& c : cases) EXPECT_EQ(ci_run_exit_code(json::parse(c.run)), c.code) << c.run;
}

}  // namespace halvorix::cli::ci_run_test
