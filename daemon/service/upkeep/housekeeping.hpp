#pragma once
// The housekeeping steps of a tenant pass: daily retention, the job
// watchdog, retiring the work of repos no longer registered, the compute
// probe's clock, loop health and the periodic facts.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr uint64_t kRetentionEverySecs = 86400;
inline constexpr uint64_t kRetentionKeepSecs = 2592000;  // 30 days
inline constexpr uint64_t kGoalKeepSecs = 5356800;       // 62 days
inline constexpr uint64_t kQueueSampleTrySecs = 60;
inline constexpr uint64_t kQueueSampleRewriteSecs = 900;
inline constexpr uint64_t kProbeEverySecs = 600;
inline constexpr size_t kPassGaps = 32;

// Once a day: catches the facts up; unless that failed, prunes the records
// older than 30 days (goal day files: 62 days) and the questions asked more
// than 30 days ago that have no ruling; then compacts the facts of the days
// before yesterday and prunes the finished asked-for runs.
void retention_step(TenantService& service);
// Notes the compute configuration and whether it is due for a probe; gives
// whether a probe is due and whether the text changed.
struct ProbeDue {
  bool due = false;
  bool changed = false;
};
ProbeDue probe_step(TenantService& service);
// Cancels jobs stuck preparing their commit or running past the `task`
// deadline, recording `task.cancelled` for each.
void job_watchdog_step(TenantService& service);
// Drops the machine queue's entries of repos no longer registered
// (`retired.queue`), then retires their open work and expires stale claims.
void retire_unregistered_step(TenantService& service, const std::set<std::string>& registered);
// Closes the open work of repos no longer registered (`retired.work`) and
// frees claims whose claimer made no call for longer than the `claim`
// deadline, or its lease and 600 s when that is longer (`claim.expired`).
// `agent_calls` gives each agent's last call (seconds since the epoch).
void retire_open_work_step(TenantService& service, const std::set<std::string>& registered,
                           const std::map<std::string, uint64_t>& agent_calls = {});
// Counts the moves in the queue per repo and, at most once a minute, writes
// the depth sample when the counts changed or 900 s passed since the last.
void queue_sample_step(TenantService& service);
// Pass gaps, the pass count, the time the last pass ended and the pass's
// problems (subject -> text).
void loop_health_step(TenantService& service, const std::map<std::string, std::string>& problems);
// At most once a minute the `queue_sample` fact; every 300 s an `api_budget`
// fact per forge.
void facts_sample_step(TenantService& service);

}  // namespace halvorix::daemon
