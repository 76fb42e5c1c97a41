#pragma once
// The data of the facts that say what a change touched and what a push
// carried, so that the models can learn from them: the files touched
// between two commits (their status, line counts and hunks, joined from
// git's three listings of one range), a touch summary, a push delivery's
// summary, and the date-time texts forges write. Pure functions: running
// git and writing the facts are the callers'.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::core {

struct FileTouch {
  std::string path;
  std::string status;  // git's status letter
  std::optional<uint64_t> add;
  std::optional<uint64_t> del;
  std::vector<std::array<uint64_t, 4>> hunks;  // old start, old count, new start, new count
  friend bool operator==(const FileTouch&, const FileTouch&) = default;
};

// The touches of one range from git's `--name-status -z`, `--numstat -z`
// and `-U0` outputs, in path order.
std::vector<FileTouch> collect_touches(std::string_view name_status, std::string_view numstat,
                                       std::string_view patch);
// The path of a "--- "/"+++ " line's rest without `prefix` ("a/", "b/");
// none for /dev/null.
std::optional<std::string> diff_side_path(std::string_view text, std::string_view prefix);

// {"add", "del", "hunks", "path", "status"}.
nlohmann::json touch_json(const FileTouch& t);
// {"paths", "touched"}.
nlohmann::json touch_summary(const std::vector<FileTouch>& touches);
// {"authored", "committed", "parents"} of git's "%at %ct %P" line.
nlohmann::json commit_times_json(std::string_view show_output);
// {"before", "commits", "committed", "created", "deleted", "forced", "push",
// "pusher"} of a push payload; never fails.
nlohmann::json push_summary(const nlohmann::json& payload);

// Seconds of a date-time with a zone ("...Z", "...+02:00", "...-05").
std::optional<uint64_t> parse_zoned_time(std::string_view text);
// Seconds of a UTC date and time of day joined by "T".
std::optional<uint64_t> parse_utc_time(std::string_view text);

}  // namespace halvorix::core
