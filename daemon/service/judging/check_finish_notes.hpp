#pragma once
// Two readings of a finished check run that change what it means: a green
// that ran only a sliver of its tests in a sliver of its usual time passed by
// skipping them, and a red whose output shows a command the backend lacks and
// the check never asked for is the check's configuration. The move judge
// reads them as it books each run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace halvorix::daemon
