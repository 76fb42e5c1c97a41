#pragma once
// The runs an earlier daemon of this home left under runs/: read back once
// per service on its loop's first pass. A check job still running on a
// machine in its kept state directory is taken over: this daemon follows it
// to its end, and the move's next judging takes its result in place of
// running the same checks of the same commit again, so the result is
// booked once. Any other run of this tenant that another daemon process
// started is given up and its move is judged again.

#include <filesystem>
#include <set>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "exec/compute_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::daemon {

struct TenantService;
struct PanicLog;

// Once per service: gives up the tenant's runs another daemon left.
void read_back_carried_runs(TenantService& service);

// Gives a run up: the move's wait note says why, its next job's trail opens
// with the note, and the repo is passed again soon.
void note_uncarried_run(TenantService& service, std::string_view repo, std::string_view move, std::string_view text);

// The file of a kept check job's folder that names the checks its job runs,
// one a line.
inline constexpr std::string_view kCarriedChecksFile = "checks";

// What identifies a check job across daemons: the move, the judged commit
// and the checks its job runs, in order.
struct CarriedJobKey {
  std::string repo;
  std::string from;
  std::string commit;
  std::vector<std::string> checks;
};

// The job an earlier daemon left for this key, being followed: waiting on
// it gives its run's end (or the follow's error). None when there is none.
using CarriedJobWait = std::function<Result<exec::RunResult>(const seam::Cancel&)>;
std::optional<CarriedJobWait> take_carried_job(TenantService& service, const CarriedJobKey& key);

// The work of the thread that follows one carried job to its end: the
// follow's own end, or, when it panics, the panic kept in the log (when
// there is one) and handed back as the follow's failure, so the judging
// waiting on it goes on and runs the move's checks again.
Result<exec::RunResult> adopt_runs_body(PanicLog* panics, const std::function<Result<exec::RunResult>()>& follow);

// At start-up, before leftovers are swept: the marks of the check jobs an
// earlier daemon left running in their kept folders are kept live, so the
// sweep spares them for the tenants' services to take over. Only the jobs
// of the tenants served now: no service takes another's over, so its
// processes are swept as any leftover.
void keep_carried_job_marks(const std::filesystem::path& home, const std::set<std::string>& served);

}  // namespace halvorix::daemon
