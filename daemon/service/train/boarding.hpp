#pragma once
// Boarding: a move joins the merge queue only once its early checks passed
// on its own head. Move judging asks for the move's boarding text: none lets
// it board; a text keeps it out and says why (its early checks still to
// come, an early check failed on its own head, or one failed on the head's
// own run and is still being compared with the target). The move's own
// check jobs feed the head's early results and the repo's check tallies as
// they end.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "core/move_verdict.hpp"
#include "daemon/service/train/early_checks.hpp"
#include "daemon/service/train/train_state.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// The early checks of the file for the repo: every check with `screen` on;
// else those it marks, or the quick, often-red ones by the repo's history.
std::set<std::string> early_checks_of(TenantService& service, std::string_view repo, const seam::TenantStore& store,
                                      const config::BranchFile& file);

// None: the move may board. An error only when the head's stored state
// cannot be read.
Result<std::optional<std::string>> boarding_text(TenantService& service, std::string_view repo,
                                                 const seam::TenantStore& store, const config::BranchFile& file,
                                                 std::string_view head, std::string_view head_branch);

// A check of a move's own job ended with a result: the head's early results
// and the repo's tally (when built) take it. Nothing without a head branch
// or head commit.
void note_check_result(TenantService& service, std::string_view repo, std::string_view head_branch,
                       std::string_view head, std::string_view check, bool passed, EarlyRunFacts run = {});

// The text a check of a move's own job left, under (repo, head branch) and
// the check, in place of that check's earlier note. `field` is the job's
// further text the note is found by: `check_note_field` of its branch and
// the head it ran on.
void note_check_text(TenantService& service, std::string_view repo, std::string_view field,
                     std::string_view head_branch, std::string_view check, bool passed, std::string_view text);
// The field of a note left by a job of `branch` at `head`: a filter made
// the same way from a branch and a head prefix passes only that branch's
// notes of heads that begin with the prefix (a blank is in no branch name).
std::string check_note_field(std::string_view branch, std::string_view head);
// The text of the newest note of the repo whose head branch begins with
// `branch` and whose field begins with `filter` (an empty one passes every
// note); empty when there is none.
std::string latest_check_text(TenantService& service, std::string_view repo, std::string_view filter,
                              std::string_view branch);

// The runs of a move's checks on its own head that have ended, by check
// name, for the first head of the branch that begins with `head` (as the
// early results hold them); none for an empty head.
struct EarlyRuns {
  std::string head;
  std::map<std::string, EarlyResult> checks;
};
EarlyRuns early_check_runs(TenantService& service, std::string_view repo, std::string_view branch,
                           std::string_view head);
// The repo's tallies, built from its booked verdicts on first use.
CheckTallies check_tallies_of(TenantService& service, std::string_view repo, const seam::TenantStore& store);
// Counts one verdict's check results into the tallies.
void tally_verdict(CheckTallies& tallies, const core::MoveVerdict& verdict);

// Callables other steps are handed.
// A check's median of its last 20 recorded durations under the run key of
// (first, second, check) and its red rate from the tallies, each when known.
CheckEstimator check_duration_estimate(seam::TenantStore store, std::string first, std::string second,
                                       CheckTallies tallies);
// A booked verdict that is not green and was judged by an engine of the
// current generation.
bool is_current_red(const core::MoveVerdict& verdict);

}  // namespace halvorix::daemon
