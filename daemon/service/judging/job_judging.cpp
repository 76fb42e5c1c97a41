#include "daemon/service/judging/job_judging.hpp"
#include "daemon/service/work/work_state.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "bound/side_thread.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/failure_signature.hpp"
#include "core/text_helpers.hpp"
#include "forge/forge.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/judging/culprit.hpp"
#include "daemon/service/judging/early_red.hpp"
#include "daemon/service/train/boarding.hpp"
#include "daemon/service/judging/incident_canary.hpp"
#include "daemon/service/judging/target_causes.hpp"
#include "daemon/service/booking/test_history.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "seam/warn_once.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_job_judging {


JudgeResources make_resources(TenantService& service, const Repo& repo, BudgetStanding budget,
                              const BackendsInForce& backends, const std::shared_ptr<const JobHandle>& job) {
  JudgeResources r;
  r.budget = std::move(budget);
  // The repo's forge login as git environment pairs, with the forge's
  // address; none when no client.
  if (auto conn = cached_forge_client(service, repo, repo.shadow)) {
    r.git_env = conn->git_env;
    if (conn->forge) r.forge_url = conn->forge->clone_url(repo.repo);
  }
  r.roster = load_install_roster(service);
  r.fair_key = repo_fair_key(service, repo);
  r.boot = boot_handle(service);
  r.store = service.tenant_store();
  r.backends = backends;
  r.job = job;
  return r;
}

}  // namespace detail_job_judging

std::string flake_key(std::string_view check) {
  static constexpr std::string_view prefix = "flake: ";
  while (check.starts_with(prefix)) check.remove_prefix(prefix.size());
  std::string slug;
  for (char c : check) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) slug += c;
    else if (u >= 'A' && u <= 'Z') slug += static_cast<char>(u - 'A' + 'a');
    else if (!slug.empty() && slug.back() != '-') slug += '-';
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return "flake/" + slug;
}

Status open_flake_work(TenantService& service, const Repo& repo, const Judgement& judgement) {
  const seam::TenantStore store = service.tenant_store();
  for (const core::WorkItem& item : judgement.flakes) {
    const std::string key = flake_key(item.check);
    auto held = service.open_work.lock();
    HX_ASSIGN(std::optional<Work> existing, read_open_work(store, repo.repo, key));
    if (existing) continue;
    Work work;
    work.whose = core::Whose::grey;
    work.kind = core::WorkKind::fix;
    work.repo = repo.repo;
    work.from = key;
    work.to = judgement.to;
    work.items = {item};
    work.at = core::now_unix_secs();
    HX_TRY(write_open_work(store, work));
  }
  return ok();
}

std::optional<std::string> judgement_failure_signature(const Judgement& judgement) {
  if (judgement.green || judgement.items.empty()) return std::nullopt;
  std::set<std::string> signatures;
  for (const core::WorkItem& item : judgement.items) {
    if (!item.failed.empty()) return std::nullopt;
    std::string sig = core::failure_signature(item.excerpt);
    if (!sig.empty()) signatures.insert(std::move(sig));
  }
  if (signatures.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& sig : signatures) {
    if (!joined.empty()) joined += " ; ";
    joined += sig;
  }
  return joined;
}

namespace detail_job_judging {

// The check a suspected trip's canary runs: the one the reds failed, or
// every check when they failed several.
std::optional<std::string> red_check_of(const Judgement& judgement) {
  std::optional<std::string> only;
  for (const core::WorkItem& item : judgement.items) {
    if (only && *only != item.check) return std::nullopt;
    only = item.check;
  }
  return only;
}

}  // namespace detail_job_judging

std::optional<tripwire::TripAnswer> confirmed_trip(TenantService& service, const Repo& repo, std::string_view from,
                                                   const Judgement& judgement, std::string_view key,
                                                   const std::string& signature) {
  CanaryAsk ask;
  ask.from = std::string(from);
  ask.to = judgement.to;
  ask.config = judgement.config;
  ask.only = detail_job_judging::red_check_of(judgement);
  ask.backend = judgement.backend;
  const auto said = [&](std::string_view line) {
    fmt::print(stderr, "halvorix: {}: {} {}: {}\n", service.tenant, repo.repo, key, line);
  };
  const std::optional<CanaryRun> canary = run_incident_canary(service, repo, ask, said);
  if (!canary) {
    tripwire::drop_trip_check(service.home, key);
    return std::nullopt;
  }
  if (!canary->signature || !core::signatures_share_part(signature, *canary->signature)) {
    tripwire::dismiss_trip(service.home, key, signature);
    return std::nullopt;
  }
  return tripwire::confirm_trip(service.home, key, judgement.backend, signature, core::now_unix_secs());
}

