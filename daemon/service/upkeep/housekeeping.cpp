/*
 * Runs the periodic upkeep of one tenant as free functions that share state only through
 * TenantService. The steps with a clock compare `now` with a last time kept in the service, where
 * 0 means never, and return early when it is too soon. Elapsed times are written `now - min(now,
 * last)`, so a clock set back gives 0 instead of wrapping. Retention prunes the store, the
 * watchdog and the retiring steps end work that cannot go on, and the sampling steps record depth,
 * loop health and budgets. Reports of ended work are booked after the lock on its table is
 * released.
 */
#include "daemon/service/upkeep/housekeeping.hpp"

#include "daemon/service/jobs/job_handle.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "core/fact.hpp"
#include "core/facts_compaction.hpp"
#include "daemon/facts/facts_catch_up.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/moves/touches.hpp"
#include "daemon/service/upkeep/retention.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"
#include "exec/check_outputs.hpp"
#include "exec/install_backends.hpp"
#include "forge/forge.hpp"
#include "seam/warn_once.hpp"
#include "store/record_files.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

// Claims the day's turn under the lock and works outside it, so the other steps that share
// `sample_times` do not wait for a long prune. The prunes' results are dropped: one that fails
// does not stop the next.
void retention_step(TenantService& service) {
  const uint64_t now = core::now_unix_secs();
  {
    auto times = service.sample_times.lock();
    // Exactly 86400 s is still too soon: a run at 1000 allows the next one from 87401.
    if (times->retention_at != 0 && now - std::min(now, times->retention_at) <= kRetentionEverySecs) return;
    // Set before the work: a retention that fails waits a day too.
    times->retention_at = now;
  }
  const seam::TenantStore ts = service.tenant_store();
  // The times are unsigned: without the test a clock below 30 days would wrap to a huge cutoff and
  // make every record look old.
  const uint64_t cutoff = now > kRetentionKeepSecs ? now - kRetentionKeepSecs : 0;
  // The catch-up comes first because its failure skips the whole else branch and leaves those
  // records for a later pass. The compaction and prune_runs below run either way.
  if (auto caught_up = facts::facts_backfill_step(ts, service.home, now); !caught_up) {
    seam::say_counted(fmt::format("{} retention", service.tenant),
                      fmt::format("retention for {}: the facts catch-up failed, nothing pruned this pass: {}",
                                  service.tenant, caught_up.error().to_string()));
  } else {
    (void)store::prune_results(ts, cutoff);
    (void)prune_old_marks(ts, cutoff, [&](std::string_view key, std::string_view bytes, const Error& error) {
      // The kind is the key's part before its first slash: `a/b/c` gives `a.unreadable`.
      const std::string kind = fmt::format("{}.unreadable", key.substr(0, key.find('/')));
      report_unreadable(service, kind, key, key, bytes, error, "retention removes it as a mark that gives no time");
    });
    (void)prune_test_history(ts, cutoff);
    (void)sweep_work_records(ts);
    // Agents' questions nobody ruled on go after 30 days.
    (void)prune_stale_questions(ts, question_prune_cutoff(now));
    // Stored touches the table holds stay; others go by their age.
    (void)sweep_touches(service, cutoff);
    (void)exec::prune_artifacts(ts);
    (void)prune_goals(ts, now > kGoalKeepSecs ? now - kGoalKeepSecs : 0);
  }
  // Today's and yesterday's facts stay plain.
  (void)core::compact_facts(ts, core::format_day(now > 86400 ? now - 86400 : 0));
  (void)prune_runs(ts, cutoff);
}

// Joins the tenant's stored backends and the install's own into one text and compares it with the
// text noted last. Both reads come before the cache lock. A call that gives `due` uses up the
// turn, so the caller must act on it: the next call within 600 s with the same text gives nothing.
ProbeDue probe_step(TenantService& service) {
  std::string text;
  if (auto bytes = seam::store_read(service.tenant_store(), "config/backends.yaml"); bytes && *bytes) text = **bytes;
  text += '\n';
  // The install's own backends count too: a change there is probed at once.
  text += exec::read_backends_text(service.home);
  const uint64_t now = core::now_unix_secs();
  auto cache = service.probe_cache->lock();
  // Noted at 1000 with the same text, 1599 is skipped and 1600 is due; a changed text is due at
  // once.
  if (cache->at != 0 && now - std::min(now, cache->at) < kProbeEverySecs && cache->text == text) return {};
  // Worked out before the cache is overwritten below; the first call counts as changed too.
  ProbeDue due{true, cache->at == 0 || cache->text != text};
  cache->text = std::move(text);
  // 0 is kept for "never probed", so a clock that reads 0 is stored as 1.
  cache->at = std::max<uint64_t>(now, 1);
  return due;
}

