// The daemon's HTTP listener over real sockets on 127.0.0.1: TLS with the
// install's own CA and plain HTTP on one port, keep-alive and pipelining,
// the limits and the protocol errors, the answer lanes, the turn-away of a
// full listener, and the certificate swapped in by a renewal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/web/answer.hpp"
#include "daemon/web/answer_pool.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/ui_tls.hpp"
#include "store/secret_store.hpp"
#include "testing/eventually.hpp"

namespace halvorix::daemon::web_listener_test {

using boot_fixture::TempDir;
using web_fixture::Answer;
using web_fixture::Client;
using namespace std::chrono_literals;

// A router of the tests' own: echoes what it got, panics, answers HTML,
// or takes its time.
class EchoRouter : public RequestHandler {
 public:
  HttpResponse route_request(const HttpRequest& request) override {
    const std::string_view path = request.path();
    if (path == "/panic") throw std::runtime_error("a fault in a handler");
    if (path.starts_with("/panic-for/")) {
      // As the router does: the tenant is noted and the thread labelled for
      // the request, and the label is put back while the stack unwinds.
      const std::string tenant(path.substr(11));
      note_working_for(tenant);
      bound::ThreadLabelScope label(fmt::format("{} web /x", tenant));
      throw std::runtime_error("a fault in a tenant's answer");
    }
    if (path == "/html") {
      HttpResponse out;
      out.content_type = "text/html; charset=utf-8";
      out.body = "<p>page</p>";
      return out;
    }
    if (path == "/api/slow") {
      // Up to slow_ms, or until the test lets it go.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slow_ms.load());
      while (!let_go.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (path == "/bad-header") {
      HttpResponse out;
      out.headers = {{"X-Good", "yes"}, {"X-Bad", "a\r\nInjected: 1"}};
      return out;
    }
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : request.headers) headers[k] = v;
    bodies.lock()->push_back(request.body);
    HttpResponse out = json_response(200, nlohmann::json{{"method", request.method_text},
                                                         {"target", request.target},
                                                         {"tls", request.tls},
                                                         {"headers", headers},
                                                         {"length", request.body.size()}});
    out.headers.emplace_back("X-Own", "1");
    return out;
  }
  std::string theme_page(std::string html, std::string_view cookie) override {
    return html + "<!-- theme " + std::string(cookie) + " -->";
  }
  std::atomic<int> slow_ms{0};
  std::atomic<bool> let_go{false};
  bound::Guarded<std::vector<std::string>> bodies{bound::leaf_lock_level};
};

class WebListenerTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    auto tls = start_ui_tls(dir, "127.0.0.1:0");
    ASSERT_TRUE(tls) << tls.error().to_string();
    ui = *tls;
    ca_pem = *current_ca_pem(*ui);
  }
  // Starts a listener with the limits given, TLS on unless told otherwise.
  void start(ListenLimits limits = {}, bool tls = true) {
    auto context = std::make_shared<ListenerContext>();
    context->home = dir;
    context->live = live;
    context->ui = tls ? ui : nullptr;
    context->router = router;
    context->version = "9.9.9";
    context->hub_link = hub_link;
    context->hosts = hosts;
    auto socket = bind_ui_listener("127.0.0.1:0");
    ASSERT_TRUE(socket) << socket.error().to_string();
    auto handle = start_listener_with(context, std::move(*socket), limits);
    ASSERT_TRUE(handle) << handle.error().to_string();
    listener = std::move(*handle);
    port = parse_bind_addr(listener.local_address).second;
  }
  static std::string get(std::string_view target, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra);
  }
  nlohmann::json echo(const Answer& a) { return nlohmann::json::parse(a.body); }

  std::shared_ptr<UiTlsState> ui;
  std::string ca_pem;
  std::shared_ptr<EchoRouter> router = std::make_shared<EchoRouter>();
  std::shared_ptr<HubLinkService> hub_link;
  std::shared_ptr<HostService> hosts;
  std::shared_ptr<LiveTenants> live = std::make_shared<LiveTenants>();
  ListenerHandle listener;
  uint16_t port = 0;
};

