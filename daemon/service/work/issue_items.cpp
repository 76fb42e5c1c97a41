/*
 * Turns stored issue records into what agents read: the full brief of one claimed issue, and the
 * list that explains for each issue why it is held, waiting or claimable. The list gathers claims,
 * questions, repos, the budget gate and hosts once up front and then judges the sorted items
 * against that one picture. find_open_question serves the list and can also leave out a caller's
 * own questions. find_branch_change looks up a branch in the shown moves before it falls back to
 * the listed changes.
 */
#include "daemon/service/work/issue_items.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "core/red_report.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

// Names the repo in each text, even the item's own, unlike link_texts below; the list spans
// several repos, so a bare number would be ambiguous there.
std::vector<std::string> issue_ref_texts(const std::vector<core::IssueRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(core::issue_ref_text(r));
  return out;
}

namespace detail_issue_items {

// A link as the answer shows it: "#{n}" in the item's own repo.
std::vector<std::string> link_texts(const std::vector<core::IssueRef>& refs, std::string_view repo) {
  // For an item in `a/x`, a link to issue 7 of `a/x` reads `#7`, while one to another repo keeps
  // its repo name.
  std::vector<std::string> out;
  for (const auto& r : refs)
    out.push_back(r.repo == repo ? fmt::format("#{}", r.number) : core::issue_ref_text(r));
  return out;
}

std::string joined_or_none(const std::vector<std::string>& texts) {
  return texts.empty() ? std::string("none") : core::joined(texts, ", ");
}

}  // namespace detail_issue_items

nlohmann::json issue_work_answer(const core::IssueWork& item, const std::vector<forge::IssueComment>& comments) {
  using nlohmann::json;
  using detail_issue_items::joined_or_none;
  // Starts from the record's own JSON, so its other fields pass through; the assignments below add
  // keys or replace the raw links with texts.
  json out = base::to_json_value(item);
  // Setting a string key on a JSON value that is neither an object nor null throws, so anything
  // else is replaced by an empty object first.
  if (!out.is_object()) out = json::object();
  const std::vector<std::string> blocked_by = detail_issue_items::link_texts(item.blocked_by, item.repo);
  const std::vector<std::string> blocking = detail_issue_items::link_texts(item.blocking, item.repo);
  out["kind"] = "issue";
  out["issue"] = item.number;
  out["blocked_by"] = blocked_by;
  out["blocking"] = blocking;
  json listed = json::array();
  for (const auto& c : comments) listed.push_back({{"author", c.author}, {"body", c.body}, {"at", c.created_at}});
  out["comments"] = std::move(listed);

  std::string text = fmt::format("{} #{} {}\n{}\nLabels: {}\nWaits on: {}; blocks: {}\n\n## The issue\n{}", item.repo,
                                 item.number, item.title, item.url, joined_or_none(item.labels),
                                 joined_or_none(blocked_by), joined_or_none(blocking), core::fenced_block(item.body));
  // This section and the one for earlier attempts appear only when they have entries, so a fresh
  // issue's brief goes straight from the body to the closing instructions.
  if (!comments.empty()) {
    text += "\n## Comments\n";
    for (const auto& c : comments)
      text += fmt::format("{} ({}):\n{}", c.author, core::format_day(c.created_at), core::fenced_block(c.body));
  }
  if (!item.attempts.empty()) {
    text += "\n## Earlier attempts\n";
    for (const auto& a : item.attempts) {
      // Only the first line of a summary is shown. Without a line break find gives npos and substr
      // keeps the whole text; with `done\r\nmore` the cut leaves `done\r`, and the next line drops
      // the `\r`.
      std::string_view first = std::string_view(a.summary).substr(0, a.summary.find('\n'));
      if (first.ends_with('\r')) first.remove_suffix(1);
      text += fmt::format("{}. {}\n", a.n, first);
    }
  }
  // Doubled braces print as single ones, and the numbered arguments let repo and issue fill
  // several places from one pair.
  text += fmt::format(
      "\n## When it is done\nOpen a change request that resolves it, then `report {{repo: {0}, issue: {1}, change, "
      "summary}}`: the item stays yours until the change merges, and the issue is closed then. Its reds and conflicts "
      "come back to you through `my_work`. A decision only the owner can make: `ask {{repo: {0}, issue: {1}, "
      "question}}`. Giving it up: `report` with no change.\n",
      item.repo, item.number);
  out["text"] = std::move(text);
  return out;
}

// The result points into `questions`, so that vector must outlive it. Questions that name no issue
// never match.
const Question* find_open_question(const std::vector<Question>& questions, const core::IssueWork& item,
                                   const std::optional<std::string>& caller) {
  for (const auto& q : questions)
    if (question_open(q) && q.repo == item.repo && q.issue && *q.issue == item.number &&
        !(caller && q.asked_by == *caller))
      return &q;
  return nullptr;
}

