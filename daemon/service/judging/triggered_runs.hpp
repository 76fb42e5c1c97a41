#pragma once
// Triggered runs: checks that a push to a target, a tag, a schedule or a
// move of an upstream repo start outside the merge queue. Once a pass, the
// repo step calls `events_step`: it compares the repo's mirror with the last
// look (`Seen`), queues a `Fire` for each difference a branch file asks to
// run on, and starts the queued fires that may start now as check jobs. A
// fire's job judges its commit with the move judge, restricted to the checks
// its event runs, and books the entry's result (`EventRun`) together with
// the run's usage records, all or nothing.
//
// A started fire is kept in the repo's started marks until its result is
// booked: a daemon killed while the run was under way (or between its end
// and its booking) finds the mark at its next pass and runs the fire again,
// unless the booking was already made; so each run's result is booked once.
//
// Calls the store, the mirror's git, the job table, admission and the move
// judge. Called by the repo step (events_step) and the alarms report.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/trigger_records.hpp"
#include "daemon/service/jobs/job_table.hpp"

namespace halvorix::daemon {

struct TenantService;

// One branch file whose events a look works on.
struct TargetBranchFile {
  std::string file;  // .ci/<file>.yaml
  std::string cfg;   // the branch it was read on
  config::BranchFile parsed;
};
struct TargetBranchFiles {
  std::vector<TargetBranchFile> entries;
  std::vector<std::string> problems;  // sorted, once each
};

// The branch files of the repo's configuration branch (or, for a repo that
// reads them from its targets, those on each target whose `to` is that
// target), with the problem text of each that does not parse though it has a
// line beginning "on:".
TargetBranchFiles target_branch_files(TenantService& service, const Repo& repo);

// The refs under the prefix (which is cut off), each to its peeled commit
// when it names a tag object, else to its object; or git's error.
Result<std::map<std::string, std::string>> list_refs(const std::filesystem::path& mirror, std::string_view prefix);
// The commit the ref names; none when git fails or prints nothing.
std::optional<std::string> ref_commit(const std::filesystem::path& mirror, std::string_view ref);

// The repo's step: one look, its failure kept for the alarms and the
// journal, then the queued fires started.
void events_step(TenantService& service, const Repo& repo);
// The repo step's trigger step: events_step.
inline void run_repo_triggers(TenantService& service, const Repo& repo) { events_step(service, repo); }
// One look at the repo's targets, tags and upstream refs.
Status look_at_events(TenantService& service, const Repo& repo);

// Appends fires to the repo's pending queue (a queued fire of the same label
// is replaced); the store's error when the queue cannot be written.
Status queue_fires(TenantService& service, std::string_view repo, const std::vector<Fire>& fires);
// The repo's pending queue as this process holds it.
std::vector<Fire> queued_fires(TenantService& service, std::string_view repo);
// Starts, as check jobs, the queued fires that may start now; notes why
// each other waits (`fire_waits`).
void start_queued_fires(TenantService& service, const Repo& repo);
// Puts a fire back ahead of the later fires of its entry (nothing when its
// label is queued).
void requeue_fire(TenantService& service, std::string_view repo, const Fire& fire);
// The fires started and not booked yet.
std::vector<StartedFire> started_fires(TenantService& service, std::string_view repo);

// The work of a fire's job: the entry's record set running, the commit
// judged, its result booked with the run's usage.
Status finish_triggered_run(TenantService& service, const Repo& repo, const Fire& fire,
                            const std::filesystem::path& work, const JobHandle& handle, const TrailSink& log);

// The process's failed looks at a repo's events, until one succeeds: the
// scope "{home}#{tenant}" and the subject "{tenant} {repo}: its events" ->
// the error with its causes. A copy, for the alarms report.
std::map<std::pair<std::string, std::string>, std::string> event_look_failures();
// The scope a service files its failed looks under.
std::string event_look_scope(const TenantService& service);

}  // namespace halvorix::daemon
