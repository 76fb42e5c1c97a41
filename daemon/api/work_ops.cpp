// Agents' and authors' work: `watch` (a long poll over the tenant's feed),
// `my_work`, `work`, `claim` and `report` on work items, and a person's
// `work_dismiss` and `ladder_reset`. Claims and reports read and write the
// open-work records under the tenant's work lock (300); facts, heals and
// events follow outside it.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "core/usage_parts.hpp"
#include "core/error_records.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/api/issue_ops.hpp"
#include "daemon/api/list_args.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "seam/seams_file.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/work_view.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/forge/open_change.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/work/claim_waits.hpp"
#include "daemon/service/work/interventions.hpp"
#include "daemon/api/item_filters.hpp"
#include "daemon/service/work/issue_items.hpp"
#include "daemon/service/work/judgements.hpp"
#include "daemon/service/work/my_work.hpp"
#include "daemon/service/work/no_work.hpp"
#include "daemon/service/work/work_filters.hpp"
#include "daemon/service/work/work_state.hpp"
#include "daemon/tokens.hpp"
#include "forge/forge_root.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_work_ops {

using nlohmann::json;

// ---- the item-type filter ---------------------------------------------------------

struct ItemTypes {
  // Both kinds are wanted unless the arguments narrow them. read_item_types gives back a value
  // with at least one of the two set, so its callers need no case for neither.
  bool pr = true;
  bool issue = true;
};

// Turns `type` and `kind` into the pair of flags the operations filter by. Each argument narrows
// on its own and the answer is where they meet: no `type` with kind `rebase` leaves PR items only,
// while type `pr` with kind `issue` shares nothing and is refused. A bad word is an error, not an
// empty answer, so a misspelt filter cannot look like an empty backlog.
Result<ItemTypes> read_item_types(const json& args) {
  ItemTypes t;
  // A missing `type` and one sent as null both leave the two defaults standing.
  const json* type = arg_value(args, "type");
  if (type && !type->is_null()) {
    std::vector<std::string> words;
    if (type->is_string()) {
      // `v` is a view into `text`, so `text` has to outlive the loop below. The brackets come off
      // first, so `[pr, issue]` and `pr, issue` give the same pieces.
      std::string text = type->get<std::string>();
      std::string_view v = base::trim_unicode_space(text);
      while (v.starts_with('[')) v.remove_prefix(1);
      while (v.ends_with(']')) v.remove_suffix(1);
      // A JSON list given as one text ("[\"pr\", \"issue\"]") names its
      // words in quotes.
      for (std::string& piece : unquoted_list_items(v))
        if (!piece.empty()) words.push_back(std::move(piece));
    } else if (type->is_array()) {
      HX_ASSIGN(words, type_list(*type));
    } else {
      return fail(op_invalid("`type` is `pr`, `issue` or a list of them"));
    }
    // The defaults are cleared only once a `type` was really given; from here each word switches
    // its own kind on, and repeating a word changes nothing.
    t = ItemTypes{false, false};
    for (const auto& w : words) {
      if (w == "pr") t.pr = true;
      else if (w == "issue") t.issue = true;
      else return fail(op_invalid(fmt::format("`type` is `pr` or `issue` (or a list of them), not `{}`", w)));
    }
    // Reached when the list held no words, such as `[]`, a blank text or an empty array. Without
    // this check the caller would get an answer with everything filtered out.
    if (!t.pr && !t.issue) return fail(op_invalid("`type` names no kind of item: `pr`, `issue` or a list of them"));
  }
  // An empty `kind` narrows nothing.
  if (auto kind = arg_kind(args); kind && !kind->empty()) {
    // `fix` and `rebase` are both PR work, so they set the same flag here; which of the two was
    // asked for is read again in `work`, the operation that tells them apart.
    ItemTypes k{false, false};
    if (*kind == "fix" || *kind == "rebase") k.pr = true;
    else if (*kind == "issue") k.issue = true;
    else return fail(op_invalid(fmt::format("`kind` is fix, rebase or issue, not `{}`", *kind)));
    // The two filters are combined with AND: type `[pr, issue]` and kind `fix` come to {true,
    // false}.
    t = ItemTypes{t.pr && k.pr, t.issue && k.issue};
    if (!t.pr && !t.issue) return fail(op_invalid("`type` and `kind` name no kind of item in common"));
  }
  return t;
}

// Decides, together with a named repo, whether a caller is also shown items that nobody owns.
// `watch` and `my_work` both ask it, so the two agree on what counts as the caller's.
bool holds_agent(const TokenHolder& caller) { return caller.scopes.has(TokenScope::agent); }

// ---- watch, my_work, work ---------------------------------------------------------

