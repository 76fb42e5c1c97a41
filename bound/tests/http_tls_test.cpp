// Calls over TLS to loopback servers of two authorities: handles and
// connections kept between calls serve later calls from any thread, and never
// carry one call's trust terms or headers to the next.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "bound/fault_marks.hpp"
#include "bound/http.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::bound::http_tls_test {

using namespace std::chrono_literals;
using testing::TlsHttpAnswer;
using testing::TlsHttpRequest;

// Keeps connections open between requests; counts them and keeps each
// request's "X-Probe" header.
struct KeepAliveServer {
  testing::TlsHttpFake server;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> probes;

  explicit KeepAliveServer(const testing::TestCertificates& certs) {
    port = server.start(
        [this](const TlsHttpRequest& req) {
          {
            std::lock_guard lock(mu);
            probes.emplace_back(req.header("x-probe"));
          }
          return std::optional<TlsHttpAnswer>(TlsHttpAnswer{200, "ok"});
        },
        1 << 20, certs);
  }
  ~KeepAliveServer() { server.stop(); }
  // Connections accepted so far.
  int connections() const { return server.connections(); }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/", port); }
};

// Each call on a thread of its own, as the daemon's passes make them.
Result<HttpResponse> call_on_new_thread(const HttpRequest& req) {
  return std::async(std::launch::async, [&req] { return bounded_http_request(req); }).get();
}

TEST(HttpTls, AKeptConnectionServesTheNextCallFromAnotherThread) {
  KeepAliveServer server(testing::test_certificates());
  HttpAgent agent = bounded_http_agent(10s);
  agent.ca_pem = testing::test_certificates().ca_pem;
  for (int i = 0; i < 3; ++i) {
    auto r = call_on_new_thread(http_request(agent, "GET", server.url()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(server.connections(), 1);
}

// Calls made while the kept connection is busy open connections of their
// own: under the same terms they resume the TLS session the first one left,
// under other terms they do not.
TEST(HttpTls, ACallWhileTheKeptConnectionIsBusyResumesItsSession) {
  testing::TlsHttpFake server;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  const uint16_t port = server.start([&](const TlsHttpRequest& req) {
    if (req.target == "/hold") {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return released; });
    }
    return std::optional<TlsHttpAnswer>(TlsHttpAnswer{200, "ok"});
  });
  const std::string url = fmt::format("https://127.0.0.1:{}/", port);
  HttpAgent agent = bounded_http_agent(20s);
  agent.ca_pem = testing::test_certificates().ca_pem;
  ASSERT_TRUE(bounded_http_request(http_request(agent, "GET", url)));
  auto holding = std::async(std::launch::async, [&] { return bounded_http_request(http_request(agent, "GET", url + "hold")); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held; }));
  }
  auto beside = bounded_http_request(http_request(agent, "GET", url));
  HttpAgent unverified = bounded_http_agent(20s);
  unverified.verify_peer = false;
  auto other_terms = bounded_http_request(http_request(unverified, "GET", url));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(holding.get());
  ASSERT_TRUE(beside) << beside.error().to_string();
  ASSERT_TRUE(other_terms) << other_terms.error().to_string();
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.resumed(), 1) << "the call beside the busy one resumes; the one under other terms does not";
  server.stop();
}

// A call trusted under one set of terms, then one under terms that must
// refuse the server: the second never rides on what the first left behind
// (a kept connection, a resumed session, a cached store, an option).
TEST(HttpTls, TrustTermsDoNotCarryToTheNextCall) {
  const testing::TestCertificates& ours = testing::test_certificates();
  const testing::TestCertificates other = testing::make_test_certificates("IP:127.0.0.1");
  KeepAliveServer server(ours);
  struct Case {
    const char* name;
    std::function<void(HttpAgent&)> first;
  };
  const Case cases[] = {
      {"its one authority", [&](HttpAgent& a) { a.ca_pem = ours.ca_pem; }},
      {"an extra authority", [&](HttpAgent& a) { a.extra_ca_pem = ours.ca_pem; }},
      {"no verification", [](HttpAgent& a) { a.verify_peer = false; }},
  };
  const std::function<void(HttpAgent&)> seconds[] = {
      [&](HttpAgent& a) { a.ca_pem = other.ca_pem; },  // another authority
      [](HttpAgent&) {},                               // the system's store
  };
  for (const Case& c : cases) {
    for (const auto& second : seconds) {
      HttpAgent trusting = bounded_http_agent(10s);
      c.first(trusting);
      auto first = call_on_new_thread(http_request(trusting, "GET", server.url()));
      ASSERT_TRUE(first) << c.name << ": " << first.error().to_string();
      // The same thread too: it gets back the handle it just gave.
      first = bounded_http_request(http_request(trusting, "GET", server.url()));
      ASSERT_TRUE(first) << c.name << ": " << first.error().to_string();
      HttpAgent refusing = bounded_http_agent(10s);
      second(refusing);
      for (bool same_thread : {true, false}) {
        const HttpRequest req = http_request(refusing, "GET", server.url());
        auto r = same_thread ? bounded_http_request(req) : call_on_new_thread(req);
        ASSERT_FALSE(r) << c.name << ": trusted a server it has no authority for";
        const auto* u = r.error().payload_as<HttpUnanswered>();
        ASSERT_NE(u, nullptr) << c.name;
        EXPECT_EQ(u->tls, TlsFault::untrusted) << c.name << ": " << r.error().to_string();
      }
    }
  }
}

TEST(HttpTls, HeadersDoNotCarryToTheNextCall) {
  KeepAliveServer server(testing::test_certificates());
  HttpAgent agent = bounded_http_agent(10s);
  agent.ca_pem = testing::test_certificates().ca_pem;
  HttpRequest with = http_request(agent, "GET", server.url());
  with.headers.emplace_back("X-Probe", "first");
  ASSERT_TRUE(bounded_http_request(with));
  ASSERT_TRUE(bounded_http_request(http_request(agent, "GET", server.url())));
  std::lock_guard lock(server.mu);
  EXPECT_EQ(server.probes, (std::vector<std::string>{"first", ""}));
}

}  // namespace halvorix::bound::http_tls_test
