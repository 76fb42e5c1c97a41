// `done`, `poke`, `mcp` and `ci --no-pr` of the built executable, against a
// stand-in install on loopback TLS.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "cli/tests/binary_run.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_install.hpp"
#include "testing/git_http_backend.hpp"
#include "testing/git_repo.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::cli::agent_binary_test {

using nlohmann::json;
using testing::FakeInstall;
using testing::InstallAnswer;
using testing::InstallRequest;

using test::Ran;

class AgentBinary : public ::testing::Test {
 protected:
  AgentBinary() { std::ofstream(ca_file()) << testing::test_certificates().ca_pem; }

  std::filesystem::path ca_file() const { return home_.path() / "ca.pem"; }

  bound::Command command(const std::vector<std::string>& args, const std::string& url, bool env_login = true) {
    bound::Command c = test::halvorix_command(
        home_.path(), args,
        {{"HALVORIX_URL", env_login ? std::optional<std::string>(url) : std::nullopt},
         {"HALVORIX_TOKEN", env_login ? std::optional<std::string>("hvx_agent") : std::nullopt},
         {"HALVORIX_CA", ca_file().string()}});
    c.cwd = home_.path().string();
    return c;
  }

  Ran run(const std::vector<std::string>& args, const std::string& url, const std::string& input = "") {
    return test::ran_of(bound::run_bounded_with_input(command(args, url), input, std::chrono::seconds(60)));
  }

  testing::GitTempDir home_;
};

InstallAnswer agent_ops(const InstallRequest& r) {
  if (r.target == "/api/poke") return {500, R"({"error":"poke is not wired"})"};
  if (r.target == "/api/done") return {200, R"({"repo":"acme/web","branch":"fix-1","step":"opened #4"})"};
  return {404, R"({"error":"no operation","code":"unknown_op"})"};
}

TEST_F(AgentBinary, DoneAsksForTheBranchAndHintsThePrePushHook) {
  FakeInstall install(agent_ops);
  auto repo = test::repo_with_origin("git@github.com:acme/web.git", "fix-1");
  Ran r = run({"done", "--dir", repo.dir().string()}, install.url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "acme/web fix-1: asked; opened #4\n"
            "to have every push seen within a second, add this to .git/hooks/pre-push (not installed for you):\n"
            "  halvorix poke --quiet --any\n");
  // The poke's failure is not the command's; only repo and branch are sent.
  const json sent = {{"repo", "acme/web"}, {"branch", "fix-1"}};
  EXPECT_EQ(json::parse(install.bodies("/api/poke").at(0)), sent);
  EXPECT_EQ(json::parse(install.bodies("/api/done").at(0)), sent);
  EXPECT_EQ(install.requests().at(1).headers.at("authorization"), "Bearer hvx_agent");

  std::ofstream(repo.dir() / ".git/hooks/pre-push") << "#!/bin/sh\nhalvorix poke --quiet --any\n";
  r = run({"done", "--dir", repo.dir().string(), "--fixes", "#3", "--title", "Fix it"}, install.url());
  EXPECT_EQ(r.out, "acme/web fix-1: asked; opened #4\n");
  EXPECT_EQ(json::parse(install.bodies("/api/done").at(1)),
            (json{{"repo", "acme/web"}, {"branch", "fix-1"}, {"fixes", "#3"}, {"title", "Fix it"}}));
}

TEST_F(AgentBinary, DoneAndPokeSendNothingForACloneTheyCannotRead) {
  FakeInstall install(agent_ops);
  auto elsewhere = test::repo_with_origin("https://gitlab.com/acme/web.git", "fix-1");
  auto detached = test::repo_with_origin("https://github.com/acme/web", "fix-1");
  detached.git({"checkout", "-q", "--detach"});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"done", "--dir", elsewhere.dir().string()}, 2,
       "halvorix: origin is not a GitHub repo, nor one of the repos the login's install serves (none known to this "
       "login)\n"},
      {{"poke", "--dir", elsewhere.dir().string()}, 2,
       "halvorix: origin is not a GitHub repo, nor one of the repos the login's install serves (none known to this "
       "login)\n"},
      {{"done", "--dir", detached.dir().string()}, 2, "halvorix: HEAD is not on a branch: "},
      {{"poke", "--dir", detached.dir().string()}, 2, "halvorix: HEAD is not on a branch: "},
      {{"poke", "--quiet", "--dir", detached.dir().string()}, 0, ""},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args, install.url());
    EXPECT_EQ(r.code, c.code) << c.args[0] << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.out + r.err, "");
    }
  }
  EXPECT_TRUE(install.requests().empty());
}

