#pragma once
// One job shared by several checks of a move (one workspace, one setup, then
// the checks side by side in lanes), turned back into one answer per check:
// a check that ran beside one that changed the tree has its result thrown
// away and runs again; the job's time is shared among the checks that have a
// result; the job's setup time and how much work its lanes did at once are
// recorded per backend, for the planning of later jobs there. The move judge
// calls it on the parsed output of each lanes job it ran; the records it
// writes are the store's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_records.hpp"
#include "exec/lanes_script.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// "runner/rewrites/{}": the SHA-256 of the repo and the check joined by one
// NUL byte. It holds "1" once the check was seen to change the tree it ran in.
std::string rewrites_key(std::string_view repo, std::string_view check);
// Whether the check is recorded as one that changes its tree; an unreadable
// record counts as none.
bool rewrites_tree(const seam::TenantStore& store, std::string_view repo, std::string_view check);

// "--setup--on--{backend}" and "--lanes--on--{backend}": the durations keys
// of a backend's shared jobs.
std::string setup_durations_key(std::string_view backend);
std::string lanes_durations_key(std::string_view backend);

// The job as the booking reads it.
struct SharedJob {
  std::string repo;
  std::string backend;              // its name
  std::vector<std::string> checks;  // in the job's order
  double secs = 0;                  // the job's length
};

// Why a check's result in a shared job says nothing of its tree.
inline constexpr std::string_view kRanBesideRewrite = "ran beside a check that changed the tree";

// What the job gives one check.
struct SharedCheckAnswer {
  // Ended in the job, its result standing: its share of the job's time.
  std::optional<double> share_secs;
  // Ended beside a check that changed the tree: its result is thrown away
  // and it runs again.
  bool voided = false;
};

struct SharedJobBooking {
  std::vector<SharedCheckAnswer> answers;  // in the job's order
  // The job's time no check's result accounts for, booked under the first
  // check that ran without a result; none when every check that ran has one.
  std::optional<size_t> inconclusive;
  double unattributed_secs = 0;
};

// The job's answers. A check the job never started (a need failed, a red
// stopped it) gets neither a share nor a wait; one that never ended gets no
// share (its end is judged as the run's). Writes the rewrite record of each
// check that ended with the tree changed and appends the backend's setup and
// lanes durations; a failed write is dropped.
SharedJobBooking book_shared_job(const seam::TenantStore& store, const SharedJob& job, const exec::LanesRun& lanes);

// Why a check of a shared job has no section in the job's output: "never
// ended: the runner was {note}" with the watchdog's note of a job that did
// not exit, else "never ended: {failure}" with the run's failure text, else
// "never ended: the runner stopped (kill)" or "(exit {code})".
std::string never_ended_reason(bool exited, int32_t code, std::string_view output,
                               const std::optional<std::string>& failure);

// The wait of a check of a shared job that has no result: it runs again.
core::Waiting shared_job_wait(std::string_view check, std::string_view backend, std::string_view backend_label,
                              std::string_view reason);

}  // namespace halvorix::daemon
