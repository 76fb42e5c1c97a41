/*
 * Builds one JSON entry for each open work record, saying who holds it or why it waits, and draws
 * the claimable records, a filtered view and backlog figures from such entries. work_listing is
 * the centre: it sorts the records by value, then runs each through a chain of tests in which the
 * first match sets the reason and the backlog and claimable flags. work_view and
 * claim_backlog_view work on the entries it returns, so they depend on the keys it writes. Whether
 * a claim is live is judged from the clock, the service's claim lease and when each agent last
 * called.
 */
#include "daemon/service/work/backlog.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/service/booking/verdict_index.hpp"
#include "daemon/service/judging/work_view.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/work/claim_lease.hpp"
#include "daemon/service/work/claim_waits.hpp"
#include "daemon/service/work/claimed_work.hpp"
#include "daemon/service/work/work_filters.hpp"
#include "daemon/service/work/judgements.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

namespace detail_backlog {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Step 2 of the hosts lists, then the holders of live claims.
std::vector<std::string> hosts_with(TenantService& service, const std::vector<Work>& works, bool claimers) {
  const uint64_t now = work_now(service);
  std::vector<std::string> out;
  auto agents = list_agents_at_work(service);
  std::map<std::string, uint64_t> last;
  if (agents) {
    // The last-call times are copied before the next loop moves the agents away, as claim_live
    // needs them further down. If the agents cannot be listed, the map stays empty and only the
    // holders of live claims are returned.
    for (const auto& a : *agents) last[a.who] = a.last;
    for (std::string& who : claimers ? live_claimer_names(std::move(*agents), now, service.claim)
                                     : attached_agent_names(std::move(*agents), now, service.claim))
      if (!contains(out, who)) out.push_back(std::move(who));
  }
  // The dereference of claimed_by relies on claim_live being true only for a record with a holder.
  for (const auto& w : works)
    if (claim_live(w, now, service.claim, last) && !contains(out, *w.claimed_by)) out.push_back(*w.claimed_by);
  return out;
}

}  // namespace detail_backlog

