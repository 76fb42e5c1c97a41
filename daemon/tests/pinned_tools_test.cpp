// Pinned tools installed on a backend before its checks: the tool's pin is
// read from the judged tree, its install script runs for real in bash and
// downloads from a loopback server, and a pin that asks for the forge's
// login gets it only from the forge's own address, never on a command line.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "bound/child_process.hpp"
#include "config/backend.hpp"
#include "core/error_records.hpp"
#include "daemon/service/judging/pinned_tools.hpp"
#include "exec/process_run.hpp"
#include "testing/git_repo.hpp"
#include "testing/plain_http_server.hpp"

namespace halvorix::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTool = "#!/bin/sh\necho fmt-tool\n";

struct PinnedToolsTest : ::testing::Test {
  testing::PlainHttpServer server{[](const testing::InstallRequest& r) {
    if (r.target == "/dl/fmt") return testing::InstallAnswer{200, std::string(kTool)};
    return testing::InstallAnswer{404, "no"};
  }};
  testing::GitRepo repo = testing::GitRepo::init();
  testing::GitTempDir work;
  config::Backend entry;
  std::vector<std::string> scripts;  // as each run was handed them
  std::vector<std::string> notes;
  std::string pin_text;

  PinnedToolsTest() {
    entry.workdir = work.path().string();
    entry.tools["fmt"] = config::Tool{"tools/fmt.yaml", "", "FMT_BIN", ""};
  }

  std::string commit_pin(const std::string& url, bool forge_auth) {
    pin_text = fmt::format("url: {}\nsha256: {}\npath: fmt\n{}", url, base::sha256_hex(kTool),
                           forge_auth ? "auth: forge\n" : "");
    repo.write("tools/fmt.yaml", pin_text);
    repo.git({"add", "-A"});
    repo.git({"commit", "-qm", "pin"});
    return repo.git({"rev-parse", "HEAD"});
  }

  // Runs the script in bash as the backend would, with the script's own
  // variables only in its environment.
  ToolScriptRun runner() {
    return [this](std::string_view script, const std::map<std::string, std::string>& env) -> Result<exec::RunResult> {
      scripts.emplace_back(script);
      exec::ProcessRun run;
      run.command = bound::Command("bash", {"-s"});
      for (const auto& [k, v] : env) run.command.env[k] = v;
      run.input = std::string(script);
      run.limit = std::chrono::seconds(120);
      return exec::run_process(run);
    };
  }

  Result<std::string> provide(const std::string& commit, const std::optional<ForgeLogin>& login) {
    return provide_pinned_tools(
        runner(), "box", entry, repo.dir(), commit, [this](std::string_view n) { notes.emplace_back(n); }, login);
  }

  std::vector<std::string> authorizations() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      auto it = r.headers.find("authorization");
      out.push_back(it == r.headers.end() ? "" : it->second);
    }
    return out;
  }
};

TEST_F(PinnedToolsTest, APinIsInstalledOnceAndItsPlaceHandedToTheChecks) {
  const std::string commit = commit_pin(server.url() + "/dl/fmt", false);
  auto first = provide(commit, std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE((*first).starts_with("export FMT_BIN='")) << *first;
  ASSERT_EQ(notes.size(), 1u);
  // The pin as git shows it, without its last line feed.
  EXPECT_EQ(notes[0], fmt::format("… tool fmt: installed for pin {}",
                                  base::sha256_hex(std::string_view(pin_text).substr(0, pin_text.size() - 1)).substr(0, 12)));
  // In place already: nothing downloaded, nothing said.
  auto second = provide(commit, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PinnedToolsTest, ATreeWithoutThePinRunsNothing) {
  repo.write("README", "x");
  repo.git({"add", "-A"});
  repo.git({"commit", "-qm", "no pin"});
  auto got = provide(repo.git({"rev-parse", "HEAD"}), std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(scripts.empty());
}

TEST_F(PinnedToolsTest, AFailedDownloadIsAWaitNotARed) {
  const std::string commit = commit_pin(server.url() + "/dl/gone", false);
  auto got = provide(commit, std::nullopt);
  ASSERT_FALSE(got);
  const auto* wait = got.error().payload_as<core::Waiting>();
  ASSERT_NE(wait, nullptr) << got.error().to_string();
  EXPECT_EQ(wait->why, "infra: tool fmt could not be installed on box for its pin; it runs again");
}

// The forge's login reaches a download from the forge's own address, through
// the script's environment; the script text never holds it.
TEST_F(PinnedToolsTest, TheForgeLoginGoesOnlyToTheForge) {
  const std::string header = "Authorization: Basic c2VjcmV0LXRva2Vu";
  const std::vector<std::pair<std::string, std::string>> git_env = {{"GIT_CONFIG_COUNT", "1"},
                                                                    {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                                                                    {"GIT_CONFIG_VALUE_0", header}};
  const std::string commit = commit_pin(server.url() + "/dl/fmt", true);

  // Another host than the forge's: downloaded without the login, and said.
  auto elsewhere = provide(commit, forge_login_of(git_env, "http://forge.invalid/o/r.git"));
  ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
  ASSERT_EQ(authorizations(), std::vector<std::string>{""});
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(notes[0].starts_with("~ tool fmt: its pin asks for the forge's login")) << notes[0];

  // The forge's own address: the header reaches the server.
  fs::remove_all(work.path() / ".tools");
  auto on_forge = provide(commit, forge_login_of(git_env, server.url() + "/o/r.git"));
  ASSERT_TRUE(on_forge) << on_forge.error().to_string();
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"", "Basic c2VjcmV0LXRva2Vu"}));
  for (const std::string& s : scripts) EXPECT_FALSE(s.contains("c2VjcmV0")) << s;
}

TEST(PinOnForge, SchemeAndHostMustMatch) {
  struct Case {
    std::string url;
    bool on;
  };
  const std::vector<Case> cases = {
      {"https://forge.example/o/r/releases/download/v1/fmt.tgz", true},
      {"HTTPS://Forge.Example/o/r/fmt", true},
      {"http://forge.example/o/r/fmt", false},              // another scheme
      {"https://forge.example:8443/o/r/fmt", false},        // another port
      {"https://forge.example.evil/o/r/fmt", false},        // a longer host
      {"https://forge.example@evil.example/fmt", false},    // a user part
      {"https://evil.example/forge.example/fmt", false},
      {"https://{arch}.forge.example/fmt", false},
      {"forge.example/o/r/fmt", false},
  };
  for (const Case& c : cases) {
    exec::ReleasePin pin;
    pin.url = c.url;
    EXPECT_EQ(pin_on_forge(pin, "https://forge.example/o/r.git"), c.on) << c.url;
  }
  exec::ReleasePin each;
  each.url = std::map<std::string, std::string>{{"amd64", "https://forge.example/a"}, {"arm64", "https://x.example/b"}};
  EXPECT_FALSE(pin_on_forge(each, "https://forge.example/o/r.git"));
  EXPECT_FALSE(forge_login_of({{"GIT_TERMINAL_PROMPT", "0"}}, "https://forge.example/o/r.git"));
}

}  // namespace
}  // namespace halvorix::daemon
