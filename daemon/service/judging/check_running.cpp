/*
 * Builds the lines a judgement notes for its checks, and works out the figures and usage records
 * behind skipped and reused ones. The note functions only format text and leave it to the caller
 * to log it. For a check that fail-fast skipped, expected_minutes supplies the saved minutes that
 * the caller puts in a FailFastSkip, which fail_fast_record turns into a usage record.
 */
#include "daemon/service/judging/check_running.hpp"

#include <cmath>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/check_run_end.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

std::string not_affected_note(std::string_view check) { return fmt::format("✓ {}: not affected", check); }

std::string not_run_note(std::string_view check, std::string_view doomer) {
  return fmt::format("- {}: not run, {} already doomed the move", check, doomer);
}

// For a check that was already running when the red cut it short; not_run_note is for one that
// never started.
std::string stopped_note(std::string_view check, std::string_view doomer) {
  return fmt::format("- {}: stopped, {} already doomed the move", check, doomer);
}

bool stopped_by_doom(const Error& error, const std::optional<std::string>& doomer) {
  // Only the presence of a doomer matters here, its name is not compared. Without one, the same
  // error is not put down to fail-fast.
  if (!doomer) return false;
  if (const auto* c = error.payload_as<core::Cancelled>()) return c->text == kRunEndedUnread;
  // An error that no longer carries the Cancelled payload is recognised by the reason inside its
  // text, so kRunEndedUnread must stay distinctive wording.
  return error.to_string().find(kRunEndedUnread) != std::string::npos;
}

std::string secret_use_note(std::string_view check, std::string_view secret) {
  return fmt::format("~ {}: could not note the use of secret {}", check, secret);
}

std::string ran_on_note(std::string_view check, std::string_view label) {
  return fmt::format("… {}: ran on {}", check, label);
}

std::string running_on_note(std::string_view check, std::string_view label) {
  return fmt::format("… {}: running on {}", check, label);
}

std::string output_not_made_note(std::string_view check, std::string_view output) {
  return fmt::format("~ {}: declared output {} was not made", check, output);
}

std::string result_line(std::string_view check, bool green, bool reused) {
  return fmt::format("{} {}{}", green ? "✓" : "✗", check, reused ? " (reused)" : "");
}

std::string judged_nothing_note(std::string_view check, std::string_view reason) {
  return fmt::format("✗ {}: judged nothing ({})", check, reason);
}

std::string config_note(std::string_view check, std::string_view note) {
  return fmt::format("✗ {}: config: {}", check, note);
}

// `detail` is the release target for `kept` and the reason for `not_kept`; `not_kept_own_compute`
// ignores it and prints the fixed label.
std::string build_kept_note(std::string_view check, BuildKept kept, std::string_view detail) {
  switch (kept) {
    case BuildKept::kept: return fmt::format("… {}: build of {} kept for its release", check, detail);
    case BuildKept::not_kept: return fmt::format("… {}: build not kept: {}", check, detail);
    case BuildKept::not_kept_own_compute: return fmt::format("… {}: build not kept on {}", check, kOwnComputeLabel);
  }
  return {};
}

Error narrowed_red_wait(std::string_view check) {
  const std::string text = fmt::format(
      "scoping: {} failed narrowed to the affected crates; it runs again whole before any red is charged", check);
  return core::error_from(core::Waiting{text, text, {}});
}

std::string green_whole_remark(std::string_view check) {
  return fmt::format(
      "~ {}: green whole where it failed narrowed to the affected crates: it runs whole from now on", check);
}

void add_reuse(Savings& saved, double secs, uint64_t price_per_minute) {
  // A negative or NaN duration counts as 0, since std::max keeps its first argument when the
  // comparison fails.
  const auto whole = static_cast<uint64_t>(std::ceil(std::max(0.0, secs)));
  saved.seconds += whole;
  // Minutes are rounded up per result, not over the sum: 61.2 seconds become 62, then (62 + 59) /
  // 60 = 2 minutes, while exactly 60 stay 1.
  saved.cost += price_per_minute * ((whole + 59) / 60);
}

uint64_t expected_minutes(const seam::TenantStore& store, std::string_view run_key) {
  const auto median = store::median_recent_duration(store, run_key);
  if (!median || *median <= 0) return 0;
  // Any positive median gives at least one minute: 61 seconds become 2.
  return static_cast<uint64_t>(std::ceil(*median / 60.0));
}

core::Record fail_fast_record(const FailFastSkip& skip) {
  core::Record r;
  // Each call takes a new id, so building the record twice for one skip yields two separate
  // records.
  r.id = core::new_unique_id();
  r.tenant = skip.tenant;
  r.repo = skip.repo;
  r.move = skip.move;
  r.check = skip.check;
  r.kind = core::RunKind::skipped;
  r.backend = skip.backend;
  // Start and end are the same moment because the check never ran; what it would have taken shows
  // only in `saved_minutes`.
  r.started = skip.now;
  r.ended = skip.now;
  r.minutes = 0;
  r.saved_minutes = skip.saved_minutes;
  r.outcome = core::RunOutcome::cancelled;
  r.engine = skip.engine;
  r.config = skip.config;
  r.life = core::life_with_undecided(core::new_life(core::Stop::superseded, "fail_fast"), "unplaced");
  return r;
}

Status book_fail_fast(const seam::TenantStore& meter, const FailFastSkip& skip) {
  return core::append_usage_record(meter, fail_fast_record(skip));
}

}  // namespace halvorix::daemon