TEST_F(WebListenerTest, TlsAndPlainOnOnePortWithKeepAliveAndTheCommonHeaders) {
  start();
  // Two requests in one write over TLS: both answered, in order, on one
  // connection; the body's bytes reach the handler exactly as they came.
  Client tls(port, ca_pem);
  ASSERT_TRUE(tls.handshaken());
  EXPECT_EQ(tls.alpn(), "http/1.1");
  const std::string raw_body = std::string("sig\xff\xfe\x00", 6);
  tls.send("POST /hook/acme HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\nCookie: a=1\r\nCookie: b=2\r\n"
           "Accept: x\r\nAccept: y\r\n\r\n" +
           raw_body + get("/second?q=1"));
  auto first = tls.answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status_line, "HTTP/1.1 200 OK");
  const std::vector<std::string> common{"Content-Type", "X-Content-Type-Options", "X-Halvorix-Engine",
                                        "Content-Security-Policy", "Strict-Transport-Security", "X-Own",
                                        "Content-Length"};
  ASSERT_EQ(first->headers.size(), common.size());
  for (size_t i = 0; i < common.size(); ++i) EXPECT_EQ(first->headers[i].first, common[i]);
  EXPECT_EQ(first->header("X-Halvorix-Engine"), "9.9.9");
  EXPECT_EQ(first->header("Strict-Transport-Security"), "max-age=31536000");
  auto seen = echo(*first);
  EXPECT_EQ(seen["tls"], true);
  EXPECT_EQ(seen["length"], 6);
  EXPECT_EQ(seen["headers"]["cookie"], "a=1; b=2");
  EXPECT_EQ(seen["headers"]["accept"], "x, y");
  EXPECT_TRUE(seen["headers"][":peer"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(router->bodies.lock()->front(), raw_body);
  auto second = tls.answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(echo(*second)["target"], "/second?q=1");

  // Plain HTTP from this machine is served on the same port, four common
  // headers, no HSTS.
  Client plain(port);
  plain.send(get("/plain"));
  auto answer = plain.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Strict-Transport-Security"), "");
  EXPECT_EQ(answer->headers[3].first, "Content-Security-Policy");
  EXPECT_EQ(echo(*answer)["tls"], false);
}

TEST_F(WebListenerTest, PlainRequestsNamingAnotherMachineGoToHttps) {
  start();
  struct Case {
    std::string host_line;
    std::string location;  // empty: served
  };
  const std::string ui_host = current_ui_url(*ui).substr(8);
  const Case cases[] = {
      {"Host: localhost:7171\r\n", ""},
      {"Host: [::1]:7171\r\n", ""},
      {"", ""},
      {"Host: ci.example:8443\r\n", "https://ci.example:8443/x?y=1"},
      {"Host: a_b\r\n", "https://" + ui_host + "/x?y=1"},
      {"Host: " + std::string(256, 'a') + "\r\n", "https://" + ui_host + "/x?y=1"},
  };
  for (const Case& c : cases) {
    Client plain(port);
    // No Host at all is HTTP/1.0's alone.
    plain.send(fmt::format("GET /x?y=1 HTTP/1.{}\r\n{}\r\n", c.host_line.empty() ? 0 : 1, c.host_line));
    auto a = plain.answer();
    ASSERT_TRUE(a) << c.host_line;
    if (c.location.empty()) {
      EXPECT_EQ(a->status, 200) << c.host_line;
      continue;
    }
    EXPECT_EQ(a->status_line, "HTTP/1.1 308 Permanent Redirect") << c.host_line;
    EXPECT_EQ(a->header("Location"), c.location);
    EXPECT_EQ(a->body, "");
    EXPECT_TRUE(plain.closed_quietly());
  }
}

TEST_F(WebListenerTest, ProtocolErrorsAndTheLimits) {
  start({}, false);
  struct Case {
    std::string request;
    std::string status_line;  // of the first answer
    bool closes;
  };
  std::string hundred_fields, hundred_one_fields;
  hundred_fields = "Host: 127.0.0.1\r\n";
  for (int i = 0; i < 98; ++i) hundred_fields += fmt::format("X-F{}: v\r\n", i);
  hundred_one_fields = hundred_fields + "X-Last: v\r\n";
  const Case cases[] = {
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", true},
      {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\n" + hundred_fields + "\r\n", "HTTP/1.1 200 OK", false},
      {"GET / HTTP/1.1\r\n" + hundred_one_fields + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"POST /api/poke HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "HTTP/1.1 413 Content Too Large", true},
      {"POST /api/poke HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /api/poke HTTP/1.1\r\nContent-Length: 5 \r\n\r\nhello", "HTTP/1.1 200 OK", false},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\na;name=value\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       "HTTP/1.1 200 OK", false},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x10\r\n", "HTTP/1.1 400 Bad Request", true},
      // What request smuggling uses is refused, as RFC 9112 says, and the
      // connection closes.
      {"POST /p HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: xchunkedx\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 Not Implemented", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nBad Trailer\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {std::string("GET / HTTP/1.1\r\nX-N\0ul: v\r\n\r\n", 29), "HTTP/1.1 400 Bad Request", true},
      {std::string("GET / HTTP/1.1\r\nX-V: a\0b\r\n\r\n", 28), "HTTP/1.1 400 Bad Request", true},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), "HTTP/1.1 400 Bad Request", true},
      {"GET /a\rb HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /\xff HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nX-V: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET / HTTP/1.1\r\nConnection: noclosefoo\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
  };
  // Each HTTP/1.1 request names its host, as it must: after its request line.
  const auto hosted = [](std::string request) {
    const size_t line = request.find(" HTTP/1.1\r\n");
    if (line != std::string::npos && request.find("\r\nHost: ") == std::string::npos)
      request.insert(line + 11, "Host: 127.0.0.1\r\n");
    return request;
  };
  for (const Case& c : cases) {
    Client client(port, std::nullopt, 2000ms);
    client.send(hosted(c.request));
    auto a = client.answer();
    ASSERT_TRUE(a) << c.request.substr(0, 60);
    EXPECT_EQ(a->status_line, c.status_line) << c.request.substr(0, 60);
    if (a->status >= 400) {
      EXPECT_EQ(a->header("Content-Type"), "application/json");
      EXPECT_EQ(a->body, error_json_body(a->status_line.substr(13)));
    }
    EXPECT_EQ(a->header("Connection") == "close", c.closes) << c.request.substr(0, 60);
  }
  // The Host field, as RFC 9112 has it: once in HTTP/1.1, in the form of an
  // authority; HTTP/1.0 may go without.
  const Case hosts[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: ann@a.example\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: a.example:80x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: a.example:8443\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET / HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET / HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
  };
  for (const Case& c : hosts) {
    Client client(port, std::nullopt, 2000ms);
    client.send(c.request);
    auto a = client.answer();
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status_line, c.status_line) << c.request;
    EXPECT_EQ(a->header("Connection") == "close", c.closes) << c.request;
  }
  // A HEAD answer tells the body's length and sends no body; the next
  // answer on the connection follows at once.
  Client head(port);
  head.send("HEAD /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/after"));
  auto h = head.answer(true);
  ASSERT_TRUE(h);
  EXPECT_NE(h->header("Content-Length"), "0");
  auto after = head.answer();
  ASSERT_TRUE(after);
  EXPECT_EQ(echo(*after)["target"], "/after");
  // 100-continue comes before the answer only when there is a body.
  Client expect(port);
  expect.send("POST /e HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(expect.more());
  std::string got = expect.rest();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << got;
  // A handler's header with a line break is left out, the others written; a
  // status without a phrase keeps its space.
  Client bad(port);
  bad.send(get("/bad-header"));
  auto b = bad.answer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header("X-Good"), "yes");
  EXPECT_EQ(b->header("X-Bad"), "");
  EXPECT_EQ(b->header("Injected"), "");
  EXPECT_EQ(answer_bytes(429, {}, "", false, false).substr(0, 15), "HTTP/1.1 429 \r\n");
}

