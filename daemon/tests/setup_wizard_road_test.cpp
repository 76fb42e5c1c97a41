// The web setup wizard on a real daemon: a new install claimed at /setup
// and set up step by step (the fake forge on the loopback, real git), each
// step still recorded after the daemon restarts, to a first repo whose pull
// request gets a status.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/setup_road_fixture.hpp"
#include "daemon/tests/train_road_fixture.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "testing/fake_gitea.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::daemon::setup_wizard_road_test {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts a real daemon under the test's home directory and talks to its wizard over TLS, one
// request per connection. start() must run before send(), because it fills in the port and the
// install's CA certificate that send() connects with. The session stays empty until the claim step
// fills it from the daemon's cookie. After the restart start() replaces the daemon, port and
// certificate but leaves the session alone, so the next request shows whether the old sign-in
// still holds.
class SetupWizardRoadTest : public setup_road_fixture::SetupHomeTest {
 protected:
  void start() {
    daemon = daemon_proc::start_trusting(home(), ca);
    ASSERT_TRUE(daemon->wait_for("; UI https://127.0.0.1:", 60s)) << daemon->err();
    const std::string& err = daemon->err();
    const size_t at = err.find("; UI https://127.0.0.1:");
    // 23 is the length of the text searched for, so the substring starts at the port's first
    // digit; stoi stops at the first character that is not a digit.
    port = static_cast<uint16_t>(std::stoi(err.substr(at + 23)));
    std::ifstream in(home() / "tls" / "ca.crt");
    std::stringstream pem;
    pem << in.rdbuf();
    install_ca = pem.str();
  }

  // The checks in here are not fatal: with no answer the caller gets a default Answer. Inside an
  // eventually() loop a wrong status is simply tried again, but a failed handshake or a missing
  // answer fails the test even if a later try works.
  web_fixture::Answer send(std::string_view method, std::string_view target, std::string_view body = "",
                           bool signed_in = true) {
    web_fixture::Client client(port, install_ca, 30000ms);
    EXPECT_TRUE(client.handshaken());
    const std::string host = fmt::format("127.0.0.1:{}", port);
    // The cookie header carries its own line end, so leaving it out adds no blank line, which
    // would end the headers early. Origin names the same host and port as Host.
    client.send(fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nOrigin: https://{}\r\nContent-Type: "
                            "application/x-www-form-urlencoded\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                            method, target, host, host,
                            signed_in ? fmt::format("Cookie: hvxh={}\r\n", session) : std::string(), body.size(),
                            body));
    auto a = client.answer();
    EXPECT_TRUE(a) << method << " " << target;
    daemon->drain();
    return a ? *a : web_fixture::Answer{};
  }
  std::unique_ptr<daemon_proc::DaemonProc> daemon;
  uint16_t port = 0;
  std::string install_ca, session;
};

TEST_F(SetupWizardRoadTest, ANewInstallClaimedAndSetUpAtSetupToAPullRequestWithAStatus) {
  testing::GitRepo work = testing::GitRepo::init();
  // The one check runs `true`, so it cannot go red by itself.
  work.commit_files({{"README", "app\n"}, {".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: 'true'}\n")}},
                    "first");
  testing::GitRepo bare = work.clone(true);
  gt.add_repo("acme/app");
  gt.set_branch("acme/app", "main", work.rev("main"));
  gt.serve_git("acme/app", bare.dir().string());

  // A failed ASSERT inside start() only returns from start(); this wrapper is what stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string& err = daemon->err();
  ASSERT_TRUE(daemon->wait_for("its setup code is ")) << err;
  // 18 is the length of the phrase searched for, and the code runs up to the next space.
  const size_t at = err.find("its setup code is ") + 18;
  const std::string code = err.substr(at, err.find(' ', at) - at);

  auto fresh = send("GET", "/setup", "", false);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body.find("Claim this install"), std::string::npos);
  auto claimed = send("POST", "/setup/claim", "code=" + code, false);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string cookie = claimed.header("Set-Cookie");
  // 5 skips `hvxh=`, the name send() puts in front of the value again. A cookie `hvxh=abc; Path=/`
  // gives `abc`.
  session = cookie.substr(5, cookie.find(';') - 5);

  // The port sent is the one the daemon already listens on, so the later requests still reach it.
  auto address = send("POST", "/setup/address", fmt::format("pick=127.0.0.1&port={}&reach=localhost", port));
  ASSERT_EQ(address.status, 200) << address.body;
  EXPECT_NE(address.body.find("<p><a href=\"/setup\">Continue</a></p>"), std::string::npos) << address.body;
  auto tenants = send("POST", "/setup/tenants", "name=acme");
  ASSERT_EQ(tenants.status, 200) << tenants.body;
  // A skipped step answers with a redirect, 303, where a step filled in answers 200.
  ASSERT_EQ(send("POST", "/setup/skip", "step=backends").status, 303);
  // The tenant is served a moment after it is made.
  ASSERT_TRUE(daemon_proc::eventually(
      *daemon, [&] { return send("POST", "/setup/forge", "tenant=acme&token=" + gt.token()).status == 200; }, 60s,
      250ms))
      << daemon->err();

  // A restart keeps every step recorded and the sign-in.
  daemon->kill_now();
  ASSERT_NO_FATAL_FAILURE(start());
  auto resumed = send("GET", "/setup");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  // Address, tenants and forge are done and backends is skipped, so the wizard must resume at
  // repos, the first step still open.
  EXPECT_NE(resumed.body.find("<li class=here><a href=\"/setup?step=repos\">"), std::string::npos) << resumed.body;
  EXPECT_NE(resumed.body.find("<a href=\"/setup?step=forge\">Forge</a> <span class=ok>done</span>"),
            std::string::npos);

  ASSERT_TRUE(daemon_proc::eventually(
      *daemon,
      [&] {
        return send("POST", "/setup/repos", "tenant=acme&repo=acme/app&forge=gitea&root=" + gt.api_root()).status ==
               200;
      },
      60s, 250ms))
      << daemon->err();
  ASSERT_EQ(send("POST", "/setup/webhooks", "tenant=acme&mode=poll").status, 200);
  // With repos and webhooks answered, these three are the last open steps; the completion page
  // below depends on all of them.
  for (auto step : {"updates", "cloud", "agent"}) ASSERT_EQ(send("POST", "/setup/skip", fmt::format("step={}", step)).status, 303);
  auto done = send("GET", "/setup");
  EXPECT_NE(done.body.find("<h2>Setup is complete</h2>"), std::string::npos) << done.body;
  EXPECT_NE(done.body.find("<button>Open acme</button>"), std::string::npos);

  const std::string head = train_road::open_pull(gt, work, bare, "acme/app", "fix");
  // One status of whatever state is enough. The wait covers the whole way from the daemon noticing
  // the pull request to the forge holding a status for its head.
  ASSERT_TRUE(daemon_proc::eventually(*daemon, [&] { return !gt.statuses("acme/app", head).empty(); }, 120s, 250ms))
      << daemon->err();
}

}  // namespace halvorix::daemon::setup_wizard_road_test