Status check_infra_incident(TenantService& service, const Repo& repo, std::string_view from,
                            const Judgement& judgement, uint64_t start) {
  const std::string key = backend_trip_key(service, judgement.backend);
  const std::optional<std::string> signature = judgement_failure_signature(judgement);
  tripwire::Affected affected;
  affected.tenant = service.tenant;
  affected.repo = repo.repo;
  affected.from = std::string(from);
  affected.head = judgement.head;
  std::string change_author;
  for (const OpenChange& c : listed_changes_of(service, repo.repo))
    if (c.from() == from) {
      affected.change = c.number();
      change_author = c.change.author;
      break;
    }
  // The author: the one recorded for the move, else the open change's.
  if (auto owner = read_branch_owner(service.tenant_store(), repo.repo, from); owner && *owner && !(*owner)->empty())
    affected.owner = std::move(**owner);
  else if (!change_author.empty())
    affected.owner = std::move(change_author);
  if (auto work = read_open_work(service.tenant_store(), repo.repo, from); work && *work)
    affected.attempts = (*work)->attempts.size();
  for (const JudgeCheck& c : judgement.checks)
    if (!c.key.empty()) affected.keys.push_back(c.key);
  const uint64_t now = core::now_unix_secs();
  affected.at = now;
  auto answer = tripwire::note_job_result(service.home, key, judgement.backend, start, now, affected, signature);
  // Reds alike on unrelated changes: the backend's only when a tree known to
  // be green fails there the same way.
  if (answer && !answer->incident()) answer = confirmed_trip(service, repo, from, judgement, key, *answer->suspect);
  if (!answer) {
    // No incident: the judgement counts toward the backend's recent
    // configuration changes.
    tripwire::note_change_verdict(service.home, key, service.tenant, judgement.green);
    return ok();
  }
  if (answer->opened)
    service_heal(service, "backend.incident", answer->display,
                 "the tripwire paused judging: the same failure on unrelated changes");
  events::mark_repo_due(service, repo.repo, "incident");
  const auto text = [&](std::string_view subject) {
    return fmt::format(
        "infra incident on {} since {}: this failure is the backend's, not the code's, so it is no check result and "
        "spends no escalation step; its checks run again once the incident clears",
        subject, core::format_utc_minute(answer->since));
  };
  const std::string why = text(answer->display);
  // The install's own compute is shown by the name the tenant sees it by.
  const std::string shown =
      is_own_compute_name(judgement.backend) ? text(tenant_backend_label(service, judgement.backend)) : why;
  return core::fail_with(core::Waiting{why, shown, {}});
}

