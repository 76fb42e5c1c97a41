/*
 * Edits a repo's stored put-first choices and turns them into the reason a change goes first, and
 * into the in-memory set that ordering asks. prioritize rewrites the file under priorities_mutex
 * and marks the repo due; the set follows only when rebuild_put_first runs why_first over the open
 * changes. why_first weighs the hook's text, labels, budget holds and stored choices, in that
 * order. Readers that only look use priorities_now, which shares one read per repo while a
 * PriorityRound lives on the thread and reads again once the process-wide write count moves.
 */
#include "daemon/service/moves/priority.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/fact.hpp"
#include "core/facts_log.hpp"
#include "daemon/registry.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

// An edit reads the map, changes it and writes it whole within one hold. Without that, two edits
// could start from the same map and the later write would drop the earlier one's choice.
std::mutex& priorities_mutex() {
  static std::mutex mu;
  return mu;
}

std::string priorities_key(std::string_view repo) {
  return fmt::format("state/priority/{}.json", store::repo_record_dir(repo));
}

Result<Priorities> read_priorities(TenantService& service, std::string_view repo) {
  auto bytes = seam::store_read(service.tenant_store(), priorities_key(repo));
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("reading {}'s priorities", repo)));
  if (!*bytes) return Priorities{};
  auto read = base::from_json_bytes<Priorities>(**bytes);
  if (!read) return Priorities{};
  return std::move(*read);
}

namespace detail_priority {

// Bumped after every write of a priorities file: a round's read taken
// before it is read again.
std::atomic<uint64_t> priority_writes{0};

}  // namespace detail_priority

Status write_priorities(TenantService& service, std::string_view repo, const Priorities& priorities) {
  Status wrote = seam::store_write(service.tenant_store(), priorities_key(repo), base::to_json(priorities));
  // Counted after the write: counted before, a reader could pair the new count with the old bytes
  // and keep them. A write that reports failure counts too, which costs a round only another read.
  detail_priority::priority_writes.fetch_add(1);
  return wrote;
}

struct PriorityRound::Read {
  // Bound by the round's first ask, not by its constructor. Asks for another service then pass the
  // round by and read the store.
  const TenantService* service = nullptr;
  // repo -> (the write count before it was read, what was read)
  std::map<std::string, std::pair<uint64_t, Result<Priorities>>, std::less<>> kept;
};

namespace detail_priority {

thread_local PriorityRound::Read* round_read = nullptr;

}  // namespace detail_priority

PriorityRound::PriorityRound() {
  // A round inside another leaves read_ empty and shares the outer one's reads. Its destructor
  // then leaves the thread's pointer alone, so the outer round goes on.
  if (detail_priority::round_read) return;
  read_ = std::make_unique<Read>();
  detail_priority::round_read = read_.get();
}

PriorityRound::~PriorityRound() {
  if (read_) detail_priority::round_read = nullptr;
}

Result<Priorities> priorities_now(TenantService& service, std::string_view repo) {
  PriorityRound::Read* r = detail_priority::round_read;
  if (r && !r->service) r->service = &service;
  if (!r || r->service != &service) return read_priorities(service, repo);
  // The count is taken before the file is read, so a write that lands during the read leaves the
  // entry with an older count and the next ask reads again. The count covers every repo and
  // service of the process: a write for one repo makes the kept reads of the others stale as well.
  // A failed read is kept like a good one.
  const uint64_t writes = detail_priority::priority_writes.load();
  auto it = r->kept.find(repo);
  if (it != r->kept.end() && it->second.first == writes) return it->second.second;
  auto read = read_priorities(service, repo);
  if (it == r->kept.end()) r->kept.emplace(std::string(repo), std::pair{writes, read});
  else it->second = {writes, read};
  return read;
}

void set_order_hooks(TenantService& service, OrderHooks hooks) {
  service.order_hooks.store(std::make_shared<const OrderHooks>(std::move(hooks)));
  note_priority_change(service);
}

void note_priority_change(TenantService& service) { service.priority_changes.fetch_add(1); }

uint64_t priority_change_count(TenantService& service) { return service.priority_changes.load(); }

std::shared_ptr<const OrderHooks> order_hooks(TenantService& service) {
  if (std::shared_ptr<const OrderHooks> hooks = service.order_hooks.load()) return hooks;
  // One shared empty set of hooks stands in for none, so callers can dereference the result and
  // need to test only the single hook they want.
  static const auto none = std::make_shared<const OrderHooks>();
  return none;
}

