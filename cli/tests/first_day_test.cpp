// The README's "First day", word for word: its shell block run by bash with
// the built executable on PATH, a real daemon it starts itself, and the fake
// GitHub serving acme/web on 127.0.0.1 (a private address, as a company's own
// host is). The checkout `web` is made here, its origin on the fake. The
// change the block asks for runs its check on this machine and lands.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"

#ifndef HALVORIX_BIN
#error "HALVORIX_BIN names the halvorix executable under test"
#endif
#ifndef HALVORIX_README
#error "HALVORIX_README names the README.md of the source tree"
#endif

namespace halvorix::cli::first_day_test {

using nlohmann::json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fenced sh block under "## First day", as written.
std::string first_day_block() {
  const std::string readme = read_text(HALVORIX_README);
  const size_t section = readme.find("\n## First day\n");
  if (section == std::string::npos) return {};
  const size_t open = readme.find("```sh\n", section);
  const size_t close = readme.find("\n```\n", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return readme.substr(open + 6, close + 1 - (open + 6));
}

// A command the README's text after its block gives between backticks,
// joined where a line breaks it, the first that holds `words`.
std::string readme_command(std::string_view words) {
  const std::string readme = read_text(HALVORIX_README);
  const size_t section = readme.find("\n## First day\n");
  if (section == std::string::npos) return {};
  const size_t end = readme.find("\n## ", section + 1);
  std::string text;
  for (char ch : readme.substr(section, end == std::string::npos ? std::string::npos : end - section))
    text += ch == '\n' ? ' ' : ch;
  for (size_t at = text.find('`'); at != std::string::npos;) {
    const size_t close = text.find('`', at + 1);
    if (close == std::string::npos) break;
    const std::string quoted = text.substr(at + 1, close - at - 1);
    if (quoted.find(words) != std::string::npos) return quoted;
    at = text.find('`', close + 1);
  }
  return {};
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(FirstDay, TheReadmeHasItsBlock) {
  const std::string block = first_day_block();
  ASSERT_FALSE(block.empty());
  EXPECT_NE(block.find("halvorix init https://127.0.0.1:${PORT:-7171} < ../token-file"), std::string::npos);
  EXPECT_TRUE(block.ends_with("halvorix done\n")) << block;
}

TEST(FirstDay, ReadmeBlockRunsWordForWord) {
  testing::FakeGitHub gh;
  gh.add_repo("acme/web");
  auto origin = testing::GitRepo::init();
  const std::string tip = origin.commit_files({{".ci/default.yaml", "to: main\nchecks:\n  test: {run: \"true\"}\non:\n  move: [test]\n"}}, "first");
  auto bare = origin.clone(true);
  gh.serve_git("acme/web", bare.dir().string());
  gh.set_branch("acme/web", "main", tip);

  testing::GitTempDir home;
  const std::filesystem::path ca = home.path() / "forge-ca.pem";
  std::ofstream(ca) << gh.ca_pem();

  // The developer's checkout: origin is the fake's own address.
  const std::filesystem::path web = home.path() / "web";
  auto cloned = testing::run_git_in(home.path(), {"clone", "-q", bare.dir().string(), web.string()});
  ASSERT_TRUE(cloned.ok()) << cloned.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"remote", "set-url", "origin", gh.web_root() + "/acme/web.git"},
        {"config", "http.extraHeader", "Authorization: Bearer " + gh.token()},
        {"config", "user.name", "Dev"},
        {"config", "user.email", "dev@example.com"}})
    ASSERT_TRUE(testing::run_git_in(web, args).ok());