TEST_F(AgentBinary, PokePrintsTheAnswerOrItsFailure) {
  // The install runs another version: only a quiet poke keeps the warning in.
  const std::map<std::string, std::string> other{{"X-Halvorix-Engine", "0.0.0-other"}};
  FakeInstall install([&](const InstallRequest& r) -> InstallAnswer {
    if (json::parse(r.body).contains("branch")) return {409, R"({"error":"busy","code":"conflict"})", other};
    return {200, R"({"repo":"acme/web", "poked": true})", other};
  });
  auto detached = test::repo_with_origin("https://github.com/acme/web", "fix-1");
  detached.git({"checkout", "-q", "--detach"});
  Ran r = run({"poke", "--any", "--dir", detached.dir().string()}, install.url());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "acme/web (every branch): not asked of the forge now; it is looked at on the next poll\n");
  EXPECT_TRUE(r.err.starts_with("warning: this CLI is ")) << r.err;
  r = run({"poke", "--any", "--quiet", "--dir", detached.dir().string()}, install.url());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");

  auto on_branch = test::repo_with_origin("https://github.com/acme/web", "fix-1");
  r = run({"poke", "--dir", on_branch.dir().string()}, install.url());
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(r.err.ends_with("halvorix: the daemon said 409: busy\n")) << r.err;
  r = run({"poke", "-q", "--dir", on_branch.dir().string()}, install.url());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(AgentBinary, CiNoPrRunsOnTheLoginsInstall) {
  FakeInstall install([](const InstallRequest&) {
    return InstallAnswer{400, R"({"error":"`run` is listed but not wired: it is not available in this build"})"};
  });
  auto repo = testing::GitRepo::init();
  repo.write("a.txt", "a\n");
  repo.commit();
  Ran r = run({"ci", "--no-pr", "--repo", "o/n", "--dir", repo.dir().string(), "test"}, install.url());
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("halvorix: uploading the working tree ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the daemon said 400: `run` is listed but not wired"), std::string::npos) << r.err;
  ASSERT_EQ(install.bodies("/api/run").size(), 1u);
  EXPECT_EQ(json::parse(install.bodies("/api/run")[0])["repo"], "o/n");
}

