/*
 * Filters lists of issues, questions and agents down to what belongs to a caller or counts as
 * present within the claim lease. The functions keep no state: the time, the lease and the
 * caller's names come in as arguments, and ownership of questions is asked through the callbacks
 * in QuestionOwners. The lists are taken by value so that strings can be moved out of them into
 * the result. Results keep the order of the input.
 */
#include "daemon/service/work/claimed_work.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"

namespace halvorix::daemon {

namespace detail_claimed_work {

bool named(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the call at `at` lies within the lease of now (a time ahead of now
// counts as now).
bool within_lease(uint64_t at, uint64_t now, uint64_t claim_lease) {
  // The limit is inclusive: with a lease of 600, a call at 1000 counts up to 1600 and no longer at
  // 1601. The comparison before the subtraction keeps the unsigned difference from wrapping when
  // at is ahead of now.
  return (now > at ? now - at : 0) <= claim_lease;
}

}  // namespace detail_claimed_work

std::vector<nlohmann::json> issue_items_for(std::vector<core::IssueWork> issue_work,
                                            const std::vector<std::string>& names,
                                            const std::optional<std::string>& repo_filter, uint64_t now,
                                            uint64_t claim_lease, const std::map<std::string, uint64_t>& seen) {
  using nlohmann::json;
  std::vector<json> out;
  for (core::IssueWork& w : issue_work) {
    if (repo_filter && w.repo != *repo_filter) continue;
    if (!w.claimed_by || w.claimed_by->empty() || !detail_claimed_work::named(names, *w.claimed_by)) continue;
    // Once a change exists the issue stays listed however old its claim is; the lease is asked
    // about only while there is none.
    if (!w.change && !core::issue_claim_alive(w, now, claim_lease, seen)) continue;
    std::string state = w.change ? fmt::format("#{} resolves it: waiting for it to merge", *w.change)
                                 : std::string("yours to resolve: open a change request and report it");
    // Built before the object below, which moves repo, title and state away; formatting the line
    // afterwards would read emptied strings.
    std::string line = fmt::format("{} #{} {}: {}", w.repo, w.number, w.title, state);
    out.push_back(json{{"repo", std::move(w.repo)},
                       {"issue", w.number},
                       {"title", std::move(w.title)},
                       {"url", std::move(w.url)},
                       {"change", w.change ? json(*w.change) : json(nullptr)},
                       {"from", w.from ? json(std::move(*w.from)) : json(nullptr)},
                       {"state", std::move(state)},
                       {"line", std::move(line)}});
  }
  return out;
}

std::vector<nlohmann::json> open_questions_for(std::vector<Question> questions,
                                               const std::optional<std::string>& repo_filter,
                                               const std::vector<std::string>& names,
                                               const std::vector<MoveView>& open_items, const QuestionOwners& owners) {
  using detail_claimed_work::named;
  std::vector<nlohmann::json> out;
  for (Question& q : questions) {
    if (q.closed || q.ruling) continue;
    if (repo_filter && q.repo != *repo_filter) continue;
    bool keep = false;
    if (q.issue) {
      keep = named(names, q.asked_by);
    } else if (auto item = std::find_if(open_items.begin(), open_items.end(),
                                        [&](const MoveView& m) { return m.repo == q.repo && m.from == q.from; });
               item != open_items.end()) {
      keep = owners.is_callers_item && owners.is_callers_item(*item);
    } else if (owners.record_author_seen) {
      auto author = owners.record_author_seen(q.repo, q.from);
      // A failed lookup counts like an unknown author: the question is left out and the error goes
      // no further.
      keep = author && *author && named(names, **author);
    }
    if (keep) out.push_back(base::to_json_value(q));
  }
  return out;
}

std::vector<std::string> live_claimer_names(std::vector<core::AgentSeen> agents, uint64_t now, uint64_t claim_lease) {
  std::vector<std::string> out;
  // A last_claim of 0 is ruled out before the lease test, which by itself would accept it whenever
  // now is no greater than the lease.
  for (core::AgentSeen& a : agents)
    if (a.last_claim != 0 && detail_claimed_work::within_lease(a.last_claim, now, claim_lease))
      out.push_back(std::move(a.who));
  return out;
}

std::vector<std::string> attached_agent_names(std::vector<core::AgentSeen> agents, uint64_t now,
                                              uint64_t claim_lease) {
  std::vector<std::string> out;
  // Only the latest call is looked at, so an agent whose last operation was something else is left
  // out even if it reported a moment before.
  for (core::AgentSeen& a : agents)
    if ((a.last_op == "report" || a.last_op == "claim") && detail_claimed_work::within_lease(a.last, now, claim_lease))
      out.push_back(std::move(a.who));
  return out;
}

}  // namespace halvorix::daemon
