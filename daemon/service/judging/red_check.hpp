#pragma once
// Judging a check of a move once its run is red: is the same red on the
// target (then it is not the move's), do the failed tests pass when run
// alone (then they are flakes), did tests that passed on the target vanish
// here (a question is filed once), does a quarantined test earn a clean run,
// and what is left: the move's own red, which becomes a work item.
//
// The road of judging a move calls `judge_red_check` for each red check,
// with the facts it holds and the operations that run things on the
// judgement's backend: measuring the check on the target (normally
// `judge_red_on_target`) and running one failed test alone (booked as a
// flake rerun by the road). Everything else it reads and writes is the
// tenant's store: the flake ledger and the questions. The road keeps the
// doomer: a result that `may_doom` goes to its doom decision.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/check_outcome.hpp"
#include "core/red_check.hpp"
#include "core/work_item.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// What the road knows of the red check.
struct RedCheckInput {
  std::string repo;
  std::string from;
  std::string head;
  std::string check;
  std::string command;  // the check's `run`
  std::string backend;  // its name
  std::string target;   // the target branch, as notes show it
  std::string target_commit;
  // The merge base that moved, when the check compares with the newest
  // target commit this move holds.
  std::optional<std::string> newest_held;
  // The target with this change's rules (the overlay commit), when the move
  // arms rows of the rules.
  std::optional<std::string> rules_commit;
  std::vector<std::string> armed_rows;
  bool rules_uncomputed = false;  // armed rows this backend did not compute
  bool never_compared = false;    // on the never-compared list
  bool narrowed = false;          // its run has a narrowed-run record
  bool compare = true;            // the check asks for comparison
  // A timing check: its rows are judged against the target measured beside
  // it on the same machine.
  bool timing = false;
  std::string log;                // this run's log
  // The log of the target's stored run of the check, for vanished tests.
  std::optional<std::string> target_stored_log;
  // Capabilities a rerun alone needs that the backend lacks, and the
  // backend's label for the wait.
  std::vector<std::string> rerun_lacks;
  std::string backend_label;
  // The work item's parts.
  std::string repro;
  std::vector<std::string> changed;
  std::string diff;
};

// A run of the check on the target.
struct TargetRun {
  bool green = false;
  std::string log;
};

// One failed test run alone.
struct AloneResult {
  bool green = false;
  std::string log;
  std::vector<std::string> unnoted_secrets;  // secrets whose use could not be noted
};

struct RedCheckOps {
  // Measures the check at a commit; the text is how the target is shown.
  std::function<Result<TargetRun>(std::string_view commit, std::string_view shown)> measure_on_target;
  // Runs one failed test alone on the check's backend.
  std::function<Result<AloneResult>(const core::AloneRun& run)> run_alone;
  // Note lines of the judgement.
  std::function<void(std::string_view)> note;
};

struct RedCheckResult {
  core::CheckOutcome outcome = core::CheckOutcome::red;
  std::optional<core::WorkItem> item;   // the move's own red
  std::optional<core::WorkItem> flake;  // "flake: {tests}"
  std::optional<std::string> judged_nothing;  // the reason, when it judged nothing
  bool rules_uncomputed = false;
  // Red, blocked or config: the road's doom decision is asked.
  bool may_doom() const;
};

// The question id of tests vanished from a check at a head: "q-gone-" and
// the first 16 hex digits of the digest of repo, head, check and the names
// (joined with blanks), the four joined by NUL bytes.
std::string vanished_question_id(std::string_view repo, std::string_view head, std::string_view check,
                                 const std::vector<std::string>& names);

// The judging of the red check. Errors: a failure of the target
// measurement (its wait among them), a `Waiting` when a rerun alone needs
// capabilities the backend lacks, and a failing rerun.
Result<RedCheckResult> judge_red_check(const seam::TenantStore& store, const RedCheckInput& in,
                                       const RedCheckOps& ops, uint64_t now);

}  // namespace halvorix::daemon
