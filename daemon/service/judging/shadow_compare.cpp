/*
 * Sets this install's verdict on a head beside the other CI's and trims the move's actions to
 * suit. shadow_head_actions drives it: other_ci_result gives the stored verdict or asks the forge,
 * at a limited rate, and shadow_verdict reduces the answer to one verdict; make_agreement then
 * records both sides. Until the other side is known the head is not judged, and once both are
 * compared it is neither judged nor given a status. The ask times and forge errors are shared
 * through the service, each behind its own lock.
 */
#include "daemon/service/judging/shadow_compare.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"
#include "seam/warn_once.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon {

namespace detail_shadow_compare {

// The most heads whose last ask is remembered before the table is emptied.
constexpr size_t kAsksMost = 10000;

// The second member of a check's entry is its outcome word, and it must match exactly.
bool has_word(const core::MoveVerdict& v, std::string_view word) {
  return std::any_of(v.checks.begin(), v.checks.end(), [&](const auto& c) { return c.second == word; });
}

std::string_view green_word(bool green) { return green ? "green" : "red"; }

// Whether the forge may be asked about the head now; noted as asked when so.
bool may_ask(TenantService& service, const std::string& repo, std::string_view head, uint64_t now) {
  // Held from the look-up to the note, so two callers cannot both be let through for one head
  // within the same interval.
  auto asks = service.theirs_asks.lock();
  const RepoBranch key{repo, std::string(head)};
  // With an interval of 60, an ask noted at 1000 refuses until 1059 and lets 1060 through. A
  // refusal leaves the noted time alone, so repeated calls do not push the next ask back.
  if (auto it = asks->find(key); it != asks->end() && now < it->second + service.theirs_ask_secs) return false;
  // Only a new head can trigger the emptying, since an update does not grow the table. The cost is
  // that forgotten heads may be asked about again early.
  if (asks->size() >= kAsksMost && !asks->contains(key)) asks->clear();
  (*asks)[key] = now;
  return true;
}

}  // namespace detail_shadow_compare

std::optional<TheirVerdict> shadow_verdict(const std::vector<forge::CheckResult>& results,
                                          const std::vector<std::string>& theirs) {
  // Points into the caller's results, which outlive this list.
  std::vector<const forge::CheckResult*> taken;
  if (theirs.empty()) {
    for (const forge::CheckResult& r : results) taken.push_back(&r);
  } else {
    // The first pass demands that each configured name is present. The second walks the results
    // instead, which keeps the forge's order and takes every result that shares a name.
    for (const std::string& name : theirs) {
      auto it = std::find_if(results.begin(), results.end(), [&](const forge::CheckResult& r) { return r.name == name; });
      if (it == results.end()) return std::nullopt;
    }
    for (const forge::CheckResult& r : results)
      if (std::find(theirs.begin(), theirs.end(), r.name) != theirs.end()) taken.push_back(&r);
  }
  if (taken.empty()) return std::nullopt;
  TheirVerdict out{true, {}};
  for (const forge::CheckResult* r : taken) {
    // A pending check outweighs failures already found: one failed and one pending give no verdict
    // yet, so the list of failures is never stored half complete.
    if (r->state == forge::CheckState::pending) return std::nullopt;
    // A name that failed in two results is listed once.
    if (r->state == forge::CheckState::failed &&
        std::find(out.second.begin(), out.second.end(), r->name) == out.second.end())
      out.second.push_back(r->name);
  }
  out.first = out.second.empty();
  return out;
}

Result<std::optional<TheirVerdict>> other_ci_result(TenantService& service, const Repo& repo,
                                                    const CheckResultsOp& check_states,
                                                    const seam::TenantStore& store, std::string_view head) {
  using namespace detail_shadow_compare;
  seam::WhyGuard why = seam::push_why("shadow", repo.repo, "");
  HX_ASSIGN(std::optional<TheirVerdict> stored, read_theirs(store, repo.repo, head));
  // A stored verdict is final for the head: neither the rate limit nor the forge is consulted
  // again.
  if (stored) return stored;
  const uint64_t now = service.now_secs();
  // Too early to ask looks the same to the caller as not finished. The ask is noted before the
  // call below, so a failed one also waits out the interval.
  if (!may_ask(service, repo.repo, head, now)) return std::optional<TheirVerdict>();
  auto results = check_states(repo.repo, head);
  if (!results) {
    const std::string text = results.error().to_string();
    // A forge failure is logged and kept for the repo but not returned as an error, so the move
    // goes on waiting.
    seam::journal_line(fmt::format("{} {}: its forge's API", service.tenant, repo.repo), text);
    (*service.forge_api_errors.lock())[repo.repo] = text;
    return std::optional<TheirVerdict>();
  }
  // Any answer clears the kept error, even one that gives no verdict yet.
  service.forge_api_errors.lock()->erase(repo.repo);
  std::optional<TheirVerdict> theirs = shadow_verdict(*results, repo.theirs);
  // An unfinished verdict is not written, which leaves a later ask free to find the finished one.
  if (!theirs) return theirs;
  HX_TRY(write_theirs(store, repo.repo, head, theirs->first, theirs->second, now));
  return theirs;
}

