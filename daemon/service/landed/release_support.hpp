#pragma once
// What the release publishing run leans on besides numbering: the kept
// build of the check a release step names (the lines that check's job runs
// to copy its artifact aside, so the run need not build it again), the tag
// the run leaves in the mirror, the wait reported when the forge's releases
// cannot be read, and the downloads bucket of a release step.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "config/steps.hpp"
#include "exec/adapters/bucket_client.hpp"

namespace halvorix::daemon {

struct LandedRun;

// The environment and shell lines a judged check's job gets so that it keeps
// its build for the release of its commit.
struct ReleaseKeep {
  std::vector<std::pair<std::string, std::string>> env;  // HALVORIX_TARGET, HALVORIX_RELEASE_VERSION
  std::string lines;  // five lines, each ending in a newline
};

// Nothing unless the branch file's first release step names this check and
// has targets, and the commit gets a version from the mirror's tags.
std::optional<ReleaseKeep> release_build_keep(const config::BranchFile& file, std::string_view check,
                                              const std::filesystem::path& mirror, std::string_view commit,
                                              std::string_view workdir);

// A check's script with the keep lines run after it only when it passed,
// ending with the check's own status.
std::string script_keeping_build(std::string_view script, const ReleaseKeep& keep);

// Makes sure the mirror has the tag (an existing tag is never moved);
// every error is ignored.
void tag_release_in_mirror(const std::filesystem::path& mirror, std::string_view tag, std::string_view commit);

// The error to report when the forge's releases of a series could not be read.
Error releases_unreadable_wait(Error error, const config::Release& release);

// The bucket of a release step's downloads, with its key from the tenant's secrets.
Result<exec::BucketConfig> downloads_bucket(const LandedRun& run, const config::Downloads& downloads);

}  // namespace halvorix::daemon
