/*
 * Runs the steps that follow a merge in the background. One loop per service looks over the
 * tenant's repos and, for each target whose tip is due, starts a separate thread that runs the
 * steps and saves the result. A look claims the target's key, reads its record and decides; the
 * key is then given back at once or handed to the thread, which releases it after the save. The
 * saved record carries the state from one look to the next: landing_due and run_start_of derive
 * from it whether a tip runs and as which attempt.
 */
#include "daemon/service/landed/landed_thread.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/landed/landed_state.hpp"
#include "daemon/service/landed/landed_steps.hpp"
#include "daemon/service/service.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_landed_thread {

using ServicePtr = std::shared_ptr<TenantService>;
using SecretsPtr = std::shared_ptr<store::SecretStore>;

// Gives 0 when the clock went back; a plain unsigned subtraction would wrap to a huge number and
// make the wait look long over.
uint64_t since(uint64_t now, uint64_t at) { return now > at ? now - at : 0; }

// Asked before each after-merge thread starts; tests make it throw.
std::function<void()>& spawn_probe() {
  static std::function<void()> probe;
  return probe;
}

// The body of one after-merge thread; its key leaves the running set
// whatever happens.
void after_merge_body(ServicePtr service, SecretsPtr secrets, Repo repo, LandedTarget target, std::string tip,
                      std::string key, std::optional<Landing> record) {
  // Worked out from the record as it was before this run, since the steps update the stored one
  // while they run. The arguments are held by value because the thread may outlive the look that
  // started it.
  const RunStart start = run_start_of(record, tip, core::now_unix_secs());
  bound::ThreadLabelScope label(fmt::format("{} after-merge {}", service->tenant, repo.repo));
  try {
    (void)land_save_body(*service, secrets, repo, target, tip, start);
  } catch (...) {
    // An exception leaving a thread's function would end the process, and the key below would stay
    // claimed.
    service_caught_panic(*service, std::current_exception());
  }
  // Comes after the save attempt, so the next look to claim this key reads the outcome of this
  // run.
  release_running_landing(key);
  events::mark_repo_due(*service, repo.repo, "mark");
}

}  // namespace detail_landed_thread

bool landing_due(const std::optional<Landing>& record, std::string_view tip, uint64_t now, bool sends_hooks) {
  // A moved tip is due at once, whatever became of the earlier one.
  if (!record || record->tip != tip) return true;
  const uint64_t passed = detail_landed_thread::since(now, record->at);
  // Tested before the attempt rule, so a waiting run is retried after a flat 60 s however many
  // attempts it has had.
  if (record->waiting) return passed >= 60;
  if (record->done) return false;
  // A run stopped on a failed notify step cannot end otherwise while this
  // build sends no hooks.
  if (!sends_hooks && !record->running &&
      std::any_of(record->steps.begin(), record->steps.end(),
                  [](const StepRun& s) { return s.state == "failed" && s.step.starts_with("notify "); }))
    return false;
  // The delay grows with the attempts: after the third it is 180 s from the record's time. A
  // record still marked running gets here too, so an interrupted run is taken up again by the same
  // rule.
  return passed >= uint64_t(record->attempts) * 60;
}

RunStart run_start_of(const std::optional<Landing>& record, std::string_view tip, uint64_t now) {
  if (!record || record->tip != tip) return RunStart{1, now};
  // A `seen` of 0 counts as not set and is replaced by the current time; this run takes a new
  // number even after a wait.
  if (record->seen == 0) return RunStart{record->attempts + 1, now};
  // With `attempts` at 2, a waiting run starts again as 2 and a failed one as 3. Both keep the
  // time the tip was first seen.
  if (record->waiting) return RunStart{record->attempts, record->seen};
  return RunStart{record->attempts + 1, record->seen};
}