TEST_F(WebListenerTest, SlowAndIdleClientsAreTurnedAway) {
  ListenLimits limits;
  limits.idle = 300ms;
  limits.head = 300ms;
  limits.handshake = 300ms;
  start(limits);
  // An idle kept-alive connection goes without a byte.
  Client idle(port);
  idle.send(get("/one"));
  ASSERT_TRUE(idle.answer());
  EXPECT_TRUE(idle.closed_quietly());
  // A head that does not come whole in time is answered 408.
  Client slow(port);
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.rest().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  // A body that stops coming is answered 408 too.
  Client body(port);
  body.send("POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(body.rest().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  // A TLS client that starts a handshake and stalls is dropped.
  Client stalled(port);
  stalled.send(std::string("\x16\x03\x01\x00\x50", 5));
  EXPECT_TRUE(stalled.closed_quietly());
  // A client that connects and says nothing is dropped without an answer.
  Client silent(port);
  EXPECT_TRUE(silent.closed_quietly());
}

TEST_F(WebListenerTest, AFullListenerTurnsConnectionsAwayOverTheirOwnProtocol) {
  ListenLimits limits;
  limits.max_connections = 1;
  start(limits);
  // The holder takes the one place while it says nothing: the listener
  // accepts connections in the order they were made, so the holder's is
  // counted before the next is accepted.
  Client holder(port);
  Client plain(port);
  plain.send(get("/x"));
  EXPECT_EQ(plain.rest(), turn_away_bytes());
  EXPECT_TRUE(turn_away_bytes().contains("Content-Length: 61\r\nConnection: close\r\n\r\n"));
  Client tls(port, ca_pem);
  ASSERT_TRUE(tls.handshaken());
  EXPECT_EQ(tls.rest(), turn_away_bytes());
}

TEST_F(WebListenerTest, APanicIsOneAnswerAndHtmlIsThemed) {
  start({}, false);
  Client client(port);
  client.send(get("/panic") + get("/html", "Cookie: theme=dark\r\n"));
  auto panicked = client.answer();
  ASSERT_TRUE(panicked);
  EXPECT_EQ(panicked->status, 500);
  EXPECT_EQ(nlohmann::json::parse(panicked->body),
            nlohmann::json({{"error", "answering this panicked; it is an alarm (`panic`) with its trace"}}));
  auto html = client.answer();
  ASSERT_TRUE(html);
  EXPECT_EQ(html->body, "<p>page</p><!-- theme theme=dark -->");
}

// Every panic the answer says is kept is kept: with the tenant the request
// was for (the thread's label is already put back by then), else with the
// install's own.
TEST_F(WebListenerTest, APanicIsKeptWithTheTenantItsRequestWasFor) {
  std::shared_ptr<Home> home;
  ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home", {"acme"}));
  auto service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home->path, home->store,
                                                 ForgeClientFactory{});
  service->panics = std::make_shared<PanicLog>();
  live->insert("acme", LiveTenant{service, home->secrets});
  start({}, false);
  Client client(port);
  client.send(get("/panic-for/acme") + get("/panic"));
  for (int i = 0; i < 2; ++i) {
    auto a = client.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
  }
  auto kept = recent_panics(*service->panics, core::now_unix_secs());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].message, "a fault in a tenant's answer");
  bool found = false;
  for (const auto& p : recent_panics(install_panic_log(), core::now_unix_secs()))
    found = found || p.message == "a fault in a handler";
  EXPECT_TRUE(found);
}

