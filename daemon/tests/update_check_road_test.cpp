// `halvorix update` against a running daemon whose release channel is a
// download site served over TLS on loopback: in update mode notify, `update
// check` has the daemon's channel look at once, verify the newer build the
// site publishes and hold it, and `update now` hands it on to be installed.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "base/build_version.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "testing/temp_home.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::update_check_road_test {

using daemon_proc::DaemonProc;
using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the real program twice over: a daemon in the background and one command after another
// against the same home. The site, its certificate and the release key are all of the test's
// making, so the outcome depends on no outside network.
TEST(UpdateCheckRoad, TheDaemonsChannelHoldsTheSitesNewerBuildAndUpdateNowTakesIt) {
  testing::TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home);
  std::ofstream(dir.path() / "ca.pem") << testing::test_certificates().ca_pem;
  // The public half goes into `keys.pub` for the child processes to trust, while the seed stays in
  // the test to sign the build.
  auto pub = release_keygen(dir.path() / "signer");
  ASSERT_TRUE(pub) << pub.error().to_string();
  std::ofstream(dir.path() / "keys.pub") << *pub << "\n";
  const std::string seed(base::trim_unicode_space(slurp(dir.path() / "signer")));
  const std::string target = build_target_triple();
  const std::string build = "#!/bin/sh\necho halvorix 9.9.8\n";
  // The signature is made over the script's exact bytes and travels inside the manifest, so the
  // site needs only two files: the manifest and the build.
  const DownloadManifest m = make_manifest("halvorix", "9.9.8", "c0ffee", 777, {{target, build, *sign_with_key(seed, build)}});

  std::mutex mu;
  std::vector<std::string> asked;
  // Any other path is recorded and answered with 404, so an unexpected request shows in `asked`.
  const std::map<std::string, std::string> files = {{"/latest.json", manifest_json(m)}, {"/9.9.8/" + target, build}};
  // Declared after the lock, the list and the files that its handler refers to, so it is destroyed
  // before them.
  testing::TlsHttpFake site;
  const uint16_t port = site.start([&](const testing::TlsHttpRequest& r) {
    std::lock_guard g(mu);
    asked.push_back(r.target);
    auto f = files.find(r.target);
    return std::optional<testing::TlsHttpAnswer>(f == files.end() ? testing::TlsHttpAnswer{404, "no"}
                                                                  : testing::TlsHttpAnswer{200, f->second});
  });

  // Shared by the daemon and the commands, so both accept the site's certificate and the test's
  // release key.
  const daemon_proc::Env env = {{"SSL_CERT_FILE", (dir.path() / "ca.pem").string()},
                                {"HALVORIX_RELEASE_KEYS", (dir.path() / "keys.pub").string()}};
  auto halvorix = [&](std::vector<std::string> args) {
    bound::Command c(HALVORIX_BIN, std::move(args));
    c.env = {{"HALVORIX_HOME", home.string()}, {"HOME", dir.path().string()}};
    for (const auto& [k, v] : env) c.env[k] = v;
    // The time limit turns a hung command into a failed test. The lambda returns a value, so it
    // cannot use ASSERT: it records the failure and hands back an empty result.
    auto done = bound::run_bounded_no_input(c, std::chrono::seconds(120));
    EXPECT_TRUE(done) << done.error().to_string();
    return done ? *done : bound::Finished{};
  };
  // The mode and the subscription are both set before the daemon starts. Otherwise its first look
  // could stage 9.9.8 at once instead of holding it.
  const auto mode = halvorix({"update", "mode", "notify"});
  ASSERT_EQ(mode.code(), 0) << mode.err;
  auto channel = channel_for_site(fmt::format("https://127.0.0.1:{}", port), std::nullopt);
  ASSERT_TRUE(channel) << channel.error().to_string();
  ASSERT_TRUE(write_update_channel(home, *channel));

  DaemonProc daemon(home, env);
  // The new home has no tenants, so this line tells that the daemon is up and can be asked to
  // look.
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
  const auto check = halvorix({"update", "check"});
  daemon.drain();
  ASSERT_EQ(check.code(), 0) << check.err << daemon.err();
  // The running version is taken from the build, so the text holds for any version below 9.9.8.
  EXPECT_NE(check.out.find(fmt::format("Update available: v{} → v9.9.8.", base::build_version())), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("Install it with `halvorix update now`."), std::string::npos) << check.out;
  EXPECT_TRUE(std::filesystem::exists(home / "updates" / "available-9.9.8"));
  {
    // The lock has a scope of its own and is released before `update now`. Held longer, it would
    // block the site's handler on any further request.
    std::lock_guard g(mu);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/latest.json"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/9.9.8/" + target), asked.end());
    // The signature comes from the manifest: no file of its own is read.
    EXPECT_EQ(std::find(asked.begin(), asked.end(), "/9.9.8/" + target + ".sig"), asked.end());
  }

  const auto now = halvorix({"update", "now"});
  daemon.drain();
  ASSERT_EQ(now.code(), 0) << now.err << daemon.err();
  EXPECT_NE(now.out.find(fmt::format("Installing v9.9.8 (from v{})", base::build_version())), std::string::npos)
      << now.out;
  // The build now has the plain version folder that staged builds use, and no longer only the
  // `available-` one.
  EXPECT_TRUE(std::filesystem::exists(home / "updates" / "9.9.8"));
}

}  // namespace halvorix::daemon::update_check_road_test
