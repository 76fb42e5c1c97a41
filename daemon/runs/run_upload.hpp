#pragma once
// Where an asked-for run's commit comes from: a working tree uploaded as a
// git bundle, imported into the repo's mirror under the run's own ref
// `refs/halvorix/run/<id>`, or a branch or commit id resolved against the
// mirror's branches (a commit on no branch of the repo never runs).
//
// Calls git in the mirror; called by the run starter and the end of a run.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::daemon {

// "refs/halvorix/run/<id>".
std::string run_ref(std::string_view id);
// Imports the bundle so that the run's ref names `commit`; the bundle file
// written beside the mirror is gone again in every case.
Status import_upload(const std::filesystem::path& mirror, std::string_view id, std::string_view commit,
                     std::string_view bundle);
// Deletes the run's ref; never fails.
void drop_run_ref(const std::filesystem::path& dir, std::string_view id);
// The full commit id a run of `ref` tests: a branch's tip, or a commit id
// that is on a branch of the repo.
Result<std::string> resolve_asked_commit(const std::filesystem::path& mirror, std::string_view repo,
                                         std::string_view ref);

}  // namespace halvorix::daemon
