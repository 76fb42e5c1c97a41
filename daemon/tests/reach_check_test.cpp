// The reachability self-check against servers of ours on loopback.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_write.hpp"
#include "daemon/web/reach_check.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::reach_check_test {

using namespace std::chrono_literals;
using Res = testing::TlsHttpAnswer;

// Four samples are too few to learn from and give the full 10 s. With ten, a steady 2.0 s gives 8
// s, while a steady 0.1 s gives 1 s, so quick answers do not push the timeout down to a fraction
// of a second.
TEST(ReachCheck, TheTimeoutIsLearnedFromRecentSuccesses) {
  ReachRecord r;
  r.samples = {0.1, 0.1, 0.1, 0.1};
  EXPECT_EQ(reach_timeout(r), 10s);
  r.samples = std::vector<double>(10, 0.1);
  EXPECT_EQ(reach_timeout(r), 1s);
  r.samples = std::vector<double>(10, 2.0);
  EXPECT_EQ(reach_timeout(r), 8s);
  // The samples are given unsorted: 0.0 must find the smallest and 1.0 the largest, wherever they
  // stand.
  EXPECT_EQ(sample_quantile({3, 1, 2}, 0.0), 1);
  EXPECT_EQ(sample_quantile({3, 1, 2}, 1.0), 3);
  // The outer spaces are trimmed before the cut, and the ellipsis comes on top of the 120
  // characters kept.
  EXPECT_EQ(answer_excerpt("  " + std::string(130, 'x') + " "), std::string(120, 'x') + "\u2026");
}

// A daemon stand-in: /healthz as the daemon answers it, then /login.
class ReachServer {
 public:
  // The handler reads this and `second` at each request, so a test can change them between two
  // probes without starting the server again.
  std::string health_body = R"({"engine":"halvorix 1.0"})";
  int second = 200;
  uint16_t start(const testing::TestCertificates& certs = testing::test_certificates()) {
    // The handler captures `this`, so the object must stay where it is for as long as the server
    // runs.
    return server_.start(
        [this](const testing::TlsHttpRequest& req) {
          // Every target but exactly /healthz gets the sign-in page with the status in `second`.
          if (req.target == "/healthz") return std::optional<Res>(Res{200, health_body});
          return std::optional<Res>(Res{second, "<html>sign in</html>"});
        },
        1 << 16, certs);
  }
  // Stops the server while the members its handler reads still exist.
  ~ReachServer() { server_.stop(); }

 private:
  testing::TlsHttpFake server_;
};

// One server is changed step by step, so that each probe gets one stage further or fails for
// another reason.
TEST(ReachCheck, ItSaysWhereAProbeFailedAndWhy) {
  ReachCredentials trusted{testing::test_certificates().ca_pem, std::nullopt};
  {
    ReachServer server;
    const uint16_t port = server.start();
    const ReachOutcome o = reach_self_check(fmt::format("https://127.0.0.1:{}", port), trusted, 10s);
    EXPECT_TRUE(o.ok) << o.stage << ": " << o.why;
    EXPECT_EQ(o.addr, fmt::format("127.0.0.1:{}", port));
    // Without the install's CA the handshake does not verify.
    const ReachOutcome untrusted = reach_self_check(fmt::format("https://127.0.0.1:{}", port), {}, 10s);
    EXPECT_EQ(untrusted.stage, "tls");
    EXPECT_TRUE(untrusted.why.starts_with("the handshake failed: ")) << untrusted.why;
    server.health_body = "<html>a proxy</html>";
    const ReachOutcome proxy = reach_self_check(fmt::format("https://127.0.0.1:{}/", port), trusted, 10s);
    EXPECT_EQ(proxy.stage, "http");
    EXPECT_EQ(proxy.why, "/healthz answered 200 and not the daemon's health: <html>a proxy</html>");
    // /healthz must answer well again, or the probe would stop there and never get to the 403 of
    // /login.
    server.health_body = R"({"engine":"halvorix 1.0"})";
    server.second = 403;
    const ReachOutcome refused = reach_self_check(fmt::format("https://127.0.0.1:{}", port), trusted, 10s);
    EXPECT_EQ(refused.why, "/login answered 403: <html>sign in</html>");
  }
  EXPECT_EQ(reach_self_check("ftp://x", trusted, 1s).why, "`ftp://x` is not an http(s) URL");
  // An unclosed bracket in the host is reported as an outcome of the tcp stage.
  EXPECT_EQ(reach_self_check("https://[::1", trusted, 1s).stage, "tcp");
}

