#pragma once
// The one road for the small scripts a judging runs on its backend besides
// the checks themselves (tool probes, build-cache restores and saves,
// placement probes, checks run ahead): refused once the judging is
// cancelled, run under a slot when the backend has a slot gate, with a time
// limit, and, when the backend fails under the script for a reason that is
// not a wait, a cancellation or a backend not taking work, booked as a lost
// run in the tenant's usage meter. Runs on the judging's thread.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/judging/check_job_context.hpp"
#include "exec/compute_backend.hpp"
#include "seam/cancel.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// A held run slot; dropping it gives the slot back.
class SlotGuard {
 public:
  virtual ~SlotGuard() = default;
  // The run under the slot completed.
  virtual void completed() = 0;
};

// The gate of a backend whose runs must hold a slot.
class SlotGate {
 public:
  virtual ~SlotGate() = default;
  virtual Result<std::unique_ptr<SlotGuard>> acquire_slot(const exec::RunRequest& context, std::string_view size_class,
                                                          std::chrono::nanoseconds limit, const CheckJobContext* usage,
                                                          bool daemon_connects) = 0;
  virtual Result<std::unique_ptr<SlotGuard>> acquire_slot_with(const exec::RunRequest& context,
                                                               std::string_view size_class,
                                                               std::chrono::nanoseconds limit,
                                                               const std::vector<std::string>& requirements,
                                                               bool daemon_connects) = 0;
};

// The tenant's fair-share usage, saved before each run.
class FairShareLedger {
 public:
  virtual ~FairShareLedger() = default;
  virtual void save() = 0;
};

// What the judging holds of its backend.
struct BackendHandle {
  std::optional<seam::TenantId> meter_owner;  // none books nothing
  std::shared_ptr<seam::Store> meter_store;
  std::shared_ptr<exec::ComputeBackend> backend;
  seam::Cancel cancel;
  std::shared_ptr<SlotGate> slot_gate;
  std::shared_ptr<FairShareLedger> fair_share;
  // Builds and appends a lost run's usage record to the owner's meter; none:
  // the stand-in booking.
  BookRun book;
};

struct ScriptRun {
  exec::RunResult output;
  std::unique_ptr<SlotGuard> slot;  // drop it to give the slot back
};

// Runs `script` with `env` under `limit` on the handle's backend. `context`
// is handed to the backend and the gate as it is (its script, environment
// and limit replaced).
Result<ScriptRun> run_backend_script(const BackendHandle& handle, exec::RunRequest context, std::string_view script,
                                     const std::map<std::string, std::string>& env, std::chrono::nanoseconds limit,
                                     const CheckJobContext* usage, const std::vector<std::string>& requirements);

// Whether an error is one that never books a lost run: a backend not taking
// work, a wait or a cancellation (also under added context).
bool is_refusal_or_wait(const Error& error);

}  // namespace halvorix::daemon