TEST_F(WebListenerTest, ALaneThatTakesTooLongAnswersLateAndTheWorkGoesOn) {
  ListenLimits limits;
  limits.api_workers = 1;
  limits.api_wait = 300ms;
  start(limits, false);
  // The slow answer runs until the test has seen what it wants.
  router->slow_ms = 120000;
  struct LetGo {
    EchoRouter& router;
    ~LetGo() { router.let_go = true; }
  } let_go{*router};
  Client client(port);
  client.send(get("/api/slow"));
  auto late = client.answer();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 503);
  EXPECT_EQ(late->header("Retry-After"), "1");
  EXPECT_EQ(late->body, R"({"error":"this is taking longer than 0 s; it goes on, and what it changes stands: ask again )"
                        R"(in 1 s","retry_after":1})");
  // The connection stays; the one thread is still busy, so the next is not
  // started.
  client.send(get("/api/other"));
  auto busy = client.answer();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_TRUE(busy->body.starts_with(R"({"error":"the daemon is busy: no worker could take this within 0 s; )"))
      << busy->body;
}

// The services that take a connection over: each says on the wire what it
// was handed.
class FakeHubLink : public HubLinkService {
 public:
  void hub_link_upgrade(DeadlineStream& stream, const HttpHeaders& headers, std::string buffered) override {
    const std::string said = fmt::format("hub {} {}", headers.at(":peer").empty() ? "-" : "peer", buffered);
    (void)stream.write_all(fmt::format("HTTP/1.1 101 Switching Protocols\r\nContent-Length: {}\r\n\r\n{}",
                                       said.size(), said));
  }
};