// Each probe starts from the record the one before left in run/reach.json, so the order of the
// calls matters: three failures build up the alarm and one success ends it.
TEST(ReachCheck, AProbeIsFoldedIntoTheRecordAndItsAlarm) {
  testing::TempDir home;
  // Opening a file for writing does not create its directory, so it must be there first.
  std::filesystem::create_directories(home.path() / "run");
  // A port nothing listens on: bind one and close it.
  uint16_t dead_port = 0;
  {
    ReachServer gone;
    dead_port = gone.start();
  }
  ReachRecord seeded;
  seeded.samples = std::vector<double>(5, 2.0);  // a learned timeout of 8 s
  {
    // The stream is a temporary, closed at the end of the statement, so the record is fully
    // written before the probe reads it.
    std::ofstream(home.path() / "run" / "reach.json") << base::to_json_pretty(seeded);
  }
  const std::string url = fmt::format("https://127.0.0.1:{}", dead_port);
  ReachRecord r = run_reach_probe(home.path(), url, 3, 30);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.stage, "tcp");
  EXPECT_TRUE(r.why.starts_with("no connection: ")) << r.why;
  EXPECT_EQ(r.failing, 1u);
  EXPECT_EQ(r.deadline, 8.0);
  EXPECT_EQ(r.stale_after, 76u);
  // Read back from disk, since the count has to outlast the call for the next probe to go on from
  // it.
  EXPECT_EQ(read_reach_record(home.path()).failing, 1u);
  EXPECT_FALSE(reach_alarm_text(r, r.at));  // one failure is not three
  r = run_reach_probe(home.path(), url, 3, 30);
  r = run_reach_probe(home.path(), url, 3, 30);
  ASSERT_EQ(r.failing, 3u);
  auto alarm = reach_alarm_text(r, r.at);
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->subject, url);
  EXPECT_TRUE(alarm->text.starts_with(fmt::format("TCP failed at 127.0.0.1:{}, 3 probes in a row for ", dead_port)))
      << alarm->text;
  // 77 s after the probe is past the 76 s of `stale_after`, so the alarm is withheld although
  // three failures still stand.
  EXPECT_FALSE(reach_alarm_text(r, r.at + 77));  // stale
  // A success clears the run of failures.
  ReachServer server;
  const uint16_t port = server.start();
  { std::ofstream(home.path() / "tls.pem") << testing::test_certificates().ca_pem; }
  std::filesystem::create_directories(home.path() / "tls");
  // The probe is handed no credentials, only the home, so the CA has to lie there for the
  // handshake to verify.
  std::filesystem::copy_file(home.path() / "tls.pem", home.path() / "tls" / "ca.crt");
  r = run_reach_probe(home.path(), fmt::format("https://127.0.0.1:{}", port), 3, 30);
  EXPECT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.failing, 0u);
  EXPECT_FALSE(r.stage);
  // Five seeded samples and one success make six: the three failed probes added none, so failures
  // do not shift the learned timeout.
  EXPECT_EQ(r.samples.size(), 6u);
  const std::string written = base::read_file_if_exists(home.path() / "run" / "reach.json").value().value();
  EXPECT_TRUE(written.starts_with("{\n  \"url\": ")) << written;
  // A stage that is not set is left out of the file instead of being written as null.
  EXPECT_EQ(written.find("\"stage\""), std::string::npos);
}

}  // namespace halvorix::daemon::reach_check_test
