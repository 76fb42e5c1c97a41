/*
 * Hands issue items to agents and takes their reports back, with one refusal check shared by both
 * paths. A claim loads repos, budget and questions first, then picks or reads the item, checks it
 * and writes the new holder under the `open_work` lock; facts, feed events and the forge's
 * comments come after the lock is released. A report settles its item under the same lock: it
 * either links the item to a change, which keeps the holder, or clears the claim so that others
 * can take it.
 */
#include "daemon/api/issue_ops.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/fact.hpp"
#include "core/text_helpers.hpp"
#include "core/usage_ledger.hpp"
#include "core/usage_parts.hpp"
#include "core/usage_record.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/boot/notes.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/work/agent_budget.hpp"
#include "daemon/service/work/issue_items.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/work_state.hpp"
#include "daemon/tokens.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_issue_ops {

using nlohmann::json;

// None, or the 409 that keeps the caller from the item.
std::optional<Error> issue_claim_refusal(const core::IssueWork& w, std::string_view caller, bool live,
                                         const Question* question) {
  // An unclaimed item and one the caller already holds both pass the two holder checks; the
  // blocked and ruling checks below still apply to them.
  const bool other = w.claimed_by && *w.claimed_by != caller;
  // Tested before `live` because a linked change holds the item however long its holder has been
  // silent.
  if (other && w.change) {
    auto e = core::api_error(core::ApiErrorKind::Conflict, "claimed",
                             fmt::format("{} #{} is {}'s: #{} resolves it and it is held until #{} merges", w.repo,
                                         w.number, *w.claimed_by, *w.change, *w.change));
    e.with_details(json{{"holder", *w.claimed_by}, {"change", *w.change}});
    return core::error_from(std::move(e));
  }
  // A claim that is no longer live and has no change falls through here, which is what lets
  // another caller take the item over.
  if (other && live) {
    const std::string since = format_utc_timestamp(int64_t(w.claimed_at.value_or(0)));
    auto e = core::api_error(core::ApiErrorKind::Conflict, "claimed",
                             fmt::format("{} #{} is claimed by {} since {}; it lapses if {} makes no call within the "
                                         "claim lease",
                                         w.repo, w.number, *w.claimed_by, since, *w.claimed_by));
    e.with_hint("`halvorix call my_work` for yours");
    e.with_details(json{{"holder", *w.claimed_by}, {"since", since}});
    return core::error_from(std::move(e));
  }
  if (!w.blocked_by.empty()) {
    const auto refs = issue_ref_texts(w.blocked_by);
    auto e = core::api_error(core::ApiErrorKind::Conflict, "blocked",
                             fmt::format("{} #{} waits on {}: open issues it depends on", w.repo, w.number, core::joined(refs, ", ")));
    e.with_details(json{{"blocked_by", refs}});
    return core::error_from(std::move(e));
  }
  // `question` is null when the caller found no open question for this item, so the check is
  // skipped.
  if (question) {
    auto e = core::api_error(core::ApiErrorKind::Conflict, "waiting_ruling",
                             fmt::format("{} #{} waits on the owner's ruling on {} ({} asked: {})", w.repo, w.number,
                                         question->id, question->asked_by, question->question));
    e.with_details(json{{"question", question->id}});
    return core::error_from(std::move(e));
  }
  return std::nullopt;
}

// A plain answer with null `work` and a reason, not an error, so a closed repo reads to the agent
// like having nothing to do.
json not_open_answer(std::string_view repo) {
  return json{{"work", nullptr},
              {"why", fmt::format("{} is not open to agents (shadowed, or its owner turned agents off)", repo)}};
}

// Holds a value only while the budget gate gives a reason to wait; callers return that value as
// their whole answer.
std::optional<json> budget_answer(TenantService& service) {
  if (auto gate = agent_budget_gate(service)) return json{{"work", nullptr}, {"why", fmt::format("waiting: {}", *gate)}};
  return std::nullopt;
}

