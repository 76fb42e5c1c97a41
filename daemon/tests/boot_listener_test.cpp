// The daemon's listening socket: the liveness answer of the web router,
// and the move of the listener when the UI's address changes.

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "bound/deadlines.hpp"
#include "bound/http.hpp"
#include "daemon/boot/boot.hpp"
#include "daemon/boot/connection_gate.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::boot_listener_test {

using boot_fixture::TempDir;
using namespace std::chrono_literals;

class ListenerTest : public TempDir {
 protected:
  void TearDown() override {
    bound::forget_loaded_deadlines();
    TempDir::TearDown();
  }
  static bound::HttpResponse get(const std::string& url) {
    auto answer = bound::bounded_http_request(bound::http_request(bound::bounded_http_agent(5s), "GET", url));
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer ? *answer : bound::HttpResponse{};
  }
  // A plain listener's context over the web router, without host access.
  std::shared_ptr<const ListenerContext> context_for(const std::filesystem::path& home) {
    auto web = std::make_shared<WebState>();
    web->home = home;
    web->tenants = live;
    web->version = "9.9.9";
    auto context = std::make_shared<ListenerContext>();
    context->home = home;
    context->live = live;
    context->router = std::make_shared<WebRouter>(web);
    context->version = "9.9.9";
    return context;
  }
  std::shared_ptr<LiveTenants> live = std::make_shared<LiveTenants>();
};

TEST_F(ListenerTest, AnswersTheLivenessCheckAndSaysWhenALoopIsOverdue) {
  put(dir / "update.json", R"({"to": "0.2.0", "at": 5})");
  auto socket = bind_ui_listener("127.0.0.1:0");
  ASSERT_TRUE(socket) << socket.error().to_string();
  auto handle = start_listener(context_for(dir), std::move(*socket));
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::string base = "http://" + handle->local_address;

  auto health = get(base + "/healthz?x=1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body),
            nlohmann::json::parse(R"({"engine":"9.9.9","last_swap":{"at":5,"to":"0.2.0"}})"));
  EXPECT_EQ(health.header("X-Halvorix-Engine"), "9.9.9");
  // The API asks for a token; a path that is no page is not found.
  auto api = get(base + "/api/ops");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(nlohmann::json::parse(api.body)["error"], "a token is required");
  EXPECT_EQ(get(base + "/healthz/").status, 404);
  // Without TLS state there is no CA to hand out.
  EXPECT_EQ(get(base + "/ca.crt").status, 404);

  auto disk = std::make_shared<store::DiskStore>(dir / "store");
  auto service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), dir, disk, nullptr);
  *service->pass_clock.lock() = std::chrono::steady_clock::now() - 5s;
  live->insert("acme", LiveTenant{service, nullptr});
  bound::Deadlines short_stall;
  short_stall.stall = 2;
  bound::store_deadlines(short_stall);
  EXPECT_EQ(get(base + "/healthz").status, 503);
  *service->pass_clock.lock() = std::chrono::steady_clock::now();
  EXPECT_EQ(get(base + "/healthz").status, 200);

  // Stopped, the listener takes no new connection; the port is free again.
  stop_listener(*handle);
  EXPECT_TRUE(bind_ui_listener(handle->local_address));
}

TEST_F(ListenerTest, AnAddressThatCannotBeBoundIsTriedOnce) {
  auto home = open_home_store(dir / "home");
  ASSERT_TRUE(home);
  auto context = context_for(home->path);
  auto first = bind_ui_listener("127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string old_address = *first->local_address();
  auto listening = serve_on(*home, std::move(*first), old_address, {}, context);
  ASSERT_TRUE(listening) << listening.error().to_string();

  auto taken = bind_ui_listener("127.0.0.1:0");  // holds its port
  ASSERT_TRUE(taken);
  const std::string busy = *taken->local_address();
  std::string last_failed;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(follow_ui_address(*home, *listening, last_failed, busy, {}, context));
  ASSERT_TRUE(follow_ui_address(*home, *listening, last_failed, busy, {}, context));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("halvorix: the UI stays on " + old_address + ": listening on " + busy)) << err;
  EXPECT_EQ(err.find("stays on", 30), std::string::npos) << err;
  EXPECT_EQ(last_failed, busy);
  EXPECT_EQ(get("http://" + old_address + "/healthz").status, 200);

  taken = ListenSocket();
  auto probe = bind_ui_listener("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string fresh = *probe->local_address();
  *probe = ListenSocket();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(follow_ui_address(*home, *listening, last_failed, fresh, {}, context));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "halvorix: the UI moved to " + fresh + " (http://" + fresh + ")\n");
  EXPECT_EQ(parse_run_file(slurp(run_file_path(home->path)))->url, "http://" + fresh);
  EXPECT_EQ(get("http://" + fresh + "/healthz").status, 200);
}

