#pragma once
// A person's or an agent's stop of check work: one job by its run id
// (`job_cancel`), or every job of a move (`move_cancel`). Cancelling sets the
// job's flag, which its worker and the check runner watch (a job not started
// never runs its body; a running check's whole process group is stopped);
// unless a drain is asked for, the move is also held at the job's head until
// a new head arrives or someone rejudges it.
//
// Locks: the job table (1400) with the held moves (1500) inside it; the wait
// queue (1150) only after the job table is let go; the kept tallies are
// written with no lock of these held.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/jobs/jobs_state.hpp"

namespace halvorix::daemon {

struct TenantService;

// Cancels the job (the caller holds the job table's lock): the first cancel
// sets its word, waste and time and the flag's reason "cancelled by {who}";
// a later one changes none of these. With `hold` and a head, the move is
// held at that head (on every call).
void cancel_job(TenantService& service, JobEntry& job, std::string_view who, bool hold);

// `job_cancel`: {cancelled: [run id], repo, move}; "no job {} running" (400)
// when the table holds no such job.
Result<nlohmann::json> cancel_job_by_id(TenantService& service, uint64_t run_id, std::string_view who);

// `move_cancel`: every job of the move cancelled (held unless `drain`), its
// queued work dropped: {cancelled: [run ids, ascending], repo, move, resumes}.
nlohmann::json cancel_move_jobs(TenantService& service, std::string_view repo, std::string_view move, bool drain,
                                std::string_view who);

// The head at which a person's cancel holds the move, if any; a hold at
// another head than `head` is dropped (a new head ends it), and the kept
// tallies are written then.
bool held_at_head(TenantService& service, std::string_view repo, std::string_view move, std::string_view head);

}  // namespace halvorix::daemon
