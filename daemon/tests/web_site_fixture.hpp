#pragma once
// A whole web face for tests: the install's CA and UI certificate under a
// home, the router over the live tenants, and the listener on a free
// loopback port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_routes.hpp"
#include "store/secret_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::web_fixture {

struct TestSite {
  std::shared_ptr<UiTlsState> ui;
  std::shared_ptr<WebState> state;
  std::string ca_pem;
  ListenerHandle listener;
  uint16_t port = 0;
};

inline Result<TestSite> start_test_site(const std::shared_ptr<Home>& home, const std::shared_ptr<LiveTenants>& live) {
  TestSite site;
  HX_ASSIGN(site.ui, start_ui_tls(home->path, "127.0.0.1:0"));
  auto ca = current_ca_pem(*site.ui);
  if (!ca) return fail("the install's CA could not be read");
  site.ca_pem = std::move(*ca);
  site.state = std::make_shared<WebState>();
  site.state->home = home->path;
  site.state->host = home;
  site.state->tenants = live;
  site.state->tls = site.ui;
  site.state->version = "9.9.9";
  auto context = std::make_shared<ListenerContext>();
  context->home = home->path;
  context->live = live;
  context->ui = site.ui;
  context->router = std::make_shared<WebRouter>(site.state);
  context->version = "9.9.9";
  HX_ASSIGN(auto socket, bind_ui_listener("127.0.0.1:0"));
  HX_ASSIGN(site.listener, start_listener(context, std::move(socket)));
  site.port = parse_bind_addr(site.listener.local_address).second;
  return site;
}

// A home holding the tenant "acme" with its service live, and the web face
// over it on a free loopback port, for tests that talk to the listener.
class AcmeSiteTest : public ::testing::Test {
 protected:
  // The home under a fresh temporary directory named after `prefix`, with
  // "acme" added and its service live.
  void open_acme(std::string_view prefix) {
    set_token_cache_settle_secs(0);
    dir = halvorix::testing::make_temp_dir(std::string(prefix));
    ASSERT_FALSE(dir.empty());
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home", {"acme"}));
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home->path, home->store,
                                              ForgeClientFactory{});
    live->insert("acme", LiveTenant{service, home->secrets});
  }
  // The listener started over the home.
  void serve() {
    auto site = start_test_site(home, live);
    ASSERT_TRUE(site) << site.error().to_string();
    ui = site->ui;
    state = site->state;
    ca_pem = site->ca_pem;
    listener = std::move(site->listener);
    port = site->port;
    listening = true;
  }
  void TearDown() override {
    if (listening) stop_listener(listener);
    service.reset();
    std::filesystem::remove_all(dir);
  }

  // One request over a fresh TLS connection.
  Answer send(std::string_view method, std::string_view target, std::string_view headers = "",
              std::string_view body = "") {
    Client client(port, ca_pem, std::chrono::milliseconds(30000));
    EXPECT_TRUE(client.handshaken());
    client.send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n{}\r\n{}", method, target,
                            body.size(), headers, body));
    auto a = client.answer(method == "HEAD");
    EXPECT_TRUE(a) << method << " " << target;
    return a ? *a : Answer{};
  }
  // One op POSTed to the API with `token`: the status and the JSON body
  // (discarded when the body is not JSON).
  std::pair<int, nlohmann::json> post_op(std::string_view token, std::string_view op,
                                         const nlohmann::json& args = nlohmann::json::object()) {
    auto a = send("POST", fmt::format("/api/{}", op), bearer(token), args.dump());
    return {a.status, nlohmann::json::parse(a.body, nullptr, false)};
  }
  static std::string bearer(std::string_view token) { return fmt::format("Authorization: Bearer {}\r\n", token); }
  static nlohmann::json body_of(const Answer& a) { return nlohmann::json::parse(a.body); }
  static std::vector<std::string> cookies(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& [n, v] : a.headers)
      if (n == "Set-Cookie") out.push_back(v);
    return out;
  }

  std::filesystem::path dir;
  std::shared_ptr<Home> home;
  std::shared_ptr<LiveTenants> live = std::make_shared<LiveTenants>();
  ServiceHandle service;
  std::shared_ptr<UiTlsState> ui;
  std::shared_ptr<WebState> state;
  std::string ca_pem;
  ListenerHandle listener;
  bool listening = false;
  uint16_t port = 0;
};

// The site for the work operations: the agent hosts robo and bot and the
// reader ann of "acme", and its repo acme/app that lands on main; the work
// clock may run `offset` seconds ahead.
class AgentSiteTest : public AcmeSiteTest {
 protected:
  // The three tokens, minted at `now`, and the repo.
  void add_agents_and_app(uint64_t now) {
    const TokenPlace tenant = TokenPlace::of(service->tenant_store());
    robo = mint_at_shell(tenant, "robo", {TokenScope::agent}, 0, now)->token;
    bot = mint_at_shell(tenant, "bot", {TokenScope::agent}, 0, now)->token;
    reader = mint_at_shell(tenant, "ann", {TokenScope::read}, 0, now)->token;
    auto repo = new_repo("acme/app");
    ASSERT_TRUE(repo);
    repo->targets = {"main"};
    ASSERT_TRUE(save_repo(service->tenant_store(), *repo, std::nullopt));
  }

  std::string robo, bot, reader;
  std::atomic<uint64_t> offset{0};
};

}  // namespace halvorix::daemon::web_fixture
