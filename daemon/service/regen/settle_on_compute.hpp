#pragma once
// regen/: settling on compute a conflict that a trial merge leaves only in
// files a repo-declared merge driver merges or a `regenerate` command
// derives. Each regenerate command is first proved to reproduce both sides'
// committed files; then one job runs the drivers and the commands in the
// merged checkout, and what they wrote becomes one merge commit of the
// target into the change. Any doubt keeps the conflict, with a reason.
// Calls: regen_job.hpp (the job on compute), zazo/'s probe and resolution
// commit. Called by: the conflict attempt (conflicts/attempt.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/merge_policy.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/regen/regen_state.hpp"
#include "zazo/conflict_report.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {
struct TenantService;
}

namespace halvorix::daemon::regen {

// A file the repo's merge policy already settled: (path, how, by what).
struct PolicySettled {
  std::string path;
  std::string how;
  std::string by;
};

struct SettleInputs {
  Repo repo;
  std::filesystem::path mirror;
  std::filesystem::path scratch;  // reserved for the commit; removed afterwards
  std::string target_branch;
  std::string target_tip;
  std::string change_branch;
  std::string change_head;
  std::string merged_commit;  // the trial merge's, pinned at refs/halvorix/c/<commit>
  std::vector<std::string> driver_files;
  std::vector<std::string> regenerated_files;
  std::vector<PolicySettled> policy_settled;
};

struct Settled {
  std::string commit;                                      // pushed as refs/halvorix/resolved/<commit>
  std::vector<std::pair<std::string, std::string>> files;  // (path, how)
};
struct ConflictStays {
  zazo::ConflictReport report;  // its excerpts begin with the reason
  std::string reason;
};
using SettleOutcome = std::variant<Settled, ConflictStays>;

// The driver the target's .gitattributes name for the path, or none.
Result<std::optional<std::string>> merge_attrs_on_target(const std::filesystem::path& mirror,
                                                         std::string_view target_commit, std::string_view path);

Result<SettleOutcome> settle_on_compute(TenantService& service, const SettleInputs& in);

// The settlement of a trial merge's follow-up (`in.merged_commit`, pinned
// at refs/halvorix/c/<commit> in the mirror), then the pin let go; a pin that
// cannot be let go is recorded as a failed heal and changes nothing else.
Result<SettleOutcome> regenerate_and_unpin(TenantService& service, const SettleInputs& in);

// Whether the entry's command, run alone in the side's commit, reproduces
// that side's committed files. Equal proofs wait for each other and share
// one result.
Result<Proof> reproduce_on_side(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                const config::RegenerateRule& entry, std::string_view side_commit,
                                std::string_view side_label);

// The conflict as the probe reports it again, its explanation led by the
// reason.
Result<SettleOutcome> conflict_stays(const SettleInputs& in, std::string_view reason);

// Whether a settled conflict may be tested on the program's own ref and
// merged from there, never written to the change's branch.
bool settles_off_branch(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view target);

// Whether a settlement's error says compute did not run or finish its job
// (tried again later) rather than that the settlement cannot be made.
bool compute_did_not_run(const Error& error);

// The title and message of the settled merge (the commit's text).
struct SettleMessageParts {
  std::string target_branch;
  std::string target_tip;
  std::string change_branch;
  std::vector<std::pair<std::string, config::RepoDriver>> drivers;  // (path, driver)
  std::vector<std::string> regenerated_files;
  std::vector<std::string> entry_runs;  // the kept entries' commands
  std::vector<PolicySettled> policy_settled;
};
std::string settlement_title(const SettleMessageParts& parts);
std::string settlement_message(const SettleMessageParts& parts);

}  // namespace halvorix::daemon::regen
