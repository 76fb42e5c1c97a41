#pragma once
// A whole web face for tests: the install's CA and UI certificate under a
// home, the router over the live tenants, and the listener on a free
// loopback port.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_routes.hpp"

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

}  // namespace halvorix::daemon::web_fixture