TEST(ListenAddress, AnAddressAndAPortAlone) {
  struct Case {
    std::string_view text;
    std::string_view host;  // empty: refused
    uint16_t port;
    bool ip;
    std::string_view why;  // the refusal's reason
  };
  const Case cases[] = {
      {"127.0.0.1:7171", "127.0.0.1", 7171, true, ""},
      {"0.0.0.0:0", "0.0.0.0", 0, true, ""},
      {"[::1]:8443", "::1", 8443, true, ""},
      {"[::ffff:10.0.0.2]:443", "::ffff:10.0.0.2", 443, true, ""},
      {"localhost:+80", "localhost", 80, false, ""},
      {"ci-1.example.org.:65535", "ci-1.example.org.", 65535, false, ""},
      {"127.0.0.1:99999", "", 0, false, "its port 99999 is past 65535"},
      {"127.0.0.1:65536", "", 0, false, "its port 65536 is past 65535"},
      {"127.0.0.1:", "", 0, false, "its port `` is not a number"},
      {"127.0.0.1:8o", "", 0, false, "its port `8o` is not a number"},
      {"localhost", "", 0, false, "it has no port"},
      {"[::1]", "", 0, false, "it has no port"},
      {"[::1", "", 0, false, "its `[` opens an IPv6 address that no `]` closes"},
      {"999.1.1.1:80", "", 0, false, "`999.1.1.1` is not an IPv4 address"},
      {"10.1.2:80", "", 0, false, "`10.1.2` is not an IPv4 address"},
      {":8443", "", 0, false, "it names no host (0.0.0.0 listens on every address of this machine)"},
      {"::1:80", "", 0, false, "an IPv6 address goes in square brackets, as [::1]:7171"},
      {"[1.2.3.4]:80", "", 0, false, "`[1.2.3.4]` is not an IPv6 address"},
      {"a_b:80", "", 0, false, "`a_b` is neither an IP address nor a host name"},
      {"-a.example:80", "", 0, false, "`-a.example` is neither an IP address nor a host name"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_listen_address(c.text);
    if (!c.host.empty()) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
      EXPECT_EQ(parsed->host, c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
      EXPECT_EQ(parsed->is_ip, c.ip) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().to_string(),
                fmt::format("`{}` is not an address to listen on: {}; write host:port, as 127.0.0.1:7171, "
                            "0.0.0.0:7171 or [::1]:7171",
                            c.text, c.why));
    }
  }
  // The listener binds a host name too.
  EXPECT_TRUE(bind_ui_listener("localhost:0"));
}

// Sockets 100 and up hold a byte not yet read: a request on its way.
bool quiet_below_100(int fd) { return fd < 100; }

TEST(ConnectionGate, APeerAtItsBoundGivesUpAKeptConnectionElseTheNewOneIsTurnedAway) {
  ConnectionGate gate(2, 10, quiet_below_100);
  auto a1 = gate.admit("a", 1);
  auto a2 = gate.admit("a", 2);
  ASSERT_TRUE(a1.id && a2.id);
  EXPECT_FALSE(a1.evicted || a2.evicted);
  // Neither has had a request yet: a fresh connection is never cut for its
  // own peer, its request may be on its way.
  auto turned = gate.admit("a", 3);
  EXPECT_FALSE(turned.id || turned.evicted);
  // A kept-alive one waiting for its next request yields its place; one
  // being answered is passed over.
  gate.answering(*a1.id);
  gate.waiting(*a1.id);
  gate.answering(*a2.id);
  auto a3 = gate.admit("a", 3);
  ASSERT_TRUE(a3.id);
  EXPECT_EQ(a3.evicted, a1.id);
  EXPECT_EQ(gate.open_from("a"), 2u);
  gate.leave(*a1.id);  // the evicted one ending later changes nothing
  EXPECT_EQ(gate.open_from("a"), 2u);
  // A kept one whose socket holds bytes has its next request coming: kept.
  gate.waiting(*a2.id);
  ConnectionGate busy(1, 10, quiet_below_100);
  auto b1 = busy.admit("b", 100);
  busy.waiting(*b1.id);
  EXPECT_FALSE(busy.admit("b", 4).id);
  EXPECT_EQ(gate.admit("a", 4).evicted, a2.id);
  // Another peer is counted apart.
  EXPECT_FALSE(gate.admit("c", 5).evicted);
  EXPECT_EQ(gate.open(), 3u);
}

TEST(ConnectionGate, TheBoundOfAllTakesAKeptConnectionOfAnyPeerThenAFreshOne) {
  ConnectionGate gate(10, 3, quiet_below_100);
  auto a1 = gate.admit("a", 1);
  auto a2 = gate.admit("a", 2);
  auto b1 = gate.admit("b", 3);
  gate.answering(*a1.id);
  gate.answering(*b1.id);
  gate.waiting(*b1.id);
  // b's kept one goes before a's fresh one, though it is younger.
  auto c1 = gate.admit("c", 4);
  EXPECT_EQ(c1.evicted, b1.id);
  // Then the oldest fresh one, of whichever peer.
  auto c2 = gate.admit("c", 5);
  EXPECT_EQ(c2.evicted, a2.id);
  // When every one is answered or has bytes waiting, the new one is turned
  // away.
  gate.answering(*c1.id);
  ConnectionGate full(10, 1, quiet_below_100);
  (void)full.admit("a", 100);
  EXPECT_FALSE(full.admit("b", 6).id);
  gate.answering(*c2.id);
  auto turned = gate.admit("d", 6);
  EXPECT_FALSE(turned.id || turned.evicted);
  EXPECT_EQ(gate.open(), 3u);
  gate.leave(*a1.id);
  EXPECT_EQ(gate.open_from("a"), 0u);
}

}  // namespace halvorix::daemon::boot_listener_test
