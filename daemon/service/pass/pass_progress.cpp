/*
 * Tracks signs of life of running passes and event steps, and gives up on passes that show none. A
 * pass's shared record holds atomics, so its last progress and stop reason can be read or set
 * without the map's lock. The stall checks weigh that mark against the outbound-call reports filed
 * under the repo's label. `abandon_stalled_passes` flags a quiet pass and asks it to stop, but
 * leaves its entry in `running_passes`; `finish_repo_pass` takes the entry out and, if it was
 * flagged, makes the repo due again.
 */
#include "daemon/service/pass/pass_progress.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "daemon/service/boot_calls.hpp"
#include "daemon/events/due_repos.hpp"

namespace halvorix::daemon {

namespace detail_pass_progress {

// Rounds down, so 1.9 s gives 1. Negative spans give 0, since the cast to unsigned would turn them
// into huge values.
uint64_t whole_secs(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::optional<bound::OutboundCall> first_call(const TenantService& service, std::string_view repo) {
  auto calls = bound::outbound_calls_report(repo_label(service, repo));
  if (calls.empty()) return std::nullopt;
  return calls.front();
}

}  // namespace detail_pass_progress

std::shared_ptr<PassProgress> pass_progress(TenantService& service, std::string_view repo) {
  {
    auto map = service.pass_progress.read();
    if (auto it = map->find(std::string(repo)); it != map->end()) return it->second;
  }
  // The records are the pass's progress for the stall watch and the health
  // view; nothing a step decides reads them (a stop asked goes through the
  // record's own flag), so making one is an output and no write of the state.
  auto map = service.pass_progress.lock_output();
  // Looked up again because the read guard was released before this lock was taken, and another
  // thread may have made the record in between; both must end up sharing one record.
  auto it = map->find(std::string(repo));
  if (it != map->end()) return it->second;
  auto fresh = std::make_shared<PassProgress>();
  map->emplace(std::string(repo), fresh);
  return fresh;
}

std::shared_ptr<PassProgress> find_pass_progress(TenantService& service, std::string_view repo) {
  auto map = service.pass_progress.read();
  auto it = map->find(std::string(repo));
  if (it == map->end()) return nullptr;
  return it->second;
}

// Threads still holding the shared pointer keep a valid record; only the map forgets it. Nothing
// in these functions sets a stop reason back to `kNoStop`, so a record left in the map would hand
// its old reason to whoever asks for the repo's record next.
void drop_pass_progress(TenantService& service, std::string_view repo) {
  service.pass_progress.lock_output()->erase(std::string(repo));
}

void touch_pass_progress(PassProgress& progress) {
  progress.last_progress.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
}

std::optional<std::chrono::nanoseconds> since_pass_progress(PassProgress& progress) {
  const SteadyTime::rep last = progress.last_progress.load(std::memory_order_acquire);
  // The mark must be tested before the subtraction: it is the smallest value the type holds, and
  // taking it from the current time would overflow.
  if (last == kNoProgressYet) return std::nullopt;
  return std::chrono::steady_clock::now() - SteadyTime(SteadyTime::duration(last));
}

uint8_t pass_progress_flag(PassProgress& progress) { return progress.stop_reason.load(std::memory_order_acquire); }

bool ask_pass_to_stop(TenantService& service, std::string_view repo, uint8_t reason) {
  auto progress = find_pass_progress(service, repo);
  if (!progress) return false;
  uint8_t none = kNoStop;
  // The exchange succeeds only while the flag is `kNoStop`, so the first reason asked stays and
  // later ones are dropped. The function still returns true then, as its result only tells that a
  // record existed. `kStopAbandoned` is 0, so the flag has to be compared with `kNoStop`, not
  // tested as a boolean.
  progress->stop_reason.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
  return true;
}

std::string repo_label(const TenantService& service, std::string_view repo) {
  return fmt::format("{} {}", service.tenant, repo);
}

// The age since the start is the ceiling, and each sign of life can only lower it. Started 300 s
// ago, with the last call ended 120 s ago, a call open for 40 s and progress 90 s ago, the result
// is 40.
uint64_t idle_secs_for_label(TenantService& service, std::string_view repo, SteadyTime started) {
  using detail_pass_progress::whole_secs;
  const std::string label = repo_label(service, repo);
  uint64_t idle = whole_secs(std::chrono::steady_clock::now() - started);
  if (auto beat = bound::since_last_outbound_end(label)) idle = std::min(idle, whole_secs(*beat));
  for (const auto& call : bound::outbound_calls_report(label)) idle = std::min(idle, call.secs);
  if (auto progress = find_pass_progress(service, repo))
    if (auto since = since_pass_progress(*progress)) idle = std::min(idle, whole_secs(*since));
  return idle;
}

bool pass_is_stalled(TenantService& service, std::string_view repo, SteadyTime started) {
  const auto interval = service.interval;
  // A pass no older than one interval is never stalled, which gives a new pass time to show its
  // first sign of life.
  if (std::chrono::steady_clock::now() - started <= interval) return false;
  std::optional<std::chrono::nanoseconds> quiet;
  if (auto progress = find_pass_progress(service, repo)) quiet = since_pass_progress(*progress);
  if (auto beat = bound::since_last_outbound_end(repo_label(service, repo)))
    quiet = quiet ? std::min(*quiet, *beat) : *beat;
  // With neither progress nor an ended call there is nothing to measure, and a pass past its first
  // interval counts as stalled. With an interval of 60 s, progress 70 s ago and a call ended 20 s
  // ago, `quiet` is 20 s and the pass goes on.
  return !quiet || *quiet > interval;
}

std::vector<StallRecord> stalled_steps(TenantService& service, uint64_t bound_secs) {
  // Copied so the lock is released at the end of this statement and isn't held through the
  // progress and call lookups below.
  const std::map<std::string, SteadyTime> steps = *service.steps_running.lock();
  std::vector<StallRecord> out;
  const uint64_t interval_secs = detail_pass_progress::whole_secs(service.interval);
  for (const auto& [repo, started] : steps) {
    uint64_t idle = idle_secs_for_label(service, repo, started);
    if (auto progress = find_pass_progress(service, repo))
      if (auto since = since_pass_progress(*progress))
        idle = std::min(idle, detail_pass_progress::whole_secs(*since));
    if (idle < bound_secs) continue;
    out.push_back(StallRecord{"step (an event's)", repo, detail_pass_progress::first_call(service, repo),
                              detail_pass_progress::whole_secs(std::chrono::steady_clock::now() - started),
                              interval_secs});
  }
  return out;
}

std::string stuck_text(const StallRecord& record) {
  const std::string place =
      record.call ? fmt::format("stuck in {} `{}` for {} s", record.call->kind, record.call->target, record.call->secs)
                  : std::string("in the daemon's own work, in no outbound call");
  return fmt::format("{} {} has run {} s (bound {} s), {}", record.kind, record.repo, record.secs, record.bound, place);
}

std::vector<std::string> stall_texts(TenantService& service, uint64_t threshold_secs) {
  using detail_pass_progress::whole_secs;
  const std::map<std::string, RunningPass> snapshot = *service.running_passes.lock();
  std::vector<std::string> out;
  for (const auto& [repo, entry] : snapshot) {
    // A pass idle for exactly the threshold is reported, as `stalled_steps` does for steps.
    if (idle_secs_for_label(service, repo, entry.started) < threshold_secs) continue;
    out.push_back(stuck_text(StallRecord{"pass", repo, detail_pass_progress::first_call(service, repo),
                                         whole_secs(std::chrono::steady_clock::now() - entry.started),
                                         whole_secs(service.interval)}));
  }
  for (const auto& step : stalled_steps(service, threshold_secs)) out.push_back(stuck_text(step));
  return out;
}

void abandon_stalled_passes(TenantService& service) {
  const std::map<std::string, RunningPass> snapshot = *service.running_passes.lock();
  for (const auto& [repo, entry] : snapshot) {
    if (entry.abandoned || !pass_is_stalled(service, repo, entry.started)) continue;
    {
      auto running = service.running_passes.lock();
      auto it = running->find(repo);
      // The verdict came from a snapshot, so the entry is checked again under the lock. The pass
      // may have ended since, or a new pass of the same repo may have taken its place; a differing
      // `started` tells them apart and keeps the new one from being abandoned. The flag also
      // limits the notice to one per pass.
      if (it == running->end() || it->second.abandoned || it->second.started != entry.started) continue;
      it->second.abandoned = true;
    }
    StallRecord record{"pass", repo, detail_pass_progress::first_call(service, repo),
                       detail_pass_progress::whole_secs(std::chrono::steady_clock::now() - entry.started),
                       detail_pass_progress::whole_secs(service.interval)};
    // This only sets a flag in the record. The thread isn't interrupted, and the entry stays in
    // `running_passes` until the pass itself ends.
    ask_pass_to_stop(service, repo, kStopAbandoned);
    service_heal(service, "pass.abandoned", repo,
                 fmt::format("{} with no progress; it stops at its next move, keeping what it worked out, and the "
                             "loop starts this repo again once it ends",
                             stuck_text(record)));
  }
}

// An empty notice clears the problem kept from an earlier pass. The progress record is not touched
// here; `drop_pass_progress` removes it.
void finish_repo_pass(TenantService& service, std::string_view repo, const std::optional<PassProblem>& notice) {
  {
    auto problems = service.pass_problems.lock();
    if (notice) (*problems)[std::string(repo)] = *notice;
    else problems->erase(std::string(repo));
  }
  // The entry is copied out so that the heal record and the due mark below are made after the lock
  // is released.
  std::optional<RunningPass> removed;
  {
    auto running = service.running_passes.lock();
    auto it = running->find(std::string(repo));
    if (it != running->end()) {
      removed = it->second;
      running->erase(it);
    }
  }
  if (removed && removed->abandoned) {
    const uint64_t secs = detail_pass_progress::whole_secs(std::chrono::steady_clock::now() - removed->started);
    service_heal(service, "pass.resumed", repo,
                 fmt::format("its pass ended after {} s; the repo is passed again as usual", secs));
    // Only an abandoned pass gets here: it was asked to stop before its end, so the repo is marked
    // due to be passed again.
    events::mark_repo_due(service, repo, "mark");
  }
}

}  // namespace halvorix::daemon