class FakeHosts : public HostService {
 public:
  std::pair<uint16_t, std::string> answer_host_join(std::string_view, const HttpHeaders& headers,
                                                    std::string_view body) override {
    return {201, fmt::format(R"({{"body":"{}","type":"{}"}})", body, headers.at("content-type"))};
  }
  void host_wire_upgrade(DeadlineStream& stream, std::string buffered, const HttpHeaders&,
                         std::string_view) override {
    const std::string said = "wire " + buffered;
    (void)stream.write_all(fmt::format("HTTP/1.1 101 Switching Protocols\r\nContent-Length: {}\r\n\r\n{}",
                                       said.size(), said));
  }
};

TEST_F(WebListenerTest, UpgradesAndTheHostJoinAreDecidedOnTheHeadAlone) {
  hub_link = std::make_shared<FakeHubLink>();
  hosts = std::make_shared<FakeHosts>();
  ListenLimits limits;
  limits.max_long_lived = 1;
  start(limits);
  const std::string upgrade = "Upgrade: WebSocket\r\nConnection: Upgrade\r\n";
  struct Case {
    std::string request;
    std::string body;  // of the answer; empty: the router's echo
  };
  const Case cases[] = {
      // The bytes after the head go to the handler that takes the connection.
      {get("/host/connect", upgrade) + "early", "wire early"},
      {get("/link", upgrade) + "frame", "hub peer frame"},
      {get("/cloud/link/acme?x=1", upgrade), "hub peer "},
      // A query, another method or no upgrade make an ordinary request.
      {get("/host/connect?x=1", upgrade), ""},
      {"POST /host/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", ""},
      {get("/link"), ""},
      {get("/linked", upgrade), ""},
      {"POST /host/join HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/x\r\nContent-Length: 2\r\n\r\nhi",
       R"({"body":"hi","type":"text/x"})"},
  };
  for (const Case& c : cases) {
    Client tls(port, ca_pem);
    ASSERT_TRUE(tls.handshaken());
    tls.send(c.request);
    auto a = tls.answer();
    ASSERT_TRUE(a) << c.request;
    if (c.body.empty()) {
      EXPECT_EQ(a->status, 200) << c.request;
      EXPECT_EQ(echo(*a)["target"], c.request.substr(c.request.find(' ') + 1, c.request.find(" HTTP") - c.request.find(' ') - 1));
      continue;
    }
    EXPECT_EQ(a->body, c.body) << c.request;
    if (c.request.starts_with("POST /host/join")) {
      EXPECT_EQ(a->status_line, "HTTP/1.1 201 ");
      EXPECT_EQ(a->headers.front(), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    }
  }
  // Over plain HTTP the wire is refused by its own words.
  Client plain(port);
  plain.send(get("/host/connect", upgrade + "Sec-WebSocket-Key: k\r\n"));
  auto refused = plain.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"error":"a host connects over https"})");

  // With the one long-lived place taken, the next wire is turned away.
  ListenLimits none;
  none.max_long_lived = 0;
  listener = {};
  start(none);
  Client full(port, ca_pem);
  full.send(get("/host/connect", upgrade));
  auto busy = full.answer();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy->body, R"({"error":"Service Unavailable"})");
  EXPECT_EQ(busy->header("Connection"), "close");
  // Without a hub link, /link is an ordinary request.
  hub_link = nullptr;
  listener = {};
  start();
  Client bare(port, ca_pem);
  bare.send(get("/link", upgrade));
  auto ordinary = bare.answer();
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(echo(*ordinary)["target"], "/link");
}

