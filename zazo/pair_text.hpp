#pragma once
// Both sides of a red on a resolution commit. A commit this program made to
// settle or regenerate a conflict (or to merge with a driver) holds nothing
// of its own: it only joins a change and its target, so a red on it belongs
// to the pair, and whoever receives it needs both sides' changes since they
// parted. Called by move judging for a red's work item; calls git through
// the plain runner.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::zazo {

// Whether a subject line is one of the program's own resolution commits.
bool is_resolution_subject(std::string_view subject);

// For one of the program's resolution commits: the text that names it and
// shows the target's and the change's diffs since their merge base, cut to
// 12,000 bytes. Nothing for any other commit, or when the commit, its
// subject or the merge base of its parents cannot be read.
std::optional<std::string> pair_text(const std::filesystem::path& repo_dir, std::string_view commit);

}  // namespace halvorix::zazo
