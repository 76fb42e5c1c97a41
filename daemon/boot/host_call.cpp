/*
 * Runs one named op for the host, either in this process or through the running daemon, depending
 * on who holds the home. host_call looks the op up, then waits for the daemon: if it gets the lock
 * itself it goes on to run_host_call_here, otherwise it posts the op to the address in the run
 * file with the host's credential. Tenant ops need a named tenant on both paths, while other ops
 * take it as an optional argument. The page runners at the end call the host dispatcher directly,
 * without the lock or the wait.
 */
#include "daemon/boot/host_call.hpp"

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "bound/deadlines.hpp"
#include "bound/http.hpp"
#include "core/error_records.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/boot.hpp"
#include "daemon/boot/daemon_lock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/pull/host_records.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_host_call {

// The host itself, as the caller of an op run on this machine.
TokenHolder host_caller() {
  // Ops run in this process carry no token to check, so the caller is built here with the admin
  // scope and marked as local.
  TokenHolder h;
  h.who = "host";
  h.scopes = TokenScopes{TokenScope::admin};
  h.via = TokenVia::local;
  return h;
}

bool is_tenant_op(const OpSpec& op) { return op_class(op) == OpClass::tenant; }

// A POST of the op to the running daemon with the host's token. No
// redirect is followed: the body can hold a secret.
Result<nlohmann::json> post_op(std::string_view url, std::string_view token, std::string_view op,
                               const nlohmann::json& args) {
  bound::HttpAgent agent = bound::bounded_http_agent_default();
  // A redirect therefore comes back as a status outside 200 to 299 and ends as a failure below.
  agent.follow_redirects = false;
  auto request = bound::http_request(agent, "POST", fmt::format("{}/api/{}", url, op));
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  auto response = bound::bounded_http_request_with_body(request, args);
  if (!response) return fail("the daemon did not answer: {}", response.error().to_string());
  // Parsing without exceptions gives a discarded value for bad JSON, which is an error on success
  // but is tolerated on failure.
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (response->status >= 200 && response->status < 300) {
    if (body.is_discarded()) return fail("the daemon's answer is not JSON");
    return body;
  }
  // A failure whose body is not JSON keeps its raw text under `error`, so the status and the
  // message both still reach the caller.
  if (body.is_discarded()) body = nlohmann::json{{"error", response->body}};
  return fail(core::error_from(core::ApiFailure{static_cast<uint16_t>(response->status), std::move(body)}));
}

}  // namespace detail_host_call

Result<nlohmann::json> run_host_call_here(const Home& home, const std::optional<std::string>& tenant,
                                          std::string_view name, const nlohmann::json& given) {
  HX_ASSIGN(const OpSpec* op, find_op(name));
  // The joined hosts are backends here as in the daemon.
  install_joined_hosts_reader();
  // Null stands for no arguments. Other non-object values pass through unchanged, and the tenant
  // is not added to them.
  nlohmann::json args = given.is_null() ? nlohmann::json::object() : given;
  if (!detail_host_call::is_tenant_op(*op)) {
    // The tenant named by the caller replaces one already in the arguments.
    if (tenant && args.is_object()) args["tenant"] = *tenant;
    return dispatch_host_op(home, detail_host_call::host_caller(), op->name, args);
  }
  if (!tenant) return fail("`{}` is a tenant's: name the tenant", op->name);
  // The name is resolved against the store first, so a service is built only for a tenant that
  // could be read.
  HX_ASSIGN(seam::TenantId id, read_tenant(*home.store, *tenant));
  HX_ASSIGN(LiveTenant live, build_tenant_service(home, id.str()));
  const OpContext ctx{live.service, live.secrets, CallerVia::host};
  HX_ASSIGN(nlohmann::json answer,
            dispatch_tenant_op(ctx, detail_host_call::host_caller(), op->name, args, ComputeView{}));
  shape_answer(answer);
  return answer;
}

