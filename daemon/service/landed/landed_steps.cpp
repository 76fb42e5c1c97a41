/*
 * Runs the steps a branch file lists for a landed commit, one after another, and returns the
 * resulting landing record. run_landed_steps marks each step as running in the shared live record,
 * sends it through do_step to the function for its kind, and records the text or the error that
 * comes back. The first step that fails or waits ends the work, and the rest are listed as not
 * run. Errors pass through wait_if_budget and then step_failure_texts, which gives a full text and
 * a shown one.
 */
#include "daemon/service/landed/landed_steps.hpp"
#include "core/context_texts.hpp"

#include <chrono>
#include <variant>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "config/check_setup.hpp"
#include "config/event_checks.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "forge/forge.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/landed/landed_state.hpp"
#include "daemon/service/landed/landed_targets.hpp"
#include "daemon/service/landed/release_run.hpp"
#include "daemon/service/landed/step_jobs.hpp"
#include "daemon/service/service.hpp"
#include "seam/held.hpp"
#include "seam/why.hpp"
#include "store/secret_store.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_landed_steps {

using Clock = std::chrono::steady_clock;

uint64_t whole_secs_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// The last line of the output that has text, trimmed.
std::string last_line_with_text(std::string_view output) {
  std::string_view last;
  for (std::string_view line : core::output_lines(output)) {
    std::string_view t = base::trim_unicode_space(line);
    if (!t.empty()) last = t;
  }
  return std::string(last);
}

// A secret's scope checks shared by deploy steps and `landed_secret`.
Status check_landed_scope(std::string_view name, const store::Scope& scope, std::string_view repo) {
  // The list has to hold exactly the landed scope: an empty list fails, and so does the landed
  // scope next to another check.
  if (scope.checks.size() != 1 || scope.checks.front() != kOnLandedScope)
    return fail("secret `{}` must be scoped to the check `{}` alone, so no check can receive it", name, kOnLandedScope);
  // No repo patterns means the secret may be used for any repo; otherwise one matching pattern is
  // enough.
  if (!scope.repos.empty()) {
    bool matched = false;
    for (const std::string& pattern : scope.repos)
      if (store::glob_matches(pattern, repo)) matched = true;
    if (!matched) return fail("secret `{}` is not scoped to {}", name, repo);
  }
  return ok();
}

Result<uint64_t> deadline_of(const config::BranchFile& file) { return config::branch_file_deadline_secs(file); }

Result<std::string> push_step(LandedRun& run, const config::Push& push) {
  HX_ASSIGN(ForgeConnection forge, cached_forge_client(run.service, run.repo, false));
  const std::string target = push.repo ? *push.repo : run.repo.repo;
  const std::string url = forge.forge->clone_url(target);
  const std::filesystem::path mirror = repo_mirror_path(run.service, run.repo.repo);
  // The refspec has no leading plus, so git refuses a push that is not a fast-forward instead of
  // overwriting the branch. The commit is pushed from the local mirror, which has to hold it.
  auto pushed = zazo::run_git_env(mirror, {"push", "-q", url, fmt::format("{}:refs/heads/{}", run.commit, push.to)},
                                  forge.git_env);
  if (!pushed)
    return fail(std::move(pushed.error()).context(core::pushing_context(run.commit, push.to, target)));
  return fmt::format("{}@{} is {}", target, push.to, run.commit);
}

Result<std::string> run_step(LandedRun& run, const config::RunStep& step) {
  auto check = run.file.checks.find(step.check);
  if (check == run.file.checks.end()) return fail(no_check_error(step.check));
  HX_ASSIGN(uint64_t deadline, deadline_of(run.file));
  // The script is built from the branch file's environment, the setup commands and the check's run
  // text; deploy_step sends the run text alone.
  const std::string script = config::assemble_check_script(
      run.file.env, config::check_setup_commands(run.file.setup, check->second.setup), check->second.run);
  HX_ASSIGN(StepJobResult job, run_step_job(run, fmt::format("running `{}`", step.check), check->second.backend, {},
                                            script, step_env(run, {}), deadline, std::nullopt));
  return fmt::format("green: {}", last_line_with_text(job.output));
}

