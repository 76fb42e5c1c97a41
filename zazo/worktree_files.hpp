#pragma once
// Files of a scratch clone's work tree reached by repo-relative paths that
// come from the merged content. A path is followed only through real
// directories: a symbolic link anywhere along it (or at its end) is never
// followed, so a tree cannot make the program read or write outside the
// scratch clone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::zazo {

// The bytes of a regular file; none for anything else or on any failure.
std::optional<std::string> read_worktree_file(const std::filesystem::path& root, std::string_view rel);
// Writes `bytes` over the file (created when missing; its mode kept when not).
Status write_worktree_file(const std::filesystem::path& root, std::string_view rel, std::string_view bytes);
// Removes the file (or link) at `rel`; gives false when it could not.
bool remove_worktree_file(const std::filesystem::path& root, std::string_view rel);

}  // namespace halvorix::zazo