// The first item in value order this caller may claim now.
std::optional<core::IssueWork> next_claimable_issue(std::vector<core::IssueWork> items, const json& args,
                                                    const std::vector<Question>& questions, uint64_t now,
                                                    std::string_view caller,
                                                    const std::map<std::string, uint64_t>& last,
                                                    const std::vector<std::string>& repos, uint64_t lease) {
  // The loop takes the first item that passes, so this sort alone decides which of several
  // claimable items wins.
  core::sort_issue_work(items);
  const std::optional<std::string> repo = arg_str(args, "repo");
  for (auto& w : items) {
    // `repos` holds the repos open to agents; the optional `repo` argument can only narrow that
    // set, never widen it.
    if (std::ranges::find(repos, w.repo) == repos.end()) continue;
    if (repo && *repo != w.repo) continue;
    const bool live = core::issue_claim_alive(w, now, lease, last);
    const Question* q = find_open_question(questions, w, std::string(caller));
    // The refusal's text is dropped here: a refused item is just passed over for the next one.
    // Moving `w` out is fine since the loop ends with it.
    if (!issue_claim_refusal(w, caller, live, q)) return std::move(w);
  }
  return std::nullopt;
}

// Collects the questions on this item that already have a ruling, whoever asked them, so that the
// agent starts with what was decided before; unruled ones are left out.
json rulings_on(const std::vector<Question>& questions, const core::IssueWork& w) {
  json out = json::array();
  for (const auto& q : questions)
    if (q.repo == w.repo && q.issue && *q.issue == w.number && q.ruling)
      out.push_back(json{{"question", q.question}, {"ruling", *q.ruling}});
  return out;
}

// Fields are filled by position, so the order must match `IssueItem`. Called after the item is
// written, it carries the new holder and change into the feed.
IssueItem feed_item(const core::IssueWork& w) {
  return IssueItem{w.repo, w.number, w.title, w.url, w.claimed_by, w.change};
}

}  // namespace detail_issue_ops

Error issue_not_work_error(std::string_view repo, uint64_t number) {
  auto e = core::api_error(core::ApiErrorKind::Conflict, "no_work",
                           fmt::format("issue #{} of {} is not work: it is closed, not labelled as work, or {}'s issues "
                                       "are not made work (`repo_add` `issues`)",
                                       number, repo, repo));
  e.with_hint(fmt::format("`halvorix call work --repo {} --type issue` lists its issue items", repo));
  return core::error_from(std::move(e));
}

// A failed read of repos, questions or items counts as no candidate rather than an error. The
// result is only a preview: without the lock another caller may take the item first, so
// `claim_issue_item` picks again for itself.
std::optional<core::IssueWork> next_issue_candidate(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  if (agent_budget_gate(service)) return std::nullopt;
  auto repos = agent_repo_names(service);
  auto questions = list_questions(call.store);
  auto items = list_issue_work(call.store);
  if (!repos || !questions || !items) return std::nullopt;
  return detail_issue_ops::next_claimable_issue(std::move(*items), call.args, *questions, work_now(service),
                                                call.caller.who, agents_last_calls(service), *repos, service.claim);
}

