#pragma once
// What the judging reads of a check and its tree for the check's
// environment: the toolchain files the environment fingerprint reads, as
// the judged tree holds them, and every capability a check asks of its
// backend.
//
// Reads the repo's mirror. Called by move judging and placement.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/check.hpp"

namespace halvorix::daemon {

// Each toolchain file of the environment fingerprint with its text at the
// revision (none where the tree has no such file), in the fingerprint's order.
std::vector<std::pair<std::string, std::optional<std::string>>> toolchain_files_at(
    const std::filesystem::path& mirror, std::string_view revision);

// The check's capability requirements, then each of its `commands` not
// already among them, in order.
std::vector<std::string> all_requirements(const config::Check& check);

}  // namespace halvorix::daemon