Result<nlohmann::json> host_call(const Home& home, const std::optional<std::string>& tenant, std::string_view name,
                                 const nlohmann::json& given, const HostCallSender& sender) {
  const uint64_t timeout = bound::current_deadlines().total;
  HX_ASSIGN(const OpSpec* op, find_op(name));
  if (detail_host_call::is_tenant_op(*op)) {
    if (!tenant) return fail("`{}` is a tenant's: name the tenant", op->name);
    // Checked before the wait, so a wrong tenant name fails at once instead of after the daemon's
    // timeout. The resolved id is not needed here.
    HX_TRY(read_tenant(*home.store, *tenant));
  }
  HX_ASSIGN(DaemonWait wait, wait_for_daemon(home.path, timeout));
  // Holding the lock means no daemon owns the home, so the op may work on its files directly.
  // Otherwise the wait carries the run file of a live daemon, which is read below.
  if (wait.locked()) {
    // An op this build does not answer is not waiting on a daemon: no
    // daemon could answer it.
    if (op->live) HX_TRY(check_op_wired(*op));
    if (op->live)
      return fail("`{}` reads the running daemon's memory and none is running here (start it: halvorix daemon)",
                  op->name);
    // The lock is held until `wait` goes, when the op has returned.
    return run_host_call_here(home, tenant, op->name, given);
  }
  const RunFile running = *wait.running;
  nlohmann::json args = given.is_null() ? nlohmann::json::object() : given;
  if (tenant && args.is_object()) args["tenant"] = *tenant;
  if (running.host.empty()) return fail("the daemon holds no credential for the host (restart it)");
  // An empty sender means the real HTTP post; a caller can pass its own to replace the transport.
  const HostCallSender send = sender ? sender : HostCallSender(detail_host_call::post_op);
  return send(running.url, running.host, op->name, args);
}

std::optional<std::string> daemon_ui_url(const Home& home) {
  {
    // The url saved in the setup file wins and needs no daemon. A missing file, unreadable JSON or
    // a url that is not a string falls through to asking the daemon.
    std::ifstream in(home.path / "setup.json", std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      auto setup = base::json_value_from_bytes(text.str()).value_or(nlohmann::json::value_t::discarded);
      if (setup.is_object() && setup.contains("url") && setup["url"].is_string())
        return setup["url"].get<std::string>();
    }
  }
  auto wait = wait_for_daemon(home.path, bound::current_deadlines().total);
  // Taking the lock proves that no daemon is running to ask; the lock goes again when this
  // returns.
  if (!wait || wait->locked()) return std::nullopt;
  const RunFile running = *wait->running;
  if (running.host.empty()) return std::nullopt;
  // The answer is a convenience, so the request has its own limit of three seconds, and every
  // failure from here on gives none instead of an error.
  auto request = bound::http_request(bound::bounded_http_agent(std::chrono::seconds(3)), "GET",
                                     fmt::format("{}/healthz", running.url));
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", running.host));
  auto response = bound::bounded_http_request(request);
  if (!response) return std::nullopt;
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (!body.is_object() || !body.contains("ui") || !body["ui"].is_object()) return std::nullopt;
  const auto& ui = body["ui"];
  if (!ui.contains("url") || !ui["url"].is_string()) return std::nullopt;
  return ui["url"].get<std::string>();
}

HostPageOpRunner host_page_op_runner(const Home& home, TokenHolder caller) {
  // The runner owns copies of the home and the caller, so it can outlive both arguments; the
  // copied home still shares its stores and caches.
  return [home, caller = std::move(caller)](std::string_view op, const nlohmann::json& args) -> Result<nlohmann::json> {
    auto answer = dispatch_host_op(home, caller, op, args);
    // The error is flattened to its text, so a page gets a plain message and not the structured
    // API error.
    if (!answer) return fail(answer.error().to_string());
    return answer;
  };
}

// For callers that have only a name: it is given the admin scope and marked as a session, so
// whoever calls this must have settled that right beforehand.
HostPageOpRunner host_page_op_runner(const Home& home, std::string caller) {
  TokenHolder holder;
  holder.who = std::move(caller);
  holder.scopes = TokenScopes{TokenScope::admin};
  holder.via = TokenVia::session;
  return host_page_op_runner(home, std::move(holder));
}

}  // namespace halvorix::daemon
