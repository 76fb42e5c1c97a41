#pragma once
// A repo pass's shared progress record, the bookkeeping done when a pass
// thread ends, how long a pass or step has shown no sign of life, and the
// loop's giving-up of passes that make no progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bound/guarded.hpp"
#include "bound/outbound.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr uint8_t kNoStop = 255;
inline constexpr uint8_t kStopAbandoned = 0;
inline constexpr uint8_t kStopMarkedAgain = 1;

// `PassProgress::last_progress` before the first sign of progress.
inline constexpr SteadyTime::rep kNoProgressYet = std::numeric_limits<SteadyTime::rep>::min();

// Each member is one word the pass writes and others read as it goes.
struct PassProgress {
  std::atomic<uint64_t> moves_done{0};
  std::atomic<uint64_t> moves_total{0};
  // The steady clock's count at the last sign of progress.
  std::atomic<SteadyTime::rep> last_progress{kNoProgressYet};
  std::atomic<uint8_t> stop_reason{kNoStop};
  // Whether the repo's last step gave the views its memo kept, judging
  // nothing (and so asking the plans' memos nothing).
  std::atomic<bool> step_kept{false};
};

// A pass or step that shows no sign of life.
struct StallRecord {
  std::string kind;  // "pass" or "step (an event's)"
  std::string repo;
  std::optional<bound::OutboundCall> call;
  uint64_t secs = 0;
  uint64_t bound = 0;
};

// The repo's record, made when it has none.
std::shared_ptr<PassProgress> pass_progress(TenantService& service, std::string_view repo);
std::shared_ptr<PassProgress> find_pass_progress(TenantService& service, std::string_view repo);
// Removes the repo's record when its pass ends.
void drop_pass_progress(TenantService& service, std::string_view repo);
void touch_pass_progress(PassProgress& progress);
std::optional<std::chrono::nanoseconds> since_pass_progress(PassProgress& progress);
uint8_t pass_progress_flag(PassProgress& progress);
// Sets the stop reason when none is set yet; whether the repo had a record.
bool ask_pass_to_stop(TenantService& service, std::string_view repo, uint8_t reason);

// "{tenant} {repo}": the label a repo's pass or step works under.
std::string repo_label(const TenantService& service, std::string_view repo);
// Seconds the repo's labelled work has gone without a sign of life: the
// least of the time since it started, since its progress mark, since its
// label's last outbound call ended, and the age of each call under way.
uint64_t idle_secs_for_label(TenantService& service, std::string_view repo, SteadyTime started);
// Whether a pass started at `started` makes no progress: it is older than
// the loop interval, and so is the latest of its progress and its label's
// last beat.
bool pass_is_stalled(TenantService& service, std::string_view repo, SteadyTime started);
// The event steps idle for `bound_secs` or more.
std::vector<StallRecord> stalled_steps(TenantService& service, uint64_t bound_secs);
// "{kind} {repo} has run {secs} s (bound {bound} s), " and where it is: "stuck
// in {call kind} `{target}` for {} s", or "in the daemon's own work, in no
// outbound call".
std::string stuck_text(const StallRecord& record);
// One line for every running pass, then every stuck step, quiet for
// `threshold_secs` or more.
std::vector<std::string> stall_texts(TenantService& service, uint64_t threshold_secs);

// Marks stalled passes abandoned, asks them to stop and records
// `pass.abandoned` for each.
void abandon_stalled_passes(TenantService& service);
// Run by a repo's pass thread when its pass returns (no notice) or panics.
void finish_repo_pass(TenantService& service, std::string_view repo, const std::optional<PassProblem>& notice);

}  // namespace halvorix::daemon
