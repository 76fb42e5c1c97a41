#pragma once
// The judged commits a backend fetches from its source, held there as refs
// "refs/halvorix/c/{commit}" so that a commit no branch holds (a trial
// merge, an overlay) can be fetched; and the clearing of those refs from a
// repository once nothing needs them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// The refspecs of a push that keeps each commit under a ref of its own
// name, in the order given: "{0}:refs/halvorix/c/{0}".
std::vector<std::string> kept_commit_refspecs(const std::vector<std::string_view>& commits);

// Hands the commits of the repository at `repo` to a backend's source. A
// source that is no local path (an absolute path, with or without
// "file://") takes them by its own means: nothing is done. The repository's
// own folder gets the refs set in place; any other path is pushed to
// (forced), made a bare repository first when nothing is there. A name
// that is not a full object id is refused before anything is done.
Status hand_judged_commits(const std::filesystem::path& repo, std::string_view source,
                           const std::vector<std::string>& commits);

// Removes every "refs/halvorix/c/" ref of the repository in one `git
// update-ref --stdin` (all or none); gives how many there were. No ref runs
// no update.
Result<size_t> git_update_refs(const std::filesystem::path& repo);

}  // namespace halvorix::daemon
