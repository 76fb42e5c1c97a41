#pragma once
// Small operations of the moves module that other parts of the daemon call:
// the name check of files and refs, terminal echo around a secret prompt, a
// store write that skips unchanged bytes, the name shortener, the trend of a
// latency goal, the commit a revision names, the text of a run that failed
// before its command, and two comparisons of stored logs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/goal/goal_series.hpp"
#include "seam/store.hpp"
#include "store/outcome.hpp"

namespace halvorix::daemon {

// Not empty, neither "." nor "..", and only ASCII letters, digits, "-", "_"
// and ".".
bool is_safe_name(std::string_view text);
// Runs `stty echo` or `stty -echo` on the process's own streams, only while
// prompting; a failure is ignored.
void set_terminal_echo(bool prompting, bool echo);
// Writes the bytes unless the key holds exactly them already; a failed read
// (not an absent key) is the error.
Status write_if_changed(const seam::TenantStore& store, std::string_view key, std::string_view bytes);
// The first 64 bytes, trailing "-" removed.
std::string short_name(std::string_view text);
// The label of a window of `hours`: "{}h".
std::string goal_window_label(uint64_t hours);
// {n, p50, p90, p95, before: {n, p50, p90, p95}, trend}: trend "down" when
// 10 x p50 < 9 x the p50 before, "up" when 10 x p50 > 11 x it, else "flat";
// null when either window has no sample.
nlohmann::json goal_trend_json(const Percentiles& now, const Percentiles& before);
// The commit the revision names ("{rev}^{commit}"), or none.
std::optional<std::string> resolve_commit(const std::filesystem::path& repo, std::string_view rev);
// The fixed failure class of a finished run, else "failed before its
// command started" for a run whose record holds a start failure, else none.
std::optional<std::string> failure_before_start(bool exited, int32_t code, std::string_view output,
                                                std::optional<bool> disk_full, std::optional<bool> oom_killed,
                                                bool start_failed);
// The stored log names tests, was not cut, and names the same tests with the
// same results as the log.
bool logs_name_same_tests(std::string_view log, std::string_view stored);
// The stored result is not green and its check text is the text.
bool stored_red_has_text(std::string_view text, const store::Outcome& stored);

}  // namespace halvorix::daemon