Result<std::string> deploy_step(LandedRun& run, const config::Deploy& deploy) {
  auto check = run.file.checks.find(deploy.check);
  if (check == run.file.checks.end()) return fail(no_check_error(deploy.check));
  std::map<std::string, std::string> env = step_env(run, {});
  std::vector<std::string> forms;
  for (const std::string& name : deploy.secrets) {
    if (!run.secrets) return fail("secret `{}`: the tenant's secrets are not open", name);
    HX_ASSIGN(auto found, run.secrets->get_secret(run.service.tenant_id, name));
    if (!found)
      return fail("no secret `{}`: set it with halvorix secret --tenant {} --name {} --checks {}", name,
                  run.service.tenant, name, kOnLandedScope);
    HX_TRY(check_landed_scope(name, found->second, run.repo.repo));
    const std::string& value = found->first;
    if (!base::utf8_valid(value)) return fail(Error("the value is not UTF-8 text").context("secret `{}`", name));
    // Secrets are added after step_env has filled env, so a secret named like another variable
    // replaces it.
    env[name] = value;
    // A secret of several lines may be printed one line at a time, so its longer lines become
    // forms of their own, while very short ones would match ordinary text. The whole trimmed value
    // is added last, and redact_forms skips it if it is that short.
    for (std::string_view line : core::output_lines(value)) {
      std::string_view t = base::trim_unicode_space(line);
      if (t.size() >= 6) forms.emplace_back(t);
    }
    forms.emplace_back(base::trim_unicode_space(value));
  }
  HX_ASSIGN(uint64_t deadline, deadline_of(run.file));
  auto job = run_step_job(run, fmt::format("deploying with `{}`", deploy.check), check->second.backend, {},
                          check->second.run, env, deadline, std::nullopt);
  // The job's own error is dropped: only its redacted text is kept.
  if (!job) return fail(redact_forms(job.error().to_string(), forms));
  return fmt::format("green: {}", redact_forms(last_line_with_text(job->output), forms));
}

Result<std::string> notify_step(LandedRun& run, const config::NotifyStep& step) {
  // The function is copied out and the lock is released with this statement, so the call below
  // does not run under a leaf lock.
  auto notify = run.service.landed_parts.lock()->notify;
  if (!notify)
    return core::fail_with(core::Config{fmt::format(
        "the hooks file is not read in this build, so hook `{}` was not sent", step.hook)});
  HookEvent event;
  event.kind = "move.landed";
  event.tenant = run.service.tenant;
  event.repo = run.repo.repo;
  event.text = fmt::format("{} merged into {}", run.short_commit(), run.to);
  event.to = run.to;
  event.commit = run.commit;
  if (auto sent = notify(run.service, step.hook, event); !sent) {
    // A Config error keeps its type because step_failure_texts shows its own text; other errors
    // become plain text with the hook's name in front.
    if (sent.error().payload_as<core::Config>()) return fail(std::move(sent.error()));
    return fail("hook `{}`: {}", step.hook, sent.error().to_string());
  }
  return fmt::format("sent to {}", step.hook);
}

Result<std::string> release_step(LandedRun& run, const config::Release& release) {
  auto publish = run.service.landed_parts.lock()->publish_release;
  if (!publish) return publish_release(run, release);
  return publish(run, release);
}

Result<std::string> do_step(LandedRun& run, const config::Step& step) {
  if (const auto* r = std::get_if<config::Release>(&step)) return release_step(run, *r);
  if (const auto* p = std::get_if<config::Push>(&step)) return push_step(run, *p);
  if (const auto* r = std::get_if<config::RunStep>(&step)) return run_step(run, *r);
  if (const auto* d = std::get_if<config::Deploy>(&step)) return deploy_step(run, *d);
  // The last kind has no test of its own: std::get throws if the variant holds something else, so
  // a new step kind needs a branch here and in step_label.
  return notify_step(run, std::get<config::NotifyStep>(step));
}

