#pragma once
// Replays of a shadow repo's merged changes: the `shadow_replay` operation
// queues the changes merged into a branch over the last days, each at the
// head and base it was paired at and with the other CI's result on that
// head; the replay step of the repo's pass works the queue off, judging each
// replay when capacity is idle and comparing its verdict with the other
// CI's (an agreement with the source "replay"), and retires a replay that
// can no longer run, as a heal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// A replay waits at most this long for idle capacity: 14 days.
inline constexpr uint64_t kReplayKeptSecs = 14 * 86400;
// Why a replay queued at `at` is retired at `now` for its age ("queued {}
// days ago and never reached idle capacity"); none while it may wait. A
// clock behind the queue time counts as no age.
std::optional<std::string> replay_age_text(uint64_t at, uint64_t now);

// The `shadow_replay` answer, counts in this order: `merged`, `queued`,
// `already_compared`, `no_verdict_of_theirs`, `head_or_base_gone`.
struct ReplayCounts {
  uint64_t merged = 0;
  uint64_t queued = 0;
  uint64_t already_compared = 0;
  uint64_t no_verdict_of_theirs = 0;
  uint64_t head_or_base_gone = 0;
};
nlohmann::json replay_counts_json(const ReplayCounts& counts);

// The number of days `shadow_replay` looks back: a number given, its
// fraction dropped, held to 1..90; 7 when none is given.
uint64_t replay_window_days(std::optional<double> days);

// Queues the changes merged into `base` over the last `days` days that have
// the other CI's result and no comparison made by an engine that still
// counts: each change's head is fetched into refs/halvorix/pr/{number} of
// the mirror. The repo is marked due. Errors: a repo not in shadow, the
// forge's, the mirror's, a request that cannot be written.
Result<ReplayCounts> shadow_replay(TenantService& service, const Repo& repo, std::string_view base, uint64_t days);

// The replay step of the repo's pass: each queued replay, oldest first, is
// retired when too old or impossible to run, compared when its verdict is
// there, else started when capacity is idle. The first error that stops the
// step (the queue, a branch file's digest, the diff, a stored verdict, an
// agreement or record that cannot be written or removed).
Status replay_step(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   const seam::TenantStore& store);

// Drops the replay and records it as a heal `retired.replay` with `why`; a
// record that cannot be dropped is a failed heal, and the replay stays.
void retire_replay(TenantService& service, const Repo& repo, const Replay& replay, std::string_view why);

// Starts a replay's check job on `branch` at `head` merged onto `base`
// (`judged`, the merge), judged with the branch file of `target` (the
// configuration branch) whose digest is `config`, when the start gate lets
// it; whether it started.
struct ReplayJob {
  uint64_t number = 0;
  std::string judged;
  std::string config;
  std::string to;  // the branch file's target, for the job's `on`
};
bool start_job_gated(TenantService& service, const Repo& repo, std::string_view branch, std::string_view target,
                     std::string_view base, std::string_view head, const ReplayJob& job);

}  // namespace halvorix::daemon
