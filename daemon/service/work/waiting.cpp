/*
 * Finds the open items whose next rung no agent at work can take, and names who should be working
 * on a change. The search for waiting items runs as a chain of filters: the given moves first,
 * then the registry, the open work and the ladders, and an empty stage ends it before the next
 * read. Repos or open work that cannot be read give an empty answer, not an error.
 */
#include "daemon/service/work/waiting.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "daemon/api/op_answer.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

std::vector<std::string> agents_at_work_names(TenantService& service) {
  return hosts_taking_work(service, list_open_work(service).value_or(std::vector<Work>{}));
}

std::vector<std::pair<std::string, std::string>> work_waiting_for_agents(TenantService& service,
                                                                         const std::vector<MoveView>& moves) {
  std::vector<const MoveView*> kept;
  for (const auto& m : moves)
    if (m.state == "conflict" || m.state == "red") kept.push_back(&m);
  if (kept.empty()) return {};
  auto repos = load_repos(service.tenant_store());
  if (!repos) return {};
  std::set<std::string> open;
  for (const auto& r : *repos)
    if (r.agents && !r.shadow) open.insert(r.repo);
  std::erase_if(kept, [&](const MoveView* m) { return !open.contains(m->repo); });
  if (kept.empty()) return {};
  auto works = list_open_work(service);
  if (!works) return {};
  std::vector<const Work*> candidates;
  for (const auto& w : *works) {
    // A claimed item has its agent and a pushed one has work on its way, so neither waits.
    if (w.claimed_by || w.pushed) continue;
    // The heads must agree: an item raised for an older head says nothing about the move as it
    // stands now.
    const bool on_move = std::any_of(kept.begin(), kept.end(), [&](const MoveView* m) {
      return m->repo == w.repo && m->from == w.from && m->head && *m->head == w.head;
    });
    if (on_move) candidates.push_back(&w);
  }
  if (candidates.empty()) return {};
  const std::vector<std::string> at_work = agents_at_work_names(service);
  TargetLadders ladders;
  std::vector<std::pair<std::string, std::string>> out;
  for (const Work* w : candidates) {
    const std::vector<config::Rung> ladder = ladders.for_item(service, *w);
    const uint64_t spent = steps_spent(*w);
    // The steps spent are also the index of the next rung: with two rungs and one spent, ladder[1]
    // is due; with two spent there is no rung left to wait on.
    if (spent >= ladder.size()) continue;
    // With nobody at work any rung waits. Otherwise a rung that names no agent is open to whoever
    // is there, and only a named agent who is absent makes the item wait.
    bool waits = at_work.empty();
    if (!waits) {
      const auto& agent = ladder[spent].agent;
      waits = agent && std::find(at_work.begin(), at_work.end(), *agent) == at_work.end();
    }
    if (waits) out.emplace_back(w->repo, w->from);
  }
  return out;
}

std::optional<std::pair<std::string, std::optional<std::string>>> change_agent(
    TenantService& service, std::string_view repo, std::string_view branch,
    const std::optional<std::string>& default_name, const std::vector<core::AgentSeen>& agents,
    const std::vector<std::string>& at_work) {
  std::optional<std::string> holder;
  // An owner recorded as an empty text counts as no owner and falls back to the default name.
  if (auto owner = read_branch_owner(service.tenant_store(), repo, branch); owner && *owner) holder = **owner;
  if (!holder) {
    if (!default_name || default_name->empty()) return std::nullopt;
    holder = *default_name;
  }
  if (std::find(at_work.begin(), at_work.end(), *holder) != at_work.end()) return std::nullopt;
  // A last claim at 1000 with a claim lease of 600 gives the time text for 1600; a zero
  // `last_claim` gives the name without a time.
  for (const auto& a : agents)
    if (a.who == *holder && a.last_claim != 0)
      return std::make_pair(*holder, std::optional<std::string>(format_utc_timestamp(
                                         static_cast<int64_t>(a.last_claim + service.claim))));
  return std::make_pair(*holder, std::optional<std::string>{});
}

}  // namespace halvorix::daemon
