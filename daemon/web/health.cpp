// The liveness check, `/healthz`: public, the running version, the last
// swap and the fingerprint of the install's CA (no secret: it is what a
// login compares); to a caller with a host token also how busy the daemon
// is, whether it is paused for an update and the UI certificate's state.

#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "bound/checked_lock.hpp"
#include "bound/deadlines.hpp"
#include "core/clock.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "daemon/supervise/update_view.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/service_questions.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_health {

nlohmann::json last_swap(const std::filesystem::path& home) {
  if (home.empty()) return nullptr;
  auto text = read_update_json(home);
  if (!text) return nullptr;
  return json_value_opt(*text).value_or(nullptr);
}

}  // namespace detail_health

HttpResponse healthz(const WebState& state, const HttpHeaders& headers) {
  auto reading = bound::status_read_enter();
  const bool full = state.has_host_access() && bearer_token_valid(headers, state.host_tokens());
  const auto stall = bound::seconds_as_duration(bound::current_deadlines().stall);
  ServiceList tenants;
  if (state.tenants) tenants = state.tenants->live_tenant_list();
  const bool ok = !some_loop_stalled(tenants, stall);

  std::filesystem::path home = state.home;
  if (home.empty() && !tenants.empty()) home = tenants.front().second.service->home;
  nlohmann::json body = nlohmann::json::object();
  body["engine"] = state.version;
  body["last_swap"] = detail_health::last_swap(home);
  if (full) {
    // The supervisor pauses the install in its own home, which a daemon
    // with no tenant yet has too: it is quiet as soon as nothing runs.
    const bool paused = (!home.empty() && pause_marker_fresh(home)) || some_service_paused(tenants);
    body["ok"] = ok;
    // The jobs of services still at work, and every job held.
    body["busy"] = jobs_held_not_quiet(tenants);
    body["running"] = jobs_held(tenants);
    body["paused"] = paused;
    // Quiet is the count's alone: a job whose process was recorded as
    // started is carried by the daemon after a swap, however long it runs.
    body["quiet"] = paused && work_in_flight() == 0;
    // The update pause and the adoption record come with the supervisor's
    // update work. The update state is the quick view: it reads folder
    // names only, so a health look every few seconds costs nothing.
    body["pause"] = nullptr;
    body["adoption"] = nullptr;
    body["updates"] = home.empty() ? nlohmann::json(nullptr) : quick_update_view(home, state.version);
    body["ui"] = state.tls ? ui_tls_view(*state.tls) : nlohmann::json(nullptr);
  } else if (state.tls) {
    const auto fingerprint = current_ca_fingerprint(*state.tls);
    body["ui"] = {{"ca_fingerprint", fingerprint ? nlohmann::json(*fingerprint) : nlohmann::json(nullptr)}};
  }
  return json_response(ok ? 200 : 503, body);
}

}  // namespace halvorix::daemon
