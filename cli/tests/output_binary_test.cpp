// What the built executable prints of an install's answers, against a stand-in
// install on loopback TLS: text lines by default, the answer itself as JSON
// with `--json`, and the exit code of a run by what happened to it.

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/tests/binary_run.hpp"
#include "testing/fake_install.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::output_binary_test {

using nlohmann::json;
using testing::FakeInstall;
using testing::InstallAnswer;
using testing::InstallRequest;
using test::Ran;

using OutputBinary = test::InstallBinary;

// `cancel` and `poke` print a line of what was done, like the other commands;
// `--json`, on them and on any command, prints the answer instead.
TEST_F(OutputBinary, AnswersAreTextAndJsonWithTheFlag) {
  FakeInstall install([](const InstallRequest& r) -> InstallAnswer {
    const json args = json::parse(r.body.empty() ? "{}" : r.body);
    if (r.target == "/api/runs_cancel") {
      if (args.value("id", "") == "nightly") return {200, json{{"task", "nightly"}, {"stopped", true}}.dump()};
      return {200, json{{"id", args.value("id", "")}, {"cancelled", true}}.dump()};
    }
    if (r.target == "/api/poke")
      return {200, json{{"repo", "acme/web"}, {"branch", "fix-1"}, {"changed", {"fix-1"}}, {"asked", true}}.dump()};
    if (r.target == "/api/runs_list")
      return {200, json::array({json{{"id", "r1"}, {"task", "t"}, {"state", "done"}, {"outcome", "ok"}, {"code", 0}}})
                       .dump()};
    return {404, R"({"error":"no"})"};
  });
  auto clone = test::repo_with_origin("git@github.com:acme/web.git", "fix-1");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"cancel", "r1"}, "run r1: cancelled\n"},
      {{"cancel", "nightly"}, "nightly: stopped; it is not started again\n"},
      {{"poke"}, "acme/web fix-1: seen; a new head on fix-1\n"},
      {{"cancel", "r1", "--json"}, R"({"cancelled":true,"id":"r1"})" "\n"},
      {{"poke", "--json"}, R"({"asked":true,"branch":"fix-1","changed":["fix-1"],"repo":"acme/web"})" "\n"},
      {{"runs", "--json"}, R"({"code":0,"id":"r1","outcome":"ok","state":"done","task":"t"})" "\n"},
  };
  for (const Case& c : cases) {
    Ran r = run_in(clone.dir(), c.args, install.url());
    EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

// A run that failed without an exit code exits by what happened: 124 when
// its command was stopped at its deadline, 2 when it failed before its
// command ran (a secret that does not read).
TEST_F(OutputBinary, ARunExitsByWhatHappened) {
  std::mutex mu;
  std::string why;
  FakeInstall install([&](const InstallRequest& r) -> InstallAnswer {
    if (r.target == "/api/runs_add") return {200, json{{"id", "r1"}, {"why", "queued"}}.dump()};
    if (r.target == "/api/runs_log") {
      std::lock_guard held(mu);
      return {200, json{{"text", ""}, {"next", 0}, {"run", {{"state", "done"}, {"outcome", "failed"}, {"why", why}}}}
                       .dump()};
    }
    return {404, R"({"error":"no"})"};
  });
  testing::GitTempDir dir;
  const std::pair<std::string, int> cases[] = {
      {"stopped at its deadline", 124},
      {"`TOKEN`: no secret `TOKEN` is set", 2},
  };
  for (const auto& [said, code] : cases) {
    {
      std::lock_guard held(mu);
      why = said;
    }
    Ran r = run_in(dir.path(), {"run", "--", "make", "test"}, install.url());
    EXPECT_EQ(r.code, code) << said << ": " << r.err;
    EXPECT_NE(r.err.find("halvorix: run r1 failed: " + said), std::string::npos) << r.err;
  }
}

}  // namespace halvorix::cli::output_binary_test