Status judge_job_result(TenantService& service, const JobResultInput& in) {
  using namespace detail_job_judging;
  const Repo& repo = in.repo;
  const seam::TenantStore store = service.tenant_store();
  const LogSink progress = in.progress ? in.progress : LogSink([](std::string_view) {});
  // 1. Budget.
  HX_ASSIGN(BudgetStanding budget, daily_budget_state(service, repo));

  // 2. Resources and the judged move.
  const bool promotion = promotion_has(service, repo.repo, in.from);
  budget.move = fmt::format("{}/{}", repo.repo, in.from);
  budget.promotion = promotion;
  budget.promotion_run = promotion;
  JudgedMove move;
  move.tenant = service.tenant;
  move.git_dir = in.work_dir;
  move.repo = repo.repo;
  move.from = in.from;
  move.to = in.to;
  move.identity_name = repo.identity.name;
  move.identity_email = repo.identity.email;
  move.to_sha = in.to_sha;
  move.head = in.head;
  move.job_byte = in.job_byte;
  move.own_rules = in.job_byte;  // its rule files are approved at this head: judged with its own
  move.prioritized = is_put_first(service, repo.repo, in.from) || promotion;
  move.kind_one = in.kind_one;
  move.judge_kind = in.judge_kind;
  move.governing = in.governing;
  move.asked_config = in.asked_config;
  move.checkout_from_mirror = in.checkout_from_mirror;

  // 3. Start. The clone fetched for the job serves its first judging as it
  // is; a later one fetches it again.
  const uint64_t start = core::now_unix_secs();
  bool fetched = in.work_dir_fetched;

  // 4. The move's open work.
  auto work = read_open_work(store, repo.repo, in.from);
  if (!work) return fail(std::move(work.error()));

  // 5. A pushed fix: its failing checks first.
  std::optional<Judgement> judgement;
  if (*work && (*work)->kind == core::WorkKind::fix && (*work)->pushed && !(*work)->attempts.empty() && !in.head) {
    std::vector<std::string> checks;
    for (const core::WorkItem& item : (*work)->items)
      if (std::find(checks.begin(), checks.end(), item.check) == checks.end()) checks.push_back(item.check);
    const std::optional<std::string>& host = (*work)->attempts.back().host;
    const std::string machine = host ? *host : std::string("the agent's machine");
    auto again = daily_budget_state(service, repo);
    if (!again) return fail(std::move(again.error()));
    again->move = budget.move;
    again->promotion = promotion;
    again->promotion_run = promotion;
    if (host) again->away_hosts = {*host};
    for (const std::string& check : checks) {
      progress(fmt::format("fix pushed: {} first, away from {}", check, machine));
      JudgedMove probe = move;
      probe.only = check;
      probe.head.reset();
      probe.git_dir_fetched = std::exchange(fetched, false);
      auto judged =
          judge_move_on_backend(service, probe, make_resources(service, repo, *again, in.backends, in.job), nullptr,
                                progress);
      if (!judged) return fail(std::move(judged.error()));
      if (!judged->commit || judged->green) continue;
      const bool any_red = std::any_of(judged->checks.begin(), judged->checks.end(),
                                       [](const JudgeCheck& c) { return check_state_is_red_or_blocked(c.state); });
      for (JudgeCheck& c : judged->checks)
        if (c.name != check && c.state == CheckState::not_affected)
          c.state = any_red ? CheckState::blocked : CheckState::blocked_behind_target;
      judgement = std::move(*judged);
      break;
    }
  }

  // 6. The judgement, with the hook that posts an early red status.
  if (!judgement) {
    move.git_dir_fetched = std::exchange(fetched, false);
    const EarlyRedHook early_red =
        early_red_hook(service, EarlyRedEnv{in.early_reds, repo, in.to_sha.has_value(), in.from, in.on});
    auto judged =
        judge_move_on_backend(service, move, make_resources(service, repo, budget, in.backends, in.job), &early_red,
                              progress);
    if (!judged) return fail(std::move(judged.error()));
    judgement = std::move(*judged);
  }
  // The judging gave its machine back as it returned: the moves queued for
  // one are started now, beside the booking, rather than once the job has
  // ended (its worker asks again then).
  std::future<void> handed_on = bound::on_side_thread([&service] { start_queued_moves_or_say(service); });
  // The working clone its worker fetched beside the judging: a fetch that
  // failed is the job's error, and nothing is booked.
  if (in.job)
    if (Status ready = in.job->clone_ready(); !ready) return ready;
  Judgement& j = *judgement;

  // 7. Infra incident.
  if (!j.backend.empty()) HX_TRY(check_infra_incident(service, repo, in.from, j, start));

  // 8. No commit: nothing to book.
  if (!j.commit) return ok();

  // 9. The judged commit's tree (kept by commit id once read).
  std::string tree;
  {
    auto got = zazo::commit_tree_id(in.work_dir, *j.commit);
    if (!got) got = zazo::commit_tree_id(repo_mirror_path(service, repo.repo), *j.commit);
    if (got) tree = *got;
  }

  // 10. Flaky items.
  HX_TRY(open_flake_work(service, repo, j));

  // 11. Causes of red items: the target's changes since the head was green.
  attach_target_causes(repo_mirror_path(service, repo.repo), in.from, j,
                       [&] { return list_repo_verdicts(store, repo.repo); });

  // 12. Booking.
  MoveVerdict verdict;
  verdict.repo = repo.repo;
  verdict.from = in.from;
  verdict.to = j.to;
  verdict.head = j.head;
  verdict.to_sha = j.to_sha;
  verdict.commit = *j.commit;
  verdict.green = j.green;
  verdict.backend = j.backend;
  verdict.config = j.config;
  verdict.notes = j.notes;
  verdict.flakes = j.flakes;
  verdict.saved_secs = j.saved_secs;
  verdict.saved_cost = j.saved_cost;
  verdict.items = j.items;
  for (const JudgeCheck& c : j.checks) {
    verdict.checks.emplace_back(c.name, std::string(check_state_word(c.state)));
    if (check_state_is_red(c.state)) verdict.reds.push_back(c.name);
    if (c.state == CheckState::blocked) verdict.blocked.push_back(c.name);
    if (!c.key.empty()) {
      auto text = j.keys.find(c.name);
      verdict.keys.emplace_back(c.name, c.key, text == j.keys.end() ? std::string() : text->second);
    }
  }
  const uint64_t now = core::now_unix_secs();
  verdict.secs = now >= start ? now - start : 0;
  verdict.engine = core::engine_stamp();
  verdict.at = now;
  verdict.on = !in.on.empty() ? in.on : fmt::format("{}@{}", j.to, core::first_chars(j.to_sha, 10));
  verdict.tree = tree;
  {
    auto seen = service.first_seen.lock();
    auto it = seen->find({repo.repo, j.head});
    verdict.seen = it == seen->end() ? start : it->second;
  }
  // Booked whole or not at all; no lock is held across it.
  // With the verdict: each run check's result and durations, the
  // judgement's usage records and the facts of its runs (test-name sets as
  // the store holds them now, their marks written after the facts).
  JudgedMoveBooking booking;
  // Each run's tests go to the repo's per-test history once it is booked.
  std::vector<TestRun> test_runs;
  for (const StoredCheckResult& r : j.results) {
    if (r.key.empty() || r.log.empty()) continue;
    TestRun run;
    run.at = now;
    run.repo = repo.repo;
    for (const JudgeCheck& c : j.checks)
      if (c.key == r.key) run.check = c.name;
    run.move = in.from;
    run.commit = *j.commit;
    run.target = j.to;
    run.backend = j.backend;
    run.key = r.key;
    // A target's own commit, judged to tell its reds from the change's.
    run.own = in.from != j.to;
    test_runs.push_back(std::move(run));
  }
  booking.verdict = std::move(verdict);
  booking.results = std::move(j.results);
  booking.usage = std::move(j.usage);
  for (const JudgedRun& run : j.runs) {
    RunFactsPlan plan = plan_run_facts(store, run.booking, run.run, run.usage, run.judged_nothing);
    const size_t first = booking.facts.size();
    for (core::Fact& f : plan.facts) booking.facts.push_back(std::move(f));
    for (RunFactsPlan::Write& w : plan.writes) {
      std::optional<size_t> after;
      if (w.after) after = first + *w.after;
      booking.writes.push_back(JudgedMoveBooking::FileWrite{std::move(w.key), std::move(w.bytes), after});
    }
  }
  HX_TRY(book_judged_move(store, booking));
  for (TestRun& run : test_runs) {
    std::string_view log;
    for (const StoredCheckResult& r : booking.results)
      if (r.key == run.key) log = r.log;
    const std::string key = run.key;
    if (auto kept = record_test_run(store, std::move(run), log); !kept)
      record_failed_heal(service, "tests.history", fmt::format("{} {}", repo.repo, key), kept.error().to_string());
  }
  // A move's own run: its decided checks count for its boarding and for the
  // repo's tallies, and stay readable with their logs as the head's own runs.
  if (in.culprit_allowed)
    for (const JudgeCheck& c : j.checks)
      if (const OutcomeClass cls = outcome_word_class(check_state_word(c.state)); cls != OutcomeClass::other) {
        EarlyRunFacts run{now, c.key, {}};
        std::string text;
        for (const core::WorkItem& i : j.items)
          if (i.check == c.name) {
            run.failed.insert(run.failed.end(), i.failed.begin(), i.failed.end());
            if (text.empty()) text = i.excerpt;
          }
        const bool passed = cls == OutcomeClass::passing;
        note_check_result(service, repo.repo, in.from, j.head, c.name, passed, std::move(run));
        // The text the check left (its failure's excerpt) stays for the log
        // of the move's head.
        if (!text.empty() && !in.from.empty())
          note_check_text(service, repo.repo, check_note_field(in.from, j.head), in.from, c.name, passed, text);
      }

  // 13. What the head touched against the target.
  note_touch_fact(service, repo, j.to, j.head, j.to_sha);

  // 14. The culprit of a red.
  if (!in.culprit_allowed) return ok();
  const core::WorkItem* item = nullptr;
  for (const core::WorkItem& i : j.items) {
    auto c = std::find_if(j.checks.begin(), j.checks.end(), [&](const JudgeCheck& jc) { return jc.name == i.check; });
    if (c != j.checks.end() && c->state != CheckState::config) {
      item = &i;
      break;
    }
  }
  if (!item) return ok();
  HX_ASSIGN(std::optional<Culprit> culprit, find_culprit(service, repo, in.from, in.to, item->check, in.work_dir,
                                                         j.to_sha, j.head, in.job, progress));
  if (!culprit) return ok();
  HX_ASSIGN(std::optional<MoveVerdict> booked, verdict_of_head(store, repo.repo, *j.commit, j.config));
  if (!booked) return ok();
  booked->culprit = culprit->text;
  return book_move_verdict(store, *booked);
}

}  // namespace halvorix::daemon
