#pragma once
// How each planned check of a judged move ends, in run order: not affected,
// not run or stopped because the move is already doomed, taken from a stored
// result, or run on its backend; the line the judgement notes for it, what a
// reuse saves, and the usage record of a check skipped by fail-fast. The
// judging's road calls these as each check's turn comes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/check_outcome.hpp"
#include "core/usage_record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// "✓ {}: not affected" (kind 2).
std::string not_affected_note(std::string_view check);
// "- {}: not run, {} already doomed the move" (kind 13).
std::string not_run_note(std::string_view check, std::string_view doomer);
// "- {}: stopped, {} already doomed the move" (kind 13).
std::string stopped_note(std::string_view check, std::string_view doomer);
// Whether a check's run error is that of a unit stopped after the move was doomed.
bool stopped_by_doom(const Error& error, const std::optional<std::string>& doomer);
// "~ {}: could not note the use of secret {}".
std::string secret_use_note(std::string_view check, std::string_view secret);
// "… {}: ran on {}" and "… {}: running on {}".
std::string ran_on_note(std::string_view check, std::string_view backend_label);
std::string running_on_note(std::string_view check, std::string_view backend_label);
// "~ {}: declared output {} was not made".
std::string output_not_made_note(std::string_view check, std::string_view output);
// "{✓|✗} {check}{ (reused)}".
std::string result_line(std::string_view check, bool green, bool reused);
// "✗ {}: judged nothing ({})" and "✗ {}: config: {}".
std::string judged_nothing_note(std::string_view check, std::string_view reason);
std::string config_note(std::string_view check, std::string_view note);

// What keeping the build of the release target said.
enum class BuildKept { kept, not_kept, not_kept_own_compute };
// "… {}: build of {} kept for its release", "… {}: build not kept: {}" or
// "… {}: build not kept on {}" (the install's own compute, by its label).
std::string build_kept_note(std::string_view check, BuildKept kept, std::string_view detail);

// A narrowed run that ended red is not charged: the judgement waits.
// "scoping: {} failed narrowed to the affected crates; it runs again whole
// before any red is charged".
Error narrowed_red_wait(std::string_view check);
// "~ {}: green whole where it failed narrowed to the affected crates: it
// runs whole from now on".
std::string green_whole_remark(std::string_view check);

// What reusing stored results saved the judgement.
struct Savings {
  uint64_t seconds = 0;
  uint64_t cost = 0;  // in the profile's price unit
};
// A reused result of `secs`: its seconds rounded up, and the price per
// minute times them rounded up to whole minutes.
void add_reuse(Savings& saved, double secs, uint64_t price_per_minute);

// The check's expected minutes: the median of its last 20 recorded
// durations under its run key, rounded up; 0 when none is recorded.
uint64_t expected_minutes(const seam::TenantStore& store, std::string_view run_key);

// The usage record of a check fail-fast skipped: kind `skipped`, outcome
// `cancelled`, no waste, zero minutes at `now`, its expected minutes saved,
// stopped `superseded` with the detail "fail_fast", undecided "unplaced".
struct FailFastSkip {
  seam::TenantId tenant = seam::install_tenant();
  std::string repo;
  std::string move;
  std::string check;
  std::string backend;
  std::string engine;
  std::string config;
  uint64_t now = 0;
  uint64_t saved_minutes = 0;
};
core::Record fail_fast_record(const FailFastSkip& skip);
// Appends it to the meter; a failure ends the judgement.
Status book_fail_fast(const seam::TenantStore& meter, const FailFastSkip& skip);

}  // namespace halvorix::daemon
