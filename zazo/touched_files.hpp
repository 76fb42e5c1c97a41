#pragma once
// What a range of a repo's mirror touched, read through git (hardened: no
// user or system configuration changes the listings): the files changed on
// a head since its merge base with a base (status, line counts and hunks),
// and a commit's times and parents.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/touch_facts.hpp"

namespace halvorix::zazo {

// The files touched by base...head; none when any of git's listings fails.
std::optional<std::vector<core::FileTouch>> touched_files(const std::filesystem::path& mirror, std::string_view base,
                                                          std::string_view head);
namespace detail_touched_files {
// The listing of `diff --raw --numstat -z` as the two listings of
// `--name-status -z` and `--numstat -z` would print it; none when the raw
// records do not read.
std::optional<std::pair<std::string, std::string>> split_raw_numstat(std::string_view listed);
}  // namespace detail_touched_files

// {"authored", "committed", "parents"} of a revision; null when git fails.
nlohmann::json commit_times(const std::filesystem::path& mirror, std::string_view revision);

}  // namespace halvorix::zazo