Result<json> watch(const OpCall& call) {
  // Waits for feed entries after `since` and answers with those the type filter keeps. The
  // arguments are all read before the feed is, so a bad `type` fails at once and not at the end of
  // a long wait.
  HX_ASSIGN(auto since, arg_count(call.args, "since"));
  HX_ASSIGN(auto wait, arg_count(call.args, "wait"));
  const bool mine = arg_flag(call.args, "mine");
  events::FeedRead read;
  read.since = since;
  // A caller that gives no `wait` gets the longest one, and a larger figure is cut to
  // kFeedMaxWaitSecs, so no request asks the feed to hold it beyond that limit.
  read.wait = std::min<uint64_t>(wait.value_or(events::kFeedMaxWaitSecs), events::kFeedMaxWaitSecs);
  read.repo = arg_str(call.args, "repo");
  if (mine) {
    read.names = call.caller.who;
    // Unowned items are added only for an agent that also named a repo; with `mine` alone the feed
    // is read for the caller's own name.
    read.unowned = read.repo.has_value() && holds_agent(call.caller);
  }
  HX_ASSIGN(ItemTypes types, read_item_types(call.args));
  read.from = arg_str(call.args, "from");
  events::FeedAnswer answer = events::read_feed_since(*call.ctx.service, read);
  return filter_watch_answer(base::to_json_value(answer), types.pr, types.issue);
}

// Answers for a named author or for the caller. The author branch needs the read scope because it
// shows another person's work; the caller branch needs no such check here. Both answers go through
// the same type filter at the end.
Result<json> my_work(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  json answer;
  if (auto author = arg_str(call.args, "author")) {
    if (!token_has_scope(call.caller, TokenScope::read)) return fail(op_denied("`author` needs the read scope"));
    HX_ASSIGN(answer, my_work_for_author(service, *author, arg_str(call.args, "repo")));
  } else {
    std::optional<std::string> repo;
    if (arg_str(call.args, "repo")) {
      // The `repo` argument is resolved through the registry and the resolved name is used for the
      // lookup, so an unknown repo fails here and is not answered as a repo without work.
      HX_ASSIGN(Repo r, resolve_repo_arg(call.store, call.args));
      repo = r.repo;
    }
    const bool unowned = repo.has_value() && holds_agent(call.caller);
    HX_ASSIGN(answer, my_work_for_caller(service, call.caller.who, repo, unowned));
  }
  HX_ASSIGN(ItemTypes types, read_item_types(call.args));
  return filter_my_work_answer(std::move(answer), types.pr, types.issue);
}

// Lists PR items and then issue items in one array. The PR rows come from work_view, which takes
// the whole filter; the issue rows are given only the repo and the `claimable` choice.
Result<json> work(const OpCall& call) {
  HX_ASSIGN(ItemTypes types, read_item_types(call.args));
  std::optional<core::WorkKind> pr_kind;
  // No else is needed: read_item_types has already refused any word but fix, rebase, issue or an
  // empty one, and the last two leave `pr_kind` unset.
  if (auto kind = arg_kind(call.args)) {
    if (*kind == "fix") pr_kind = core::WorkKind::fix;
    if (*kind == "rebase") pr_kind = core::WorkKind::rebase;
  }
  WorkFilter filter;
  // A `claimable` sent as null was not given: it narrows nothing.
  if (const json* claimable = arg_value(call.args, "claimable"); claimable && !claimable->is_null())
    filter.claimable = arg_flag(call.args, "claimable");
  filter.repo = arg_str(call.args, "repo");
  filter.brief = arg_flag(call.args, "brief");
  filter.kind = pr_kind;
  json out = json::array();
  if (types.pr)
    for (auto& e : work_view(*call.ctx.service, filter, call.caller.who)) out.push_back(std::move(e));
  // A PR kind rules out issue items, so `kind=fix` gives fixes alone.
  if (types.issue && !pr_kind) {
    for (auto& e : keep_claimable(issue_work_list(*call.ctx.service, filter.repo), filter.claimable))
      out.push_back(std::move(e));
  }
  return out;
}

// ---- claims -------------------------------------------------------------------------

json not_open_to_agents_answer(std::string_view repo) {
  // This goes back as a normal answer with a null `work` and a reason, not as an error: the
  // request was well formed, and an agent that polls can read `why` and go on to another repo.
  return json{{"work", nullptr},
              {"why", fmt::format("{} is not open to agents (shadowed, or its owner turned agents off)", repo)}};
}

std::optional<json> agents_wait_answer(TenantService& service) {
  // The gate's text is the reason the agents are held back; no gate gives nullopt, which tells the
  // caller to carry on. claim_pr and report both ask before they give out a record, so nobody
  // takes new work while the budget gate is shut.
  if (auto gate = agent_budget_gate(service)) return json{{"work", nullptr}, {"why", fmt::format("waiting: {}", *gate)}};
  return std::nullopt;
}

// The pointer leads into `moves`, so it is good only while that list lives. The callers hold the
// shared snapshot in a local variable for this reason. Null means the branch has no open move.
const MoveView* find_move(const std::vector<MoveView>& moves, std::string_view repo, std::string_view from) {
  for (const auto& m : moves)
    if (m.repo == repo && m.from == from) return &m;
  return nullptr;
}

// Builds the `no_work` conflict with the reason why_no_work finds. Both callers let go of the work
// lock before they call it, so finding the reason does not hold up other claims.
Error no_work_error(TenantService& service, std::string_view repo, std::string_view from, std::string lead,
                    const std::vector<MoveView>& moves) {
  const core::NoWorkWhy why = why_no_work(service, repo, from, moves);
  auto e = core::api_error(core::ApiErrorKind::Conflict, "no_work", fmt::format("{}: {}", lead, why.why));
  e.with_hint(fmt::format("`halvorix call move --repo {} --from {}` for where it stands; `halvorix call my_work` for yours",
                          repo, from));
  e.with_details(why.details);
  return core::error_from(std::move(e));
}

