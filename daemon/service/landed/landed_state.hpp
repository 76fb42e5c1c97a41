#pragma once
// The landed thread and the post-merge steps: after a change lands, the
// tenant's thread "landed-{tenant}" compares each target branch's tip in the
// repo's mirror with the branch's landing record (`landed/{repo}/{to}.json`)
// and starts one after-merge thread for a tip that is due; that thread runs
// the branch file's `on.landed` steps (push, run, deploy, notify, release)
// and keeps the record. Calls forge/ (mirrors, forge clients), jobs/
// (backends, admission) and exec/ (the machines that run step jobs); called
// by the daemon's boot (`start_landed_thread`) and read by whatever shows or
// alarms on landings (`read_landing`).
//
// What is process-wide (the running landings, the landed-targets cache, the
// broken branch files reported once) lives in landing.cpp and
// landed_targets.cpp behind leaf locks; the service holds only this.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bound/guarded.hpp"

namespace halvorix::config {
struct Release;
}

namespace halvorix::daemon {

struct LandedRun;
struct TenantService;

// One event sent to a hook of the tenant's hooks file.
struct HookEvent {
  std::string kind;  // "move.landed"
  std::string tenant;
  std::string repo;
  std::string text;
  std::string to;
  std::string commit;
};

// The parts of other concerns the steps call, installed by those concerns
// when they exist. Without one the step says that the part is not in this
// build (see landed_steps.hpp).
struct LandedParts {
  // Sends one event to the named hook of the tenant's hooks file: a
  // `Config` error "no hook `{}` in the hooks file" when it has none, any
  // other error when the file does not read or the call fails.
  std::function<Status(TenantService&, std::string_view hook, const HookEvent&)> notify;
  // Stands in for the release publisher (release_run.hpp) when set: the
  // line for the landing record, or an error (a `Waiting` waits).
  std::function<Result<std::string>(LandedRun&, const config::Release&)> publish_release;
};

struct LandedState {
  bound::Guarded<LandedParts> landed_parts{bound::leaf_lock_level};
  // Set once the landed thread of this service has been started.
  std::atomic<bool> landed_thread_started{false};
  // The pause between two looks of the landed thread, and between two asks
  // of a step job for a backend slot.
  std::chrono::nanoseconds landed_every = std::chrono::seconds(10);
  std::chrono::nanoseconds step_poll = std::chrono::seconds(5);
  // The one authority a downloads bucket's certificate must come from (a
  // bucket on an own host); none trusts the system's store.
  std::optional<std::string> downloads_ca_pem;
};

}  // namespace halvorix::daemon
