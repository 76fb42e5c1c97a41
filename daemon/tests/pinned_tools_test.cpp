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
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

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
  std::map<std::string, std::string> extra_env;  // what the backend's environment adds

  PinnedToolsTest() {
    entry.workdir = work.path().string();
    entry.tools["fmt"] = config::Tool{"tools/fmt.yaml", "", "FMT_BIN", ""};
  }

  std::string commit_pin(const std::string& url, bool forge_auth) {
    pin_text = fmt::format("url: {}\nsha256: {}\npath: fmt\n{}", url, base::sha256_hex(kTool),
                           forge_auth ? "auth: forge\n" : "");
    repo.write("tools/fmt.yaml", pin_text);
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "--allow-empty", "-m", "pin"});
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
      for (const auto& [k, v] : extra_env) run.command.env[k] = v;
      run.input = std::string(script);
      run.limit = std::chrono::seconds(120);
      return exec::run_process(run);
    };
  }

  Result<std::string> provide(const std::string& commit, const std::optional<ForgeLogin>& login) {
    return provide_pinned_tools(
        runner(), "box", entry, repo.dir(), commit, [this](std::string_view n) { notes.emplace_back(n); }, login);
  }

  // The authorizations the plain server saw, from its request `from` on.
  std::vector<std::string> authorizations(size_t from = 0) const {
    std::vector<std::string> out;
    const auto requests = server.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const auto& r = requests[i];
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

// The forge's login reaches a download only from an https address on the
// forge itself, through the script's environment; the script text never
// holds it, and a redirect elsewhere is followed without it.
TEST_F(PinnedToolsTest, TheForgeLoginGoesOnlyToTheForgeOverHttps) {
  const std::string header = "Authorization: Basic c2VjcmV0LXRva2Vu";
  const std::vector<std::pair<std::string, std::string>> git_env = {{"GIT_CONFIG_COUNT", "1"},
                                                                    {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                                                                    {"GIT_CONFIG_VALUE_0", header}};
  std::mutex lock;
  std::vector<std::string> tls_auth;  // the forge's requests: target and authorization
  testing::TlsHttpFake forge;
  const uint16_t port = forge.start([&](const testing::TlsHttpRequest& r) {
    std::lock_guard g(lock);
    tls_auth.push_back(r.target + " " + r.header("authorization"));
    if (r.target == "/dl/fmt") return std::optional<testing::TlsHttpAnswer>(testing::TlsHttpAnswer{200, std::string(kTool)});
    // Moved to another host: the plain server on "localhost".
    return std::optional<testing::TlsHttpAnswer>(testing::TlsHttpAnswer{
        302, "", {{"Location", fmt::format("http://localhost:{}/dl/fmt", server.port())}}});
  });
  const fs::path ca = work.path() / "ca.pem";
  testing::write_test_ca(ca);
  extra_env["CURL_CA_BUNDLE"] = ca.string();
  const std::string forge_root = fmt::format("https://127.0.0.1:{}", port);

  struct Case {
    std::string what;
    std::string pin_url;
    std::string forge_url;
    std::vector<std::string> forge_saw;  // what the TLS forge was asked, with its authorization
    std::vector<std::string> plain_saw;  // the authorizations the plain server saw
    bool noted;
  };
  const std::vector<Case> cases = {
      {"https on the forge", forge_root + "/dl/fmt", forge_root + "/o/r.git", {"/dl/fmt Basic c2VjcmV0LXRva2Vu"}, {}, false},
      {"a redirect to another host", forge_root + "/moved", forge_root + "/o/r.git",
       {"/moved Basic c2VjcmV0LXRva2Vu"}, {""}, false},
      {"http on the forge's host", server.url() + "/dl/fmt", server.url() + "/o/r.git", {}, {""}, true},
      {"another host than the forge's", server.url() + "/dl/fmt", "https://forge.invalid/o/r.git", {}, {""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work.path() / ".tools");
    tls_auth.clear();
    const size_t before = server.requests().size();
    notes.clear();
    const std::string commit = commit_pin(c.pin_url, true);
    auto got = provide(commit, forge_login_of(git_env, c.forge_url));
    ASSERT_TRUE(got) << got.error().to_string();
    {
      std::lock_guard g(lock);
      EXPECT_EQ(tls_auth, c.forge_saw);
    }
    EXPECT_EQ(authorizations(before), c.plain_saw);
    const bool noted = !notes.empty() && notes[0].starts_with("~ tool fmt: its pin asks for the forge's login, but its "
                                                              "address is not an https address on the forge");
    EXPECT_EQ(noted, c.noted);
  }
  for (const std::string& s : scripts) EXPECT_FALSE(s.contains("c2VjcmV0")) << s;
}

TEST(PinOnForge, SchemeAndHostMustMatch) {
  struct Case {
    std::string url;
    bool on;
  };
  const std::vector<Case> cases = {
      {"https://forge.example/o/r/releases/download/v1/fmt.tgz", true},
      {"https://api.forge.example/fmt", false},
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
  // A forge reached over http never lends its login; github.com lends it to
  // its API and asset hosts too.
  exec::ReleasePin plain;
  plain.url = std::string("http://forge.example/o/r/fmt");
  EXPECT_FALSE(pin_on_forge(plain, "http://forge.example/o/r.git"));
  EXPECT_TRUE(forge_download_origins("http://forge.example/o/r.git").empty());
  exec::ReleasePin asset;
  asset.url = std::string("https://objects.githubusercontent.com/x/fmt");
  EXPECT_TRUE(pin_on_forge(asset, "https://github.com/o/r.git"));
  EXPECT_FALSE(pin_on_forge(asset, "https://forge.example/o/r.git"));
}

}  // namespace
}  // namespace halvorix::daemon
