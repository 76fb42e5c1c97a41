#pragma once
// Pieces of the install-wide host views: the compute share rows, the
// overview's per-tenant summaries and rows, the count of units on the shared
// compute, a repo move's key fates, backup report lines, the newest of some
// versions, inventory paths and file times. Every answer object is a JSON
// object whose keys come out in byte order.
//
// Pure but for `tenant_overview_row` (reads a tenant's service, usage files and facts)
// and `file_times` (reads file metadata). Called by the host ops
// (tenant_host_ops.cpp) and the pages that show the same views.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/per_test.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

struct TenantService;

// ---- compute share ----------------------------------------------------------------

// One tenant's figures as the fair-share state keeps them.
struct FairFigures {
  uint64_t running = 0;
  uint64_t made = 0;
  std::optional<double> fair_slots;
  std::vector<std::string> waiting_for;
};

// The compute switch as read: an error (counts as off for everyone), no file
// (on for everyone) or the tenants it serves.
using ComputeSwitchRead = Result<std::optional<std::vector<std::string>>>;

// One row a tenant, in the order given: `tenant`, `compute_on`, `running`,
// `made`, `fair_slots` (null when absent or not finite), `waiting_for`. The
// map's entries are taken out as they are used.
nlohmann::json compute_share_rows(const std::vector<std::string>& tenants, std::map<std::string, FairFigures> fair,
                                  const ComputeSwitchRead& compute_switch);

// ---- install overview -------------------------------------------------------------

// The overview's summary of one tenant.
struct TenantSummary {
  std::string tenant;
  // The `state` of each current move: none when it is not a text.
  std::vector<std::optional<std::string>> move_states;
  std::vector<uint64_t> waits;           // seconds each unit waiting for compute has waited
  std::optional<uint64_t> wait_p90;      // none without history
  uint64_t alarms = 0;
  uint64_t spend_24h = 0;                // micro-dollars
};

// The figures of one tenant's service at `now`: its spend of the last 24
// hours (usage records folded, by when they ended), its p90 queue wait over
// the last seven days of facts, its moves, its units waiting for a machine
// and its firing alarms. Fails when the usage records or the facts cannot
// be read.
using TenantSummaryFn = std::function<Result<TenantSummary>(TenantService&, uint64_t now)>;
Result<TenantSummary> tenant_overview_row(TenantService& service, uint64_t now);

// The summaries in the order given; a tenant whose summary fails has none:
// its error text (with causes) is in `errors` under its name.
struct OverviewSummaries {
  std::vector<TenantSummary> summaries;
  std::map<std::string, std::string> errors;
};
OverviewSummaries overview_summaries(const std::vector<std::pair<std::string, TenantService*>>& services, uint64_t now,
                                     const TenantSummaryFn& summarize = tenant_overview_row);

// A job as the jobs view shows it: its `state` and `backend`.
// Per tenant, its jobs not "queued" whose backend is the install's compute
// ("halvorix-" and more).
std::vector<uint64_t> running_shared_counts(const std::vector<nlohmann::json>& jobs_views);
// The jobs view of the service's job table (each job's `state` and `backend`).
nlohmann::json jobs_view_of(TenantService& service);

// The tenant's row of `install_overview`.
nlohmann::json overview_row(const TenantSummary& summary, uint64_t running_shared, uint64_t total_shared);

// One tenant of the overview of the shared compute: its summary and its jobs
// (the jobs view).
struct OverviewEntry {
  TenantSummary summary;
  nlohmann::json jobs;
};
// {tenants, running_shared}: each tenant's row, in the order given, with its
// own count of jobs on the shared compute against the count over all.
nlohmann::json tenants_overview(const std::vector<OverviewEntry>& entries);

// ---- a test's history ------------------------------------------------------------

// One run of a check that reported the test, as the test history keeps it.
struct TestRunSeen {
  uint64_t at = 0;
  std::string check;
  std::string move;
  std::string commit;  // the move's own, or the target's when compared there
  bool own = true;
  std::string target;
  std::string backend;
  std::string log;  // the run's log key
  // Each test's earlier runs as they stood before this run.
  std::map<std::string, core::Prior> prior;
};
// The test's result in that run.
struct TestResultSeen {
  std::string name;
  std::string outcome;  // "pass", "fail" or "skip"
  std::optional<double> secs;
};
// The check results that used a run, by the run's log key.
using VerdictsByLog = std::map<std::string, nlohmann::json, std::less<>>;

// A row of `test_history`: {test, outcome, secs (null when none or not
// finite), at, check, move, commit, own, target, backend, log, prior (the
// earlier runs in words, null without an entry), verdicts}. Never fails.
nlohmann::json test_run_row(const TestRunSeen& run, const TestResultSeen& test, const VerdictsByLog& verdicts);

// ---- windows of the views' arguments -------------------------------------------

// `hours` of host_unshipped: 168 when absent; whole hours within 1..8784.
uint64_t unshipped_window_hours(const std::optional<double>& hours);
// `wait` of host_watch: 25 when absent; whole seconds, at most 25.
uint64_t host_watch_wait_secs(const std::optional<double>& wait);
// `since` of host_watch: none when absent; whole, negative as 0.
std::optional<uint64_t> host_watch_since(const std::optional<double>& since);
// The start of fix_candidates' window: `days` (30 when absent, within
// 1..3660) before `now`, or 0.
uint64_t fix_window_start(const std::optional<double>& days, uint64_t now);
// `min_score` of fix_candidates: 50 when absent; a score from which an issue
// is due, rounded up to a whole number, 0 for any number at or below 0.
uint64_t fix_min_score(const std::optional<double>& min_score);

// ---- repo moves, backups, versions, files ---------------------------------------

// Each (key, fate) as {"fate", "key"}, in the order given.
nlohmann::json repo_move_fates(const std::vector<std::pair<std::string, std::string>>& fates);

// "{scope}: snapshot {id} of {files} files ({uploaded} new, {bytes} bytes)".
std::vector<std::string> backup_lines(const std::vector<nlohmann::json>& snapshots);

// The greatest version among the texts that read as one (the later of equals).
std::optional<std::string> newest_version(const std::vector<std::string>& versions);

// Each path joined to the base; the base itself for an absent path.
std::vector<std::string> inventory_paths(const fs::path& base, const std::vector<std::optional<std::string>>& paths);

// Seconds and nanoseconds since the epoch of each file's last change; none
// when the file or its time cannot be read.
std::vector<std::optional<std::pair<int64_t, uint32_t>>> file_times(const fs::path& dir,
                                                                    const std::vector<std::string>& names);

}  // namespace halvorix::daemon