// Times a job from `started_at` while it prepares and from `admitted_at` otherwise. It marks and
// cancels under the jobs lock and copies what the reports need, since references into the table
// must not be used once the lock is gone.
void job_watchdog_step(TenantService& service) {
  const uint64_t now = core::now_unix_secs();
  const auto at = std::chrono::system_clock::now();
  struct Stuck {
    std::string repo, key, machine, message;
    uint64_t number = 0;
  };
  struct Overrun {
    std::string repo, key;
    uint64_t number = 0, secs = 0;
  };
  std::vector<Stuck> stuck;
  std::vector<Overrun> overrun;
  {
    auto jobs = service.jobs.lock();
    for (auto& [number, job] : *jobs) {
      // Passing over cancelled jobs keeps one that is still winding down from being cancelled and
      // reported again on the next pass.
      if (job.cancel.is_cancelled() || job.waiting_until) continue;
      if (job.runs_on && job.started_at && job.checks.empty()) {
        // Three times the compute's longest preparation so far, at least 900 s.
        const uint64_t bound = std::min<uint64_t>(service.task, prepare_bound_secs(*job.runs_on));
        const uint64_t secs = now - std::min(now, *job.started_at);
        if (secs > bound) {
          const std::string step = job.progress ? job.progress->first : std::string("its start");
          std::string message = fmt::format(
              "infra: stuck {} s preparing the commit to test on {}, at: {} (its bound {} s); it runs again on "
              "other compute",
              secs, *job.runs_on, step, bound);
          // Set under the same lock as the cancel, so code that reads the job under this lock sees
          // the marks and the cancel together.
          job.watchdog_at = at;
          job.cancelled_at = at;
          job.waste = core::Waste::infra;
          job.cancel.cancel(message);
          stuck.push_back({job.repo, job.move, *job.runs_on, std::move(message), number});
        }
        // A preparing job answers to its own bound alone, even when its time since admission is
        // past `task`.
        continue;
      }
      const uint64_t ran = now - std::min(now, job.admitted_at);
      if (ran > service.task) {
        job.watchdog_at = at;
        job.cancelled_at = at;
        job.cancel.cancel(fmt::format("the watchdog: it ran past its bound ({} s)", service.task));
        overrun.push_back({job.repo, job.move, number, ran});
      }
    }
  }
  for (const Stuck& s : stuck)
    service_heal(service, "task.cancelled", fmt::format("{} {}", s.repo, s.key),
                 fmt::format("job {}: {}", s.number, s.message));
  for (const Overrun& o : overrun) {
    // The outbound calls are looked up by this label; the first one listed, if any, goes into the
    // report to tell which call was open.
    const std::string label = fmt::format("{} {} job {}", service.tenant, o.repo, o.number);
    std::string suffix;
    if (auto calls = bound::outbound_calls_report(label); !calls.empty())
      suffix = fmt::format(", in {} `{}` for {} s", calls.front().kind, calls.front().target, calls.front().secs);
    service_heal(service, "task.cancelled", fmt::format("{} {}", o.repo, o.key),
                 fmt::format("job {} ran {} s, past its bound of {} s{}; cancelled, and the change's checks run again",
                             o.number, o.secs, service.task, suffix));
  }
}

// Handles the machine queue, then the shadow replays, then the open work. `registered` must be the
// complete set: a repo left out of it loses all three, so a failed load of the repos must not be
// passed on as an empty set.
void retire_unregistered_step(TenantService& service, const std::set<std::string>& registered) {
  std::vector<WaitEntry> dropped;
  {
    auto queue = service.waiting_queue.lock();
    std::vector<WaitEntry> kept;
    for (auto& q : *queue) {
      if (registered.contains(q.repo)) kept.push_back(std::move(q));
      else dropped.push_back(std::move(q));
    }
    *queue = std::move(kept);
  }
  for (const WaitEntry& q : dropped)
    service_heal(service, "retired.queue", fmt::format("{} {}", q.repo, q.from),
                 "it was waiting for a machine, and its repo is no longer registered");
  // Shadow replays, by the record directories of the registered repos.
  const seam::TenantStore ts = service.tenant_store();
  std::set<std::string> dirs;
  for (const std::string& name : registered) dirs.insert(halvorix::store::repo_record_dir(name));
  if (auto replays = list_replays(ts)) {
    for (const auto& [dir, replay] : *replays) {
      if (dirs.contains(dir)) continue;
      const std::string subject = fmt::format("{} #{}", dir, replay.number);
      if (auto removed = remove_listed_replay(ts, dir, replay.number); !removed)
        service_failed_heal(service, "retired.replay", subject, removed.error().to_string());
      else
        service_heal(service, "retired.replay", subject,
                     "its repo is no longer registered: nothing can run its checks");
    }
  }
  retire_open_work_step(service, registered);
}

