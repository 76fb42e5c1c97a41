#pragma once
// work/: work items for authors and agents: the failure ladder of an item and
// the steps a person takes on it (dismiss, hand steps back), raising an item
// on the feed once per head, the attempts a new push carries, the backlog's
// judgements (retire, still current, value order, brief form), who holds an
// item and whether an agent host may take it, the work waiting for an agent
// and the caller's own work.
// Calls: judging/ (open-work records, verdicts), moves/ (moves, questions),
// forge/ (mirrors, for the repo file at a target), events/ (the feed), the
// registry, the heal log and the facts log. Called by: the op layer (claim,
// report, work, my_work, work_dismiss, ladder_reset), the passes, the train
// and conflict work, the alarms.
//
// Keeps no state of its own beyond the judging state's work clock and the
// raised heads kept with the feed; every answer is computed from the stored
// records at the time of the call. `open_work` (level 300) serialises every
// read-modify-write of open-work records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/agents.hpp"
#include "core/red_report.hpp"
#include "core/work_records.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Now, by the work clock (the service's clock unless a test set one).
uint64_t work_now(TenantService& service);

// Every open-work record of the tenant (lenient: a damaged file is skipped).
Result<std::vector<Work>> list_open_work(TenantService& service);
// Every agent host record of the tenant, in key order.
Result<std::vector<core::AgentSeen>> list_agents_at_work(TenantService& service);
// Host name -> its last call; an unreadable list counts as empty.
std::map<std::string, uint64_t> agents_last_calls(TenantService& service);
// The names of the registered repos open to agents (agents on, not shadow), in
// registry order; an unreadable registry gives an error.
Result<std::vector<std::string>> agent_repo_names(TenantService& service);

// ---- the ladder --------------------------------------------------------------

// The attempts less the steps handed back, never below 0: the index of the
// rung the item is on.
uint64_t steps_spent(const Work& work);
// The ladder for the item: none for advice; the repo file's `red` (a fix) or
// `conflict` (a rebase) ladder at the item's target, else the defaults.
std::vector<config::Rung> ladder_for_item(TenantService& service, const Work& work);
// ladder_for_item with each repo's file at each target read once, for a walk
// over many items.
class TargetLadders {
 public:
  std::vector<config::Rung> for_item(TenantService& service, const Work& work);

 private:
  std::map<std::pair<std::string, std::string>, config::Ladders> read_;
};
// A rung's prompt: its own text, else its file read in the repo's mirror at
// the branch the repo takes its configuration from for `target`; none when
// it has neither; a file missing there, or git failing, is the error.
Result<std::optional<std::string>> ladder_prompt(TenantService& service, const Repo& repo, std::string_view target,
                                                 const config::Rung& rung);
// The same rungs as the red report names them.
std::vector<core::LadderAttempt> ladder_attempts(const std::vector<config::Rung>& ladder);
// {name, n, of, agent}: the step the item is on.
nlohmann::json rung_view(uint64_t attempts, uint64_t handed_back, uint64_t rungs, const config::Rung& rung);

// ---- claims ------------------------------------------------------------------

// The later of `claimed_at` and the holder's last call.
uint64_t claim_heard(const Work& work, const std::map<std::string, uint64_t>& last_calls);
// The claim lease, or `lease` + 600 when that is longer.
uint64_t claim_window(const Work& work, uint64_t claim_lease);
// A holder heard from within the window.
bool claim_live(const Work& work, uint64_t now, uint64_t claim_lease,
                const std::map<std::string, uint64_t>& last_calls);

// ---- the change's owner ------------------------------------------------------

// The `who` of the branch's owner record ("move-authors/", else the older
// "authors/"); none when there is none.
Result<std::optional<std::string>> read_branch_owner(const seam::TenantStore& store, std::string_view repo,
                                                     std::string_view branch);

}  // namespace halvorix::daemon
