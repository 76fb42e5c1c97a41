// Asked-for runs through the built daemon on this machine: `halvorix ci
// --no-pr -- <command>` in a clone with uncommitted changes uploads its
// working tree, the command runs where checks run, its output streams and
// its exit code is the command's; `runs` and `logs` show the run after. A
// tree uploaded by an agent as a bundle through the `run` op runs the same
// way over MCP, its steps taken from the repo's branch file.

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "daemon/boot/run_file.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "bound/http.hpp"
#include "daemon/tests/halvorix_bin.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class AskedRunsRoadTest : public CheckJobsRoadTest {
 protected:
  struct Ran {
    int code = -1;
    std::string out;
    std::string err;
  };
  // The command line as the tenant's agent on this machine, over the
  // daemon's listener.
  Ran as_agent(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    const auto run = parse_run_file(slurp(run_file_path(home())));
    EXPECT_TRUE(run && run->agents.contains("acme"));
    if (!run || !run->agents.contains("acme")) return {};
    bound::Command c(HALVORIX_BIN, args);
    c.cwd = cwd.string();
    c.env = {{"HOME", (dir / "client").string()},
             {"XDG_CONFIG_HOME", (dir / "client").string()},
             {"HALVORIX_HOME", std::nullopt},
             {"HALVORIX_URL", run->url},
             {"HALVORIX_TOKEN", run->agents.at("acme")}};
    auto done = bound::run_bounded_no_input(c, 120s);
    EXPECT_TRUE(done) << done.error().to_string();
    if (!done) return {};
    return Ran{done->exited() ? done->code() : -1, done->out, done->err};
  }
  // A tool call over the daemon's MCP endpoint as the tenant's agent; the
  // tool's answer.
  json mcp_call(const std::string& tool, const json& arguments) {
    const auto run = parse_run_file(slurp(run_file_path(home())));
    if (!run || !run->agents.contains("acme")) return nullptr;
    bound::HttpRequest req = bound::http_request(bound::bounded_http_agent(60s), "POST", run->url + "/mcp");
    req.headers = {{"Authorization", "Bearer " + run->agents.at("acme")}};
    const json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto answer = bound::bounded_http_request_with_body(req, body);
    EXPECT_TRUE(answer) << answer.error().to_string();
    if (!answer) return nullptr;
    auto parsed = json::parse(answer->body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer->body;
    if (parsed.is_discarded() || !parsed.contains("result")) return parsed;
    EXPECT_EQ(parsed["result"]["isError"], false) << parsed;
    return parsed["result"]["structuredContent"];
  }
  json call_json(const std::vector<std::string>& words) {
    const bound::Finished done = call_here(home(), words);
    EXPECT_EQ(done.code(), 0) << done.err;
    auto parsed = json::parse(done.out, nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
  }
  // Follows the run to its end through `run_log`; its last answer.
  json followed(const std::string& id) {
    json answer;
    uint64_t after = 0;
    for (int i = 0; i < 100; ++i) {
      answer = call_json({"run_log", "--id", id, "--after", std::to_string(after), "--wait", "20"});
      after = answer.value("next", after);
      if (answer.value("done", false)) break;
    }
    return answer;
  }
};

TEST_F(AskedRunsRoadTest, ACommandRunsOnTheUploadedWorkingTreeAndShowsInRunsAndLogs) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'echo linting; cat README'}\n  "
                                    "test: {run: 'printf ''testing %s\\n''', needs: [lint]}\n"}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(mirror_holds(*daemon, "acme/app")) << daemon->err();
  const std::filesystem::path mirror = home() / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git");

  // A clone of the forge's repo with a change nobody committed.
  testing::GitRepo clone = bare->clone();
  clone.write("note.txt", "uncommitted words\n");
  clone.write("README", "edited\n");
  Ran r = as_agent({"ci", "--no-pr", "--repo", "acme/app", "--", "sh", "-c", "cat note.txt README; exit 3"}, clone.dir());
  daemon->drain();
  EXPECT_EQ(r.code, 3) << r.err << daemon->err();
  EXPECT_NE(r.out.find("uncommitted words\nedited\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("halvorix: uploading the working tree"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": red: script exited 3"), std::string::npos) << r.err;
  // Nothing was committed in the clone.
  EXPECT_EQ(clone.git({"status", "--porcelain"}), " M README\n?? note.txt");
  EXPECT_EQ(clone.rev("HEAD"), bare->rev("main"));

  // The run as `runs` and `run_log` show it.
  const json listed = call_json({"runs", "--repo", "acme/app"});
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed;
  const json& run = listed[0];
  EXPECT_EQ(run["state"], "red");
  EXPECT_EQ(run["exit"], 3);
  EXPECT_EQ(run["uploaded"], true);
  EXPECT_EQ(run["steps"], json::array({"script"}));
  const std::string id = run["id"].get<std::string>();
  const json log = call_json({"run_log", "--id", id});
  EXPECT_NE(log["log"].get<std::string>().find("uncommitted words"), std::string::npos) << log;
  EXPECT_EQ(log["done"], true);
  // Its ref is dropped from the mirror once it ended.
  EXPECT_FALSE(testing::run_git_in(mirror, {"rev-parse", "--verify", "--quiet", "refs/halvorix/run/" + id}).ok());
  // The command line's own views of it.
  r = as_agent({"logs", id}, clone.dir());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("uncommitted words"), std::string::npos) << r.out;
  r = as_agent({"runs"}, clone.dir());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;

  // An agent's upload over MCP: a bundle of its commit past main, run with
  // the branch file's step and the one it needs.
  testing::GitRepo agent = bare->clone();
  const std::string commit = agent.commit_files({{"README", "agent's tree\n"}}, "wip");
  agent.git({"update-ref", "refs/halvorix/upload", commit});
  const std::filesystem::path file = dir / "agent.bundle";
  agent.git({"bundle", "create", "-q", file.string(), "refs/halvorix/upload", "--not", "--remotes=origin"});
  const json started = mcp_call("run", {{"repo", "acme/app"}, {"ref", "main"}, {"steps", "test"},
                                        {"args", json::array({"x", "y"})}, {"commit", commit},
                                        {"bundle", forge::base64_encode(slurp(file))}});
  ASSERT_TRUE(started.contains("id")) << started;
  const json ended = followed(started["id"].get<std::string>());
  EXPECT_EQ(ended["run"]["state"], "green") << ended;
  EXPECT_EQ(ended["run"]["sha"], commit);
  EXPECT_EQ(ended["run"]["exit"], 0);
  EXPECT_EQ(ended["run"]["steps"], json::array({"lint", "test"}));
  const std::string whole = call_json({"run_log", "--id", started["id"].get<std::string>(), "--lines", "50"})["log"];
  EXPECT_NE(whole.find("linting\nagent's tree\n"), std::string::npos) << whole;
  EXPECT_NE(whole.find("testing x\ntesting y\n"), std::string::npos) << whole;
  std::vector<std::string> cells;
  for (const json& c : ended["cells"]) cells.push_back(c.get<std::string>());
  ASSERT_GE(cells.size(), 5u) << ended;
  EXPECT_TRUE(cells.back().starts_with("✓ test (")) << cells.back();

  // A run cancelled while its command runs stops at once.
  const json slow = call_json({"run", "--repo", "acme/app", "--ref", "main", "--script", "echo started; sleep 60"});
  ASSERT_TRUE(slow.contains("id")) << slow;
  const std::string slow_id = slow["id"].get<std::string>();
  ASSERT_TRUE(eventually(*daemon, [&] {
    return call_json({"run_log", "--id", slow_id})["log"].get<std::string>().find("started") != std::string::npos;
  })) << daemon->err();
  const json stopped = call_json({"run_cancel", "--id", slow_id});
  EXPECT_EQ(stopped["was"], "running") << stopped;
  EXPECT_EQ(stopped["stops"], "now: its process group is stopped (TERM, then KILL after 5 s)");
  const json cancelled = followed(slow_id);
  EXPECT_EQ(cancelled["run"]["state"], "cancelled") << cancelled;
  EXPECT_TRUE(cancelled["run"]["why"].get<std::string>().starts_with("cancelled by ")) << cancelled;
}

}  // namespace halvorix::daemon::check_jobs_road_test