std::vector<nlohmann::json> work_listing(TenantService& service, std::vector<Work> works,
                                         const std::vector<MoveView>& open, const std::optional<std::string>& caller) {
  const uint64_t now = work_now(service);
  const std::map<std::string, uint64_t> last = agents_last_calls(service);
  // The order must be fixed before the loop, because `ahead` counts the entries already passed.
  backlog_order(works, open);
  // A failed read becomes an empty list, so records that reach the repo test are then reported as
  // not open to agents.
  const std::vector<std::string> open_repos = agent_repo_names(service).value_or(std::vector<std::string>{});
  const std::optional<std::string> gate = agent_budget_gate(service);
  const std::vector<std::string> hosts = hosts_taking_work(service, works);
  TargetLadders ladders;

  std::vector<nlohmann::json> out;
  uint64_t ahead = 0;
  for (const Work& w : works) {
    const std::vector<config::Rung> ladder = ladders.for_item(service, w);

    nlohmann::json e = work_item_json(service, w);
    e["blocks"] = blocked_count(w, open);
    // The age stops at 0 when a record is dated after `now`, since the unsigned subtraction would
    // wrap to a huge number.
    e["age_secs"] = now > w.at ? now - w.at : 0;
    // The holder's liveness: when it was last heard, when its lease runs out.
    claim_liveness(e, w, last, w.claimed_by && w.claimed_at ? rung_lease(ladder, w, service.claim) : 0, now);
    // A held record leaves the loop early and so is not counted in `ahead`. One whose claim is no
    // longer live falls through and is judged like an unclaimed one, with a null holder.
    if (claim_live(w, now, service.claim, last)) {
      const uint64_t since = w.claimed_at.value_or(now);
      e["holder"] = *w.claimed_by;
      e["since"] = since;
      e["why"] = fmt::format("{} holds it since {} s ago", *w.claimed_by, now > since ? now - since : 0);
      e["backlog"] = false;
      e["claimable"] = false;
      out.push_back(std::move(e));
      continue;
    }
    e["holder"] = nullptr;
    const uint64_t step = steps_spent(w);
    std::string why;
    bool backlog = false, claimable = false;
    // The order of these tests matters: reasons that take the record out of the backlog come
    // before those that only delay it. The store lookup in red_still_standing runs only when the
    // record is no longer current.
    if (w.pushed) {
      why = "a fix was pushed for it: waiting for its check result";
    } else if (!work_still_current(w, open) && !red_still_standing(service, w, open)) {
      // This bound also protects ladder[step] below: with a ladder of 2 rungs, steps 0 and 1 have
      // a rung, while step 2 ends here.
      why = moved_on_text(w, open);
    } else if (step >= ladder.size()) {
      why = fmt::format("its escalation ({} steps) is used up: the repo's owner has it", ladder.size());
    } else if (!detail_backlog::contains(open_repos, w.repo)) {
      why = fmt::format("{} is not open to agents (shadowed, or its owner turned agents off)", w.repo);
    } else if (gate) {
      why = fmt::format("waiting: {}", *gate);
      backlog = true;
    } else if (const auto& agent = ladder[step].agent) {
      why = detail_backlog::contains(hosts, *agent)
                ? fmt::format("its escalation step is for the agent host {0} alone: {0} takes it when it asks", *agent)
                : fmt::format("its escalation step waits for the agent host {}, which is not taking work", *agent);
      backlog = true;
      // Only the named host may claim this step, and a listing made without a caller shows it as
      // not claimable. A caller with that name can claim even when it is not among `hosts`.
      claimable = caller && *caller == *agent;
    } else {
      why = hosts.empty() ? std::string("no agent host is attached to this tenant: none asked for work within the "
                                        "claim lease; the first that asks takes it")
                          : fmt::format("claimable now: any agent host that asks gets it ({} ahead of it in value "
                                        "order)",
                                        ahead);
      backlog = claimable = true;
    }
    e["why"] = why;
    e["backlog"] = backlog;
    e["claimable"] = claimable;
    // Counted after the text is built, so an entry does not count itself. Entries held back by the
    // budget gate or reserved for one host count too: after one of each, the next open entry says
    // 2 ahead.
    if (backlog) ++ahead;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<Work> claimable_entry_work(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto claimable = entry.find("claimable");
  // The type is checked before get<bool>, which would throw on a value that is not a boolean; such
  // an entry counts as not claimable.
  if (claimable == entry.end() || !claimable->is_boolean() || !claimable->get<bool>()) return std::nullopt;
  auto item = entry.find("item");
  Result<Work> work = [&] {
    if (item == entry.end() || item->is_null()) return work_from_value(entry);
    nlohmann::json copy = entry;
    copy["kind"] = *item;
    return work_from_value(copy);
  }();
  if (!work) return std::nullopt;
  return std::move(*work);
}

std::vector<Work> claimable_work(const std::vector<nlohmann::json>& entries) {
  std::vector<Work> out;
  // `at` keeps the position between calls; the loop ends when next_claimable returns null. An
  // entry that does not convert is skipped without stopping the walk.
  size_t at = 0;
  while (const nlohmann::json* e = next_claimable(entries, at, true))
    if (auto w = claimable_entry_work(*e)) out.push_back(std::move(*w));
  return out;
}

std::vector<nlohmann::json> work_view(TenantService& service, const WorkFilter& filter,
                                      const std::optional<std::string>& caller) {
  // The kind is chosen after the listing, so the counts of work ahead in
  // value order take every kind in (a claim takes them in that order).
  std::vector<Work> works =
      filter_open_work(list_open_work(service).value_or(std::vector<Work>{}), filter.repo, std::nullopt);
  // The shared pointer is held in a local so that the `open` reference stays valid for the whole
  // call.
  const std::shared_ptr<const std::vector<MoveView>> open_shown = shown_moves(service);
  const std::vector<MoveView>& open = *open_shown;
  std::vector<nlohmann::json> entries = work_listing(service, std::move(works), open, caller);
  if (filter.kind) {
    const std::string word(base::to_word(*filter.kind));
    std::erase_if(entries, [&](const nlohmann::json& e) {
      auto item = e.find("item");
      return item == e.end() || !item->is_string() || *item != word;
    });
  }
  return brief_entries(keep_claimable(std::move(entries), filter.claimable), filter.brief);
}

uint64_t normal_claim_wait(TenantService& service) {
  const uint64_t now = work_now(service);
  // Samples reach back 604,800 seconds, which is 7 days. A clock below that starts at 0 instead of
  // wrapping around.
  const uint64_t since = now > 604'800 ? now - 604'800 : 0;
  return normal_wait_of(claim_wait_samples(service.tenant_store(), since, now + 1));
}

nlohmann::json claim_backlog_view(TenantService& service, const std::optional<std::string>& repo) {
  std::vector<Work> works = list_open_work(service).value_or(std::vector<Work>{});
  // The hosts must be worked out before the next line moves `works` away.
  const std::vector<std::string> hosts = hosts_taking_work(service, works);
  std::vector<nlohmann::json> entries = work_listing(service, std::move(works), *shown_moves(service), std::nullopt);
  // The repo filter comes after the listing, so `hosts` and the value order still cover the whole
  // tenant.
  entries = keep_repo_entries(std::move(entries), repo);
  const uint64_t normal = normal_claim_wait(service);
  std::vector<uint64_t> ages;
  uint64_t unclaimed = 0, claimed = 0;
  std::map<std::string, uint64_t> why;
  for (const auto& e : entries) {
    // Held entries have backlog false, so none is counted both here and as claimed. Entries that
    // are neither, such as those with a pushed fix, appear only in `items` and `why`.
    if (e.value("backlog", false)) {
      ++unclaimed;
      if (auto a = e.find("age_secs"); a != e.end() && a->is_number_unsigned()) ages.push_back(a->get<uint64_t>());
    }
    // Indexing a const JSON object needs the key to exist; work_listing sets `holder` to a name or
    // null on each entry.
    if (!e["holder"].is_null()) {
      ++claimed;
      continue;
    }
    std::string text = e.value("why", "");
    // The text is cut at the first colon or semicolon so that reasons differing only in detail
    // share a count: "claimable now: any agent host ... (3 ahead ...)" is counted under "claimable
    // now".
    if (size_t cut = text.find_first_of(":;"); cut != std::string::npos) text.resize(cut);
    ++why[text];
  }
  std::sort(ages.begin(), ages.end());
  const uint64_t n = ages.size();
  uint64_t p50 = 0;
  if (n > 0) {
    // Nearest-rank median, rounded up in integers: 5 ages give (250 + 99) / 100 = 3, the third
    // smallest; 4 ages give 2, the lower of the middle pair. With no ages it stays 0.
    const uint64_t r = std::clamp<uint64_t>((n * 50 + 99) / 100, 1, n);
    p50 = ages[r - 1];
  }
  // An age equal to the normal wait does not count as past it.
  const uint64_t past = static_cast<uint64_t>(std::count_if(ages.begin(), ages.end(), [&](uint64_t a) { return a > normal; }));
  return nlohmann::json{{"unclaimed", unclaimed},
                        {"claimed", claimed},
                        {"items", entries.size()},
                        {"oldest_secs", n ? ages.back() : 0},
                        {"p50_age_secs", p50},
                        {"normal_secs", normal},
                        {"past_normal", past},
                        {"why", why},
                        {"host", hosts}};
}

std::vector<std::string> hosts_taking_work(TenantService& service, const std::vector<Work>& works) {
  return detail_backlog::hosts_with(service, works, false);
}

std::vector<std::string> recent_claimers(TenantService& service) {
  return detail_backlog::hosts_with(service, list_open_work(service).value_or(std::vector<Work>{}), true);
}

bool red_still_standing(TenantService& service, const Work& work, const std::vector<MoveView>& open) {
  if (work.kind != core::WorkKind::fix || work.head.empty()) return false;
  // The first move with this repo and branch decides; later ones with the same pair are not looked
  // at.
  const MoveView* move = nullptr;
  for (const auto& m : open)
    if (m.repo == work.repo && m.from == work.from) {
      move = &m;
      break;
    }
  if (!move || !move->head || *move->head != work.head) return false;
  if (move->state != "queued" && move->state != "waiting" && move->state != "judging") return false;
  // A failed read and a missing verdict both become none, and the answer is then false. So is the
  // answer for a red verdict without items.
  const auto v = latest_branch_verdict(service.tenant_store(), work.repo, work.from, work.head).value_or(std::nullopt);
  return v && !v->green && !v->items.empty();
}

}  // namespace halvorix::daemon