// In a clone of a repo on a Gitea the login's install serves, `ci --no-pr`
// runs that repo, as `done` finds it.
TEST_F(AgentBinary, CiNoPrFindsTheClonesRepoOnAnyForgeTheLoginServes) {
  FakeInstall install([](const InstallRequest& r) {
    if (r.target == "/api/done") return InstallAnswer{200, R"({"step":"opened #4"})"};
    return InstallAnswer{400, R"({"error":"`run` is listed but not wired: it is not available in this build"})"};
  });
  const auto config = home_.path() / ".config/halvorix/client.json";
  std::filesystem::create_directories(config.parent_path());
  const json login = {{"url", install.url()},
                      {"token", "hvx_agent"},
                      {"tenant", "acme"},
                      {"ca", install.ca_pem()},
                      {"repos", {"git.corp/acme/web"}}};
  std::ofstream(config) << json{{"logins", json::array({login})}}.dump();
  auto repo = test::repo_with_origin("https://git.corp/acme/web.git", "fix-1");
  auto saved_login = [&](const std::vector<std::string>& args) {
    return test::ran_of(bound::run_bounded_with_input(command(args, install.url(), false), "", std::chrono::seconds(60)));
  };
  Ran r = saved_login({"ci", "--no-pr", "--dir", repo.dir().string(), "--", "true"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err.find("not a GitHub repo"), std::string::npos) << r.err;
  ASSERT_EQ(install.bodies("/api/run").size(), 1u) << r.err;
  EXPECT_EQ(json::parse(install.bodies("/api/run")[0])["repo"], "acme/web");
  r = saved_login({"done", "--dir", repo.dir().string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(install.bodies("/api/done").at(0))["repo"], "acme/web");
}

TEST_F(AgentBinary, McpWithAnEnvironmentLogin) {
  std::atomic<int> watches{0};
  // Made at the first long poll, which the follower sends only once it has
  // pushed the open work: the agent's input ends then, not after a time.
  const std::filesystem::path following = home_.path() / "following";
  FakeInstall install([&](const InstallRequest& r) -> InstallAnswer {
    if (r.target == "/api/my_work") return {200, R"({"items":[{"text":"fix the red","repo":"acme/web"}],"next":1})"};
    if (r.target == "/api/watch") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (++watches == 1) std::ofstream(following) << "1\n";
      return {200, R"({"events":[],"next":1})"};
    }
    auto msg = json::parse(r.body);
    return {200, json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"instructions", "Hi."}}}}.dump()};
  });
  // The agent sends initialize, waits for its pushed work, and leaves.
  bound::Command shell = command({}, install.url());
  shell.program = "sh";
  shell.args = {"-c",
                "{ printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}'; "
                "while [ ! -e \"$1\" ]; do sleep 0.05; done; } | \"$0\" mcp",
                HALVORIX_BIN, following.string()};
  auto done = bound::run_bounded_no_input(shell, std::chrono::seconds(60));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->code(), 0) << done->err;
  EXPECT_EQ(done->err, "halvorix mcp: Connected by HALVORIX_URL and HALVORIX_TOKEN: every repo that token reaches.\n");
  std::vector<std::string> lines;
  std::istringstream out(done->out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << done->out;
  // The answer and the pushed work item, in whichever order they came.
  int answers = 0, channel = 0, logs = 0;
  for (const auto& line : lines) {
    const json v = json::parse(line);
    if (v.contains("result")) {
      ++answers;
      EXPECT_EQ(v["result"]["capabilities"]["experimental"]["claude/channel"], json::object());
    } else if (v["method"] == "notifications/claude/channel") {
      ++channel;
      EXPECT_EQ(v["params"]["content"], "fix the red");
    } else if (v["method"] == "notifications/message") {
      ++logs;
    }
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(channel, 1);
  EXPECT_EQ(logs, 1);
  EXPECT_GE(watches.load(), 1);
}

// A started child's group killed and reaped unless the test reaped it
// (set `pid` to -1 then).
struct Reap {
  int32_t pid;
  ~Reap() {
    if (pid <= 0) return;
    bound::signal_process_group(pid, "KILL");
    (void)bound::wait_child(pid);
  }
};

// Reads whole lines from a child's output as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line (without its "\n"), or none when `limit` passes first.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// The install's answer to a tool call: its structured content.
InstallAnswer tool_answer(const json& call, const json& content) {
  return InstallAnswer{200, json{{"id", call["id"]},
                                 {"jsonrpc", "2.0"},
                                 {"result", {{"content", json::array()}, {"isError", false}, {"structuredContent", content}}}}
                                .dump()};
}

// What a child still has to say on `fd`, line by line, for a failure's
// message.
std::string rest_of(int fd) {
  LineReader err(fd);
  std::string errs;
  while (auto e = err.next(std::chrono::seconds(1))) errs += *e + "\n";
  return errs;
}

// An install's work tools as an agent host calls them: each claim gets the
// next of `branches` of acme/web, then no work; claims and reports are kept.
struct WorkTools {
  std::vector<std::string> branches;
  std::mutex mu;
  std::vector<json> claims;
  std::vector<json> reports;
  InstallAnswer answer(const InstallRequest& r) {
    if (r.target != "/mcp") return InstallAnswer{404, R"({"error":"no"})"};
    const json call = json::parse(r.body);
    const std::string tool = call["params"]["name"];
    json content = json::object();
    std::lock_guard held(mu);
    if (tool == "claim") {
      claims.push_back(call["params"]["arguments"]);
      const size_t n = claims.size();
      content = n <= branches.size()
                    ? json{{"work", {{"repo", "acme/web"}, {"from", branches[n - 1]}, {"to", "main"}, {"items", json::array()}}},
                           {"prompt", "fix"}}
                    : json{{"work", nullptr}, {"why", "nothing to fix"}};
    } else if (tool == "report") {
      reports.push_back(call["params"]["arguments"]);
    }
    return tool_answer(call, content);
  }
};

// A saved login that changes while the bridge runs ends it with status 1.
// The login is changed once the bridge has said which one it is bound to,
// so the change comes after the bridge read the first.
TEST_F(AgentBinary, McpEndsWhenItsSavedLoginChanges) {
  FakeInstall install([](const InstallRequest&) { return InstallAnswer{200, "{}"}; });
  const auto config = home_.path() / ".config/halvorix/client.json";
  std::filesystem::create_directories(config.parent_path());
  auto write_login = [&](const std::string& token) {
    json login = {{"url", install.url()}, {"token", token}, {"tenant", "acme"}, {"ca", install.ca_pem()}};
    std::ofstream(config) << json{{"logins", json::array({login})}}.dump();
  };
  write_login("hvx_first");
  auto child = bound::start_child(command({"mcp"}, install.url(), false), true);
  ASSERT_TRUE(child) << child.error().to_string();
  Reap reap{child->pid};
  LineReader err(child->stderr_fd);
  const std::string bound_to = "halvorix mcp: Bound to tenant acme (" + install.url() + ")";
  std::vector<std::string> before;
  for (auto line = err.next(std::chrono::seconds(60)); line; line = err.next(std::chrono::seconds(60))) {
    before.push_back(*line);
    if (line->starts_with(bound_to)) break;
  }
  ASSERT_TRUE(!before.empty() && before.back().starts_with(bound_to)) << ::testing::PrintToString(before);
  write_login("hvx_second");
  // The bridge's input stays open: only the changed login can end it.
  std::vector<std::string> said;
  for (auto line = err.next(std::chrono::seconds(60)); line; line = err.next(std::chrono::seconds(60)))
    said.push_back(*line);
  // Its standard error ended: it is ending, or a stray child of its holds it.
  std::optional<int> status;
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (auto ended = bound::poll_child(child->pid); ended && *ended) status = **ended;
        return status.has_value();
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(said);
  reap.pid = -1;
  ::close(child->stdin_fd);
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);
  EXPECT_NE(std::find(said.begin(), said.end(), "halvorix mcp: login changed: re-run init (and restart this command)"),
            said.end())
      << ::testing::PrintToString(said);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

// `mcp setup` asks Claude Code's command line, found on PATH, and registers
// the bridge only when it is not registered; a fake `claude` records its
// arguments and answers as the case says.
TEST_F(AgentBinary, McpSetupRegistersWithClaudeOnce) {
  FakeInstall install([](const InstallRequest& r) -> InstallAnswer {
    if (r.target == "/api/ops") return {200, R"({"tenant":"acme","ops":[]})"};
    return {404, R"({"error":"no"})"};
  });
  const auto bin = home_.path() / "bin";
  const auto calls = home_.path() / "claude-calls";
  std::filesystem::create_directories(bin);
  // get_status: `claude mcp get`'s exit; add_status and add_err: `mcp add`'s.
  auto fake_claude = [&](int get_status, int add_status, const std::string& add_err) {
    std::ofstream script(bin / "claude");
    script << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << calls.string() << "'\necho >> '" << calls.string() << "'\n"
           << "if [ \"$2\" = get ]; then exit " << get_status << "; fi\n"
           << "printf '%s' '" << add_err << "' >&2\nexit " << add_status << "\n";
    script.close();
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
    std::filesystem::remove(calls);
  };
  auto setup = [&](const std::filesystem::path& path_dir) {
    bound::Command c = command({"mcp", "setup"}, install.url());
    c.env["PATH"] = path_dir.string() + ":/usr/bin:/bin";
    return test::ran_of(bound::run_bounded_no_input(c, std::chrono::seconds(60)));
  };
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string exe = std::filesystem::canonical(HALVORIX_BIN).string();
  const std::string guidance =
      "Start a session that hears its changes go red, green and land:\n"
      "  claude --channels server:halvorix\n"
      "While channels are a research preview, a server not on Claude Code's allowlist needs:\n"
      "  claude --dangerously-load-development-channels server:halvorix\n"
      "Without channels, the session can ask: `my_work` (your open work), and `watch` with `mine`.\n";

  // Not registered yet: `mcp add` for this user, as an argument vector.
  fake_claude(1, 0, "");
  Ran fresh = setup(bin);
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(slurp(calls), "mcp|get|halvorix|\nmcp|add|--scope|user|halvorix|--|" + exe + "|mcp|\n");
  EXPECT_EQ(fresh.out, "the login reaches acme\nregistered `halvorix` with Claude Code for this user: " + exe +
                           " mcp\n" + guidance);

  // Registered already: nothing is added.
  fake_claude(0, 0, "");
  Ran again = setup(bin);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(slurp(calls), "mcp|get|halvorix|\n");
  EXPECT_EQ(again.out, "the login reaches acme\n`halvorix` is registered with Claude Code already (`claude mcp get "
                       "halvorix` shows how)\n" + guidance);

  // A refused registration shows what claude said.
  fake_claude(1, 3, "  scope not writable\n");
  Ran refused = setup(bin);
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("`claude mcp add --scope user halvorix -- " + exe + " mcp` failed: scope not writable"),
            std::string::npos)
      << refused.err;

  // No claude at all: the manual command, and nothing run.
  const auto empty = home_.path() / "empty";
  std::filesystem::create_directories(empty);
  Ran missing = setup(empty);
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("`claude` could not be run ("), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("): install Claude Code, or run `claude mcp add --scope user halvorix -- " + exe + " mcp`"),
            std::string::npos)
      << missing.err;
}