// Lists the records without the lock, then takes it for one record at a time. Each record is
// closed, has its claim freed or stays as it is; the outcome is noted in `heal` or `failed` and
// booked once the lock is released.
void retire_open_work_step(TenantService& service, const std::set<std::string>& registered,
                           const std::map<std::string, uint64_t>& agent_calls) {
  const seam::TenantStore ts = service.tenant_store();
  auto keys = seam::store_list(ts, "open-work/");
  if (!keys) return;
  const uint64_t now = core::now_unix_secs();
  for (const std::string& key : *keys) {
    // The record names its repo and key; it is read again under the lock.
    auto bytes = seam::store_read(ts, key);
    if (!bytes || !*bytes || halvorix::store::is_tombstone(**bytes)) continue;
    auto listed = base::from_json_bytes<Work>(**bytes);
    if (!listed) continue;
    const std::string subject = fmt::format("{} {}", listed->repo, listed->from);
    std::optional<std::pair<std::string, std::string>> heal;  // (kind, detail)
    std::optional<std::pair<std::string, std::string>> failed;
    {
      auto guard = service.open_work.lock();
      // The decision rests on this second read: the work may have been claimed anew or closed
      // since the listing, and writing back the first copy would undo that.
      auto current = read_open_work(ts, listed->repo, listed->from);
      if (!current || !*current) continue;
      Work work = std::move(**current);
      if (!registered.contains(work.repo)) {
        if (auto closed = close_open_work(ts, work.repo, work.from); !closed)
          failed.emplace("retired.work", closed.error().to_string());
        else
          heal.emplace("retired.work", "its repo is no longer registered");
      } else if (work.claimed_by) {
        // The agent's last call can only move this time later. With no claim time and no known
        // call it stays 0, and the idle time is all of `now`.
        uint64_t last = work.claimed_at.value_or(0);
        if (auto it = agent_calls.find(*work.claimed_by); it != agent_calls.end()) last = std::max(last, it->second);
        uint64_t limit = service.claim;
        // With `claim` at 1800, a lease of 3600 gives a limit of 4200, while a lease of 600 gives
        // only 1200 and 1800 stays.
        if (work.lease) limit = std::max(limit, *work.lease + 600);
        const uint64_t idle = now - std::min(now, last);
        if (idle > limit) {
          const std::string claimer = *work.claimed_by;
          const uint64_t since_claim = work.claimed_at ? now - std::min(now, *work.claimed_at) : now;
          // Added before `claimed_at` is cleared. A claim time ahead of the clock adds nothing, as
          // the unsigned difference would wrap.
          if (work.claimed_at && *work.claimed_at <= now) work.held += now - *work.claimed_at;
          work.claimed_by.reset();
          work.claimed_at.reset();
          work.lease.reset();
          if (auto written = write_open_work(ts, work); !written)
            failed.emplace("claim.expired", written.error().to_string());
          else
            heal.emplace("claim.expired",
                         fmt::format("{} claimed it {} s ago and has made no call for {} s (lease {} s): free again, "
                                     "no attempt counted",
                                     claimer, since_claim, idle, service.claim));
        }
      }
    }
    if (failed) service_failed_heal(service, failed->first, subject, failed->second);
    if (heal) service_heal(service, heal->first, subject, heal->second);
  }
}

