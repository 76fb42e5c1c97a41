#pragma once
// What a range of a repo's mirror touched, read through git (hardened: no
// user or system configuration changes the listings): the files changed on
// a head since its merge base with a base (status, line counts and hunks),
// and a commit's times and parents.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/touch_facts.hpp"

namespace halvorix::zazo {

// The files touched by base...head; none when any of git's three listings
// fails.
std::optional<std::vector<core::FileTouch>> touched_files(const std::filesystem::path& mirror, std::string_view base,
                                                          std::string_view head);
// {"authored", "committed", "parents"} of a revision; null when git fails.
nlohmann::json commit_times(const std::filesystem::path& mirror, std::string_view revision);

}  // namespace halvorix::zazo
