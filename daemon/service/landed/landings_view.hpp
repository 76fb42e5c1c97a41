#pragma once
// The tenant's landing records read back for what shows or acts on them:
// the `landed` view (each record as stored, a run this daemon's stop cut
// off told as interrupted), and the alarms of landings that wait or failed.
// Reads the store under `landed/` and the running landings' set; keeps
// nothing.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/alarm.hpp"
#include "daemon/service/landed/landing.hpp"

namespace halvorix::daemon {

struct TenantService;

// The records under `landed/`, in key order, as a JSON array; a record
// that does not read is left out, a listing or read error is the answer.
// A record that says it runs while no after-merge run of this process holds
// it has its running steps "interrupted" ("the daemon stopped while it ran
// ({}); tried again on a later look") and `running` false in the copy given.
Result<nlohmann::json> landed_release_record(TenantService& service);

// One "landed.waiting" alarm per landing flagged waiting that has a step in
// the state "waiting" (the first): subject "{repo} {to}", detail "at {}, `{}`
// waits: {}" (the tip's first 12 bytes, the step, its detail).
std::vector<Alarm> landing_wait_alarms(const std::vector<Landing>& landings);
// The same of the tenant's landings; none when the view cannot be made.
std::vector<Alarm> landed_waiting_alarms(TenantService& service);
// One alarm per landing not done that has a failed step: "release.failed"
// when a failed step's label begins "release", else "landed.failed";
// subject "{repo} {to}", detail the steps' progress line.
std::vector<Alarm> landed_failed_alarms(TenantService& service);

}  // namespace halvorix::daemon