// Keeps two clocks: `queue_try_at` moves with each try, `queue_write_at` only when a sample was
// recorded. The moves' read lock is released before `sample_times` is taken, which stays held
// through the write so that the noted counts match the recorded ones.
void queue_sample_step(TenantService& service) {
  std::map<std::string, uint64_t> counts;
  {
    auto moves = service.moves.read();
    for (const auto& [repo, views] : *moves) {
      uint64_t n = 0;
      for (const MoveView& m : views)
        if (m.state == "green" || m.state == "queued" || m.state == "waiting" || m.state == "judging" ||
            m.state == "blocked")
          ++n;
      // A repo with no such move gets no entry, so a queue that drains changes the map and brings
      // a new sample.
      if (n > 0) counts[repo] = n;
    }
  }
  const uint64_t now = core::now_unix_secs();
  auto times = service.sample_times.lock();
  if (times->queue_try_at != 0 && now - std::min(now, times->queue_try_at) < kQueueSampleTrySecs) return;
  times->queue_try_at = now;
  // Written at 1000 with a count of 2, the same count is skipped until 1900, while a count of 3 is
  // written at the next try.
  if (times->queue_write_at != 0 && counts == times->queue_counts &&
      now - std::min(now, times->queue_write_at) < kQueueSampleRewriteSecs)
    return;
  DepthSample sample;
  sample.at = now;
  sample.depth = counts;
  // A failed write leaves the last-written time and counts alone, so the next try does not take
  // this sample for recorded.
  if (!record_queue_sample(service.tenant_store(), sample)) return;
  times->queue_write_at = now;
  times->queue_counts = std::move(counts);
}

// Belongs at the end of a pass: the gap runs from the last pass's end to this one's and so
// includes this pass's own run time. The first pass adds no gap. The two locks are taken in turn,
// never together.
void loop_health_step(TenantService& service, const std::map<std::string, std::string>& problems) {
  const uint64_t now = core::now_unix_secs();
  const uint64_t last = service.loop_record.lock()->last_pass_end;
  if (last != 0) {
    auto gaps = service.pass_gaps.lock();
    gaps->push_back(now - std::min(now, last));
    while (gaps->size() > kPassGaps) gaps->pop_front();
  }
  auto record = service.loop_record.lock();
  record->passes += 1;
  record->last_pass_end = now;
  record->problems = problems;
}

void facts_sample_step(TenantService& service) {
  const uint64_t now = core::now_unix_secs();
  bool budget_due = false;
  {
    auto times = service.sample_times.lock();
    if (times->facts_at != 0 && now - std::min(now, times->facts_at) < 60) return;
    // Looked at only once the minute has passed, and set before the forges are asked: a sweep that
    // fails waits another 300 s.
    if (times->budget_at == 0 || now - std::min(now, times->budget_at) >= 300) {
      budget_due = true;
      times->budget_at = now;
    }
    times->facts_at = now;
  }
  uint64_t depth = 0, running = 0, red = 0;
  const std::shared_ptr<const std::vector<MoveView>> shown = shown_moves(service);
  for (const MoveView& m : *shown) {
    // A judging move counts in both depth and running: two queued, one judging and one red give
    // depth 3, running 1, red 1. Green and blocked moves are left out here, unlike in
    // queue_sample_step.
    if (m.state == "queued" || m.state == "judging" || m.state == "waiting") ++depth;
    if (m.state == "judging") ++running;
    if (m.state == "red" || m.state == "conflict") ++red;
  }
  core::Fact sample = core::new_fact("queue_sample", now);
  sample = core::fact_with_actor(std::move(sample), "engine");
  sample = core::fact_with_data(std::move(sample), nlohmann::json{{"depth", depth}, {"running", running}, {"red", red}});
  service_note_fact(service, std::move(sample));
  if (!budget_due) return;

  auto repos = load_repos(service.tenant_store());
  if (!repos) return;
  std::set<std::string> seen;
  for (const Repo& repo : *repos) {
    // One fact per forge and guest flag in a sweep.
    Repo settings_only;
    settings_only.forge = repo.forge;
    // The key is marked seen before the client is tried: when a forge's first repo gives no client
    // or no report, the others with that key are not asked in this sweep.
    if (!seen.insert(forge_client_key(settings_only, repo.shadow)).second) continue;
    auto client = cached_forge_client(service, repo, repo.shadow);
    if (!client || !client->forge) continue;
    auto report = client->forge->budget_report();
    if (!report || report->is_null()) continue;
    const nlohmann::json left = report->contains("left") ? (*report)["left"] : nlohmann::json(nullptr);
    // The forge client's report names this hour's counts "hour"; the fact
    // books them as "hourly".
    const nlohmann::json hourly = report->contains("hour") ? (*report)["hour"] : nlohmann::json(nullptr);
    core::Fact fact = core::new_fact("api_budget", now);
    fact = core::fact_with_actor(std::move(fact), "engine");
    fact = core::fact_with_data(std::move(fact), nlohmann::json{{"repo", repo.repo}, {"left", left}, {"hourly", hourly}});
    service_note_fact(service, std::move(fact));
  }
}

}  // namespace halvorix::daemon