  const std::string port = std::to_string(free_port());
  const std::filesystem::path script = home.path() / "first-day.sh";
  std::ofstream(script) << first_day_block();
  const std::filesystem::path output = home.path() / "output.txt";
  const std::filesystem::path jobs = home.path() / "jobs.txt";
  bound::Command c("bash", {"-c", "trap 'jobs -p > \"$1\"' EXIT; set -e; . \"$0\"", script.string(), jobs.string()});
  c.cwd = home.path().string();
  c.output_file = output.string();
  const char* path = std::getenv("PATH");
  c.env = {{"HOME", home.path().string()},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"HALVORIX_HOME", std::nullopt},
           {"HALVORIX_URL", std::nullopt},
           {"HALVORIX_TOKEN", std::nullopt},
           {"PATH", std::filesystem::path(HALVORIX_BIN).parent_path().string() + ":" + (path ? path : "")},
           {"PORT", port},
           {"FORGE_API", gh.api_root()},
           {"GITHUB_TOKEN", gh.token()},
           {"SSL_CERT_FILE", ca.string()},
           {"GIT_SSL_CAINFO", ca.string()}};
  auto ran = bound::run_bounded_no_input(c, std::chrono::seconds(120));
  const std::string said = read_text(output);
  // The daemon the block started is still running: it is stopped when the test ends.
  struct StopJobs {
    std::filesystem::path file;
    ~StopJobs() {
      std::istringstream pids(read_text(file));
      for (long pid; pids >> pid;) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
  } stop_jobs{jobs};
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_EQ(ran->code(), 0) << said;

  // The token is kept once, in its file, and shown nowhere else.
  const std::string token_text = read_text(home.path() / "token-file");
  ASSERT_TRUE(token_text.starts_with("hvx_")) << token_text;
  const std::string token = token_text.substr(0, token_text.find('\n'));
  EXPECT_EQ(said.find(token), std::string::npos) << said;
  struct stat st{};
  ASSERT_EQ(::stat((home.path() / ".config/halvorix/client.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(said.find("trusted on first use"), std::string::npos) << said;
  EXPECT_NE(said.find("acme/web fix-1: asked; "), std::string::npos) << said;
  // What the block was told is true: no hint of a compute "on for ()", and
  // the token's file is closed to other users.
  EXPECT_EQ(said.find("tenants here ()"), std::string::npos) << said;
  ASSERT_EQ(::stat((home.path() / "token-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  const std::string fix = testing::run_git_in(web, {"rev-parse", "fix-1"}).out.substr(0, 40);
  EXPECT_EQ(gh.branch("acme/web", "fix-1"), fix);
  EXPECT_TRUE(testing::eventually([&] { return gh.pull("acme/web", 1).has_value(); }, std::chrono::seconds(60)))
      << read_text(output);
  // The fingerprint `init` shows is the one the daemon printed at its start.
  auto fingerprint_after = [&](std::string_view mark) {
    const size_t at = said.find(mark);
    return at == std::string::npos ? std::string() : said.substr(at + mark.size(), 95);
  };
  const std::string banner = fingerprint_after("own CA, SHA-256 fingerprint ");
  EXPECT_EQ(banner.size(), 95u) << said;
  EXPECT_NE(said.find("is on its install's own CA, SHA-256 fingerprint " + banner), std::string::npos) << said;
  // The forge's hook points at the daemon.
  auto hooks = gh.hooks("acme/web");
  ASSERT_EQ(hooks.size(), 1u) << said;
  EXPECT_EQ(hooks[0].url, "https://127.0.0.1:" + port + "/hook/acme");
  // The change is judged on this machine, green, and landed on main.
  const bool landed = testing::eventually(
      [&] {
        auto main = gh.branch("acme/web", "main");
        if (!main || *main == tip) return false;
        auto pull = gh.pull("acme/web", 1);
        return (pull && pull->merged) ||
               testing::run_git_in(bare.dir(), {"merge-base", "--is-ancestor", fix, *main}).ok();
      },
      std::chrono::seconds(120));
  const std::string daemon_log = read_text(output);
  ASSERT_TRUE(landed) << daemon_log;
  // The daemon says once, in one sentence, that its checks get no scope of their own.
  EXPECT_EQ(daemon_log.find("no scope of their own: local checks"), std::string::npos) << daemon_log;
  bool green = false;
  for (const auto& status : gh.statuses("acme/web", fix)) green = green || status.state == "success";
  EXPECT_TRUE(green) << daemon_log;

  // An agent in the checkout: initialize patched, tools listed, its work asked.
  bound::Command mcp(HALVORIX_BIN, {"mcp"});
  mcp.cwd = web.string();
  mcp.env = c.env;
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"my_work","arguments":{}}})" "\n";
  auto bridged = bound::run_bounded_with_input(mcp, input, std::chrono::seconds(60));
  ASSERT_TRUE(bridged) << bridged.error().to_string();
  EXPECT_EQ(bridged->code(), 0) << bridged->err;
  EXPECT_TRUE(bridged->err.starts_with("halvorix mcp: Bound to tenant acme (")) << bridged->err;
  std::map<int, json> answers;
  std::istringstream lines(bridged->out);
  for (std::string line; std::getline(lines, line);) {
    const json v = json::parse(line);
    if (v.contains("id")) answers[v["id"].get<int>()] = v;
  }
  EXPECT_EQ(answers[1]["result"]["capabilities"]["experimental"]["claude/channel"], json::object()) << bridged->out;
  EXPECT_TRUE(answers[2]["result"]["tools"].is_array()) << bridged->out;
  EXPECT_TRUE(answers[3].contains("result")) << bridged->out;

  // What the text after the block says to do with the machine's backend,
  // as written, on the operator's side: give it check slots, then put a
  // local backend in its place.
  auto shell = [&](const std::string& line) {
    bound::Command sh("bash", {"-c", "export HALVORIX_HOME=~/.halvorix-demo; " + line});
    sh.cwd = home.path().string();
    sh.env = c.env;
    auto r = bound::run_bounded_no_input(sh, std::chrono::seconds(60));
    EXPECT_TRUE(r) << line;
    return r ? std::pair<int, std::string>{r->code(), r->out + r->err} : std::pair<int, std::string>{-1, {}};
  };
  const std::string slots = readme_command("halvorix backend edit here capacity=");
  EXPECT_EQ(slots, "halvorix backend edit here capacity=4");
  int code = 0;
  std::string out;
  std::tie(code, out) = shell(slots + " && halvorix backend list");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\tcapacity 4\t"), std::string::npos) << out;
  const std::string own_users = readme_command("halvorix backend add local here");
  ASSERT_FALSE(own_users.empty());
  std::tie(code, out) = shell(own_users + " && halvorix backend list");
  EXPECT_EQ(code, 0) << own_users << ": " << out;
  EXPECT_TRUE(out.find("here\t") != std::string::npos && out.find("This machine") != std::string::npos) << out;
  // Its test says what the machine lacks for it, if anything.
  const std::string test_it = readme_command("halvorix backend test here");
  ASSERT_EQ(test_it, "halvorix backend test here");
  std::tie(code, out) = shell(test_it);
  if (code != 0) {
    EXPECT_NE(out.find("useradd --create-home"), std::string::npos) << out;
  }
}

}  // namespace halvorix::cli::first_day_test
