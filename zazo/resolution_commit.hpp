#pragma once
// The last step of a trial merge that left files to regenerate: the
// regenerate job's patch (git's extended diff of the follow-up commit's
// files against the regenerated ones) becomes the resolution commit, made in
// a scratch clone with the trial merge's parents, identity and date rule and
// pushed under refs/halvorix/resolved/. Also the paths a patch names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "zazo/identity.hpp"

namespace halvorix::zazo {

// One C-style quoted name at the start of the text, unquoted (escapes,
// octal bytes), and the rest after its closing quote; none when the text
// does not begin with a quote, has no closing one or holds a bad escape.
std::optional<std::pair<std::string, std::string_view>> unquote_git_path(std::string_view text);

// The paths named by the patch's "diff --git" lines, each once, in order of
// first appearance; a header that cannot be read gives its whole rest.
std::vector<std::string> patch_paths(std::string_view patch);

struct PatchResolution {
  std::filesystem::path repo_dir;     // the mirror
  std::filesystem::path scratch_dir;  // reserved for this commit; removed afterwards
  std::string first_parent;           // the change's head
  std::string second_parent;          // the target's head
  std::string followup_commit;        // the trial merge's follow-up, pinned at refs/halvorix/c/<commit>
  std::string patch;                  // applied to the follow-up's tree; blank applies nothing
  Identity identity;
  std::string message;                // stored unchanged
};

// The new commit's id, pushed as refs/halvorix/resolved/<id>; the first git
// step that fails ends it, and nothing is pushed.
Result<std::string> commit_patch_resolution(const PatchResolution& in);

}  // namespace halvorix::zazo