TEST_F(WebListenerTest, ABodyIsHeldToItsPathsLimit) {
  start({}, false);
  // /api/run with a query takes a body past 1 MiB; /api/poke is refused on
  // the head.
  const std::string big(1'048'577, 'x');
  Client run(port, std::nullopt, 10000ms);
  run.send("POST /api/run?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n" + big);
  auto read = run.answer();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(echo(*read)["length"], 1'048'577);
  Client poke(port);
  poke.send("POST /api/poke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n");
  auto refused = poke.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  // Chunks: the framing counts against the limit too.
  Client chunks(port);
  // 7 bytes of size line and 1,048,569 of data fill the limit; the data's
  // line end goes past it.
  const std::string chunk(1'048'569, 'y');
  chunks.send(fmt::format("POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
                          chunk.size(), chunk));
  auto framed = chunks.answer();
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->status, 413);
}

TEST(AnswerPool, OutcomesAndTheFirstAverage) {
  auto pool = std::make_shared<AnswerPool>("t", 2);
  auto answered = pool->run_on_pool(2s, [] {
    std::this_thread::sleep_for(50ms);
    WireAnswer a;
    a.status = 201;
    return a;
  });
  ASSERT_TRUE(std::holds_alternative<PoolAnswered>(answered));
  EXPECT_EQ(std::get<PoolAnswered>(answered).answer.status, 201);
  EXPECT_GE(pool->average_secs(), 0.05);
  EXPECT_TRUE(std::holds_alternative<PoolDropped>(
      pool->run_on_pool(2s, []() -> WireAnswer { throw std::runtime_error("gone"); })));
  // Work that is still going when its caller stops waiting, however long
  // the caller took to get there: it ends once the test lets it go.
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(std::holds_alternative<PoolSlow>(pool->run_on_pool(50ms, [let_go] {
    while (!let_go->load()) std::this_thread::sleep_for(5ms);
    return WireAnswer{};
  })));
  let_go->store(true);
}

// A pool shut down while its work runs finishes that work, takes no more,
// and each of its threads ends.
TEST(AnswerPool, AShutDownPoolFinishesItsWorkAndItsThreadsEnd) {
  auto pool = std::make_shared<AnswerPool>("t", 2);
  std::promise<void> started, release;
  std::shared_future<void> go = release.get_future().share();
  std::thread caller([&] {
    auto got = pool->run_on_pool(30s, [&] {
      started.set_value();
      go.wait();
      WireAnswer a;
      a.status = 202;
      return a;
    });
    ASSERT_TRUE(std::holds_alternative<PoolAnswered>(got));
    EXPECT_EQ(std::get<PoolAnswered>(got).answer.status, 202);
  });
  started.get_future().wait();
  EXPECT_EQ(pool->live(), 1u);
  pool->shutdown();
  EXPECT_TRUE(std::holds_alternative<PoolBusy>(pool->run_on_pool(1s, [] { return WireAnswer{}; })));
  release.set_value();
  caller.join();
  EXPECT_TRUE(halvorix::testing::eventually([&] { return pool->live() == 0; }));
}