std::vector<nlohmann::json> issue_work_list(TenantService& service, const std::optional<std::string>& repo) {
  using nlohmann::json;
  // One reading of the clock serves all items, so their ages can be compared with each other.
  const uint64_t now = work_now(service);
  // A failed read counts as an empty list here and for the repos, questions and open work below,
  // so the view still gives an answer.
  std::vector<core::IssueWork> items =
      list_issue_work(service.tenant_store(), repo).value_or(std::vector<core::IssueWork>{});
  const auto last = agents_last_calls(service);
  const std::vector<std::string> open_repos = agent_repo_names(service).value_or(std::vector<std::string>{});
  const std::vector<Question> questions = list_questions(service.tenant_store()).value_or(std::vector<Question>{});
  const std::optional<std::string> gate = agent_budget_gate(service);
  const std::vector<std::string> hosts =
      hosts_taking_work(service, list_open_work(service).value_or(std::vector<Work>{}));
  // Must come before the loop: both the order of the output and the `ahead` count rest on it.
  core::sort_issue_work(items);

  std::vector<json> out;
  // Counts only the items that reach the backlog branch. With A held, B free, C blocked and D
  // free, in that order, B has 0 ahead of it and D has 1.
  uint64_t ahead = 0;
  for (const core::IssueWork& w : items) {
    const bool live = core::issue_claim_alive(w, now, service.claim, last);
    // A change keeps the item held even after the claim's lease has run out.
    const bool held = live || w.change.has_value();
    json e = json::object();
    e["kind"] = "issue";
    e["repo"] = w.repo;
    e["issue"] = w.number;
    e["title"] = w.title;
    e["url"] = w.url;
    e["labels"] = w.labels;
    e["first"] = core::has_urgent_label(w);
    e["opened"] = w.opened;
    e["at"] = w.at;
    // The times are unsigned, so an opening time later than this clock gives 0 and not a huge age.
    e["age_secs"] = now > w.opened ? now - w.opened : 0;
    e["blocks"] = w.blocking.size();
    e["blocked_by"] = issue_ref_texts(w.blocked_by);
    // A claim that has lapsed without a change may still stand in the record; it is shown as null
    // so that the item does not look taken.
    e["holder"] = held && w.claimed_by ? json(*w.claimed_by) : json(nullptr);
    e["since"] = held && w.claimed_at ? json(*w.claimed_at) : json(nullptr);
    e["change"] = w.change ? json(*w.change) : json(nullptr);
    e["from"] = w.from ? json(*w.from) : json(nullptr);
    std::string why;
    bool backlog = false, claimable = false;
    // The first reason that applies wins, so the order of these branches is the rule: a change, a
    // live claim, an open question, blocking issues, and only then whether the repo is open to
    // agents. An item with a change that is also blocked reports the change.
    if (w.change) {
      why = fmt::format("#{} resolves it ({}): it is held until #{} merges", *w.change,
                        w.claimed_by && !w.claimed_by->empty() ? *w.claimed_by : std::string("its holder"), *w.change);
    } else if (live) {
      // Without a recorded claim time the claim counts as just made, which shows as 0 s.
      const uint64_t since = w.claimed_at.value_or(now);
      why = fmt::format("{} holds it since {} s ago", *w.claimed_by, now > since ? now - since : 0);
    } else if (const Question* q = find_open_question(questions, w, std::nullopt)) {
      why = fmt::format("it waits on the owner's ruling on {} ({} asked: {})", q->id, q->asked_by, q->question);
    } else if (!w.blocked_by.empty()) {
      why = fmt::format("it waits on {}: open issues it depends on",
                        core::joined(issue_ref_texts(w.blocked_by), ", "));
    } else if (std::ranges::find(open_repos, w.repo) != open_repos.end()) {
      // `backlog` means that nothing about the issue itself holds it back; `claimable` also needs
      // the budget gate to be open. A gated item is therefore backlog but not claimable, and it
      // still counts towards `ahead`.
      backlog = true;
      if (gate) {
        why = fmt::format("waiting: {}", *gate);
      } else if (hosts.empty()) {
        why = "no agent host is attached to this tenant: none asked for work within the claim lease; the first that "
              "asks takes it";
        // Claimable even with no host attached, because the first host to ask may take it.
        claimable = true;
      } else {
        why = fmt::format("claimable now: any agent host that asks gets it ({} issues ahead of it in value order)",
                          ahead);
        claimable = true;
      }
      ++ahead;
    } else {
      why = fmt::format("{} is not open to agents (shadowed, or its owner turned agents off)", w.repo);
    }
    e["why"] = why;
    e["backlog"] = backlog;
    e["claimable"] = claimable;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<BranchChange> find_branch_change(TenantService& service, std::string_view repo,
                                               std::string_view branch) {
  // Turns an empty head into none, so callers need not tell an empty text from an unknown head.
  auto known = [](std::string_view head) {
    return head.empty() ? std::optional<std::string>() : std::optional<std::string>(head);
  };
  // Holding the shared pointer keeps this snapshot of the moves alive while the loop reads it.
  const std::shared_ptr<const std::vector<MoveView>> shown = shown_moves(service);
  for (const MoveView& m : *shown)
    if (m.repo == repo && m.from == branch && m.change) return BranchChange{m.to, *m.change, known(m.head.value_or(""))};
  // Reached when no shown move of the branch carries a change number; a move without one is passed
  // over above.
  for (const OpenChange& c : listed_changes_of(service, repo))
    if (c.from() == branch) return BranchChange{c.to(), c.number(), known(c.head())};
  return std::nullopt;
}

}  // namespace halvorix::daemon
