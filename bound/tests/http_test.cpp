/*
 * Sends real requests through the bounded HTTP client to a small server on loopback and checks
 * timeouts, the list of calls in flight, the bytes sent and the kinds of failure. The server runs
 * on its own thread and records what it received; the test steers it through atomic flags and
 * reads the requests under a mutex. Some tests also change process-wide state, the deadlines slot
 * or `SSL_CERT_FILE`, and set it back at the end.
 */
#include "bound/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bound/fault_marks.hpp"
#include "bound/outbound.hpp"

namespace halvorix::bound::http_test {

using namespace std::chrono_literals;

// A one-connection-at-a-time HTTP server on loopback. Each request is kept;
// the answer waits until `hold` is false, and is never sent when `silent`.
struct LoopbackHttp {
  int fd = -1;
  uint16_t port = 0;
  // Set by the test thread and polled by the server thread. `stop` also ends the waits that `hold`
  // and `silent` cause.
  std::atomic<bool> hold{false}, silent{false}, stop{false};
  // Guards `requests` and nothing else.
  std::mutex mu;
  std::vector<std::string> requests;
  // The server thread reads this without a lock, so a test must set it before sending its first
  // request. The `Content-Length` has to match the body, here 5 for `hello`.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Kind: test\r\nConnection: close\r\n\r\nhello";
  std::thread th;

  LoopbackHttp() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    // The address was bound with port 0, which lets the kernel pick a free port; this reads back
    // the one it chose. The socket already listens before the thread starts, so an early client
    // waits in the queue instead of being refused.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    // The order matters: `stop` ends a held or silent answer, the shutdown wakes a blocked accept,
    // and the join comes before the close so that the thread cannot use a descriptor number that
    // has since been reused.
    stop = true;
    hold = false;
    ::shutdown(fd, SHUT_RDWR);
    th.join();
    ::close(fd);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }

  void serve() {
    while (!stop) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Stays at the maximum until the end of the headers is seen, so reading goes on however the
      // request is split up. Then it becomes the full length: for a 7-byte body, the header end
      // plus 4 for the blank line plus 7.
      size_t want = std::string::npos;
      while (req.size() < want) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
        const size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          size_t body = 0;
          const size_t cl = req.find("Content-Length: ");
          // 16 is the length of `Content-Length: `. A match behind the end of the headers belongs
          // to the body and is ignored; without the header the body counts as empty.
          if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
          want = end + 4 + body;
        }
      }
      {
        std::lock_guard lk(mu);
        // Recorded before any waiting, so the request can be inspected while its answer is still
        // held back.
        requests.push_back(req);
      }
      while (hold && !stop) std::this_thread::sleep_for(1ms);
      // The connection stays open without an answer, so the client runs into its own timeout and
      // not into a closed connection.
      if (silent) {
        while (!stop) std::this_thread::sleep_for(1ms);
      } else {
        (void)::write(c, answer.data(), answer.size());
      }
      ::close(c);
    }
  }
  std::string last_request() {
    std::lock_guard lk(mu);
    return requests.empty() ? "" : requests.back();
  }
};

TEST(HttpAgent, TimeoutsFollowTheDeadlines) {
  const Deadlines d;
  struct Case {
    std::optional<std::chrono::nanoseconds> wait;
    std::chrono::seconds connect, read, overall;
  } cases[] = {
      {5s, 5s, 5s, 5s}, {120s, 10s, 30s, 60s}, {std::nullopt, 10s, 30s, 60s}, {60s, 10s, 30s, 60s}, {20s, 10s, 20s, 20s}};
  for (const auto& c : cases) {
    // The overall limit is the smaller of the wait and the `total` deadline, and the connect and
    // read limits are cut down to it: a wait of 20 s gives 10, 20 and 20 s. The read limit fills
    // two fields.
    const HttpTimeouts t = bounded_http_config_within(d, c.wait);
    EXPECT_EQ(t, (HttpTimeouts{c.connect, c.read, c.read, c.overall}));
  }
  forget_loaded_deadlines();
  EXPECT_EQ(bounded_http_agent_default().timeouts, (HttpTimeouts{10s, 30s, 30s, 60s}));
  Deadlines shorter;
  // A `total` below the other deadlines caps them as well: connect (10 s) and read (30 s) both
  // drop to 8 s.
  shorter.total = 8;
  store_deadlines(shorter);
  EXPECT_EQ(bounded_http_agent(120s).timeouts, (HttpTimeouts{8s, 8s, 8s, 8s}));
  forget_loaded_deadlines();
}

