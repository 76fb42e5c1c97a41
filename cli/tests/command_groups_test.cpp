// The `release`, `update` and `cloud` groups run whole: the release signer's
// key, signature and check against the keys the binary is told to trust;
// the update mode set and read back on a home (a check against a running
// daemon is update_check_road_test.cpp's); the relay's administration
// against a Cloudflare account API of ours on loopback TLS. (`mcp setup`
// runs against a stand-in `claude` in agent_binary_test.cpp.)

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/entry.hpp"
#include "cli/tests/binary_run.hpp"
#include "daemon/cloud/relay_admin.hpp"
#include "testing/fake_cloudflare.hpp"
#include "testing/scoped_env.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::cli::command_groups_test {

using test::Ran;
using json = nlohmann::json;

class CommandGroups : public ::testing::Test {
 protected:
  Ran run(const std::vector<std::string>& args, const test::Env& env = {}) {
    test::Env with = env;
    with.emplace("HALVORIX_HOME", (home_.path() / "hx").string());
    return test::ran_of(
        bound::run_bounded_no_input(test::halvorix_command(home_.path(), args, with), std::chrono::seconds(60)));
  }
  testing::GitTempDir home_;
};

TEST_F(CommandGroups, ReleaseSignsAndVerifiesAgainstTheTrustedKeys) {
  const auto key = home_.path() / "signer";
  Ran made = run({"release", "keygen", key.string()});
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_TRUE(std::filesystem::exists(key.string() + ".pub"));
  const auto build = home_.path() / "halvorix-x86_64";
  std::ofstream(build) << "build";
  const test::Env trusting = {{"HALVORIX_RELEASE_KEYS", key.string() + ".pub"}};

  // No signature beside it yet: a plain no, exit 1.
  Ran unsigned_ = run({"release", "verify", build.string()}, trusting);
  EXPECT_EQ(unsigned_.code, 1);
  EXPECT_TRUE(unsigned_.err.starts_with(build.string() + " does not verify: ")) << unsigned_.err;

  ASSERT_EQ(run({"release", "sign", "--key", key.string(), build.string()}).code, 0);
  Ran verified = run({"release", "verify", build.string()}, trusting);
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.out, build.string() + " verifies\n");

  std::ofstream(build, std::ios::app) << " changed";
  Ran changed = run({"release", "verify", build.string()}, trusting);
  EXPECT_EQ(changed.code, 1);
  EXPECT_TRUE(changed.out.empty());
  EXPECT_TRUE(changed.err.starts_with(build.string() + " does not verify: ")) << changed.err;

  // Usage errors are the parser's: exit 2.
  EXPECT_EQ(run({"release", "sign", build.string()}).code, 2);
  EXPECT_EQ(run({"release", "sign", "--key", key.string()}).code, 2);
}