// The agent asks nothing after `initialize`; when its change turns red at the
// install, the running bridge pushes the red to it on its own.
TEST_F(AgentBinary, McpHearsItsChangeTurnRedUnasked) {
  std::atomic<bool> red{false};
  std::mutex seen_lock;
  std::vector<json> watches;
  FakeInstall install([&](const InstallRequest& r) -> InstallAnswer {
    if (r.target == "/api/my_work") return {200, R"({"items":[],"next":7})"};
    if (r.target == "/api/watch") {
      const json args = json::parse(r.body);
      {
        std::lock_guard<std::mutex> g(seen_lock);
        watches.push_back(args);
      }
      // A long poll: held until the change turns red, or a second passes.
      for (int i = 0; i < 20 && !red; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (red && args.value("since", 0) == 7)
        return {200, R"({"events":[{"id":8,"kind":"red","line":"#12 red","data":{"text":"acme/web#12 is red: test `unit` failed"},"repo":"acme/web","change":12,"state":"red","from":"fix-12"}],"next":8})"};
      return {200, json{{"events", json::array()}, {"next", args.value("since", 0)}}.dump()};
    }
    auto msg = json::parse(r.body);
    return {200, json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"instructions", "Hi."}}}}.dump()};
  });
  auto child = bound::start_child(command({"mcp"}, install.url()), true);
  ASSERT_TRUE(child) << child.error().to_string();
  Reap reap{child->pid};
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                           "\n";
  ASSERT_EQ(::write(child->stdin_fd, init.data(), init.size()), static_cast<ssize_t>(init.size()));
  LineReader out(child->stdout_fd);
  auto answer = out.next(std::chrono::seconds(20));
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["id"], 1);
  // The follower is long-polling from the cursor my_work gave; then the red.
  (void)testing::eventually(
      [&] {
        std::lock_guard<std::mutex> g(seen_lock);
        return !watches.empty();
      },
      std::chrono::seconds(5));
  red = true;
  auto channel = out.next(std::chrono::seconds(20));
  auto message = out.next(std::chrono::seconds(5));
  ASSERT_TRUE(channel && message);
  EXPECT_EQ(*channel,
            R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":"acme/web#12 is red: test `unit` failed","meta":{"change":"12","from":"fix-12","kind":"red","repo":"acme/web","state":"red"}}})");
  EXPECT_EQ(*message,
            R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":{"meta":{"change":"12","from":"fix-12","kind":"red","repo":"acme/web","state":"red"},"text":"acme/web#12 is red: test `unit` failed"},"level":"warning","logger":"halvorix"}})");
  {
    std::lock_guard<std::mutex> g(seen_lock);
    ASSERT_FALSE(watches.empty());
    EXPECT_EQ(watches.front(), json({{"since", 7}, {"wait", 5}, {"mine", true}}));
  }
  // The end of the agent's input ends the bridge, follower and all.
  ::close(child->stdin_fd);
  EXPECT_EQ(out.next(std::chrono::seconds(20)), std::nullopt);
  const int status = bound::wait_child(child->pid);
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);
}