TEST(HttpRequest, RegisteredWithoutItsQueryWhileInFlight) {
  EXPECT_EQ(http_call_target("GET", "https://h/p?token=secret&x=1"), "GET https://h/p");
  EXPECT_EQ(http_call_target("POST", "https://h/p"), "POST https://h/p");

  LoopbackHttp server;
  server.hold = true;
  auto pending = std::async(std::launch::async, [&] {
    ThreadLabelScope label("http test");
    return bounded_http_request(http_request(bounded_http_agent(10s), "GET", server.url("/repos/a?token=secret")));
  });
  std::vector<OutboundCall> listed;
  // The call is registered on another thread at some later moment, so the report is polled, up to
  // 2000 times.
  for (int i = 0; i < 2000 && listed.empty(); ++i) {
    listed = outbound_calls_report("http test");
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, "http");
  EXPECT_EQ(listed[0].target, "GET " + server.url("/repos/a"));
  server.hold = false;
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The server sent `X-Kind`, so the lookup ignores case.
  EXPECT_EQ(r->header("x-kind"), "test");
  // The query is left out of the listed target alone; the server still receives it.
  EXPECT_TRUE(server.last_request().starts_with("GET /repos/a?token=secret HTTP/1.1\r\n"));
  EXPECT_TRUE(outbound_calls_report("http test").empty());
}

TEST(HttpRequest, BodiesAndStatuses) {
  LoopbackHttp server;
  server.answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
  HttpRequest req = http_request(bounded_http_agent(10s), "POST", server.url("/hooks"));
  req.headers.emplace_back("Authorization", "token abc");
  // The JSON call adds its own content type beside the caller's headers and sends the compact
  // form, `{"a":1}`.
  auto r = bounded_http_request_with_body(req, nlohmann::json{{"a", 1}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 404);  // a status is an answer, not an error
  EXPECT_EQ(r->body, "no");
  const std::string seen = server.last_request();
  EXPECT_TRUE(seen.starts_with("POST /hooks HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Content-Type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Authorization: token abc\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"a\":1}")) << seen;

  req.method = "PUT";
  r = bounded_http_request_text(req, "plain words");
  ASSERT_TRUE(r);
  EXPECT_TRUE(server.last_request().starts_with("PUT /hooks HTTP/1.1\r\n"));
  EXPECT_TRUE(server.last_request().ends_with("\r\n\r\nplain words"));
}

TEST(HttpRequest, FailuresAreErrors) {
  {
    LoopbackHttp server;
    server.silent = true;
    const auto start = std::chrono::steady_clock::now();
    auto r = bounded_http_request(http_request(bounded_http_agent(1s), "GET", server.url("/slow")));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Timeout was reached")) << r.error().to_string();
    // Slightly under the 1 s limit, to leave room for timer differences.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
  }
  uint16_t closed;
  {
    LoopbackHttp gone;
    // The port is kept past the server's lifetime: with the listener gone, connecting is refused
    // at once instead of timing out.
    closed = gone.port;
  }
  auto r = bounded_http_request(http_request(bounded_http_agent(5s), "GET", fmt::format("http://127.0.0.1:{}/", closed)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Couldn't connect to server")) << r.error().to_string();
  // Only http and https are spoken.
  r = bounded_http_request(http_request(bounded_http_agent(5s), "GET", "file:///etc/hostname"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Unsupported protocol")) << r.error().to_string();
}

// An authority of the agent's own that the TLS library will not load is told
// apart from the system's store failing: (one authority, extra ones, the
// system's bundle file, whether the fault is the agent's).
TEST(HttpRequest, AnOwnAuthorityRefusedIsMarked) {
  LoopbackHttp server;  // speaks no TLS: the store is loaded before any byte
  const std::string bad = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::optional<std::string> ca, extra;
    const char* bundle;
    bool own;
  };
  const Case cases[] = {
      {"the one authority", bad, {}, nullptr, true},
      {"extra ones beside the hashed directory", {}, bad, nullptr, true},
      {"extra ones beside a bundle file", {}, bad, "/etc/ssl/certs/ca-certificates.crt", true},
      {"none of its own, a bundle file that is not there", {}, {}, "/nonexistent/roots.pem", false},
  };
  // `getenv` returns a pointer into the environment, which the `setenv` calls below may
  // invalidate, so the value is copied before the loop.
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const Case& c : cases) {
    if (c.bundle) ::setenv("SSL_CERT_FILE", c.bundle, 1);
    else ::unsetenv("SSL_CERT_FILE");
    HttpAgent agent = bounded_http_agent(5s);
    agent.ca_pem = c.ca;
    agent.extra_ca_pem = c.extra;
    auto r = bounded_http_request(http_request(agent, "GET", fmt::format("https://127.0.0.1:{}/", server.port)));
    ASSERT_FALSE(r) << c.name;
    const auto* u = r.error().payload_as<HttpUnanswered>();
    ASSERT_NE(u, nullptr) << c.name;
    // Compares in both directions: the first three cases must carry the `ca_refused` mark, and the
    // missing system bundle must not.
    EXPECT_EQ(u->tls == TlsFault::ca_refused, c.own) << c.name << ": " << r.error().to_string();
  }
  if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
}

}  // namespace halvorix::bound::http_test
