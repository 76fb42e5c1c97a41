#pragma once
// What people and operators see of the job table: one object a run for the
// jobs view and for the running list of an update's pause, the state word
// of a job, and what a job without a run is doing while it prepares the
// commit it tests. Built from a copy of the entries, never under the job
// table's lock once the copy is made.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

// The state word of a job, first match first: "cancelling", "superseded,
// finishing a job still needed", "debouncing", "running, adopted from the
// daemon this one replaced", "running", "preparing".
std::string job_state_text(const JobEntry& job);

// What a job without a run does: waits for the job whose result it reuses,
// prepares the commit it tests (what, for how long), or only prepares it.
std::string preparing_commit_text(const JobEntry& job, uint64_t now);

// The word of what a job serves: "move", "batch", "replay" or "run".
std::string_view job_serves_word(const JobEntry& job);

// Appends one object of the jobs view for the job's run `run`, or for the
// job itself when it has none. `moves` are the tenant's open moves (for the
// change number), `offer` the install's compute offered to the tenant (id ->
// its label), when it reads.
void job_run_view(nlohmann::json& out, uint64_t id, const JobEntry& job, std::string_view state,
                  std::string_view tenant, const std::vector<MoveView>& moves,
                  const std::map<std::string, std::optional<std::string>>* offer, uint64_t now, const JobCheck* run);

// What the jobs view hands through to every object it builds: the tenant,
// its open moves, the install's compute offered to it (when it reads) and
// the current second.
struct JobViewContext {
  std::string_view tenant;
  const std::vector<MoveView>& moves;
  const std::map<std::string, std::optional<std::string>>* offer = nullptr;
  uint64_t now = 0;
};

// The objects of the jobs view, job by job in table order: one a run, in
// run order, each with its job's state word; one for a job without runs.
// The caller holds the job lock for the walk.
void job_entries(nlohmann::json& out, const std::map<uint64_t, JobEntry>& table, const JobViewContext& ctx);

// The same walk for the running list of an update's pause.
void health_job_entries(nlohmann::json& out, const std::map<uint64_t, JobEntry>& table, std::string_view tenant,
                        uint64_t now);

// Every run of every job, jobs in table order and runs in run order.
std::vector<JobCheck> all_job_runs(const std::map<uint64_t, JobEntry>& table);

// Appends one object of the running list of an update's pause: a run runs
// on and is adopted by the next daemon; a job without one starts nothing.
void paused_job_view(nlohmann::json& out, std::string_view tenant, uint64_t id, const JobEntry& job, uint64_t now,
                     const JobCheck* run);

}  // namespace halvorix::daemon
