#pragma once
// Put-first changes: the per-repo list of changes a person or agent put
// first (`state/priority/<repo>.json`), the `prioritize` operation that edits
// it, the rule that says why a change goes first now, and the service's
// put-first set that the train, the move judging and the job ordering ask.
// How many choices may go first at once is the priority budget
// (priority_budget.hpp).

#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Who put a change first, and when: the record a move view carries as
// `prioritized`.
using PriorityChoice = Chosen;

// change number -> the choice.
using Priorities = std::map<uint64_t, PriorityChoice>;

// "state/priority/{repo with / as __}.json".
std::string priorities_key(std::string_view repo);

// The repo's priorities: a missing file and one that does not parse are
// empty; a store read error is "reading {repo}'s priorities".
Result<Priorities> read_priorities(TenantService& service, std::string_view repo);
// The process-wide mutex under which every edit of a priorities file goes.
std::mutex& priorities_mutex();
// Writes the file whole as compact JSON.
Status write_priorities(TenantService& service, std::string_view repo, const Priorities& priorities);

// The repo's priorities as `read_priorities` gives them, for the readers
// that only look (why a change goes first, its view's note, the budget's
// holds). While a `PriorityRound` lives on the thread, the file is read once
// for the round and read again only after a write through
// `write_priorities`; edits read the file itself.
Result<Priorities> priorities_now(TenantService& service, std::string_view repo);
class PriorityRound {
 public:
  PriorityRound();
  ~PriorityRound();
  PriorityRound(const PriorityRound&) = delete;
  PriorityRound& operator=(const PriorityRound&) = delete;
  struct Read;

 private:
  std::unique_ptr<Read> read_;
};

// The queue's ordering hooks (OrderHooks, moves_state.hpp).
void set_order_hooks(TenantService& service, OrderHooks hooks);
// The hooks standing now (never null; empty when none was set).
std::shared_ptr<const OrderHooks> order_hooks(TenantService& service);
// Says that what a move's priority class is made of changed (the hooks, the
// put-first set, the promotion branches, the fix lane): classes found before
// are found again. Every writer of those calls it after its write.
void note_priority_change(TenantService& service);
uint64_t priority_change_count(TenantService& service);

// The `prioritize` operation (operate scope, posted): puts the change first,
// or back in the automatic order with `off`. Its answer: repo, change,
// first, by, held (text or null) and budget.
Result<nlohmann::json> prioritize(TenantService& service, std::string_view repo, uint64_t change,
                                  std::string_view caller, bool off);

// An open change as the ordering reads it.
struct OrderedChange {
  uint64_t number = 0;
  std::vector<std::string> labels;
  std::string head_branch;
};

// Why the change goes first now, or none: the forward step's text; a label
// "urgent" or "priority"; none when the budget holds it; "first: prioritized
// by {}" when the repo's priorities hold it.
std::optional<std::string> why_first(TenantService& service, std::string_view repo, const OrderedChange& change);
// `why_first` from what it reads, read by the caller: the change's fix-lane
// text, whether it is held back, and the repo's priorities.
std::optional<std::string> why_first_from(const std::optional<std::string>& forward,
                                          const std::vector<std::string>& labels, bool held,
                                          const Result<Priorities>& priorities, uint64_t number);

// Whether (repo, head branch) is in the put-first set (lock level 1300).
bool is_put_first(TenantService& service, std::string_view repo, std::string_view head_branch);
// The head branches of the repo that go first now, read under one hold of
// the lock (a step that asks it of every move).
std::set<std::string> put_first_branches(TenantService& service, std::string_view repo);
// The repo step's rebuild: the repo's pairs replaced by those of its open
// changes that `why_first` names a reason for.
void rebuild_put_first(TenantService& service, std::string_view repo, const std::vector<OrderedChange>& open);

}  // namespace halvorix::daemon