// True between an agent's reported push and the verdict on it. The move is then no longer red or
// in conflict, so without this test the record would look out of date while its checks are still
// to come.
bool fix_waits_for_checks(const Work& w, const std::vector<MoveView>& moves) {
  const MoveView* m = find_move(moves, w.repo, w.from);
  return w.pushed && m && (m->state == "queued" || m->state == "waiting" || m->state == "judging");
}

// Refuses a claim for the first reason that holds, in this order: the caller named another head,
// someone else's claim is still live, a reported fix waits for its checks, or the current step is
// kept for another agent. The caller's own live claim is no obstacle, so an agent may claim again
// what it already has. A used-up ladder is left to check_ladder_left.
Status check_work_claimable(const Work& w, const std::vector<config::Rung>& ladder, std::string_view caller,
                            const std::optional<std::string>& head, uint64_t now, uint64_t lease,
                            const std::map<std::string, uint64_t>& last) {
  // The head is compared only when both sides have one; report passes nullopt because it has no
  // `head` to compare.
  if (head && !w.head.empty() && w.head != *head) {
    auto e = core::api_error(core::ApiErrorKind::Conflict, "stale_claim",
                             fmt::format("{} {}'s open work is for head {}, not {}", w.repo, w.from, w.head, *head));
    e.with_hint(fmt::format("claim it at its head: `halvorix call claim --repo {} --from {} --head {}`", w.repo, w.from,
                            w.head));
    e.with_details(json{{"head", w.head}});
    return fail(core::error_from(std::move(e)));
  }
  if (w.claimed_by && *w.claimed_by != caller && claim_live(w, now, lease, last)) {
    const uint64_t since = w.claimed_at.value_or(0);
    // The lapse is counted from when the holder was last heard, not from when it claimed. Last
    // heard at 1000 with a window of 600 gives 1600, and a further call from the holder moves that
    // on.
    const uint64_t lapses = claim_heard(w, last) + claim_window(w, lease);
    auto e = core::api_error(
        core::ApiErrorKind::Conflict, "claimed",
        fmt::format("{} {} is claimed by {} since {}; it lapses at {} if {} makes no call before", w.repo, w.from,
                    *w.claimed_by, format_utc_timestamp(static_cast<int64_t>(since)),
                    format_utc_timestamp(static_cast<int64_t>(lapses)), *w.claimed_by));
    e.with_hint("`halvorix call my_work` for yours");
    e.with_details(json{{"holder", *w.claimed_by}, {"since", since}, {"lapses_at", lapses}, {"head", w.head}});
    return fail(core::error_from(std::move(e)));
  }
  if (w.pushed) {
    auto e = core::api_error(core::ApiErrorKind::Conflict, "conflict",
                             fmt::format("a fix to {} {} at {} is reported and waits for its checks", w.repo, w.from,
                                         w.head));
    e.with_hint(fmt::format("`halvorix call watch --repo {} --from {}` for its check result", w.repo, w.from));
    e.with_details(json{{"head", w.head}});
    return fail(core::error_from(std::move(e)));
  }
  const uint64_t step = steps_spent(w);
  // `step` counts from 0 and indexes the rung to be tried next. The size test comes first because
  // a used-up ladder has no rung there.
  if (step < ladder.size() && ladder[step].agent && *ladder[step].agent != caller)
    return fail(op_denied(fmt::format("{} {}'s escalation step names agent {}: only it takes the work", w.repo, w.from,
                                      *ladder[step].agent)));
  return {};
}

// With a ladder of 3 steps, 2 spent passes and 3 spent is refused. The wording differs from the
// other refusals because an agent cannot wait this one out: the owner has to hand the steps back.
Status check_ladder_left(const Work& w, size_t steps) {
  if (steps_spent(w) < steps) return {};
  return fail(op_denied(fmt::format(
      "{} {}'s escalation ({} steps) is used up: the repo's owner has it; the owner (an operate token) hands it back "
      "to agents with `halvorix call ladder_reset --repo {} --from {} --reason <why>`",
      w.repo, w.from, steps, w.repo, w.from)));
}

