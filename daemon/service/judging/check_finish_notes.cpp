/*
 * Reads a finished run a second time for what its exit code alone does not tell. Two functions
 * return a note or nothing: one for a suspiciously quick green, one for a red caused by an absent
 * command. The third splits a usage record whose billed minutes exceed the minutes used. They
 * share no state and can be called in any order.
 */
#include "daemon/service/judging/check_finish_notes.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "core/check_output.hpp"
#include "core/clock.hpp"
#include "exec/run_findings.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_check_finish_notes {
constexpr std::string_view kNoToolchain = "a Rust toolchain (no rust-toolchain.toml and no rustup default)";
}

std::optional<std::string> pass_by_skipping_note(double used_secs, std::span<const double> durations,
                                                 std::optional<uint64_t> last_count,
                                                 std::optional<uint64_t> count_now) {
  if (!last_count || !count_now || durations.size() < 5) return std::nullopt;
  const std::optional<double> median = store::median_of_recent(durations);
  if (!median) return std::nullopt;
  // Both limits must be undercut. With a median of 100 s and 200 tests last time, 15 s and 80
  // tests give the note, while 15 s and 120 tests do not.
  if (!(used_secs < 0.2 * *median) || !(static_cast<double>(*count_now) < 0.5 * static_cast<double>(*last_count)))
    return std::nullopt;
  return fmt::format("passed by skipping: ran {} tests where the last recorded run ran {} (under 50%), in {:.1f}s "
                     "against a median of {:.1f}s over its last runs (under 20%)",
                     *count_now, *last_count, used_secs, *median);
}

std::optional<std::string> missing_command_note(std::string_view backend, const std::vector<std::string>& requires_,
                                                bool exited, int32_t code, std::string_view output) {
  using detail_check_finish_notes::kNoToolchain;
  if (exited && code == 0) return std::nullopt;
  const std::optional<std::string> missing = exec::missing_tool_in_output(exited, code, output);
  if (!missing) return std::nullopt;
  // Test results in the output mean the tests did start, so the red is left to stand as a test
  // failure.
  if (!core::parse_test_output(output).empty() || core::tests_run_from_summary(output)) return std::nullopt;
  if (std::find(requires_.begin(), requires_.end(), *missing) != requires_.end()) return std::nullopt;
  if (*missing == kNoToolchain)
    return fmt::format("{} has no default Rust toolchain and this repo doesn't name one: add a rust-toolchain.toml, "
                       "or install one in your check's own steps",
                       backend);
  return fmt::format("`{0}` isn't on {1} and this check didn't ask for it: install it in your check's own steps, or "
                     "add `requires: [{0}]` to run only where it's installed",
                     *missing, backend);
}

std::vector<core::Record> split_at_billed_minimum(core::Record record, double used_secs, uint64_t price_per_minute) {
  // Converting an infinite or NaN value to an integer is undefined, so such a record is returned
  // whole.
  if (!std::isfinite(used_secs)) return {std::move(record)};
  const auto secs = static_cast<uint64_t>(std::ceil(std::max(0.0, used_secs)));
  // Rounds up to whole minutes: 61.2 s becomes 62 s, then 2 minutes. A record billed 5 minutes is
  // then split into 2 used and 3 idle.
  const uint64_t used = (secs + 59) / 60;
  if (record.minutes <= used) return {std::move(record)};
  // Copied before the minutes change, so the idle part carries the run's other fields and differs
  // in id, minutes, cost and waste.
  core::Record rest = record;
  rest.id = core::new_unique_id();
  rest.minutes = record.minutes - used;
  rest.cost_actual = price_per_minute * rest.minutes;
  rest.waste = core::Waste::idle;
  record.minutes = used;
  record.cost_actual = price_per_minute * used;
  return {std::move(record), std::move(rest)};
}

}  // namespace halvorix::daemon
