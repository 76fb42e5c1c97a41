/*
 * Makes the moves as a reader sees them: stored views are copied, and the copies are annotated
 * with what holds right now, such as waiting agents, budget, staleness, pauses and remaining time.
 * `shown_moves` covers every repo of the service and `open_work_items_of` a single one, both
 * through `annotate_shown_moves`. While a `ShownMovesCall` is alive on a thread, `shown_moves` for
 * its service hands out one list again until the moves are written.
 */
#include "daemon/service/moves/moves_shown.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/conflict_verdict.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/moves/stale_moves.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/work/waiting.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

// Minutes and hours are rounded up, so a wait is not understated: 89 gives "89 s", 90 gives "2
// min", 5399 gives "90 min" and 5400 gives "2 h".
std::string wait_estimate_text(uint64_t secs) {
  if (secs < 90) return fmt::format("{} s", secs);
  if (secs < 5400) return fmt::format("{} min", (secs + 59) / 60);
  return fmt::format("{} h", (secs + 3599) / 3600);
}

namespace detail_moves_shown {

// Serves as the note's text and as the marker searched for in `why`, so a move that already says
// it is not told twice.
constexpr std::string_view kNoAgent = "waiting for an agent: none attached";

void append_why(MoveView& m, std::string_view note) {
  m.why = m.why.empty() ? std::string(note) : fmt::format("{}; {}", m.why, note);
}

// A red move whose work item waits on a rung no agent at work takes says so,
// naming who should be on it when someone is.
void note_agents_for_red_moves(TenantService& service, std::vector<MoveView>& items) {
  if (std::none_of(items.begin(), items.end(), [](const MoveView& m) { return m.state == "red"; })) return;
  const auto waiting = work_waiting_for_agents(service, items);
  if (waiting.empty()) return;
  // A list that can't be had counts as no agents; the note is still added.
  const auto agents = list_agents_at_work(service).value_or(std::vector<core::AgentSeen>{});
  const std::vector<std::string> at_work = agents_at_work_names(service);
  for (MoveView& m : items) {
    if (m.state != "red") continue;
    if (std::find(waiting.begin(), waiting.end(), std::pair{m.repo, m.from}) == waiting.end()) continue;
    if (m.why.find(kNoAgent) != std::string::npos) continue;
    std::optional<std::string> login;
    if (m.author && !m.author->empty()) login = *m.author;
    std::string note(kNoAgent);
    if (auto found = change_agent(service, m.repo, m.from, login, agents, at_work))
      note = fmt::format("{} ({})", kNoAgent, core::agent_presence_text({found->first, found->second}));
    append_why(m, note);
  }
}

// While the agent budget stops agents, every unclaimed red or conflicting
// item says what it waits for.
void note_agent_budget(TenantService& service, std::vector<MoveView>& items) {
  auto first = std::find_if(items.begin(), items.end(),
                            [](const MoveView& m) { return m.state == "red" || m.state == "conflict"; });
  if (first == items.end()) return;
  const std::optional<std::string> gate = agent_budget_gate(service);
  if (!gate) return;
  const std::string note = fmt::format("waiting: {}", *gate);
  for (auto it = first; it != items.end(); ++it) {
    if (it->state != "red" && it->state != "conflict") continue;
    auto work = read_open_work(service.tenant_store(), it->repo, it->from);
    // Work that can't be read, isn't there or is already claimed leaves the move's text as it was.
    if (!work || !*work || (*work)->claimed_by) continue;
    append_why(*it, note);
  }
}

}  // namespace detail_moves_shown

// Backends are looked up once per repo, on its first move waiting for compute. A repo that isn't
// found, or whose backends can't be had, keeps the empty list `try_emplace` made, so its later
// moves get empty sizes without another lookup.
void fill_compute_backends(TenantService& service, std::vector<MoveView>& moves) {
  std::map<std::string, std::vector<std::string>> names_of;
  for (MoveView& m : moves) {
    if (!m.wait || m.wait->on != "compute") continue;
    auto [it, fresh] = names_of.try_emplace(m.repo);
    if (fresh)
      if (auto repo = find_repo(service.tenant_store(), m.repo); repo && *repo)
        if (auto usable = usable_backends(service, **repo))
          for (const auto& [name, backend] : *usable) it->second.push_back(tenant_backend_label(service, name));
    m.wait->sizes = it->second;
  }
}