Result<nlohmann::json> prioritize(TenantService& service, std::string_view repo, uint64_t change,
                                  std::string_view caller, bool off) {
  std::lock_guard edit(priorities_mutex());
  HX_ASSIGN(Priorities priorities, read_priorities(service, repo));
  const uint64_t now = core::now_unix_secs();
  const seam::TenantStore store = service.tenant_store();
  if (!off) {
    // Putting the same change first again replaces the caller and the time. As holds go by the
    // oldest choice first, a repeated ask moves the change behind the others chosen meanwhile.
    priorities[change] = PriorityChoice{std::string(caller), now};
    if (auto registered = find_repo(store, repo); registered && *registered) {
      nlohmann::json data = {{"project", (*registered)->project}, {"change", change}};
      core::Fact fact = core::fact_with_data(
          core::fact_with_actor(core::fact_with_repo(core::new_fact("put_first", now), repo), caller), std::move(data));
      (void)core::append_fact(store, fact);
    }
  } else {
    priorities.erase(change);
  }
  HX_TRY(write_priorities(service, repo, priorities));
  events::mark_repo_due(service, repo, "priority");

  std::optional<std::string> held;
  if (!off) {
    std::vector<std::pair<uint64_t, std::string>> waiting;
    {
      // The waiting changes are copied out so that the moves lock is released before
      // compute_holds, which reads the store. Moves without a change number and landed ones don't
      // count as waiting.
      auto moves = service.moves.read();
      if (auto it = moves->find(std::string(repo)); it != moves->end())
        for (const MoveView& m : it->second)
          if (m.change && m.state != "landed") waiting.emplace_back(*m.change, m.to);
    }
    // Worked out afresh for the answer and not stored: held_text goes on giving what set_holds
    // last put there. The file was just written, so even within a round the new choice is read.
    auto holds = compute_holds(service, repo, waiting, now);
    if (auto it = holds.find(change); it != holds.end()) held = it->second;
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["repo"] = std::string(repo);
  answer["change"] = change;
  answer["first"] = !off && !held;
  answer["by"] = std::string(caller);
  answer["held"] = held ? nlohmann::json(*held) : nlohmann::json(nullptr);
  answer["budget"] = budget_object(service, repo, now);
  return answer;
}

namespace detail_priority {

std::optional<std::string> labelled_first(const std::vector<std::string>& labels) {
  for (const std::string& label : labels)
    if (label == "urgent" || label == "priority") return fmt::format("first: labelled `{}`", label);
  return std::nullopt;
}

std::optional<std::string> prioritized_first(const Result<Priorities>& priorities, uint64_t number) {
  // A read error gives no reason to go first, not an error: ordering goes on as if nobody had
  // chosen the change.
  if (!priorities) return std::nullopt;
  if (auto it = priorities->find(number); it != priorities->end())
    return fmt::format("first: prioritized by {}", it->second.by);
  return std::nullopt;
}

}  // namespace detail_priority

std::optional<std::string> why_first(TenantService& service, std::string_view repo, const OrderedChange& change) {
  const std::shared_ptr<const OrderHooks> hooks = order_hooks(service);
  if (hooks->forward_text)
    if (auto text = hooks->forward_text(service, repo, change.head_branch)) return text;
  if (auto text = detail_priority::labelled_first(change.labels)) return text;
  // A hold silences only the stored choice. A change with hook text or an urgent label has
  // returned above and goes first even when the budget holds it.
  if (held_text(service, repo, change.number)) return std::nullopt;
  return detail_priority::prioritized_first(priorities_now(service, repo), change.number);
}

std::optional<std::string> why_first_from(const std::optional<std::string>& forward,
                                          const std::vector<std::string>& labels, bool held,
                                          const Result<Priorities>& priorities, uint64_t number) {
  // The order of these tests must stay that of why_first, or the two would give different reasons
  // for one change.
  if (forward) return forward;
  if (auto text = detail_priority::labelled_first(labels)) return text;
  if (held) return std::nullopt;
  return detail_priority::prioritized_first(priorities, number);
}

bool is_put_first(TenantService& service, std::string_view repo, std::string_view head_branch) {
  auto set = service.put_first.read();
  return set->contains({std::string(repo), std::string(head_branch)});
}

std::set<std::string> put_first_branches(TenantService& service, std::string_view repo) {
  std::set<std::string> out;
  auto set = service.put_first.read();
  // Pairs sort by repo, then branch, and the empty branch sorts before any other, so this lands on
  // the repo's first pair and the loop stops at the next repo.
  for (auto it = set->lower_bound({std::string(repo), std::string()}); it != set->end() && it->first == repo; ++it)
    out.insert(it->second);
  return out;
}

void rebuild_put_first(TenantService& service, std::string_view repo, const std::vector<OrderedChange>& open) {
  std::vector<std::string> first;
  for (const OrderedChange& c : open)
    if (why_first(service, repo, c)) first.push_back(c.head_branch);
  // Sorted and without duplicates, as the set yields its branches, so that the comparisons below
  // see only real differences. Two open changes may share a head branch.
  std::sort(first.begin(), first.end());
  first.erase(std::unique(first.begin(), first.end()), first.end());
  // The set is taken for writing only when the repo's branches in it change.
  {
    auto set = service.put_first.read();
    std::vector<std::string> before;
    for (auto it = set->lower_bound({std::string(repo), std::string()}); it != set->end() && it->first == repo; ++it)
      before.push_back(it->second);
    if (before == first) return;
  }
  bool changed = false;
  {
    // The set was unlocked since the check above, so the repo's branches are collected again while
    // they are erased, and `changed` is judged against what was really replaced.
    auto set = service.put_first.lock();
    std::vector<std::string> before;
    for (auto it = set->lower_bound({std::string(repo), std::string()}); it != set->end() && it->first == repo;) {
      before.push_back(it->second);
      it = set->erase(it);
    }
    changed = before != first;
    for (auto& branch : first) set->emplace(std::string(repo), std::move(branch));
  }
  if (changed) note_priority_change(service);
}

}  // namespace halvorix::daemon
