#include "daemon/service/judging/move_judge.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/judging/note_sink.hpp"
#include "daemon/service/judging/wait_texts.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/small_ops.hpp"
#include "exec/compute_backend.hpp"
#include "seam/warn_once.hpp"

namespace halvorix::daemon {

void set_move_judge(TenantService& service, MoveJudge judge) {
  auto slot = service.move_judge.lock();
  *slot = judge ? std::make_shared<const MoveJudge>(std::move(judge)) : nullptr;
}

Result<Judgement> judge_move_on_backend(TenantService& service, const JudgedMove& move,
                                        const JudgeResources& resources, const EarlyRedHook* early_red,
                                        const LogSink& sink) {
  std::shared_ptr<const MoveJudge> judge = *service.move_judge.lock();
  if (!judge) return core::fail_with(core::Waiting{std::string(kNoMoveJudge), std::string(kNoMoveJudge), {}});
  // Every line reaches the caller; the ones the author reads ("✗ ", "~ ")
  // become the judgement's notes.
  NoteSink collector;
  collector.inner = [&sink](std::string_view line) {
    if (sink) sink(line);
  };
  LogSink collecting = [&collector](std::string_view line) { note_line(collector, line); };
  auto judged = (*judge)(move, resources, early_red, collecting);
  if (judged) {
    judged->notes = std::move(*collector.kept);
    return judged;
  }
  // A backend that is not taking work (its refusal record, or a failure
  // made of plain text): the move waits and is judged again.
  const bool refused = judged.error().payload_as<exec::Unavailable>() != nullptr;
  if (!refused && !is_plain_text_error(judged.error())) return judged;
  std::string why = judged.error().to_string();
  const bool own = std::any_of(resources.backends.begin(), resources.backends.end(),
                               [](const auto& b) { return b.first.starts_with("halvorix-"); });
  std::string shown = own ? std::string("a backend it runs on is not taking work now; it runs again") : why;
  return core::fail_with(core::Waiting{std::move(why), std::move(shown), {}});
}

BudgetStanding budget_standing_of(const Repo& repo, std::optional<std::pair<uint64_t, double>> spend) {
  BudgetStanding standing;
  standing.budget = repo.budget;
  standing.project = repo.project;
  if (!repo.budget.carries() || !spend) return standing;
  const auto [minutes, dollars] = *spend;
  standing.minutes_today = minutes;
  standing.dollars_today = dollars;
  const DayBudget& b = repo.budget;
  // The dollars speak first when both are spent.
  if (b.dollars > 0 && dollars >= b.dollars)
    standing.refusal = fmt::format("daily budget ${:.2f} for {} spent; resets 00:00 UTC", b.dollars, repo.repo);
  else if (b.minutes != 0 && minutes >= b.minutes)
    standing.refusal = fmt::format("daily budget {} min for {} spent; resets 00:00 UTC", b.minutes, repo.repo);
  standing.refused = !standing.refusal.empty();
  if (b.dollars > 0) standing.dollars_left = static_cast<uint64_t>(std::max(b.dollars - dollars, 0.0) * 1'000'000);
  return standing;
}

Result<BudgetStanding> daily_budget_state(TenantService& service, const Repo& repo) {
  std::optional<std::pair<uint64_t, double>> spend;
  // Today's usage is read only for a repo with a budget.
  if (repo.budget.carries()) {
    HX_ASSIGN(auto today, repo_spend_today(service, repo.repo));
    spend = today;
  }
  BudgetStanding standing = budget_standing_of(repo, spend);
  for (const auto& [name, breaker] : breakers_in_force(service.tenant_store()))
    if (auto note = backend_down_note(breaker, name, *service.clock))
      standing.down_backends.emplace_back(name, std::move(*note));
  {
    // The seconds left of the checks running count down.
    core::ReadOnce read_now([&] { return service.now_secs(); });
    auto jobs = service.jobs.lock();
    for (const auto& [number, job] : *jobs) {
      if (!job.running()) continue;
      for (const JobCheck& check : job.checks) {
        if (!check.expected_secs || !std::isfinite(*check.expected_secs) || *check.expected_secs <= 0) continue;
        const uint64_t now = read_now();
        const double elapsed = static_cast<double>(now > check.began_secs ? now - check.began_secs : 0);
        const double left = std::max(*check.expected_secs - elapsed, 0.0);
        auto [it, made] = standing.soonest_free.try_emplace(check.backend, left);
        if (!made) it->second = std::min(it->second, left);
      }
    }
  }
  return standing;
}

exec::FairKey repo_fair_key(const TenantService& service, const Repo& repo) {
  return exec::fair_key(service.home, service.tenant, repo.project.empty() ? repo.repo : repo.project);
}

bool error_is_waiting(const Error& error) { return error.payload_as<core::Waiting>() != nullptr; }

core::Waiting infra_failure_text(const Error& error, std::string_view step, std::string_view context) {
  if (const auto* w = error.payload_as<core::Waiting>()) return *w;
  // A step that failed with a text meant for the tenant shows that text; a
  // configuration error is the tenant's to mend and shows whole.
  if (const auto* f = error.payload_as<core::Failed>()) return core::Waiting{error.to_string(), f->shown, {}};
  if (error.payload_as<core::Config>()) return core::Waiting{error.to_string(), error.to_string(), {}};
  if (const auto* d = error.payload_as<core::Denied>()) return core::Waiting{d->text, d->text, {}};
  if (const auto* i = error.payload_as<core::Isolation>()) return core::Waiting{i->text, i->text, {}};
  if (const auto* c = error.payload_as<core::Cancelled>()) return core::Waiting{c->text, c->text, {}};
  // The forge's refusal (a token it does not take, a repo it does not have)
  // is the tenant's to mend: said as the forge said it.
  if (auto refused = forge_refusal_of(error)) return core::Waiting{error.to_string(), std::move(*refused), {}};
  const std::string why = error.to_string();
  seam::journal_line(context, why);
  return core::Waiting{why, fmt::format("{} could not run on Halvorix's side (its operator reads why); it is tried again", step),
                       {}};
}

}  // namespace halvorix::daemon