// Without `issue` it takes the best claimable item, with `issue` exactly that one or the refusal's
// error. Claiming an item the caller already holds is allowed and renews `claimed_at`.
Result<nlohmann::json> claim_issue_item(const OpCall& call) {
  namespace d = detail_issue_ops;
  using nlohmann::json;
  TenantService& service = *call.ctx.service;
  const std::string& caller = call.caller.who;
  HX_ASSIGN(auto repos_all, load_repos(call.store));
  std::vector<std::string> repos;
  for (const auto& r : repos_all)
    if (r.agents && !r.shadow) repos.push_back(r.repo);
  if (auto wait = d::budget_answer(service)) return *wait;
  HX_ASSIGN(auto questions, list_questions(call.store));
  const auto last = agents_last_calls(service);
  const uint64_t now = work_now(service);
  // Parsed before the lock, so a malformed argument fails before any item is touched.
  HX_ASSIGN(auto number, arg_count(call.args, "issue"));
  HX_ASSIGN(auto timeout, arg_count(call.args, "timeout_secs"));

  core::IssueWork w;
  std::optional<std::string> taken_over;
  {
    // Choosing, checking and writing must stay in this one scope: if the lock were let go in
    // between, two agents could both find the item free and the later write would replace the
    // first holder.
    auto held = service.open_work.lock();
    if (!number) {
      HX_ASSIGN(auto items, list_issue_work(call.store));
      auto next = d::next_claimable_issue(std::move(items), call.args, questions, now, caller, last, repos,
                                          service.claim);
      if (!next) return json{{"work", nullptr}};
      w = std::move(*next);
    } else {
      HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
      if (std::ranges::find(repos, repo.repo) == repos.end()) return d::not_open_answer(repo.repo);
      HX_ASSIGN(auto read, read_issue_work(call.store, repo.repo, *number));
      if (!read) return fail(issue_not_work_error(repo.repo, *number));
      w = std::move(*read);
      // The named item gets the same test as in the search, but here the refusal goes back to the
      // caller as the error.
      const bool live = core::issue_claim_alive(w, now, service.claim, last);
      const Question* q = find_open_question(questions, w, caller);
      if (auto refusal = d::issue_claim_refusal(w, caller, live, q)) return fail(std::move(*refusal));
    }
    // Another holder can only still be here if the refusal found the claim lapsed. The name is
    // kept now because the next line overwrites it, and the heal note below needs it.
    if (w.claimed_by && *w.claimed_by != caller && !w.change) taken_over = w.claimed_by;
    w.claimed_by = caller;
    w.claimed_at = now;
    // `lease` is this claim's own length from `timeout_secs`. Without the argument it is cleared,
    // so a value from an earlier claim does not carry over.
    if (timeout) w.lease = *timeout;
    else w.lease.reset();
    HX_TRY(write_issue_work(call.store, w));
  }
  const std::string subject = fmt::format("{} #{}", w.repo, w.number);
  if (taken_over)
    service_heal(service, "claim.expired", subject,
                 fmt::format("{} held it and made no call within the claim lease; taken by {}", *taken_over, caller));
  // The attempt number is the one about to start: an item with two recorded attempts notes 3.
  core::Fact f = core::new_fact("agent_claimed", now);
  f = core::fact_with_data(core::fact_with_actor(core::fact_with_repo(std::move(f), w.repo), caller),
                           json{{"issue", w.number}, {"attempt", w.attempts.size() + 1}});
  service_note_fact(service, std::move(f));
  publish_issue_item(service, d::feed_item(w), "claimed", fmt::format("claimed by {}", caller));

  HX_ASSIGN(auto repo, find_repo(call.store, w.repo));
  if (!repo) return fail(op_invalid("the repo is no longer registered"));
  std::vector<forge::IssueComment> comments;
  // The claim is already written, so a failure to fetch comments is reported beside the work
  // instead of failing the call; null means they were read.
  json comments_error = nullptr;
  auto client = cached_forge_client(service, *repo, false);
  if (!client) {
    comments_error = client.error().to_string();
  } else if (!client->forge) {
    comments_error = fmt::format("{}: no forge client", w.repo);
  } else if (auto got = client->forge->issue_comments(w.repo, w.number); !got) {
    comments_error = got.error().to_string();
  } else {
    comments = std::move(*got);
  }
  return json{{"work", issue_work_answer(w, comments)},
              {"prompt", "issue"},
              {"rulings", d::rulings_on(questions, w)},
              {"comments_error", comments_error}};
}

