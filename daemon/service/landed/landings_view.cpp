/*
 * Turns the stored landing records into a JSON array, and that array into alarms.
 * landed_release_record corrects cut-off runs in its copy only, leaving the store as it was. The
 * alarms of a tenant read that corrected copy back through viewed_landings, so they see
 * "interrupted" where the store still says "running", and a view that cannot be made yields no
 * alarms instead of an error.
 */
#include "daemon/service/landed/landings_view.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "daemon/service/landed/landed_targets.hpp"
#include "daemon/service/service.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

namespace detail_landings_view {

// The landings the view gives, read back; none when it cannot be made or a
// row does not read.
std::vector<Landing> viewed_landings(TenantService& service) {
  auto view = landed_release_record(service);
  if (!view || !view->is_array()) return {};
  std::vector<Landing> out;
  for (const nlohmann::json& row : *view) {
    auto landing = landing_from_value(row);
    if (!landing) return {};
    out.push_back(std::move(*landing));
  }
  return out;
}

}  // namespace detail_landings_view

Result<nlohmann::json> landed_release_record(TenantService& service) {
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(auto keys, seam::store_list(store, "landed/"));
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& key : keys) {
    if (!key.ends_with(".json")) continue;
    HX_ASSIGN(auto bytes, seam::store_read(store, key));
    // A record that is gone by the time it is read is skipped, whereas a failed read ends the
    // whole view.
    if (!bytes) continue;
    auto landing = landing_from_json(*bytes);
    if (!landing) continue;
    // The key is built from the record's own repo and target and must match the claimed one
    // exactly, or a live run would be shown as interrupted.
    const bool cut_off =
        landing->running && !is_running_landing(running_landing_key(service, landing->repo, landing->to));
    if (cut_off) {
      for (StepRun& step : landing->steps) {
        if (step.state != kStepRunning) continue;
        // The old detail becomes part of the new text: "uploading" turns into "the daemon stopped
        // while it ran (uploading); tried again on a later look".
        step.detail = fmt::format("the daemon stopped while it ran ({}); tried again on a later look", step.detail);
        step.state = "interrupted";
      }
      landing->running = false;
    }
    out.push_back(base::to_json_value(*landing));
  }
  return out;
}

std::vector<Alarm> landing_wait_alarms(const std::vector<Landing>& landings) {
  std::vector<Alarm> out;
  for (const Landing& l : landings) {
    if (!l.waiting) continue;
    auto step = std::find_if(l.steps.begin(), l.steps.end(), [](const StepRun& s) { return s.state == kStepWaiting; });
    if (step == l.steps.end()) continue;
    out.push_back({"landed.waiting", fmt::format("{} {}", l.repo, l.to),
                   fmt::format("at {}, `{}` waits: {}", l.tip.substr(0, 12), step->step, step->detail)});
  }
  return out;
}

std::vector<Alarm> landed_waiting_alarms(TenantService& service) {
  return landing_wait_alarms(detail_landings_view::viewed_landings(service));
}

std::vector<Alarm> landed_failed_alarms(TenantService& service) {
  std::vector<Alarm> out;
  for (const Landing& l : detail_landings_view::viewed_landings(service)) {
    // A landing marked done raises no alarm, even if one of its steps failed.
    if (l.done) continue;
    bool failed = false, release = false;
    for (const StepRun& s : l.steps)
      if (s.state == kStepFailed) {
        failed = true;
        // One failed release step is enough to name the alarm after the release, whatever else
        // failed. An interrupted step is not a failed one and does not count.
        release = release || s.step.starts_with("release");
      }
    if (!failed) continue;
    out.push_back({release ? "release.failed" : "landed.failed", fmt::format("{} {}", l.repo, l.to),
                   describe_step_progress(l)});
  }
  return out;
}

}  // namespace halvorix::daemon