void save_live(LandedRun& run) {
  auto live = run.live.lock();
  (void)save_landing(run.service, *live);
}

}  // namespace detail_landed_steps

// One row per step in the same order, which lets run_landed_steps address a row by the step's
// index.
std::vector<StepRun> release_step_rows(const std::vector<config::Step>& steps) {
  std::vector<StepRun> rows;
  rows.reserve(steps.size());
  for (const config::Step& step : steps)
    rows.push_back(StepRun{step_label(step), std::string(kStepPending), "runs after the steps before it", std::nullopt, 0});
  return rows;
}

std::string step_label(const config::Step& step) {
  if (const auto* r = std::get_if<config::Release>(&step)) return fmt::format("release {}", r->name);
  if (const auto* p = std::get_if<config::Push>(&step))
    return p->repo ? fmt::format("push to {}@{}", *p->repo, p->to) : fmt::format("push to {}", p->to);
  if (const auto* r = std::get_if<config::RunStep>(&step)) return fmt::format("run {}", r->check);
  if (const auto* d = std::get_if<config::Deploy>(&step)) return fmt::format("deploy {}", d->check);
  return fmt::format("notify {}", std::get<config::NotifyStep>(step).hook);
}

std::map<std::string, std::string> step_env(const LandedRun& run,
                                            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> env = run.file.env;
  // Later writes win: the fixed names replace those the branch file sets, and extra replaces both.
  env["HALVORIX"] = "true";
  env["HALVORIX_REPO"] = run.repo.repo;
  env["HALVORIX_TO"] = run.to;
  env["HALVORIX_COMMIT"] = run.commit;
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

Result<std::string> landed_secret(const LandedRun& run, std::string_view name, std::string_view purpose) {
  if (!run.secrets) return fail("secret `{}`: the tenant's secrets are not open", name);
  HX_ASSIGN(auto found, run.secrets->get_secret(run.service.tenant_id, name));
  if (!found)
    return fail("no secret `{}`: set {} (halvorix secret --tenant {} --name {} --checks {} < key)", name, purpose,
                run.service.tenant, name, kOnLandedScope);
  HX_TRY(detail_landed_steps::check_landed_scope(name, found->second, run.repo.repo));
  if (!base::utf8_valid(found->first)) return fail("secret `{}` does not read", name);
  // A key set from a file often ends in a newline; the trim takes it off.
  return std::string(base::trim_unicode_space(found->first));
}

Error wait_if_budget(Error error) {
  // An error that carries a seam::Held becomes a Waiting, so the step is recorded as waiting and
  // not as failed; other errors pass unchanged.
  const seam::Held* held = seam::find_held(error);
  if (!held) return error;
  return core::error_from(core::Waiting{error.to_string(),
                                        fmt::format("{}; it starts again on its own then", seam::held_text(*held)),
                                        {}});
}

std::pair<std::string, std::string> step_failure_texts(const Error& error, std::string_view context) {
  // The pair is the full text, then the shown one. Failed and Config bring their own shown text;
  // the other errors get theirs from infra_failure_text.
  if (const auto* f = error.payload_as<core::Failed>()) return {error.to_string(), f->shown};
  if (const auto* c = error.payload_as<core::Config>()) return {error.to_string(), c->text};
  core::Waiting texts = infra_failure_text(error, "the step", context);
  // A Waiting already says in full why it waits, so only its shown text is taken from
  // infra_failure_text.
  return {error.payload_as<core::Waiting>() ? error.to_string() : texts.why, texts.shown};
}

std::string redact_forms(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    // Very short forms would blank out ordinary words and digits.
    if (form.size() <= 5) continue;
    size_t at = 0;
    while ((at = text.find(form, at)) != std::string::npos) {
      text.replace(at, form.size(), "[redacted]");
      // Moves past the ten characters of the replacement; a form such as redacted would otherwise
      // be found inside it again and the loop would not end.
      at += 10;
    }
  }
  return text;
}