namespace detail_moves_shown {

// The annotations of the copies shown, each decided by the move and its
// repo alone: a repo's moves are shown the same with or without the others.
void annotate_shown_moves(TenantService& service, std::vector<MoveView>& items) {
  // The texts that follow the clock read as they do now.
  const uint64_t now = service.now_secs();
  for (MoveView& m : items) fill_count_downs(m, now);
  note_agents_for_red_moves(service, items);
  note_agent_budget(service, items);
  // Copied whole so the lock lasts for this statement only; a repo without a stamp shows 0.
  const std::map<std::string, uint64_t> as_of = *service.stored_as_of.lock();
  for (MoveView& m : items) {
    auto it = as_of.find(m.repo);
    m.as_of = it == as_of.end() ? 0 : it->second;
  }
  // The moves of a repo whose passes stopped coming through say how old
  // they are.
  {
    // An empty entry remembers that the repo is not stale, so each repo is asked about once
    // however many moves it has.
    std::map<std::string, std::optional<std::string>> stale;
    for (MoveView& m : items) {
      auto [it, fresh] = stale.try_emplace(m.repo);
      if (fresh)
        if (auto said = stale_moves_text(service, m.repo)) it->second = std::move(said->second);
      if (it->second) {
        m.stale = true;
        m.stale_reason = *it->second;
      }
    }
  }
  fill_compute_backends(service, items);
  const std::optional<std::string> paused = why_nothing_runs(service);
  for (MoveView& m : items) {
    const bool lined_up = m.state == "queued" || m.state == "waiting";
    // The pause replaces the whole `why`, notes added above included, and clears the wait's
    // estimate and lists, which would otherwise explain a different wait. Moves in other states,
    // such as "judging" or "red", keep their text.
    if (paused && lined_up) {
      m.why = fmt::format("judging is paused: {}", *paused);
      Wait w = m.wait.value_or(Wait{});
      w.on = "paused";
      w.eta.reset();
      w.eta_secs.reset();
      w.with.clear();
      w.sizes.clear();
      w.failing.clear();
      w.failed.clear();
      w.standing.clear();
      w.suspects.clear();
      m.wait = std::move(w);
      continue;
    }
    if (!m.wait) continue;
    // Clamped at 0, since the subtraction is unsigned and would wrap for a time already past. With
    // now 1000, an eta of 1090 leaves 90 and the text gains "(about 2 min)"; an eta of 900 leaves
    // 0.
    if (m.wait->eta) m.wait->eta_secs = *m.wait->eta > now ? *m.wait->eta - now : 0;
    else m.wait->eta_secs.reset();
    if ((lined_up || m.state == "judging") && m.wait->eta_secs && m.why.find(" of ~") == std::string::npos)
      m.why = fmt::format("{} (about {})", m.why, wait_estimate_text(*m.wait->eta_secs));
  }
}

}  // namespace detail_moves_shown

namespace detail_moves_shown {

// Returned by reference so the constructor and destructor of `ShownMovesCall` can set it; each
// thread has its own, starting at null.
ShownMovesCall*& current_call() {
  thread_local ShownMovesCall* call = nullptr;
  return call;
}

std::shared_ptr<const std::vector<MoveView>> made_shown(TenantService& service) {
  auto items = std::make_shared<std::vector<MoveView>>();
  {
    // The snapshot keeps this table alive while its views are copied, and annotating then touches
    // only the copies.
    const std::shared_ptr<const MovesByRepo> table = service.moves.snapshot();
    size_t count = 0;
    for (const auto& [repo, list] : *table) count += list.size();
    items->reserve(count);
    for (const auto& [repo, list] : *table) items->insert(items->end(), list.begin(), list.end());
  }
  annotate_shown_moves(service, *items);
  return items;
}

}  // namespace detail_moves_shown

// The call in force before is kept and put back by the destructor, so calls can nest on one thread
// as long as they end in reverse order there.
ShownMovesCall::ShownMovesCall(TenantService& s) : service(&s), before_(detail_moves_shown::current_call()) {
  detail_moves_shown::current_call() = this;
}

ShownMovesCall::~ShownMovesCall() { detail_moves_shown::current_call() = before_; }

std::shared_ptr<const std::vector<MoveView>> shown_moves(TenantService& service) {
  using namespace detail_moves_shown;
  ShownMovesCall* call = current_call();
  // Outside a call, or for another service than the call's, every ask makes a new list.
  if (!call || call->service != &service) return made_shown(service);
  // Counted before the list is made: a write while it is made is seen at
  // the next ask.
  const uint64_t writes = service.moves.writes();
  // Only writes to the moves cause a new list. Time passing or a change in agents or budget does
  // not, so within one call the texts stay as first made. A list handed out earlier lives on with
  // its holders when this one replaces it.
  if (!call->shown || call->writes != writes) {
    call->shown = made_shown(service);
    call->writes = writes;
  }
  return call->shown;
}

std::vector<MoveView> open_work_items(TenantService& service) { return *shown_moves(service); }

// Reads the stored moves directly and never uses the list kept by a `ShownMovesCall`. The read
// handle is gone before annotating starts, and an unknown repo gives an empty list.
std::vector<MoveView> open_work_items_of(TenantService& service, std::string_view repo) {
  std::vector<MoveView> items;
  {
    auto moves = service.moves.read();
    if (auto it = moves->find(std::string(repo)); it != moves->end()) items = it->second;
  }
  detail_moves_shown::annotate_shown_moves(service, items);
  return items;
}

}  // namespace halvorix::daemon
