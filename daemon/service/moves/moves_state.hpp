#pragma once
// moves/: the moves of a tenant's repos (a change moving into a target
// branch) as records and views, the stored moves file, moves as shown, the
// put-first list and its budget, asks and the wanted list, questions,
// promotion branches, the lineage of open changes and the moot records.
// Calls: the store, the registry, the event threads (due marks, the feed),
// forge/'s clients (an ask checks its branch on the forge) and jobs/'s
// backends (moves as shown). Called by: the pass, judging/, jobs/, upkeep/
// and the operations.
//
// The moves' state is `MovesState`, held once by the tenant service. Every
// lock here is a leaf (65535) unless its comment says otherwise.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "core/aged_map.hpp"
#include "daemon/service/moves/moot.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/moves_table.hpp"
#include "daemon/service/moves/moves_file_text.hpp"
#include "daemon/service/moves/touch_record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;
struct Lineage;
struct DeepLineageSlot;

// (repo, branch): the key of a move, and of most per-move tables.
using RepoBranch = std::pair<std::string, std::string>;

// What the queue's ordering asks of steps built elsewhere. An empty hook
// means the step is not in this build: it then holds no text and no
// promotion.
struct OrderHooks {
  // The text the forward step holds for the change (by its head branch), or none.
  std::function<std::optional<std::string>(TenantService&, std::string_view repo, std::string_view head_branch)>
      forward_text;
  // Whether the move (a head branch) is in the repo's promotion set.
  std::function<bool(TenantService&, std::string_view repo, std::string_view move)> is_promotion;
};

// The asks for branches' checks (asks.hpp).
struct AskTables {
  std::atomic<uint64_t> next_ask_number{0};
  // (repo, branch) -> the number of the latest ask.
  bound::Guarded<std::map<std::pair<std::string, std::string>, uint64_t>> asked_branches{1100};
  // repo -> the counter's value when the repo's current step read the forge.
  bound::Guarded<std::map<std::string, uint64_t>> ask_mark_at_step{65535};
  // (repo, branch) -> the last failed attempt to open its asked change.
  struct AskFailure {
    uint64_t retry_at = 0;
    uint32_t attempts = 1;
    std::string message;
  };
  bound::Guarded<std::map<std::pair<std::string, std::string>, AskFailure>> ask_failures{65535};
};

struct MovesState {
  // repo -> its moves, with a shared copy for readers (moves_table.hpp).
  MovesTable moves{65535};
  // repo -> `as_of` of its stored moves.
  bound::Guarded<std::map<std::string, uint64_t>> stored_as_of{65535};
  // repo -> the moves its pass last wrote to its moves file and the file's
  // stamp after that write (a save of the repo's paused marks drops the
  // entry): a pass that ends with the same moves while the file's stamp is
  // that one leaves the file as it is. `text`: the text written, kept in
  // parts that do not follow the clock, from which the next pass over the
  // same views writes its file.
  struct WrittenMoves {
    MoveList moves;
    seam::KeyStamp stamp;
    MovesFileText text;
  };
  bound::Guarded<std::map<std::string, WrittenMoves>> written_moves{65535};
  // repo -> the list its last pass stamped: the list its step gave, the
  // stamp, and that list with each view's `as_of` the stamp (the pass's own
  // record, written as an output): the same list given again is stamped at
  // that instant without a copy. `spare`: the same list as an earlier pass
  // stamped it, stamped again in place at another instant once nothing else
  // holds it.
  struct StampedMoves {
    MoveList given;
    uint64_t at = 0;
    MoveList stamped;
    MoveList spare;
  };
  bound::Guarded<std::map<std::string, StampedMoves>> stamped_moves{65535};
  // Repos whose stored moves file was reported as unreadable and not yet
  // written again.
  bound::Guarded<std::set<std::string>> unreadable_moves{65535};
  // Held while the move facts of a pass are noted.
  bound::CheckedMutex move_facts_lock{65535};
  // (repo, branch) -> when the move's last wait fact was noted; the repo
  // pass holds this lock while it notes its moves' wait facts.
  bound::Guarded<std::map<RepoBranch, uint64_t>> wait_fact_times{65535};

  // Put first (priority.hpp): the ordering's hooks (replaced whole, read
  // without a lock: none means no hook), and the (repo, head branch) of the
  // changes that go first now (level 1300).
  std::atomic<std::shared_ptr<const OrderHooks>> order_hooks;
  bound::Guarded<std::set<RepoBranch>> put_first{1300};
  // Counts the changes of what a move's priority class is made of (the
  // hooks, the put-first set, the promotion branches, the fix lane), from 1:
  // a class found at the present count stands.
  std::atomic<uint64_t> priority_changes{1};
  // repo -> change -> why its put-first choice is held over the budget
  // (priority_budget.hpp).
  bound::Guarded<std::map<std::string, std::map<uint64_t, std::string>, std::less<>>> priority_holds{65535};
  AskTables asks;
  // repo -> its promotion branches (promotion_table.hpp; level 1300).
  bound::Guarded<std::map<std::string, std::set<std::string>, std::less<>>> promotions{1300};
  // repo -> promotion source branch -> the commit time of its oldest
  // first-parent commit not yet in the promotion's target (train/flow_step.hpp),
  // replaced whole at each pass of the repo.
  bound::Guarded<std::map<std::string, std::map<std::string, std::optional<uint64_t>>, std::less<>>> promotion_lags{
      65535};
  // repo -> the lineage of its open changes built by its last step (lineage.hpp).
  bound::Guarded<std::map<std::string, std::shared_ptr<const Lineage>, std::less<>>> lineages{65535};
  // repo -> the deep lineage of the same heads and tips, built on first need.
  bound::Guarded<std::map<std::string, std::shared_ptr<DeepLineageSlot>, std::less<>>> deep_lineages{65535};

  // Kept tallies (upkeep/kept.hpp). (repo, promotion's source branch) -> the
  // commit at which the judging of that promotion started.
  bound::Guarded<std::map<RepoBranch, std::string>> pins{65535};
  // (repo, head branch) -> the change's moot record.
  bound::Guarded<std::map<RepoBranch, Moot>> moots{65535};
  // (repo, source branch) -> the latest touch recorded for the branch
  // (touches.hpp); held for a lookup, an insert or a copy only.
  bound::Guarded<std::map<RepoBranch, Touch>> touches{65535};
  // (repo, moot head, superseder's number) -> the check minutes that verdict
  // saves (train/moot_step.hpp); emptied whole past 10,000 entries.
  bound::Guarded<core::AgedMap<std::tuple<std::string, std::string, uint64_t>, uint64_t>> moot_saved_minutes{65535};
  // (repo, head branch) -> (head, note) of a change released from its
  // superseder (train/moot_step.hpp; level 1300).
  bound::Guarded<std::map<RepoBranch, std::pair<std::string, std::string>>> released_notes{1300};

  // Promotions (judging/promotion_step.hpp, train/promotion_start.hpp):
  // (repo, source branch) -> the text of the older commit a promotion keeps
  // testing; -> the debt commit judged in place of its head; -> the notes
  // of its commits kept testing (made when the promotion starts).
  bound::Guarded<std::map<RepoBranch, std::string>> kept_testing{65535};
  bound::Guarded<std::map<RepoBranch, std::string>> promotion_debts{65535};
  bound::Guarded<std::map<RepoBranch, std::vector<std::string>>> promotion_notes{65535};
};

}  // namespace halvorix::daemon
