#pragma once
// The units of one judging, each on a thread of its own: a unit is one or
// more checks placed together on a machine the judging already holds a lease
// on. The set queues units, starts them, gives up the ones still queued
// (releasing their leases), carries a cancellation of the judging into every
// running unit within about 100 ms, and hands the judging each check's
// result once, joining a unit's thread the first time one of its checks is
// asked for. What a unit's thread does with its checks is the unit's body.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "exec/compute_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::daemon {

// The judging's result of one check run inside a unit.
struct UnitCheckResult {
  std::optional<int32_t> code;  // none: it never ended
  std::string output;
  double secs = 0;
  bool over = false;     // killed at its deadline
  bool skipped = false;  // not run: a check it needs failed, or stopped
  bool stopped = false;  // not run: another check's red stopped it in its job
  // Stopped while it ran on a machine of its own by another unit's red; its
  // run is booked as cut short already.
  bool cut_by_red = false;
  // The job's machine was out of disk, or killed it for memory, as it ended.
  std::optional<bool> disk_full;
  std::optional<bool> oom_killed;
  // The job's run when the machine failed it (exit 97, or the runner's own
  // error): it says nothing of the check; the judging judges the run's end
  // once and waits to run it again.
  std::optional<exec::RunResult> machine_failed;
  // Ran in a shared job beside a check that changed the tree: its result is
  // thrown away and it runs again; why, as the tenant is told.
  std::optional<std::string> rerun;
  // The shared job's time no check's result accounts for, booked under this
  // check as the job's inconclusive time.
  std::optional<double> unattributed_secs;
  // A check of a shared job that has no section in its output, with no note
  // of the watchdog to judge it by: why (it waits and runs again).
  std::optional<std::string> never_ended;
  // What the machine measured of the job when it ran this check alone (none
  // for a job of several checks, whose readings are the job's).
  std::optional<exec::JobReading> usage;
  std::optional<exec::DiskUse> disk_use;
  // The rented machine the job was billed for when it ran this check alone.
  std::optional<exec::MachineJob> machine_job;
};
using UnitResults = std::map<std::string, Result<UnitCheckResult>>;

// A new error of the same kind, for each check of a unit that one error
// stopped whole: a wait stays a wait (its why, shown texts and causes), a
// cancellation keeps its reason, and any other error becomes a plain one with
// the same chain of messages.
Error clone_error_kind(const Error& error);

// One unit: its main check, its further checks, the machine it holds and the
// body its thread runs.
struct Unit {
  std::string main;
  std::vector<std::string> further;
  std::shared_ptr<exec::ComputeBackend> machine;
  exec::Lease lease;
  std::function<UnitResults(const seam::Cancel&)> body;
};

class UnitSet {
 public:
  // With the judging's flag, a watcher forwards its cancellation to every
  // unit; the set's end drops the pending units, cancels and joins the
  // running ones.
  explicit UnitSet(std::optional<seam::Cancel> judging);
  ~UnitSet();
  UnitSet(const UnitSet&) = delete;
  UnitSet& operator=(const UnitSet&) = delete;

  void queue_unit(Unit unit);
  void start_unit(Unit unit);
  void start_pending_units();
  // Releases each pending unit's lease and runs none of its checks.
  void drop_pending_units();
  // Tells every started unit to stop, with why; a unit that ended already
  // keeps its results.
  void cancel_started_units(std::string_view reason);
  // None while the check's unit is queued; else its result, once: a second
  // ask is "{}: its job said nothing of it".
  std::optional<Result<UnitCheckResult>> take_check_result(const std::string& name);
  // Waits for a started unit whose results nobody took yet to end, in the
  // order they end, and gives its main check; none once every started unit's
  // results were taken.
  std::optional<std::string> next_ended_unit();
  bool has_unit(const std::string& name) const;

 private:
  struct Shared {
    bound::Guarded<std::vector<seam::Cancel>> unit_cancels{bound::leaf_lock_level};
    // The units whose threads ended, by start index, in the order they ended.
    bound::Guarded<std::vector<size_t>> ended{bound::leaf_lock_level};
    bound::CheckedCondVar unit_ended;
    std::atomic<bool> done{false};
  };
  std::vector<std::string> mains_;
  std::vector<std::optional<std::thread>> threads_;
  std::vector<std::shared_ptr<std::optional<UnitResults>>> answers_;
  std::vector<Unit> pending_;
  seam::Cancel cancel_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::map<std::string, size_t> unit_of_;
  std::map<std::string, Result<UnitCheckResult>> results_;
  std::set<std::string> queued_;
};

}  // namespace halvorix::daemon
