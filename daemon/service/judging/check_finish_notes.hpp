#pragma once
// Readings of a finished check run that change what it means or how it is
// booked: a green that ran only a sliver of its tests in a sliver of its usual
// time passed by skipping them; a red whose output shows a command the backend
// lacks and the check never asked for is the check's configuration; a run
// shorter than its backend's billing minimum is booked as the minutes it used
// and the billed minutes it did not. The move judge reads them as it books
// each run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage_record.hpp"

namespace halvorix::daemon {

// "passed by skipping: ..." when at least 5 durations are recorded, both test
// counts are known, the run used under a fifth of the median of its last 20
// durations and ran under half the tests of the last recorded run; else none.
std::optional<std::string> pass_by_skipping_note(double used_secs, std::span<const double> durations,
                                                 std::optional<uint64_t> last_count,
                                                 std::optional<uint64_t> count_now);

// The note of a failed run whose output shows a command missing on the
// backend (or no default Rust toolchain) that the check does not declare in
// `requires`; none for a run that exited 0, an output that holds test
// results, or a declared command.
std::optional<std::string> missing_command_note(std::string_view backend, const std::vector<std::string>& requires_,
                                                bool exited, int32_t code, std::string_view output);

// The usage record of a run split at its backend's billing minimum: when it
// is billed more minutes than the run used (its seconds rounded up, then to
// whole minutes), the run's own record keeps the used minutes and a second
// record, under a new id and marked as idle machine time, holds the rest, each
// costed at `price_per_minute`; else the record alone.
std::vector<core::Record> split_at_billed_minimum(core::Record record, double used_secs, uint64_t price_per_minute);

}  // namespace halvorix::daemon
