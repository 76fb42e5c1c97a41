#pragma once
// One regeneration job on compute: the commit staged in the repo's scratch
// repository under the home (one job at a time holds the regeneration lock
// while it stages), the job placed on a backend the repo may use under the
// label "halvorix:regenerate", the merged checkout prepared there, the job
// script run in it and its usage booked. Called by the settling of
// conflicts on compute (settle_on_compute.hpp).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/regen/regen_script.hpp"

namespace halvorix::daemon {
struct TenantService;
}

namespace halvorix::daemon::regen {

inline constexpr std::string_view kRegenLabel = "halvorix:regenerate";

// How the job ended, with what it printed.
struct RegenJobEnd {
  RegenOutcome outcome;
  JobPatch patch;      // what the output said of the patch
  std::string log;     // the output before the patch
  std::string output;  // the whole output, invalid UTF-8 replaced
};

// "<home>/jobs/<tenant>/<repo file key>.regen".
std::filesystem::path regen_scratch_repo(const TenantService& service, std::string_view repo);

// Runs the drivers' prelude and the commands in `commit` (a commit of the
// mirror) on a backend of the repo within `budget_secs`.
Result<RegenJobEnd> run_regen_job(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                  std::string_view commit, std::string_view prelude,
                                  const std::vector<std::string>& commands, uint64_t budget_secs);

}  // namespace halvorix::daemon::regen
