#pragma once
// A running job's handle on the service: its body never touches the job
// table itself. Through the handle it learns whether it was cancelled, says
// where it runs and which leases it holds, posts its progress, registers each
// check it begins and ends (two jobs never run checks with the same served
// key at once; finished checks are noted in the carry file), and holds
// leases. Every operation finds the job by its run id under the job lock and
// does nothing (answering its empty value) once the job has left the table.
//
// Beside it: the process-wide lease holds, which the runner reaper reads to
// give back leases that no running check holds.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/jobs/jobs_state.hpp"
#include "seam/cancel.hpp"

namespace halvorix::daemon {

struct TenantService;

// One check of a run being opened: its name in the job, and the key its
// quiet samples are kept under (none: no samples asked).
struct RunRecord {
  std::string name;
  std::optional<std::string> quiet_key;
};

// What the runner is given of an opened run.
struct RunRegistration {
  std::string id;  // "{nanoseconds}-{process id}-{counter}", unique in the process
  std::string tenant, repo, move, check, target, engine;
  uint8_t kind = 0;
  std::optional<std::string> head;
  std::optional<double> expected_secs;  // none when not known
  uint64_t quiet_secs = 0;              // silent longer than this: stalled
  uint64_t at = 0;                      // unix seconds
};

// How long a run may stay silent: at least `floor`; three times the expected
// seconds when they are known, positive and finite, else the minimum given;
// lowered to three times a quiet sample (never under the floor) when the
// move has no stall counted at its head.
uint64_t run_quiet_secs(uint64_t floor, std::optional<double> expected, uint64_t min_quiet_secs,
                        std::optional<double> quiet_sample);

class JobHandle {
 public:
  JobHandle(std::shared_ptr<TenantService> service, uint64_t run_id) : service_(std::move(service)), run_id_(run_id) {}

  uint64_t run_id() const { return run_id_; }
  TenantService& service() const { return *service_; }

  // The job's cancellation flag; a new unset one once the job is gone.
  seam::Cancel cancel_flag() const;
  // Where the job runs and its lease; starts its preparing time.
  void note_runs_on(std::string_view where, std::string_view lease) const;
  // The lease a capability probe holds for the starting job (none: given
  // back).
  void note_probe_lease(std::optional<std::string> lease) const;
  // The job's progress line, while no check is in flight.
  void note_progress(std::string_view text) const;
  // The job follows a run the daemon this one replaced left running.
  void note_adopted() const;
  // No backend can ever take the job as it stands: it is given up with the
  // reason as its stop text and the end word "given up", and cancelled.
  void give_up_unplaceable(std::string_view reason) const;
  // Registers a check, waiting while another job runs one with the same
  // served key: true when it began; false when the blocker has since ended
  // (look for its result, then ask again); a `Cancelled` error.
  Result<bool> begin_check(JobCheck check) const;
  // Takes the first check of that name out; notes it in the carry file.
  void end_check(std::string_view name) const;
  // (queued_since, admitted_at).
  std::optional<std::pair<uint64_t, uint64_t>> job_times() const;
  bool drop_check_if_live(std::string_view name) const;
  void drop_checks_named(std::string_view name) const;
  // Keeps a note of the job (replacing one with the same text).
  void raise_note(std::string_view text, std::optional<std::string_view> detail, bool flag) const;
  // Whether the carry file holds this check's served key for the move, and
  // no other fresh job of the move is in the table.
  bool was_carried(std::string_view served_key) const;
  void hold_lease(std::string_view name, bool on) const;
  JobHandle clone_handle() const {
    JobHandle h(service_, run_id_);
    h.clone_wait_ = clone_wait_;
    h.clone_failed_ = clone_failed_;
    return h;
  }
  // Waits for the job's working clone where its worker fetches it beside the
  // body's first steps (a move's check job), and gives the fetch's failure,
  // which is the job's; at once ok where the clone was made ready before the
  // body.
  Status clone_ready() const { return clone_wait_ ? clone_wait_() : ok(); }
  // Whether that fetch has already failed; never waits for it.
  bool clone_failed_by_now() const { return clone_failed_ && clone_failed_(); }
  void wait_for_clone_with(std::function<Status()> wait, std::function<bool()> failed_by_now) {
    clone_wait_ = std::move(wait);
    clone_failed_ = std::move(failed_by_now);
  }

  // Opens the registration of one check run (`open_run`: the run of the
  // job's check `record`; `open_run_with`: one run of several checks).
  // Without `registering` it only waits while an update's pause or drain
  // marker is fresh, and answers none. Fails "its check run is gone" once
  // the job has left the table.
  Result<std::optional<RunRegistration>> open_run(std::string_view check, uint64_t min_quiet_secs,
                                                  const RunRecord& record, bool registering) const;
  Result<std::optional<RunRegistration>> open_run_with(std::string_view check, uint64_t min_quiet_secs,
                                                       const std::vector<RunRecord>& records,
                                                       bool registering) const;

 private:
  std::shared_ptr<TenantService> service_;
  uint64_t run_id_ = 0;
  std::function<Status()> clone_wait_;
  std::function<bool()> clone_failed_;
};

// ---- the process-wide lease holds ------------------------------------------------

// Counts a lease up (inserted at 1) or down (removed at 0).
void count_lease_up(std::string_view name);
void count_lease_down(std::string_view name);
// A copy of the holds: lease name -> count.
std::map<std::string, uint64_t> lease_holds();

// Raises the longest preparation seen on a compute (process-wide) to `secs`
// when that is longer.
void note_preparation_secs(std::string_view compute, uint64_t secs);
// The time allowed for preparing the commit to test on a compute: three
// times its longest preparation so far, but at least 900 s; 900 s for a
// compute never prepared on.
uint64_t prepare_bound_secs(std::string_view compute);

// A hold on a lease for other work; dropping it counts the lease down.
class LeaseHold {
 public:
  explicit LeaseHold(std::string name) : name_(std::move(name)) { count_lease_up(name_); }
  ~LeaseHold() {
    if (!name_.empty()) count_lease_down(name_);
  }
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;

 private:
  std::string name_;
};
LeaseHold hold_lease_for_work(std::string name);

}  // namespace halvorix::daemon
