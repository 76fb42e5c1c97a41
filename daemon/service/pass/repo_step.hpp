#pragma once
// The repo step: the main step of one repo's pass. It lists the repo's open
// changes, brings its mirror up to date, reads the commit states of the
// changes' heads, posts the statuses of changes from forks, orders the moves
// and judges each one, publishing its view as it goes, and gives the list of
// views that the pass saves.
//
// The repo's triggers are judging/triggered_runs.hpp's. The plans step is plans_step.hpp's; the shadow
// replays of merged changes are shadow_replays.hpp's.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/clock.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

class StepMemoRound;

// The text of a pass stopped between moves.
std::string pass_stopped_text(uint64_t done, uint64_t total);

// A step's listing of the repo's open changes.
struct ListedChanges {
  // As listed (none when stale); own changes and changes from forks, each
  // in listed order (shared with the last step's memo when it listed the
  // same).
  forge::OpenList listing;
  std::shared_ptr<const std::vector<OpenChange>> own;
  std::shared_ptr<const std::vector<OpenChange>> forks;
  // The earlier list kept when the forge budget held the call back.
  std::vector<OpenChange> stored;
  bool stale = false;
};
// The repo's open changes: from the webhook cache or the forge; when the
// forge budget holds the call back and an earlier list is kept, that list,
// marked stale. The round's memo lends the lists it holds for the same
// listing.
Result<ListedChanges> list_changes(TenantService& service, const Repo& repo, forge::Forge& forge,
                                   StepMemoRound& memo_round);
// Own changes first, then changes from forks, each in listed order.
std::pair<std::vector<OpenChange>, std::vector<OpenChange>> split_fork_changes(std::vector<OpenChange> changes);
// A stale list's own changes against the mirror: changes whose branch is gone
// are dropped, the rest take the mirror's head (and lose a state read for
// another head).
std::vector<OpenChange> repair_stale_list(const std::vector<OpenChange>& own, const MirrorRefs* refs,
                                          const std::vector<OpenChange>& stored);

// The statuses a change from a fork is given, its checks never running: one
// red "ci: not run" status on its head, unless the forge shows it red.
std::vector<MoveStatus> fork_change_statuses(const OpenChange& change);
// Fills the changes' head states from the table or, for unknown and aged
// heads, from the forge (each head read once).
Status read_head_states(TenantService& service, const Repo& repo, forge::Forge& forge, std::vector<OpenChange>& own,
                        std::vector<OpenChange>& forks);

// The branches whose tips bound the lineage of the changes: the repo's
// targets and the branch each of its branch files (but `default`) names,
// read where the repo keeps them (its config branch, or each target).
// `files_to`, when given, gets each of those branch files' branch and its
// `to` (the first place read that has the file).
std::set<std::string> lineage_boundary(const Repo& repo, const std::filesystem::path& mirror,
                                       BranchFileCache& files,
                                       std::map<std::string, std::string>* files_to = nullptr);

// Puts one view into the service's moves of the repo, unless the repo's
// registry record changed under the step (then the pass is asked to stop and
// the answer is false).
bool publish_move_view(TenantService& service, const Repo& repo, MoveView view);
// The same for a list of views put in one after the other: the registry is
// read once for the whole list, before the first. A view of a branch in
// `put_before` (branches whose views this step put in) that the list holds
// exactly as it is now is passed over.
void publish_move_views(TenantService& service, const Repo& repo, const std::vector<MoveView>& views,
                        const std::set<std::string>* put_before = nullptr);

// The repo's first listings brought to the branches listed now: an entry of
// a branch no longer listed goes, a branch listed without one is first
// listed now (the clock read only then); other repos' entries stay.
void renew_first_listed(std::map<RepoBranch, uint64_t>& first, const std::string& repo,
                        const std::set<std::string>& froms, const core::Clock& clock);
// Whether the repo's first listings are of exactly the branches in `froms`:
// renewing them would change nothing.
bool first_listed_match(const std::map<RepoBranch, uint64_t>& first, const std::string& repo,
                        const std::set<std::string>& froms);

// The repo step: its views, shared by whatever holds them (a step its memo
// keeps gives the list the step it repeats gave).
Result<MoveList> repo_step(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