TEST(RequestLane, ByPathAndMethod) {
  struct Case {
    HttpMethod method;
    std::string target;
    std::string body;
    RequestLane lane;
  };
  const Case cases[] = {
      {HttpMethod::other, "/healthz?x=1", "", RequestLane::Inline},
      {HttpMethod::get, "/healthz/", "", RequestLane::Pooled},
      {HttpMethod::post, "/ca.crt", "", RequestLane::Pooled},
      {HttpMethod::get, "/ca.crt", "", RequestLane::Inline},
      {HttpMethod::get, "/assets", "", RequestLane::Pooled},
      {HttpMethod::get, "/assets/app.css", "", RequestLane::Inline},
      {HttpMethod::post, "/hook/acme", "", RequestLane::Inline},
      {HttpMethod::get, "/mcp", "", RequestLane::Pooled},
      {HttpMethod::post, "/mcp", R"({"method":"tools/call","params":{"name":"run_log"}})", RequestLane::Streaming},
      {HttpMethod::post, "/mcp", R"({"method":"tools/call","params":{"name":"runs"}})", RequestLane::Pooled},
      {HttpMethod::post, "/mcp", "not json", RequestLane::Pooled},
      {HttpMethod::get, "/api/watch?since=1", "", RequestLane::Streaming},
      {HttpMethod::post, "/api/watch?since=1", "", RequestLane::Streaming},
      {HttpMethod::get, "/live", "", RequestLane::Streaming},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.target = c.target;
    r.body = c.body;
    EXPECT_EQ(request_lane(r), c.lane) << c.target << " " << c.body;
  }
}

TEST(ListenLimits, WaitsFollowTheReadDeadline) {
  struct Case {
    uint64_t read;
    std::chrono::nanoseconds api, long_wait;
  };
  const Case cases[] = {
      {30, 20s, 30s},
      {31, 20s + 666'666'666ns, 30s + 166'666'666ns},
      {1, 2s, 25s + 500'000'000ns},
  };
  for (const Case& c : cases) {
    auto limits = listen_limits_for(c.read);
    EXPECT_EQ(limits.api_wait, c.api) << c.read;
    EXPECT_EQ(limits.long_wait, c.long_wait) << c.read;
  }
  EXPECT_GT(listen_limits_for(UINT64_MAX).api_wait, 0s);
}

