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
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

// The state word of a job, first match first: "cancelling", "superseded,
// finishing a job still needed", "debouncing", "running, adopted from the
// daemon this one replaced", "running", "preparing".
std::string job_state_text(const JobEntry& job);
// The same word, as the program's own text.
std::string_view job_state_word(const JobEntry& job);

// What a job without a run does: waits for the job whose result it reuses,
// prepares the commit it tests (what, for how long), or only prepares it.
std::string preparing_commit_text(const JobEntry& job, uint64_t now);

// The word of what a job serves: "move", "batch" (the train's), "replay",
// "event" (an event's checks) or "run" (a run asked for, or a measurement).
std::string_view job_serves_word(const JobEntry& job);

// Appends one object of the jobs view for the job's run `run`, or for the
// job itself when it has none. `moves` are the tenant's open moves (for the
// change number), `offer` the install's compute offered to the tenant (id ->
// its label), when it reads.
void job_run_view(nlohmann::json& out, uint64_t id, const JobEntry& job, std::string_view state,
                  std::string_view tenant, const std::vector<MoveView>& moves,
                  const std::map<std::string, std::optional<std::string>>* offer, uint64_t now, const JobCheck* run);

// The values of one object of the jobs view before they take a form: the
// tree of the JSON value type (`job_run_view`), or text written at once by
// the op layer. Texts point into the job, its run and the caller's state
// word and tenant; `backend_name` and `why` are its own, kept between rows
// so that a long walk reuses their room.
struct JobRunFields {
  uint64_t job = 0;
  uint64_t as_of = 0;
  bool adopted = false;
  std::optional<std::string_view> backend;  // also `backend_id`
  bool has_backend_name = false;
  std::string backend_name;
  std::optional<uint64_t> change;
  std::optional<std::string_view> check;
  uint64_t elapsed = 0;
  std::optional<uint64_t> expected;
  std::string_view move;  // also `from`
  std::optional<std::string_view> head;
  std::optional<std::string_view> key;
  std::string_view repo;
  std::string_view serves;
  uint64_t started = 0;
  std::string_view state;
  std::string_view tenant;
  std::string_view to;
  std::string why;
  // The backend names of one walk (one offer), each found once.
  std::vector<std::pair<std::string, std::string>> names_seen;
};

// Fills `out` with the values of the object of the job's run `run` (or of
// the job itself when it has none); `change` is the change number of the
// job's move among the open moves.
void job_run_fields(JobRunFields& out, uint64_t id, const JobEntry& job, std::string_view state,
                    std::string_view tenant, std::optional<uint64_t> change,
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

// The same walk, handing each object's values to `each` in table order
// (the same `JobRunFields` each time, refilled). The caller holds the job
// lock for the walk.
template <class Each>
void job_entry_fields(const std::map<uint64_t, JobEntry>& table, const JobViewContext& ctx, Each&& each);

// The change numbers of the open moves by (repo, move): the first of a
// repeated move counts, as a walk of the list would find.
class MoveChanges {
 public:
  explicit MoveChanges(const std::vector<MoveView>& moves);
  std::optional<uint64_t> of(const JobEntry& job) const;

 private:
  struct Hash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& k) const;
  };
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::optional<uint64_t>, Hash> changes_;
};

template <class Each>
void job_entry_fields(const std::map<uint64_t, JobEntry>& table, const JobViewContext& ctx, Each&& each) {
  const MoveChanges changes(ctx.moves);
  JobRunFields fields;
  for (const auto& [id, job] : table) {
    const std::string_view state = job_state_word(job);
    const std::optional<uint64_t> change = changes.of(job);
    if (job.checks.empty()) {
      job_run_fields(fields, id, job, state, ctx.tenant, change, ctx.offer, ctx.now, nullptr);
      each(static_cast<const JobRunFields&>(fields));
    }
    for (const JobCheck& run : job.checks) {
      job_run_fields(fields, id, job, state, ctx.tenant, change, ctx.offer, ctx.now, &run);
      each(static_cast<const JobRunFields&>(fields));
    }
  }
}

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