TEST_F(CommandGroups, UpdateSetsTheModeAndReadsItBack) {
  Ran status = run({"update"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("Mode: updates on: each new release installs itself"), std::string::npos) << status.out;

  Ran set = run({"update", "mode", "notify"});
  ASSERT_EQ(set.code, 0) << set.err;
  Ran after = run({"update", "status"});
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_NE(after.out.find("Mode: updates on notify: "), std::string::npos) << after.out;

  // The parser takes any word; the operation judges it.
  Ran odd = run({"update", "mode", "sometimes"});
  EXPECT_EQ(odd.code, 2);
  EXPECT_NE(odd.err.find("sometimes"), std::string::npos) << odd.err;
  EXPECT_EQ(run({"update", "mode"}).code, 2);

  // A check is the running daemon's channel's (update_check_road_test.cpp):
  // with none running, one line and exit 2.
  Ran check = run({"update", "check"});
  EXPECT_EQ(check.code, 2);
  EXPECT_EQ(check.err, "halvorix: `update_check` reads the running daemon's memory and none is running here (start "
                       "it: halvorix daemon)\n");
}

// The cloud group, run in this process so that it reaches the account API
// of ours.
class CloudGroup : public ::testing::Test {
 protected:
  testing::FakeCloudflare cf{"acc1", "cf-token", "kv1"};
  testing::GitTempDir dir_;
  std::deque<testing::ScopedEnv> env_;

  void SetUp() override {
    std::ofstream(dir_.path() / "ca.pem") << testing::test_certificates().ca_pem;
    cf.apps = json::array({{{"id", "app1"}, {"name", "Halvorix app"}, {"domain", "app.halvorix.dev"}}});
    daemon::cloud::set_cloudflare_api_root(cf.start());
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"SSL_CERT_FILE", (dir_.path() / "ca.pem").string()},
             {"HOME", dir_.path().string()},
             {"HALVORIX_HOME", (dir_.path() / "hx").string()},
             {"CLOUDFLARE_API_TOKEN", "cf-token"},
             {"CLOUDFLARE_ACCOUNT_ID", "acc1"},
             {"HALVORIX_CLOUD_LINKS_KV", "kv1"}})
      env_.emplace_back(name, value);
  }
  void TearDown() override {
    cf.stop();
    daemon::cloud::set_cloudflare_api_root(std::string(daemon::cloud::kCloudflareApiRoot));
  }

  // cli_main with standard output and error caught in files.
  Ran run(const std::vector<std::string>& args) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    Ran r;
    r.code = cli_main(args);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    auto slurp = [](std::FILE* f) {
      std::rewind(f);
      std::string text;
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
      return text;
    };
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
};

TEST_F(CloudGroup, ConnectLinkAndTheRelayCheckRunWhole) {
  ASSERT_EQ(run({"tenant", "acme"}).code, 0);
  Ran connected = run({"cloud", "connect", "--tenant", "acme"});
  ASSERT_EQ(connected.code, 0) << connected.err;
  // The last line names the hash to register; the token itself is never shown.
  const std::string marker = "register its hash with the relay: halvorix cloud link acme ";
  const size_t at = connected.out.find(marker);
  ASSERT_NE(at, std::string::npos) << connected.out;
  const std::string hash = connected.out.substr(at + marker.size(), 64);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;

  Ran linked = run({"cloud", "link", "acme", hash});
  ASSERT_EQ(linked.code, 0) << linked.err;
  EXPECT_EQ(linked.out, "linked acme; its daemon is let in at its next attempt (KV takes up to a minute)\n");
  {
    std::lock_guard g(cf.mu);
    ASSERT_TRUE(cf.kv.contains("link%2Facme"));
    EXPECT_EQ(json::parse(cf.kv["link%2Facme"])["hash"], hash);
  }
  // Neither a hash nor --remove, or both: refused by the parser.
  EXPECT_EQ(run({"cloud", "link", "acme"}).code, 2);
  EXPECT_EQ(run({"cloud", "link", "acme", hash, "--remove"}).code, 2);
  Ran unlinked = run({"cloud", "link", "acme", "--remove"});
  ASSERT_EQ(unlinked.code, 0) << unlinked.err;
  EXPECT_EQ(unlinked.out, "unlinked acme\n");

  Ran on = run({"cloud", "access", "check-on"});
  ASSERT_EQ(on.code, 0) << on.err;
  {
    std::lock_guard g(cf.mu);
    EXPECT_EQ(cf.tokens.size(), 1u);
  }
  Ran off = run({"cloud", "access", "check-off"});
  ASSERT_EQ(off.code, 0) << off.err;
  {
    std::lock_guard g(cf.mu);
    EXPECT_TRUE(cf.tokens.empty());
    EXPECT_FALSE(cf.kv.contains("link%2Facme"));
  }
  // The retired set-up makes nothing and fails.
  EXPECT_EQ(run({"cloud", "access", "setup", "team", "--allow", "a@x.dev"}).code, 2);
  EXPECT_EQ(run({"cloud", "access", "setup", "team"}).code, 2);

  Ran gone = run({"cloud", "disconnect", "--tenant", "acme"});
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "tenant acme unlinked\n");
}

}  // namespace halvorix::cli::command_groups_test