// The branches of the repo's mirror; none when they cannot be listed.
std::optional<std::set<std::string>> mirror_branches(TenantService& service, std::string_view repo) {
  // Nullopt and an empty set are different answers: the first means the repo is unknown or git
  // failed, the second that git listed nothing. next_claimable_work takes neither as proof that a
  // branch is gone.
  auto found = find_repo(service.tenant_store(), repo);
  if (!found || !*found) return std::nullopt;
  // `lstrip=2` drops `refs/heads/`, so `refs/heads/feature/a` is listed as `feature/a`, the form
  // that a record's `from` is compared with.
  auto listed = zazo::run_git(repo_mirror_path(service, repo), {"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads"});
  if (!listed) return std::nullopt;
  std::set<std::string> out;
  size_t at = 0;
  while (at < listed->size()) {
    size_t nl = listed->find('\n', at);
    // A last line without a newline still counts, and blank lines are passed over.
    if (nl == std::string::npos) nl = listed->size();
    if (nl > at) out.insert(listed->substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The first record in value order this caller may claim now; records whose
// branch is gone from the forge are retired on the way.
std::optional<Work> next_claimable_work(TenantService& service, const std::vector<Work>& works,
                                        const std::vector<MoveView>& open, uint64_t now,
                                        const std::map<std::string, uint64_t>& last, std::string_view caller,
                                        const std::vector<std::string>& repos, const json& args) {
  // Branch listings are kept by repo for the length of this call, so git runs at most once for
  // each repo however many records it has. A failed listing is kept as well and is not tried
  // again.
  std::map<std::string, std::optional<std::set<std::string>>> listings;
  for (const Work& w : works) {
    // The tests that need only data in memory come before the branch listing, which starts a git
    // process. The callers sort `works` with backlog_order first, so the first record to pass is
    // also the most valuable one.
    if (!work_still_current(w, open) && !fix_waits_for_checks(w, open)) continue;
    const std::vector<config::Rung> ladder = ladder_for_item(service, w);
    const uint64_t step = steps_spent(w);
    if (w.claimed_by && *w.claimed_by != caller && claim_live(w, now, service.claim, last)) continue;
    if (w.pushed || step >= ladder.size()) continue;
    if (ladder[step].agent && *ladder[step].agent != caller) continue;
    if (std::find(repos.begin(), repos.end(), w.repo) == repos.end()) continue;
    if (auto r = arg_str(args, "repo"); r && *r != w.repo) continue;
    if (auto h = arg_str(args, "head"); h && *h != w.head) continue;
    // A record that somebody has claimed, or whose work is `us`, is given out without looking at
    // the mirror. A claim seen here is the caller's own or one that has lapsed, as live claims of
    // others were passed over above.
    if (w.claimed_by || w.whose == core::Whose::us) return w;
    auto it = listings.find(w.repo);
    if (it == listings.end()) it = listings.emplace(w.repo, mirror_branches(service, w.repo)).first;
    // Only a listing that succeeded, holds something and lacks this branch counts against the
    // record. If the listing failed or is empty the record is given out, since retiring it on such
    // evidence could close good work.
    if (!it->second || it->second->empty() || it->second->contains(w.from)) return w;
    // The heal is noted only when a record was really closed; either way the loop goes on to the
    // next record.
    if (close_open_work(service.tenant_store(), w.repo, w.from))
      service_heal(service, "retired.work", fmt::format("{} {}", w.repo, w.from),
                   "its branch is gone from the forge: nothing to fix or rebase");
  }
  return std::nullopt;
}

// A ruling concerns the record when its question was about the record's
// repo and either its branch or no branch in particular (an issue's
// question concerns the issue).
bool ruling_concerns(const Question& q, const Work& w) {
  // For a record on repo `a`, branch `x`: an answered question on `a` with no branch or with
  // branch `x` counts; one on branch `y`, one tied to an issue or one without a ruling does not.
  return q.ruling && !q.issue && q.repo == w.repo && (q.from.empty() || q.from == w.from);
}

// Gives the caller one PR record: the one named by `from`, or the best that next_claimable_work
// finds. Choosing and writing happen under one hold of the work lock, so two agents cannot both
// take a record. The heal, the booking, the fact and the answer with its rung and rulings are made
// after the lock is let go.
Result<json> claim_pr(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  const std::string& caller = call.caller.who;
  // This snapshot is taken once and used for every decision below, so ordering, currency and error
  // texts agree even if the moves change meanwhile. The shared pointer keeps the list alive for
  // the pointers and references into it.
  const std::shared_ptr<const std::vector<MoveView>> open_shown = shown_moves(service);
  const std::vector<MoveView>& open = *open_shown;
  const auto from = arg_str(call.args, "from");
  std::optional<Repo> named;
  // The repo is resolved only when a branch is named, and before the lock is taken, so a bad
  // argument costs other claims nothing. Below, `named` is set exactly when `from` is.
  if (from) {
    HX_ASSIGN(Repo r, resolve_repo_arg(call.store, call.args));
    named = std::move(r);
  }
  auto held = service.open_work.lock();
  HX_ASSIGN(std::vector<std::string> repos, agent_repo_names(service));
  if (auto wait = agents_wait_answer(service)) return *wait;
  HX_ASSIGN(std::vector<Work> works, list_open_work(service));
  // The order matters only without `from`, where the first record that passes is the one taken.
  backlog_order(works, open);
  const uint64_t now = work_now(service);
  const uint64_t lease = service.claim;
  const auto last = agents_last_calls(service);

  Work w;
  std::vector<config::Rung> ladder;
  if (!from) {
    auto next = next_claimable_work(service, works, open, now, last, caller, repos, call.args);
    // Nothing to take is a plain null `work`, not an error: an agent asking for any work finds an
    // empty backlog in the normal course. A named branch without work is an error, because the
    // caller expected some.
    if (!next) return json{{"work", nullptr}};
    w = std::move(*next);
    ladder = ladder_for_item(service, w);
  } else {
    if (std::find(repos.begin(), repos.end(), named->repo) == repos.end())
      return not_open_to_agents_answer(named->repo);
    HX_ASSIGN(auto read, read_open_work(call.store, named->repo, *from));
    if (!read) {
      // Letting go of the lock comes first; no_work_error then looks up the reason without
      // blocking other claims and reports.
      held = {};
      return fail(no_work_error(service, named->repo, *from, fmt::format("no work out on {} in {}", *from, named->repo), open));
    }
    w = std::move(*read);
    const MoveView* m = find_move(open, w.repo, w.from);
    // A record is current while its move still stands at the record's head and is red or in
    // conflict. If the head has moved, or the state is another one, a fix made for the record
    // would be for something that has passed.
    const bool current = m && m->head && *m->head == w.head && (m->state == "red" || m->state == "conflict");
    // A record whose pushed fix is being checked is let through on purpose: check_work_claimable
    // then refuses it with the more exact answer that the fix waits for its checks.
    if (!current && !fix_waits_for_checks(w, open)) {
      auto e = core::api_error(
          core::ApiErrorKind::Conflict, "no_work",
          fmt::format("no open work on {}: its item is for {}, and it is {} at {}: {}", w.from,
                      core::first_chars(w.head, 10), m ? m->state : std::string("gone"),
                      m && m->head ? *m->head : std::string("no head"), moved_on_text(w, open)));
      e.with_hint(fmt::format(
          "`halvorix call move --repo {} --from {}` for where it stands; `halvorix call my_work` for yours", w.repo,
          w.from));
      return fail(core::error_from(std::move(e)));
    }
    ladder = ladder_for_item(service, w);
    HX_TRY(check_work_claimable(w, ladder, caller, arg_str(call.args, "head"), now, lease, last));
    HX_TRY(check_ladder_left(w, ladder.size()));
  }

  // Take it.
  std::optional<std::string> lapsed;
  // Remembers whose claim ran out, since `claimed_by` is overwritten just below. Taking one's own
  // claim again is not a lapse and brings no heal.
  if (w.claimed_by && *w.claimed_by != caller && !claim_live(w, now, lease, last)) lapsed = w.claimed_by;
  // `heard` and `before` have to be read while the record still shows the earlier holder; the heal
  // text needs both after the new claim is written.
  const uint64_t heard = claim_heard(w, last);
  // The time the earlier claim lasted is added to `held`: claimed at 100 and taken over at 400
  // adds 300. A clock that went backwards adds 0, where the unsigned subtraction would otherwise
  // wrap to a huge number.
  if (w.claimed_by && w.claimed_at) w.held += now > *w.claimed_at ? now - *w.claimed_at : 0;
  const std::optional<uint64_t> before = w.claimed_at;
  w.claimed_by = caller;
  w.claimed_at = now;
  const uint64_t step = steps_spent(w);
  const config::Rung* rung = step < ladder.size() ? &ladder[step] : nullptr;
  HX_ASSIGN(auto timeout, arg_count(call.args, "timeout_secs"));
  // The caller may shorten the rung's timeout but not stretch it: with a rung of 1800 s, asking
  // for 3600 gives 1800 and asking for 600 gives 600. On a rung without a timeout the caller's
  // figure stands. With no figure asked for, the rung's own is used, which may be none.
  if (timeout) w.lease = rung && rung->timeout && *rung->timeout < *timeout ? *rung->timeout : *timeout;
  else w.lease = rung ? rung->timeout : std::nullopt;
  // The claim exists from this write on. `timeout_secs` is read before it, so a malformed figure
  // fails without leaving a claim behind.
  HX_TRY(write_open_work(call.store, w));
  held = {};

  if (lapsed) {
    const uint64_t age = before ? (now > *before ? now - *before : 0) : now;
    service_heal(service, "claim.expired", fmt::format("{} {}", w.repo, w.from),
                 fmt::format("{} claimed it {} s ago and has made no call for {} s (lease {} s); taken by {} with no "
                             "attempt counted",
                             *lapsed, age, now > heard ? now - heard : 0, lease, caller));
  }
  book_claim(service, w, caller, now);
  // The fact numbers the attempt from the recorded attempts plus one: a record with two attempts
  // behind it is claimed for its third.
  core::Fact f = core::new_fact("agent_claimed", now);
  f = core::fact_with_data(core::fact_with_actor(core::fact_with_change(core::fact_with_repo(std::move(f), w.repo), w.head),
                                                 caller),
                           json{{"branch", w.from}, {"attempt", w.attempts.size() + 1}});
  service_note_fact(service, std::move(f));
  HX_ASSIGN(auto questions, list_questions(call.store));
  json rulings = json::array();
  for (const auto& q : questions)
    if (ruling_concerns(q, w)) rulings.push_back(json{{"question", q.question}, {"ruling", *q.ruling}});
  if (!rung) return fail(op_invalid("the escalation is used up"));
  std::optional<std::string> text;
  HX_ASSIGN(auto registered, find_repo(call.store, w.repo));
  // A prompt file that cannot be read leaves the rung without a prompt.
  if (registered)
    if (auto prompt = ladder_prompt(service, *registered, w.to, *rung)) text = std::move(*prompt);
  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  // `n` counts from 1 for readers while `step` counts from 0, so the first of three rungs shows as
  // 1 of 3. Settings the rung does not have go out as null, so the keys are there in every answer.
  return json{{"work", work_item_json(service, w)},
              {"prompt", rung->name},
              {"rulings", rulings},
              {"rung", json{{"name", rung->name},
                            {"agent", opt(rung->agent)},
                            {"budget", opt(rung->budget)},
                            {"timeout_secs", opt(rung->timeout)},
                            {"text", opt(text)},
                            {"n", step + 1},
                            {"of", ladder.size()}}}};
}

// Without `from`, both kinds wanted: whether the next issue item goes before
// the next PR item (it blocks more, counting an urgent label as one, or as
// many and opened before the PR item's record arose).
bool issue_item_wins(const OpCall& call) {
  // A failed lookup and no candidate both come back as false, which sends the caller to the PR
  // path.
  auto issue = next_issue_candidate(call);
  if (!issue) return false;
  TenantService& service = *call.ctx.service;
  const std::shared_ptr<const std::vector<MoveView>> open_shown = shown_moves(service);
  const std::vector<MoveView>& open = *open_shown;
  std::optional<Work> pr;
  {
    // The lock covers only this look at the backlog and nothing is claimed here. claim_pr chooses
    // again under its own lock, so a record taken by someone else in between is not given out
    // twice.
    auto held = service.open_work.lock();
    auto repos = agent_repo_names(service);
    auto works = list_open_work(service);
    if (!repos || !works) return true;
    backlog_order(*works, open);
    pr = next_claimable_work(service, *works, open, work_now(service), agents_last_calls(service), call.caller.who,
                             *repos, call.args);
  }
  if (!pr) return true;
  const uint64_t pr_value = blocked_count(*pr, open);
  const uint64_t issue_value = issue->blocking.size() + (core::has_urgent_label(*issue) ? 1 : 0);
  // An issue that blocks 2 and has an urgent label counts 3. Against a PR item that blocks 2 it
  // wins; against one that blocks 3 the tie goes to it only if it was opened before the PR item's
  // record arose.
  return issue_value > pr_value || (issue_value == pr_value && issue->opened < pr->at);
}

// Routes a claim to the issue or the PR path. A given `issue` goes to the issue path and a given
// `from` to the PR path as long as `type` allows PR items; only when neither is named and both
// kinds are wanted are the two backlogs compared.
Result<json> claim(const OpCall& call) {
  if (auto runtime = arg_str(call.args, "runtime")) {
    // The `runtime` is checked against the installed seams before anything is claimed, so an agent
    // with an unusable runtime does not take a record it could not work on.
    HX_ASSIGN(seam::Installed record, seam::read_seams_yaml(call.ctx.service->home));
    HX_TRY(seam::check_adapter_choice(record, "agent", *runtime));
  }
  HX_ASSIGN(ItemTypes types, read_item_types(call.args));
  if (arg_value(call.args, "issue")) {
    if (!types.issue) return fail(op_invalid("`issue` names an issue item, which `type` leaves out"));
    return claim_issue_item(call);
  }
  if (!types.pr) return claim_issue_item(call);
  if (types.issue && !arg_str(call.args, "from") && issue_item_wins(call)) return claim_issue_item(call);
  return claim_pr(call);
}

// ---- reports ---------------------------------------------------------------------------

const core::Attempt* last_pushed(const Work& w) {
  for (auto it = w.attempts.rbegin(); it != w.attempts.rend(); ++it)
    if (it->pushed) return &*it;
  return nullptr;
}

// A flaky test's fix is judged through its own change request, opened
// when its first fix is reported (a request already open is left alone).
Status open_flaky_fix_change(TenantService& service, const Repo& repo, const Work& w) {
  // The change request is matched on its source branch alone; if one is listed, reporting a second
  // fix opens no other.
  for (const OpenChange& c : listed_changes_of(service, repo.repo))
    if (c.from() == w.from) return ok();
  return open_change_default(service, repo, w.from, w.to, "a flaky test's fix");
}

// Records how an agent's work ended, in two holds of the work lock. The first makes sure the
// caller may report, claiming for it if need be. Between them, unlocked, come the change request
// of a flaky fix and the usage record. The second reads the record afresh, adds the attempt and
// gives up the claim. `limited` skips the middle part and counts no attempt; `spent` makes a
// report without a push count.
Result<json> report(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  const std::string& caller = call.caller.who;
  if (arg_value(call.args, "issue")) return report_issue_item(call);
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  const std::shared_ptr<const std::vector<MoveView>> open_shown = shown_moves(service);
  const std::vector<MoveView>& open = *open_shown;
  const MoveView* move = find_move(open, repo.repo, from);
  const std::optional<std::string> move_head = move ? move->head : std::nullopt;
  const std::optional<std::string> pushed = arg_str(call.args, "pushed");
  const bool limited = arg_flag(call.args, "limited");
  const bool spent_flag = arg_flag(call.args, "spent");

  Work w;
  {
    auto held = service.open_work.lock();
    HX_ASSIGN(auto read, read_open_work(call.store, repo.repo, from));
    if (!read) {
      held = {};
      return fail(no_work_error(service, repo.repo, from, fmt::format("no work out on {} in {}", from, repo.repo), open));
    }
    w = std::move(*read);
    bool write = false;
    // Decides whether the record's wait for an earlier fix is over. Say the last push was A and
    // the record is for H. A report of B clears the flag when the move stands at B, or at some
    // commit that is neither A nor H. If the move is still at A, the checks on A are what
    // everybody waits for and the flag stays.
    if (move_head && w.pushed && pushed) {
      const core::Attempt* lp = last_pushed(w);
      const std::string last = lp ? *lp->pushed : std::string();
      if (!same_commit(*pushed, last) &&
          (same_commit(*move_head, *pushed) || (!same_commit(*move_head, last) && !same_commit(*move_head, w.head)))) {
        // Cleared so that check_work_claimable below does not refuse the newer push as one still
        // waiting for its checks.
        w.pushed = false;
        write = true;
      }
    }
    // An agent that does not hold the record claims it here by reporting. It passes the same tests
    // as in claim_pr: open repo, budget gate, live claims, the rung's agent and steps left. A
    // caller that holds the claim skips them, so a budget gate that shut meanwhile does not cost
    // it its report.
    if (!(w.claimed_by && *w.claimed_by == caller)) {
      HX_ASSIGN(auto repos, agent_repo_names(service));
      if (std::find(repos.begin(), repos.end(), repo.repo) == repos.end()) return not_open_to_agents_answer(repo.repo);
      if (auto wait = agents_wait_answer(service)) return *wait;
      const auto ladder = ladder_for_item(service, w);
      const uint64_t now = work_now(service);
      HX_TRY(check_work_claimable(w, ladder, caller, std::nullopt, now, service.claim, agents_last_calls(service)));
      HX_TRY(check_ladder_left(w, ladder.size()));
      w.claimed_by = caller;
      w.claimed_at = now;
      write = true;
    }
    // One write covers both changes, the cleared flag and the new claim. The refusals above return
    // before it, so a refused report leaves the stored record as it was.
    if (write) HX_TRY(write_open_work(call.store, w));
  }

  std::optional<config::Rung> rung;
  core::Attempt made;
  // A `limited` report books no usage, needs no summary and leaves `made` empty; all it does to
  // the record further down is give up the caller's claim.
  if (!limited) {
    if (pushed && w.from.starts_with("flake/")) HX_TRY(open_flaky_fix_change(service, repo, w));
    const uint64_t now = work_now(service);
    const auto ladder = ladder_for_item(service, w);
    if (const uint64_t step = steps_spent(w); step < ladder.size()) rung = ladder[step];
    // Read in place: a negative figure is no figure.
    HX_ASSIGN(const auto& dollars_arg, arg_number_at_most(call.args, "dollars", kArgDollarsMax));
    HX_ASSIGN(const auto& tokens, arg_reported_count(call.args, "tokens"));
    const double* dollars = dollars_arg && *dollars_arg >= 0 ? &*dollars_arg : nullptr;
    std::string note;
    // Going over the budget does not refuse the report; it only adds to the summary. With a budget
    // of 2 and 2.5 spent, the text gains ` (over its $2.00 budget: $2.50)`.
    if (rung && rung->budget && dollars && *dollars > *rung->budget)
      note = fmt::format(" (over its ${:.2f} budget: ${:.2f})", *rung->budget, *dollars);
    HX_ASSIGN(std::string summary, arg_required_str(call.args, "summary"));
    core::Record u;
    u.id = core::new_unique_id();
    u.tenant = service.tenant_id;
    u.repo = repo.repo;
    u.move = fmt::format("{}→{}", from, w.to);
    u.kind = core::RunKind::agent;
    u.backend = caller;
    u.engine = service.version;
    u.started = w.claimed_at.value_or(now);
    u.ended = now;
    // Started minutes count whole: 61 s gives (61 + 59) / 60 = 2. A start at or after `now` gives
    // 0 and keeps the unsigned subtraction from wrapping.
    u.minutes = now > u.started ? (now - u.started + 59) / 60 : 0;
    u.saved_minutes = 0;
    // The cost is kept in millionths of a dollar, rounded to the nearest: 0.25 becomes 250000. A
    // figure that was not given, or was negative, is booked as 0 here and as null in the `agent`
    // details.
    u.cost_actual = dollars ? static_cast<uint64_t>(std::llround(*dollars * 1'000'000)) : 0;
    u.outcome = pushed ? core::RunOutcome::green : core::RunOutcome::red;
    if (!pushed) u.waste = core::Waste::agent_failed;
    auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    u.agent = json{{"host", caller},
                   {"prompt", rung ? json(rung->name) : json(nullptr)},
                   {"tokens", opt(tokens)},
                   {"dollars", opt(dollars)},
                   {"budget", rung ? opt(rung->budget) : json(nullptr)}};
    u.life = core::life_with_undecided(core::Life{}, "agent");
    // The usage is booked before the attempt is stored; if this fails the report ends here and no
    // attempt is added.
    HX_TRY(core::append_usage_record(call.store, u));
    made.summary = summary + note;
    made.prompt = rung ? rung->name : std::string("fix");
  }
  // Time is read again because opening a change request and booking usage may have taken a while.
  const uint64_t now = work_now(service);
  {
    auto held = service.open_work.lock();
    // The record is read again because the lock was free in between: it may have been closed,
    // claimed by another agent or rewritten, and writing back the earlier copy would undo that.
    HX_ASSIGN(auto read, read_open_work(call.store, repo.repo, from));
    if (!read) {
      held = {};
      return fail(no_work_error(service, repo.repo, from, fmt::format("no work out on {} in {}", from, repo.repo), open));
    }
    w = std::move(*read);
    // The caller's claim may have lapsed and passed to another by now. Its attempt is still
    // recorded, but the other agent's claim is left alone below.
    const bool holds = w.claimed_by && *w.claimed_by == caller;
    bool counts = !limited;
    if (!limited) {
      if (pushed) {
        w.held = 0;
        // Pushing the very commit the record is for is no new fix, so nothing waits for checks
        // then; any other commit sets the flag that fix_waits_for_checks reads.
        w.pushed = !same_commit(*pushed, w.head);
      } else if (!spent_flag) {
        // Neither pushed nor spent: no attempt is counted, and the time the caller held the claim
        // goes into `held` instead. Claimed at 100 and given back at 400 adds 300. A push or a
        // spent report sets `held` to 0, since the attempt itself then stands for that time.
        counts = false;
        if (holds && w.claimed_at) w.held += now > *w.claimed_at ? now - *w.claimed_at : 0;
      } else {
        w.held = 0;
      }
    }
    if (counts) {
      // Only the newest attempt is compared with the pushed commit. If it matches, it is rewritten
      // in place, so reporting one push twice does not use up two attempts. A report without a
      // push always adds an attempt when it counts.
      core::Attempt* newest =
          w.attempts.empty() || !pushed ? nullptr : match_record_sha(&w.attempts.back(), *pushed);
      if (newest) {
        newest->prompt = made.prompt;
        newest->summary = made.summary;
        newest->pushed = *pushed;
        newest->host = caller;
      } else {
        w.attempts.push_back(core::Attempt{static_cast<uint32_t>(w.attempts.size() + 1), made.prompt, pushed,
                                           made.summary, caller});
      }
    }
    // All three claim fields go together; a lease left behind would otherwise stay on a record
    // that nobody holds.
    if (holds) {
      w.claimed_by.reset();
      w.claimed_at.reset();
      w.lease.reset();
    }
    HX_TRY(write_open_work(call.store, w));
  }
  // The fact shows the record as stored: `pushed` tells whether a fix now waits for checks, not
  // merely that the caller named a commit.
  core::Fact f = core::new_fact("agent_reported", now);
  f = core::fact_with_data(core::fact_with_actor(core::fact_with_change(core::fact_with_repo(std::move(f), w.repo), w.head),
                                                 caller),
                           json{{"branch", from}, {"pushed", w.pushed}, {"attempts", w.attempts.size()}});
  service_note_fact(service, std::move(f));
  // Comes after the write and outside the lock, so the work this sets off finds the finished
  // record.
  events::mark_repo_due(service, repo.repo, "mark");
  return json{{"attempts", w.attempts.size()}};
}

// ---- a person's interventions -------------------------------------------------------------

Result<json> work_dismiss(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  // Both a person and an agent could send this call; the token decides, so an agent cannot drop a
  // work item it would rather not do.
  if (!is_person_token(call.caller))
    return fail(op_denied("a work item is dismissed by a person, never an agent's token"));
  const std::string reason = arg_str(call.args, "reason").value_or("");
  auto r = dismiss_work_item(*call.ctx.service, repo.repo, from, call.caller.who, reason);
  if (!r) return fail(op_invalid(r.error().to_string()));
  return r;
}

// How many spent steps to hand back: a whole number. 0 goes through, for
// the ladder's own answer that nothing is handed back.
Result<std::optional<uint64_t>> ladder_steps_arg(const json& args) {
  HX_ASSIGN(auto n, arg_number(args, "steps"));
  // An inner nullopt means `steps` was not given, and reset_ladder is handed that as such; it is
  // not the same as 0.
  if (!n) return std::optional<uint64_t>{};
  // Written as a negated whole so that NaN, for which every comparison is false, is refused too. 2
  // passes, while -1, 1.5 and anything above kArgCountMax do not. The upper bound also keeps the
  // cast below in range.
  if (!(*n >= 0 && *n <= double(kArgCountMax) && std::trunc(*n) == *n))
    return fail(op_invalid(fmt::format("`steps` is a whole number of at least 0, not {}", *n)));
  return std::optional<uint64_t>(static_cast<uint64_t>(*n));
}

Result<json> ladder_reset(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  // The branch name is checked for its form before anything is reset, and its own message goes
  // back to the caller.
  if (auto named = check_branch_name(from); !named) return fail(op_invalid(named.error().to_string()));
  HX_ASSIGN(auto steps, ladder_steps_arg(call.args));
  const std::string reason = arg_str(call.args, "reason").value_or("");
  auto r = reset_ladder(*call.ctx.service, repo.repo, from, call.caller.who, reason, steps);
  if (!r) return fail(op_invalid(r.error().to_string()));
  return r;
}

// Ties each operation's name to its handler. A new operation of this group needs a line here to be
// reachable through work_op_arms.
constexpr OpArm kArms[] = {
    {"watch", watch},   {"my_work", my_work},           {"work", work},
    {"claim", claim},   {"report", report},             {"work_dismiss", work_dismiss},
    {"ladder_reset", ladder_reset},
};

}  // namespace detail_work_ops

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const OpArm> work_op_arms() { return detail_work_ops::kArms; }

}  // namespace halvorix::daemon
