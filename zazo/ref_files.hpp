#pragma once
// Reading a ref where git keeps it as a plain file (a loose ref, or a line of
// `packed-refs`), so a question whose answer is already on disk costs no git.
// It only ever says "yes, for sure": anything it cannot read plainly (another
// ref store, a symbolic ref, an odd file) is left to git.

#include <filesystem>
#include <string_view>

namespace halvorix::zazo {

// Whether the repository whose git directory is `git_dir` (the repo itself
// when bare, else its `.git`) holds `ref` pointing straight at `id`, as its
// ref files show it. False when they show otherwise or cannot tell.
bool ref_file_points_at(const std::filesystem::path& git_dir, std::string_view ref, std::string_view id);

}  // namespace halvorix::zazo
