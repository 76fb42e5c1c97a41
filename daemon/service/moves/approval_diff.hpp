#pragma once
// What a move waiting on an approval changes in the paths the approval is
// of, as one patch per file against its target, cut to stay small: at most
// 400 lines a file and 2,000 in one answer. Runs git in the repo's mirror;
// called by the `approval_diff` op.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

struct DiffPatch {
  std::string path;   // the file's path in the head
  std::string patch;  // the first lines of its part of the diff, joined by "\n"
  bool cut = false;   // lines of its part were left out
  friend bool operator==(const DiffPatch&, const DiffPatch&) = default;
};

inline constexpr size_t kPatchFileLines = 400;
inline constexpr size_t kPatchAnswerLines = 2000;

// `git diff` of `base...head` over `paths` (renames not detected), split per
// file in git's order; no paths: none, and git is not run.
Result<std::vector<DiffPatch>> diff_patches(const std::filesystem::path& dir, std::string_view base,
                                            std::string_view head, const std::vector<std::string>& paths);
// The per-file patches of a diff's text.
std::vector<DiffPatch> split_patches(std::string_view diff);

}  // namespace halvorix::daemon