Agreement make_agreement(std::string_view repo, uint64_t number, std::string_view from, std::string_view to,
                         std::string_view head, const core::MoveVerdict& verdict, const TheirVerdict& theirs,
                         std::string_view source, uint64_t now) {
  using detail_shadow_compare::has_word;
  Agreement a;
  a.repo = std::string(repo);
  a.number = number;
  a.from = std::string(from);
  a.to = std::string(to);
  a.head = std::string(head);
  a.ours = verdict.green;
  a.theirs = theirs.first;
  a.our_reds = verdict.reds;
  a.their_reds = theirs.second;
  a.our_blocked = verdict.blocked;
  a.secs = verdict.secs;
  a.backend = verdict.backend;
  a.engine = verdict.engine;
  a.at = now;
  a.source = std::string(source);
  // The first match wins: a verdict with both a "judged nothing" and a "config" check gets the
  // first cause. When none matches, the cause is left as constructed.
  if (has_word(verdict, "judged nothing")) a.cause = "judged-nothing: a check named no failing test or row";
  else if (has_word(verdict, "config")) a.cause = "config: a check ran into a tool it never asked for";
  else if (verdict.green && !theirs.first && (has_word(verdict, "quarantined") || has_word(verdict, "flaky")))
    a.cause = "flake-rerun";
  return a;
}

Result<std::optional<std::string>> shadow_head_actions(TenantService& service, const ShadowHead& in,
                                                       std::vector<MoveAction>& actions) {
  using detail_shadow_compare::green_word;
  using Kind = MoveAction::Kind;
  forge::Forge* forge = in.forge;
  const CheckResultsOp check_states = [forge](std::string_view repo,
                                              std::string_view head) -> Result<std::vector<forge::CheckResult>> {
    // Reached only when no verdict is stored, so a head with a stored one can be compared without
    // a forge client.
    if (!forge) return fail("{}: no forge client", repo);
    return forge->check_states(repo, head);
  };
  HX_ASSIGN(const std::optional<TheirVerdict> theirs,
            other_ci_result(service, in.repo, check_states, in.store, in.head));
  HX_ASSIGN(std::optional<Agreement> agreement, read_agreement(in.store, in.repo.repo, in.head));
  if (!theirs) {
    // Only the judging is dropped here; status actions stay, unlike after a comparison.
    std::erase_if(actions, [](const MoveAction& a) { return a.kind == Kind::Judge; });
    return std::optional<std::string>("waiting for the other CI's result");
  }
  // A comparison made by an engine whose results no longer count does not
  // stand: the head is judged again, and compared again once it is.
  bool compared = agreement && core::engine_is_current(agreement->engine, agreement->ours);
  if (in.verdict && !compared) {
    agreement = make_agreement(in.repo.repo, in.number, in.from, in.to, in.head, *in.verdict, *theirs, "",
                               service.now_secs());
    // A failed write returns before the actions are trimmed, so they are dropped only for a
    // recorded comparison.
    HX_TRY(write_agreement(in.store, *agreement));
    compared = true;
  }
  // The other CI has finished but this install has no verdict that counts: the actions stay whole
  // so that the head can be judged, and no sentence is given.
  if (!compared) return std::optional<std::string>();
  std::erase_if(actions, [](const MoveAction& a) { return a.kind == Kind::Judge || a.kind == Kind::Status; });
  return std::optional<std::string>(
      fmt::format("compared: ours {}, theirs {}", green_word(agreement->ours), green_word(agreement->theirs)));
}

}  // namespace halvorix::daemon