Landing land_save_body(TenantService& service, const std::shared_ptr<store::SecretStore>& secrets, const Repo& repo,
                        const LandedTarget& target, std::string_view tip, const RunStart& start) {
  Landing landing = run_landed_steps(service, secrets, repo, target.to, target.file, tip, start.attempt, start.seen);
  // A failed save is reported but does not change what the caller gets back.
  if (auto saved = save_landing(service, landing); !saved)
    service_failed_heal(service, "landed.save", fmt::format("{} {}", repo.repo, target.to),
                        fmt::format("the landing at {} was not recorded: {}", tip, saved.error().to_string()));
  if (!landing.done) {
    // The line is built whole and written in one call, so lines from several after-merge threads
    // do not mix.
    const std::string line =
        fmt::format("after merge: {} {}: {}\n", repo.repo, target.to, describe_step_progress(landing));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return landing;
}

void landed_look(const std::shared_ptr<TenantService>& service, const std::shared_ptr<store::SecretStore>& secrets,
                 bool join) {
  using namespace detail_landed_thread;
  if (pause_marker_fresh(service->home)) return;
  // If the repos cannot be loaded the look ends quietly, and the loop tries again on its next
  // round.
  auto repos = load_repos(service->tenant_store());
  if (!repos) return;
  // Read once, so the whole look judges its targets by the same answer.
  const bool sends_hooks = static_cast<bool>(service->landed_parts.lock()->notify);
  std::vector<std::thread> started;
  for (const Repo& repo : *repos) {
    // A paused repo and one watched beside another CI get no after-merge work.
    if (repo.paused || repo.shadow) continue;
    const std::filesystem::path mirror = repo_mirror_path(*service, repo.repo);
    for (const LandedTarget& target : landed_targets(*service, repo)) {
      auto tip = zazo::run_git(mirror, {"rev-parse", "refs/heads/" + target.to});
      if (!tip) continue;
      const std::string key = running_landing_key(*service, repo.repo, target.to);
      // The claim must come before the record is read. The other way round, a run could finish in
      // between, and this look would decide on the old record and run the same tip again.
      if (!claim_running_landing(key)) continue;
      std::optional<Landing> record = read_landing(*service, repo.repo, target.to);
      if (!landing_due(record, *tip, core::now_unix_secs(), sends_hooks)) {
        // A path that starts no thread has to give the key back, or later looks would keep
        // skipping the target.
        release_running_landing(key);
        continue;
      }
      try {
        // Called inside the `try`, so a probe that throws takes the same path as a thread that
        // fails to start.
        if (spawn_probe()) spawn_probe()();
        // std::thread copies its arguments, which matters because `repo` and `target` refer to
        // elements of lists that a detached thread can outlive.
        started.emplace_back(after_merge_body, service, secrets, repo, target, *tip, key, std::move(record));
      } catch (const std::system_error&) {
        // No thread: the key leaves the set so a later look takes it up, the
        // threads already started are waited for as asked, and the look
        // ends as a caught panic.
        release_running_landing(key);
        // Destroying a std::thread that is still joinable ends the process, so these are joined
        // before the return. Without `join` they were detached as they started.
        if (join)
          for (std::thread& t : started)
            if (t.joinable()) t.join();
        service_caught_panic(*service, std::make_exception_ptr(std::runtime_error("failed to spawn thread")));
        return;
      }
      if (!join) started.back().detach();
    }
  }
  if (join)
    for (std::thread& t : started)
      if (t.joinable()) t.join();
}

void note_landing_without_steps(TenantService& service, const Repo& repo, std::string_view to, std::string_view tip,
                                uint64_t at) {
  if (tip.empty()) return;
  for (const LandedTarget& target : landed_targets(service, repo))
    if (target.to == to) return;
  Landing landing;
  landing.repo = repo.repo;
  landing.to = std::string(to);
  landing.tip = std::string(tip);
  // Marked done so that landing_due turns this tip down even if the target gains steps later; they
  // first run for the next tip.
  landing.done = true;
  landing.attempts = 1;
  landing.at = at;
  landing.seen = at;
  if (auto saved = save_landing(service, landing); !saved)
    service_failed_heal(service, "landed.save", fmt::format("{} {}", repo.repo, to),
                        fmt::format("the landing at {} was not recorded: {}", tip, saved.error().to_string()));
}

// Replaced without a lock, so set it while no look is running.
void set_after_merge_spawn_probe(std::function<void()> probe) {
  detail_landed_thread::spawn_probe() = std::move(probe);
}

Status start_landed_thread(std::shared_ptr<TenantService> service, std::shared_ptr<store::SecretStore> secrets) {
  // The exchange sets the flag and tells its old value in one step, so of two callers at once just
  // one starts the thread.
  if (service->landed_thread_started.exchange(true)) return ok();
  const std::string name = fmt::format("landed-{}", service->tenant);
  // The captured pointers keep the service and its secrets alive for as long as the loop runs.
  auto started = spawn_named_thread(name, [service, secrets] {
    bound::ThreadLabelScope label(fmt::format("{} after-merge", service->tenant));
    // The catch sits inside the loop, so an exception costs one look and not the thread.
    while (true) {
      try {
        landed_look(service, secrets, false);
      } catch (...) {
        service_caught_panic(*service, std::current_exception());
      }
      // The pause starts when the look ends. Looks do not wait for the steps they start, so a long
      // deploy does not hold back other repos.
      std::this_thread::sleep_for(service->landed_every);
    }
  });
  // Cleared so that a later call can try again.
  if (!started) service->landed_thread_started = false;
  return started;
}

}  // namespace halvorix::daemon