// A report with `from` links that branch's open change; one without it hands the item back as a
// failed attempt. `limited` hands it back too, but counts no attempt and writes no usage record.
Result<nlohmann::json> report_issue_item(const OpCall& call) {
  namespace d = detail_issue_ops;
  using nlohmann::json;
  TenantService& service = *call.ctx.service;
  const std::string& caller = call.caller.who;
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(auto number, arg_count(call.args, "issue"));
  if (!number) return fail(op_invalid("`issue` is required"));
  HX_ASSIGN(std::string summary, arg_required_str(call.args, "summary"));
  const bool limited = arg_flag(call.args, "limited");
  std::optional<BranchChange> change;
  const std::optional<std::string> from = arg_str(call.args, "from");
  if (from) {
    // Looked up before the lock, so an unknown branch leaves the item and its claim as they were.
    change = find_branch_change(service, repo.repo, *from);
    if (!change) {
      auto e = core::api_error(core::ApiErrorKind::Conflict, "no_change",
                               fmt::format("no open change request from {} in {}", *from, repo.repo));
      e.with_hint(fmt::format("open it on the forge (or `halvorix call done --repo {} --branch {}`), then report again "
                              "once `halvorix call moves --repo {}` lists it",
                              repo.repo, *from, repo.repo));
      return fail(core::error_from(std::move(e)));
    }
  }
  // Read before the lock: the figures' errors leave the item as it was.
  HX_ASSIGN(auto dollars_arg, arg_number_at_most(call.args, "dollars", kArgDollarsMax));
  HX_ASSIGN(auto tokens, arg_reported_count(call.args, "tokens"));
  HX_ASSIGN(auto questions, list_questions(call.store));
  const auto last = agents_last_calls(service);
  const uint64_t now = work_now(service);

  core::IssueWork w;
  uint64_t started = now;
  {
    auto held = service.open_work.lock();
    HX_ASSIGN(auto read, read_issue_work(call.store, repo.repo, *number));
    if (!read) return fail(issue_not_work_error(repo.repo, *number));
    w = std::move(*read);
    // A caller who does not hold the item must pass the gates of a claim and then takes it on the
    // spot. A holder skips them, so a spent budget or a new question cannot stop it from reporting
    // work already done.
    if (!(w.claimed_by && *w.claimed_by == caller)) {
      HX_ASSIGN(auto repos, agent_repo_names(service));
      if (std::ranges::find(repos, repo.repo) == repos.end()) return d::not_open_answer(repo.repo);
      if (auto wait = d::budget_answer(service)) return *wait;
      const bool live = core::issue_claim_alive(w, now, service.claim, last);
      const Question* q = find_open_question(questions, w, caller);
      if (auto refusal = d::issue_claim_refusal(w, caller, live, q)) return fail(std::move(*refusal));
      w.claimed_by = caller;
      w.claimed_at = now;
    }
    // Read before the claim fields are cleared below, as the usage record needs it. An item
    // claimed just above starts at `now` and so counts zero minutes.
    started = w.claimed_at.value_or(now);
    // Attempts number from 1 in order of report: the size is read before the push, so an empty
    // list gives 1.
    if (!limited)
      w.attempts.push_back(core::Attempt{uint32_t(w.attempts.size() + 1), "issue",
                                         change ? change->head : std::nullopt, summary,
                                         caller});
    // `claimed_by` stays set here, and together with `change` it makes the refusal check turn
    // others away.
    if (!limited && change) {
      w.from = *from;
      w.to = change->to;
      w.head = change->head;
      w.change = change->change;
    } else {
      // Claim and link fields go together: a `change` left behind would block the next holder.
      // This also unlinks a change from an earlier report.
      w.claimed_by.reset();
      w.claimed_at.reset();
      w.lease.reset();
      w.change.reset();
      w.from.reset();
      w.to.reset();
      w.head.reset();
    }
    HX_TRY(write_issue_work(call.store, w));
  }
  const bool linked = !limited && change.has_value();
  if (!limited) {
    // A negative amount is treated as not reported: the cost is 0 and the agent data shows null.
    const double* dollars = dollars_arg && *dollars_arg >= 0 ? &*dollars_arg : nullptr;
    auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    core::Record u;
    u.id = core::new_unique_id();
    u.tenant = service.tenant_id;
    u.repo = repo.repo;
    u.move = fmt::format("issue #{}", w.number);
    u.kind = core::RunKind::agent;
    u.backend = caller;
    u.engine = service.version;
    u.started = started;
    u.ended = now;
    // Rounded up to whole minutes: 61 seconds give (61 + 59) / 60 = 2. The comparison keeps the
    // unsigned subtraction from wrapping when the clock is not past the start.
    u.minutes = now > started ? (now - started + 59) / 60 : 0;
    u.saved_minutes = 0;
    // Stored in millionths of a dollar, so 1.25 becomes 1250000.
    u.cost_actual = dollars ? uint64_t(std::llround(*dollars * 1'000'000)) : 0;
    // Only a linked change counts as green; any other attempt is red and its cost is marked as
    // waste.
    u.outcome = linked ? core::RunOutcome::green : core::RunOutcome::red;
    if (!linked) u.waste = core::Waste::agent_failed;
    u.agent = json{{"host", caller}, {"prompt", "issue"}, {"issue", w.number}, {"tokens", opt(tokens)},
                   {"dollars", opt(dollars)}};
    u.life = core::life_with_undecided(core::Life{}, "agent");
    HX_TRY(core::append_usage_record(call.store, u));
  }
  // Built from `w` as written, so `change` is null once the item was handed back.
  core::Fact f = core::new_fact("agent_reported", now);
  f = core::fact_with_data(core::fact_with_actor(core::fact_with_repo(std::move(f), w.repo), caller),
                           json{{"issue", w.number},
                                {"change", w.change ? json(*w.change) : json(nullptr)},
                                {"attempts", w.attempts.size()}});
  service_note_fact(service, std::move(f));
  if (linked)
    publish_issue_item(service, d::feed_item(w), "linked",
                       fmt::format("#{} resolves it: held by {} until it merges", *w.change, caller));
  else
    publish_issue_item(service, d::feed_item(w), "freed", fmt::format("handed back by {}", caller));
  return json{{"attempts", w.attempts.size()},
              {"issue", w.number},
              {"change", w.change ? json(*w.change) : json(nullptr)},
              {"holder", w.claimed_by ? json(*w.claimed_by) : json(nullptr)}};
}

}  // namespace halvorix::daemon
