#pragma once
// What a failed run's output says about the place it ran on rather than the
// change: a PATH that other users could change, a command that was not
// there, a compiler cache that failed, build files that vanished under the
// run, the watchdog's and the daemon's own notes. Pure readings of a run's
// exit and its output; move judging turns them into waits instead of reds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::exec {

// The prefix of the PATH fragment's verdict line.
inline constexpr std::string_view kUnsafePathPrefix = "halvorix: unsafe PATH: ";

// For an exit with 97 and a trimmed line beginning with the verdict prefix:
// "a dir on its PATH is not safe from other users: {}" with the line's rest.
std::optional<std::string> unsafe_path_note(bool exited, int32_t code, std::string_view output);

// The name of a tool the failed run did not find: a Rust toolchain, a cargo
// subcommand ("cargo-{}"), or, for an exit with 127, the command of a
// "command not found" line.
std::optional<std::string> missing_tool_in_output(bool exited, int32_t code, std::string_view output);
// The same, but "cargo-{}" of one of `ignore` (cargo aliases) is none.
std::optional<std::string> missing_tool_in_output_except(bool exited, int32_t code, std::string_view output,
                                                         const std::vector<std::string>& ignore);
// Whether the name is not among the names.
bool not_listed(std::string_view name, const std::vector<std::string>& names);

// "environment: {} not found on backend {} (PATH {}); set the backend's
// `path` or install it there; the job runs once it resolves"; none when
// nothing is missing.
std::optional<std::string> missing_tool_note(const std::vector<std::string>& missing, std::string_view backend,
                                             std::string_view path);

// The line that shows the compiler cache failing (cut to 160 characters and
// "…"), for a run with a non-zero exit status.
std::optional<std::string> cache_wrapper_failure(std::optional<int32_t> status, std::string_view output);
// The line that shows the run's own build files vanishing under it (cut to
// 159 characters and "…"), for a run that did not exit 0.
std::optional<std::string> vanished_outputs_note(std::optional<int32_t> status, std::string_view output);
// The text without its terminal control sequences (ESC "[" ... final byte).
std::string strip_csi(std::string_view text);

// On the last line (trimmed) that begins "halvorix: " and then "stalled",
// "starved" or "killed at the deadline", the text after "halvorix: "; only
// for a run that did not exit.
std::optional<std::string> stall_note(bool exited, std::string_view output);
// "inconclusive: " and the rest of the last line (trimmed) beginning
// "halvorix: inconclusive: ", trimmed.
std::optional<std::string> inconclusive_note(std::string_view output);
// The runner's line for a check whose work dir was moved or removed while it
// ran (a prune took it): its result says nothing of the tree.
inline constexpr std::string_view kWorkdirGoneLine =
    "halvorix: work dir gone: it was moved or removed while the check ran, so the check's result says nothing";
// "left without its work dir (moved or removed while it ran)" for a run
// whose output holds the runner's line; none otherwise.
std::optional<std::string> workdir_changed_note(std::string_view output);
// Whether a watchdog note is the quiet kind of stall (a hang): it begins
// "stalled: no output and no CPU".
bool is_quiet_stall(std::string_view note);

}  // namespace halvorix::exec
