#pragma once
// Asked-for runs on the service's side: the table of live runs, queueing a
// run (`run`), listing them (`runs`), following one's log (`run_log`) and
// cancelling one (`run_cancel`), starting queued runs as check jobs through
// the same admission, the body of such a job, the sink that records a run's
// progress, ending a run, and putting back the runs a restart interrupted.
// A run leaves the table when it ends; from then on it is its stored record
// and log.
//
// Calls the run records, the run executor (daemon/runs/), admission and the
// job workers; called by the run ops, the tenant pass and the job workers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/jobs/run_records.hpp"

namespace halvorix::daemon {

struct TenantService;
struct RunArgs;

// The waiting text of a run no machine has taken yet.
inline constexpr std::string_view kWaitingOnCompute = "waiting on compute";
inline constexpr std::string_view kDaemonStoppedUnderRun = "the daemon stopped while it ran; ask for it again";

// A new run id: "r", the nanoseconds since the epoch in 16 hex digits, a
// process counter's low 8 bits in 2.
std::string new_asked_run_id();

// A run as the ops show it.
nlohmann::json run_summary_json(const OnDemandRun& run);

// `run`: queues the run; the run as it stands once it was offered a start.
Result<OnDemandRun> queue_run(TenantService& service, const RunArgs& args, std::string_view by);
// `runs`: stored runs with the live ones over them, newest first.
Result<nlohmann::json> list_runs(TenantService& service, const std::optional<std::string>& repo,
                                 const std::optional<std::string>& state, uint64_t limit);
// `run_log`.
Result<nlohmann::json> follow_run(TenantService& service, std::string_view id, std::optional<uint64_t> after,
                                  uint64_t lines, uint64_t wait_secs);
// `run_cancel`.
Result<nlohmann::json> cancel_run(TenantService& service, std::string_view id, std::string_view by);
// The run and its log: the live entry, else the stored ones; none when
// neither is there.
Result<std::optional<std::pair<OnDemandRun, std::string>>> load_run(TenantService& service, std::string_view id);

// Tries to start the queued runs, oldest first; `force` (the pass) retries
// the parked ones too.
void start_asked_runs(TenantService& service, bool force);
// Once per service: stored queued runs back into the table, stored running
// ones ended "error".
void restore_stored_runs(TenantService& service);
// Ends a live run: out of the table, record and log written, its ref and
// job notes dropped.
void finish_run(TenantService& service, std::string_view id, std::string_view state, std::optional<int32_t> exit,
                std::string_view why);

// What a run's executor reports.
struct RunEvent {
  enum Kind : uint8_t { started, cell, output, save } kind = output;
  std::string text;
};
void run_event_sink(TenantService& service, std::string_view id, const RunEvent& event);

// The live run's state, why, end offset and cell count; none once it left
// the table.
struct RunMark {
  std::string state;
  std::string why;
  uint64_t end = 0;
  size_t cells = 0;
  friend bool operator==(const RunMark&, const RunMark&) = default;
};
std::optional<RunMark> run_progress_mark(TenantService& service, std::string_view id);

// The kept log after `bytes` more: cut to its last 7 MiB from a line start
// once it passes 14 MiB; the bytes dropped.
uint64_t append_run_output(std::string& log, std::string_view bytes);

}  // namespace halvorix::daemon