TEST(LocalRequest, LoopbackPeersNamingThisMachine) {
  struct Case {
    const char* peer;
    std::optional<std::string_view> host;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, true},        {"127.0.0.1", "localhost:7171", true},
      {"127.0.0.1", "[::1]:7171", true},        {"127.0.0.1", "app.localhost", true},
      {"::1", "0.0.0.0", true},                 {"::ffff:127.0.0.1", "127.0.0.5", true},
      {"127.0.0.1", "ci.example", false},       {"127.0.0.1", "[]", false},
      {"10.0.0.2", std::nullopt, false},        {"127.0.0.1", "10.0.0.2:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_request(c.peer, c.host), c.local) << c.peer << " " << *c.host;
}

TEST_F(WebListenerTest, ARenewedCertificateServesNewHandshakesAndOldOnesKeepTheirs) {
  start();
  Client before(port, ca_pem);
  ASSERT_TRUE(before.handshaken());
  const std::string old_cert = before.peer_certificate_der();

  // Nothing to do: nothing printed, the same certificate.
  ::testing::internal::CaptureStderr();
  renew_ui_tls(*ui);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  {
    Client same(port, ca_pem);
    EXPECT_EQ(same.peer_certificate_der(), old_cert);
  }

  // A leaf near its end is issued again and swapped in.
  auto record = nlohmann::json::parse(slurp(dir / "tls" / "leaf.json"));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  record["not_before"] = now - 300 * 86400;
  // Half a day past 98 days, so the days left read 98 however long the renewal takes.
  record["not_after"] = now + 98 * 86400 + 43200;
  put(dir / "tls" / "leaf.json", record.dump());
  ::testing::internal::CaptureStderr();
  renew_ui_tls(*ui);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "halvorix: the UI's certificate is renewed (" + current_ui_url(*ui) + ")\n");
  Client after(port, ca_pem);
  ASSERT_TRUE(after.handshaken());
  EXPECT_NE(after.peer_certificate_der(), old_cert);
  EXPECT_EQ(ui_tls_view(*ui)["reason"], "renewal");
  EXPECT_EQ(ui_tls_view(*ui)["why"], "two thirds of its life gone (it expires in 98 days)");
  // The connection opened before goes on with the certificate it has.
  before.send(get("/still"));
  auto still = before.answer();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  EXPECT_EQ(before.peer_certificate_der(), old_cert);
}

TEST_F(WebListenerTest, FailingRenewalsAreSaidOncePerTextAndASuccessClearsThem) {
  auto files_ui = [&](const std::string& cert) {
    put(dir / "setup.json",
        fmt::format(R"({{"ui":{{"reach":"localhost","port":0,"cert":"files","cert_file":"{}","key_file":"{}"}}}})",
                    cert, (dir / "nokey.pem").string()));
  };
  files_ui((dir / "missing1.pem").string());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) renew_ui_tls(*ui);
  files_ui((dir / "missing2.pem").string());
  renew_ui_tls(*ui);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("halvorix: the UI keeps its last certificate: " + (dir / "missing1.pem").string()), 0u) << said;
  size_t lines = 0;
  for (char c : said) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << said;
  EXPECT_TRUE(ui_tls_view(*ui)["error"].get<std::string>().contains("missing2.pem"));
  std::filesystem::remove(dir / "setup.json");
  renew_ui_tls(*ui);
  EXPECT_TRUE(ui_tls_view(*ui)["error"].is_null());
  EXPECT_EQ(ui_tls_view(*ui)["private_ca"], true);
}

TEST_F(WebListenerTest, OwnFilesThatDoNotLoadAtBootFallBackToTheInstallsCa) {
  put(dir / "setup.json",
      R"({"ui":{"reach":"localhost","port":8443,"cert":"files","host":"ui.example","cert_file":"/nonexistent/c.pem","key_file":"/nonexistent/k.pem"}})");
  ::testing::internal::CaptureStderr();
  auto state = start_ui_tls(dir, "127.0.0.1:7171");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_TRUE(said.starts_with("halvorix: the UI's own certificate does not load, the install's CA serves it "
                               "meanwhile: /nonexistent/c.pem"))
      << said;
  auto view = ui_tls_view(**state);
  EXPECT_EQ(view["cert"], "ip");
  EXPECT_EQ(view["url"], "https://127.0.0.1:8443");
  EXPECT_TRUE(view["error"].get<std::string>().starts_with("/nonexistent/c.pem"));
  EXPECT_EQ(view["private_ca"], true);
}

TEST_F(WebListenerTest, StoppedListenersReleaseTheirPort) {
  start({}, false);
  Client before(port);
  before.send(get("/x"));
  ASSERT_TRUE(before.answer());
  stop_listener(listener);
  Client after(port);
  EXPECT_FALSE(after.connected());
  EXPECT_TRUE(bind_ui_listener(fmt::format("127.0.0.1:{}", port)));
}

}  // namespace halvorix::daemon::web_listener_test