// `host join` with an agent's login runs the agent host's loop: it claims
// an item, runs the runtime of its `--runtime` on a checkout of the item's
// branch, pushes the agent's commit made again under the host's identity and
// reports it; then it waits, saying why once.
TEST_F(AgentBinary, HostJoinWithAnAgentLoginWorksAnItemWithItsRuntime) {
  namespace fs = std::filesystem;
  testing::GitRepo upstream = testing::GitRepo::init();
  upstream.commit_files({{"lib.txt", "broken\n"}}, "base");
  upstream.branch("fix-1");
  const fs::path forge = home_.path() / "forge";
  fs::create_directories(forge / "acme");
  testing::run_git_in(home_.path(), {"clone", "-q", "--bare", upstream.dir().string(), (forge / "acme/web.git").string()});
  const fs::path script = home_.path() / "agent.sh";
  // The runtime sees nothing of the home but its checkout and its own:
  // the prompt is kept in the checkout's .git.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$2\" > .git/prompt"
                        << "\necho fixed > lib.txt\ngit add lib.txt\ngit commit -q -m 'Fix lib'\n"
                           "echo '{\"type\":\"result\",\"result\":\"fixed lib\",\"total_cost_usd\":0.5}'\n";
  fs::permissions(script, fs::perms::owner_all);

  WorkTools tools;
  tools.branches = {"fix-1"};
  FakeInstall install([&](const InstallRequest& r) { return tools.answer(r); });
  std::mutex& mu = tools.mu;
  std::vector<json>& claims = tools.claims;
  std::vector<json>& reports = tools.reports;
  // As root a token in the environment is not taken: the agent's token
  // comes in a file.
  std::ofstream(home_.path() / "agent-token") << "hvx_agent\n";
  bound::Command c = command({"host", "join", install.url(), "--token-file", (home_.path() / "agent-token").string(), "--runtime", script.string() + " --x", "--workdir",
                              (home_.path() / "work").string(), "--clone-base", forge.string() + "/", "--name",
                              "Host Bot", "--email", "host@example.org", "--timeout-minutes", "30"},
                             install.url());
  auto child = bound::start_child(c, false);
  ASSERT_TRUE(child) << child.error().to_string();
  Reap reap{child->pid};
  LineReader lines(child->stdout_fd);
  std::vector<std::string> said;
  while (said.empty() || !said.back().starts_with("host: acme/web fix-1: reported")) {
    auto line = lines.next(std::chrono::seconds(90));
    if (!line) FAIL() << fmt::format("{}", fmt::join(said, "\n")) << "\nstderr:\n" << rest_of(child->stderr_fd);
    // Whether the machine takes a second attempt beside the first is for its
    // own load to say: a busy one says it is at capacity rather than asking
    // for more work.
    if (line->starts_with("host: at capacity: ")) continue;
    said.push_back(*line);
  }
  std::lock_guard held(mu);
  ASSERT_EQ(reports.size(), 1u);
  const std::string pushed = reports[0]["pushed"];
  std::vector<std::string> expected{"host: acme/web fix-1: claimed (1 running)"};
  if (said.size() > 2) expected.push_back("host: waiting: nothing to fix");
  expected.push_back("host: acme/web fix-1: reported (pushed Some(\"" + pushed + "\"))");
  EXPECT_EQ(said, expected);
  EXPECT_EQ(claims.at(0), (json{{"runtime", "agent.sh"}, {"timeout_secs", 1800}, {"type", "pr"}}));
  EXPECT_EQ(reports[0]["summary"], "fixed lib");
  EXPECT_EQ(reports[0]["dollars"], 0.5);
  EXPECT_EQ(testing::run_git_in(forge / "acme/web.git", {"log", "-1", "--format=%H %an %s", "fix-1"}).out,
            pushed + " Host Bot Fix lib\n");
  std::ifstream prompt(home_.path() / "work/acme__web/.git/prompt");
  std::string first;
  std::getline(prompt, first);
  EXPECT_EQ(first, "The checks of `fix-1` → `main` of acme/web failed on Halvorix. Make them pass by fixing the cause. Commit the fix.");
  EXPECT_EQ(install.requests().at(0).headers.at("authorization"), "Bearer hvx_agent");
}