Landing run_landed_steps(TenantService& service, std::shared_ptr<store::SecretStore> secrets, const Repo& repo,
                         std::string_view to, const config::BranchFile& file, std::string_view commit,
                         uint32_t attempt, uint64_t seen) {
  using namespace detail_landed_steps;
  const Clock::time_point start = Clock::now();
  // The thread's reasons record is taken for the run and put back at its end.
  seam::WhyGuard why = seam::take_why();
  // A branch file without an on part gives no steps, and the record then comes back as done with
  // no rows.
  const std::vector<config::Step> steps = file.on ? config::landed_steps(*file.on) : std::vector<config::Step>{};

  LandedRun run(service, std::move(secrets), repo, std::string(to), file, std::string(commit), seen);
  {
    // Rows for all steps exist before the first one starts, so the first save already shows the
    // later ones as pending.
    auto live = run.live.lock();
    live->repo = repo.repo;
    live->to = std::string(to);
    live->tip = std::string(commit);
    live->steps = release_step_rows(steps);
    live->running = true;
    live->attempts = attempt;
    live->at = core::now_unix_secs();
    live->seen = seen;
  }

  std::vector<StepRun> finals;
  bool stopped = false;
  bool stopped_waiting = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string label = step_label(steps[i]);
    // Steps after the stop still get a row, so finals has one row for each step. With three steps
    // where the second waits, the rows are ok, waiting and not run, and the record has done false
    // and waiting true.
    if (stopped) {
      finals.push_back(StepRun{label, std::string(kStepNotRun),
                               stopped_waiting ? "an earlier step is waiting" : "an earlier step failed",
                               std::nullopt, 0});
      continue;
    }
    {
      // The lock on the live record ends with this block, before the step runs. A save that fails
      // does not stop the step.
      auto live = run.live.lock();
      live->steps[i].state = std::string(kStepRunning);
      live->steps[i].detail = "started";
      (void)save_landing(service, *live);
    }
    const Clock::time_point step_start = Clock::now();
    // An exception becomes an ordinary failed step, so the later rows are still filled in and
    // put_why at the end is still reached.
    Result<std::string> outcome = [&]() -> Result<std::string> {
      try {
        return do_step(run, steps[i]);
      } catch (const std::exception& e) {
        return fail("the step stopped on a fault: {}", e.what());
      }
    }();
    const uint64_t secs = whole_secs_since(step_start);
    if (outcome) {
      StepRun done{label, std::string(kStepOk), std::move(*outcome), std::nullopt, secs};
      finals.push_back(done);
      auto live = run.live.lock();
      live->steps[i] = std::move(done);
      (void)save_landing(service, *live);
      continue;
    }
    // Has to come before the test for Waiting, since it is what turns a held error into one.
    Error error = wait_if_budget(std::move(outcome.error()));
    const bool waits = error.payload_as<core::Waiting>() != nullptr;
    auto [full, shown] = step_failure_texts(
        error, fmt::format("{} {}@{} at {}: {}", service.tenant, repo.repo, to, run.short_commit(), label));
    StepRun ended{label, std::string(waits ? kStepWaiting : kStepFailed), shown, std::nullopt, secs};
    if (full != shown) ended.said = std::move(full);
    // A failed or waiting row goes into finals alone and not into the live record. The returned
    // record carries it and is not saved here, so keeping it is up to the caller.
    finals.push_back(std::move(ended));
    stopped = true;
    stopped_waiting = waits;
  }

  Landing final_record;
  final_record.repo = repo.repo;
  final_record.to = std::string(to);
  final_record.tip = std::string(commit);
  final_record.steps = std::move(finals);
  final_record.done = !stopped;
  final_record.waiting = stopped && stopped_waiting;
  final_record.running = false;
  final_record.attempts = attempt;
  // The live record carried the start time here; the final one carries the end time, and secs the
  // length of the whole run.
  final_record.at = core::now_unix_secs();
  final_record.seen = seen;
  final_record.secs = whole_secs_since(start);
  seam::put_why(why);
  return final_record;
}

}  // namespace halvorix::daemon
