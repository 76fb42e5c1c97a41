#pragma once
// Calling ops in tests without the web face: token holders as the shell
// mints them, what a call answered (the status and the answer or the
// error's body), and a home holding the tenant "acme" with its service.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tokens.hpp"
#include "store/secret_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::op_fixture {

inline TokenHolder holder(TokenScopes scopes, std::string who = "ann", std::vector<std::string> reach = {},
                          TokenVia via = TokenVia::shell) {
  TokenHolder t;
  t.id = "t0";
  t.who = std::move(who);
  t.scopes = scopes;
  t.reach = std::move(reach);
  t.agent = scopes.has(TokenScope::agent);
  t.via = via;
  return t;
}

// What a call answered: 200 and the answer, or the error's status and body.
struct Answered {
  int status = 200;
  nlohmann::json body;
};

inline Answered answered(const Result<nlohmann::json>& r) {
  if (r) return {200, *r};
  Answered a;
  a.status = op_error_json(r.error(), a.body);
  return a;
}

// A home with the tenant "acme" and its service, and the context its ops
// are called in.
class AcmeOpsTest : public ::testing::Test {
 protected:
  void open_acme(std::string_view prefix) {
    dir = halvorix::testing::make_temp_dir(std::string(prefix));
    ASSERT_FALSE(dir.empty());
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home", {"acme"}));
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home.path, home.store,
                                              ForgeClientFactory{});
    ctx = OpContext{service, home.secrets, CallerVia::token};
  }
  void TearDown() override {
    ctx = {};
    service.reset();
    std::filesystem::remove_all(dir);
  }
  Answered call_as(const TokenHolder& t, std::string_view op,
                   const nlohmann::json& args = nlohmann::json::object()) {
    return answered(call_op(ctx, t, op, args));
  }
  seam::TenantStore ts() const { return service->tenant_store(); }

  std::filesystem::path dir;
  Home home;
  ServiceHandle service;
  OpContext ctx;
};

}  // namespace halvorix::daemon::op_fixture