// The clone base is served over HTTPS under the authority the host was
// given (`HALVORIX_CA`): the host's git trusts it, so the item is fetched,
// fixed and pushed at the first claim, not claimed again and again. A host
// stopped (TERM) with an attempt in flight hands that item back and ends.
TEST_F(AgentBinary, AnAgentHostFetchesUnderItsGivenCaAndHandsBackWhatItHeldWhenStopped) {
  namespace fs = std::filesystem;
  testing::GitRepo upstream = testing::GitRepo::init();
  upstream.commit_files({{"lib.txt", "broken\n"}}, "base");
  upstream.branch("fix-1");
  upstream.branch("fix-2");
  const fs::path bare = home_.path() / "forge/acme/web.git";
  fs::create_directories(bare.parent_path());
  testing::run_git_in(home_.path(), {"clone", "-q", "--bare", upstream.dir().string(), bare.string()});
  const fs::path script = home_.path() / "agent.sh";
  std::ofstream(script) << "#!/bin/sh\ncase \"$2\" in *fix-2*) exec sleep 120;; esac\n"
                           "echo fixed > lib.txt\ngit add lib.txt\ngit commit -q -m 'Fix lib'\necho done\n";
  fs::permissions(script, fs::perms::owner_all);

  WorkTools tools;
  tools.branches = {"fix-1", "fix-2"};
  FakeInstall install([&](const InstallRequest& r) {
    if (r.target.starts_with("/git/acme/web.git/")) {
      testing::GitHttpRequest g;
      g.method = r.method;
      std::string rest = r.target.substr(std::string("/git/acme/web.git/").size());
      if (auto q = rest.find('?'); q != std::string::npos) {
        g.query = rest.substr(q + 1);
        rest.resize(q);
      }
      g.path = rest;
      auto header = [&](const char* name) { return r.headers.contains(name) ? r.headers.at(name) : std::string(); };
      g.content_type = header("content-type");
      g.content_encoding = header("content-encoding");
      g.git_protocol = header("git-protocol");
      g.body = r.body;
      g.remote_user = "agent";
      testing::GitHttpReply reply = testing::git_http_backend(bare, g);
      return InstallAnswer{reply.status, std::move(reply.body), std::move(reply.headers)};
    }
    return tools.answer(r);
  });
  std::mutex& mu = tools.mu;
  std::vector<json>& reports = tools.reports;
  std::ofstream(home_.path() / "agent-token") << "hvx_agent\n";
  bound::Command c = command({"host", "join", install.url(), "--token-file", (home_.path() / "agent-token").string(),
                              "--runtime", script.string() + " --x", "--workdir", (home_.path() / "work").string(),
                              "--state", (home_.path() / "state").string(), "--clone-base", install.url() + "/git/",
                              "--name", "Host Bot", "--email", "host@example.org"},
                             install.url());
  auto child = bound::start_child(c, false);
  ASSERT_TRUE(child) << child.error().to_string();
  Reap reap{child->pid};
  LineReader lines(child->stdout_fd);
  std::vector<std::string> said;
  bool fixed = false, holding = false;
  while (!fixed || !holding) {
    auto line = lines.next(std::chrono::seconds(90));
    if (!line) FAIL() << fmt::format("{}", fmt::join(said, "\n")) << "\nstderr:\n" << rest_of(child->stderr_fd);
    said.push_back(*line);
    fixed = fixed || line->starts_with("host: acme/web fix-1: reported (pushed Some(");
    holding = holding || line->starts_with("host: acme/web fix-2: claimed");
  }
  {
    std::lock_guard held(mu);
    ASSERT_EQ(reports.size(), 1u) << reports.size();
    EXPECT_EQ(reports[0]["from"], "fix-1");
    EXPECT_EQ(reports[0]["summary"], "done");
  }
  EXPECT_EQ(testing::run_git_in(bare, {"log", "-1", "--format=%an %s", "fix-1"}).out, "Host Bot Fix lib\n");
  // Stopped while fix-2's runtime runs: it is handed back, and the host ends.
  ASSERT_EQ(::kill(child->pid, SIGTERM), 0);
  std::optional<int> status;
  for (int i = 0; i < 3000 && !status; ++i) {
    status = bound::poll_child(child->pid).value_or(std::nullopt);
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(status) << "the host did not stop";
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  std::lock_guard held(mu);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], (json{{"repo", "acme/web"},
                              {"from", "fix-2"},
                              {"summary", "the host stopped: the item goes back to the install"},
                              {"limited", true},
                              {"spent", false}}));
}

}  // namespace halvorix::cli::agent_binary_test
