/*
 * Gives up running jobs whose result no longer counts, and decides for each whether it is
 * cancelled or runs on for checks still wanted. Supersession, moot settling and the train's
 * release pick jobs under the table lock, get the needed check keys with that lock let go, then
 * lock again and pass each job through one shared helper. Supersession and moot settling record in
 * `carrier` whom a spared job runs on for, and later calls compare it to leave that job alone.
 * Replays are preempted on a path of their own. Two memos beside this hold the last push time per
 * repo and the judged head per served key.
 */
#include "daemon/service/jobs/give_up.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "config/branch_load.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_give_up {

constexpr size_t kStepHeadsMost = 10000;

// Gives the job up (a first give-up sets its texts; a later one keeps them
// unless `replace`), marks its checks still needed by `needed`, and cancels
// it unless a check still needed, or `finishing`, lets it go on. Whether it
// was cancelled.
bool give_up(JobEntry& job, std::string_view stop_text, const char* word, const std::optional<core::SupersededBy>& by,
             std::chrono::system_clock::time_point at, const std::set<std::string>& needed, bool replace,
             bool finishing) {
  if (!job.stop_text || replace) {
    job.stop_text = std::string(stop_text);
    job.waste = core::Waste::superseded;
    job.word = word;
    job.cancelled_at = at;
    job.superseded_by = by;
  }
  bool any_needed = false;
  for (JobCheck& c : job.checks) {
    // Rewritten on each give-up, so a check kept for an earlier successor loses its mark when the
    // newer key set lacks it.
    c.still_needed = needed.contains(c.check_key);
    any_needed = any_needed || c.still_needed;
  }
  // A job with no checks in flight is cancelled even under `finishing`, since it has nothing to
  // run out.
  if (any_needed || (finishing && !job.checks.empty())) return false;
  // The kept text is used, not the argument: without `replace`, a job first given up for a new
  // head and cancelled by a later call still reports the new head.
  job.cancel.cancel(*job.stop_text);
  return true;
}

}  // namespace detail_give_up

std::vector<uint64_t> supersede_move_jobs_at(TenantService& service, std::string_view repo, std::string_view move,
                                             const config::BranchFile& file, const NewMoveState& state,
                                             std::chrono::system_clock::time_point at, const NeededKeys& needed) {
  // Names the new state in `carrier`: serves "k1" with config "c9" gives "k1 c9", and a state that
  // serves nothing with that config gives "conflict c9".
  const std::string label = fmt::format("{} {}", state.serves.value_or("conflict"), state.config.value_or(""));
  struct Candidate {
    uint64_t id = 0;
    std::optional<std::string> serves;
    std::optional<uint8_t> mode;
    std::string reason;
    core::SupersededBy by;
  };
  // Copies rather than pointers, because the table is unlocked before they are used and a job may
  // leave it meanwhile.
  std::vector<Candidate> candidates;
  {
    auto jobs = service.jobs.lock();
    for (const auto& [id, job] : *jobs) {
      // A finishing job has a stop text but no cancel, so it passes here and can be given up again
      // when the state changes once more.
      if (job.repo != repo || job.move != move || job.spec.kind != kJobKindMove || job.cancel.is_cancelled()) continue;
      // Already finishing for this very state: a repeated call must not touch it again.
      if (job.carrier.first == move && job.carrier.second == label) continue;
      // A state without a served key matches no job, even one that has none either; a job without
      // a config likewise counts as differing below.
      const bool other_serves = job.spec.serves != state.serves || !state.serves;
      const bool other_config = !job.spec.config || job.spec.config != state.config;
      if (!other_serves && !other_config) continue;
      Candidate c;
      c.id = id;
      c.serves = job.spec.serves;
      if (!job.checks.empty()) c.mode = job.checks.front().supersede;
      // The causes are tried in order, so a job with both an old head and an old config is told of
      // the head. With the same head and config, a target "main" at tip "abc" gives "main moved"
      // and "main@abc".
      if (!job.spec.head || job.spec.head != state.head) {
        const std::string shown = state.head ? core::first_chars(*state.head, 10) : std::string();
        c.reason = fmt::format("a new head {}", shown);
        c.by = core::SupersededBy{core::SupersessionCause::push, state.head};
      } else if (!other_config) {
        c.reason = fmt::format("{} moved", file.to);
        c.by = core::SupersededBy{core::SupersessionCause::rejudge, fmt::format("{}@{}", file.to, state.tip)};
      } else {
        c.reason = "the branch file changed";
        c.by = core::SupersededBy{core::SupersessionCause::rejudge,
                                  fmt::format("config {}", state.config.value_or(""))};
      }
      candidates.push_back(std::move(c));
    }
  }
  std::vector<uint64_t> given_up;
  for (const Candidate& c : candidates) {
    // The job's own mode wins over the branch file's; with neither set, the job is cancelled.
    const config::Supersede mode =
        c.mode ? static_cast<config::Supersede>(*c.mode) : file.supersede.value_or(config::Supersede::cancel);
    if (mode == config::Supersede::queue) continue;
    // Asked outside the lock: the checks of the new state, under its branch
    // file at the target's tip.
    const std::set<std::string> keys = needed && state.serves ? needed(c.serves) : std::set<std::string>{};
    auto jobs = service.jobs.lock();
    auto it = jobs->find(c.id);
    // The job may have ended while the keys were asked.
    if (it == jobs->end()) continue;
    JobEntry& job = it->second;
    detail_give_up::give_up(job, fmt::format("superseded by {}", c.reason), "superseded", c.by, at, keys, false,
                            mode == config::Supersede::finish);
    // Tests the marks and not whether the job lives: one that runs on only because of the `finish`
    // mode gets no carrier, so a later call considers it again.
    const bool finishes_for_it =
        std::any_of(job.checks.begin(), job.checks.end(), [](const JobCheck& k) { return k.still_needed; });
    if (finishes_for_it) job.carrier = {std::string(move), label};
    else job.carrier = {};
    // Listed whether it was cancelled or left to finish.
    given_up.push_back(c.id);
  }
  return given_up;
}

std::vector<uint64_t> supersede_move_jobs(TenantService& service, std::string_view repo, std::string_view move,
                                          const config::BranchFile& file, const NewMoveState& state,
                                          const NeededKeys& needed) {
  // A monotonic instant, told as wall time by its distance from now.
  const auto now = std::chrono::system_clock::now();
  auto at = now;
  {
    auto seen = service.push_seen.lock();
    if (auto it = seen->find(repo); it != seen->end()) {
      const auto ago = std::chrono::steady_clock::now() - it->second;
      // Only a push in the past moves the instant: one seen 3 seconds ago gives now less 3
      // seconds.
      if (ago > std::chrono::steady_clock::duration::zero())
        at = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
    }
  }
  return supersede_move_jobs_at(service, repo, move, file, state, at, needed);
}

void note_push_seen(TenantService& service, std::string_view repo) {
  // Keeps just the latest push of each repo, on the steady clock so that a change of wall time
  // cannot distort its age.
  auto seen = service.push_seen.lock();
  seen->insert_or_assign(std::string(repo), std::chrono::steady_clock::now());
}

MootSettled settle_moot_jobs(TenantService& service, std::string_view repo, std::string_view move,
                             std::string_view reason, const std::optional<core::SupersededBy>& by,
                             std::chrono::system_clock::time_point at, const std::optional<MootCarrier>& carrier) {
  MootSettled out;
  const auto of_move = [&](const JobEntry& job) {
    return job.repo == repo && job.move == move && job.spec.kind == kJobKindMove && !job.cancel.is_cancelled();
  };
  const auto carried_by = [&](const JobEntry& job) {
    return carrier && job.carrier.first == carrier->first && job.carrier.second == carrier->second;
  };
  // The carrier's keys, asked outside the lock and only when a job with
  // checks in flight could go on for it.
  std::set<std::string> needed;
  if (carrier && carrier->keys) {
    // Set only if some job could be spared, so the keys are not asked for nothing.
    bool ask = false;
    {
      auto jobs = service.jobs.lock();
      for (const auto& [id, job] : *jobs)
        if (of_move(job) && !carried_by(job) && !job.checks.empty()) ask = true;
    }
    if (ask) needed = carrier->keys();
  }
  {
    auto jobs = service.jobs.lock();
    for (auto& [id, job] : *jobs) {
      // Tested afresh, since the table may have changed while the keys were asked.
      if (!of_move(job) || carried_by(job)) continue;
      std::vector<std::string> names;
      for (const JobCheck& c : job.checks) names.push_back(c.name);
      // With `finishing` false, only a needed check keeps the job alive.
      if (detail_give_up::give_up(job, reason, "moot", by, at, needed, true, false)) {
        job.carrier = {};
        out.cancelled.insert(out.cancelled.end(), names.begin(), names.end());
        out.jobs.push_back(fmt::format("{} run {}", job.move, id));
      } else {
        // The carrier is present here: without one `needed` stays empty, and the helper then
        // cancels every job it is given.
        job.carrier = {carrier->first, carrier->second};
      }
    }
  }
  auto queue = service.waiting_queue.lock();
  out.dequeued = drop_jobs_for(*queue, repo, move) > 0;
  return out;
}

size_t release_train_jobs(TenantService& service, std::string_view repo,
                          const std::function<bool(const JobEntry&)>& select, std::string_view reason,
                          const std::optional<core::SupersededBy>& by, const std::optional<TrainNeeds>& context,
                          std::chrono::system_clock::time_point at, const TrainNeededKeys& keys) {
  // Run ids already shown to the selector, so each job is offered once and the loop ends when a
  // look adds none.
  std::set<uint64_t> seen;
  // The keys the train still needs: asked once, when a job is first picked.
  std::optional<std::set<std::string>> needed;
  size_t n = 0;
  for (;;) {
    std::vector<JobEntry> looks;
    {
      auto jobs = service.jobs.lock();
      // An id is noted only if the job is running, so one that starts running later still gets its
      // look.
      for (const auto& [id, job] : *jobs)
        if (job.repo == repo && job.running() && seen.insert(id).second) looks.push_back(job);
    }
    if (looks.empty()) return n;
    std::vector<uint64_t> picked;
    for (const JobEntry& job : looks)
      if (select(job)) picked.push_back(job.run_id);
    // Nothing picked does not end the search: jobs may have started while the selector ran, so the
    // table is looked at again.
    if (picked.empty()) continue;
    if (!needed) {
      // Without a context the set is empty, and every picked job is cancelled.
      if (!context) needed.emplace();
      else if (keys) needed = keys(*context);
      else needed = train_needed_keys(service, *context);
    }
    auto jobs = service.jobs.lock();
    for (uint64_t id : picked) {
      auto it = jobs->find(id);
      // The job may have ended since its copy was taken.
      if (it == jobs->end() || !it->second.running()) continue;
      detail_give_up::give_up(it->second, reason, "superseded", by, at, *needed, true, false);
      // Counts jobs that go on for the train as well as those cancelled.
      ++n;
    }
  }
}

std::set<std::string> train_needed_keys(TenantService& service, const TrainNeeds& context) {
  // Any doubt gives no keys: the jobs are cancelled rather than kept.
  auto tip = origin_default_branch(context.mirror, "");
  if (!tip) return {};
  std::optional<config::BranchFile> file;
  // The named branch's file wins, and "default" is tried only when that file is absent. A read or
  // parse error stops the search, as falling through would give keys from the wrong file.
  for (std::string_view name : {std::string_view(context.branch), std::string_view("default")}) {
    auto text = config::branch_file_text_at(context.mirror, *tip, name);
    if (!text) return {};
    if (!*text) continue;
    auto parsed = config::parse_branch_file(**text);
    if (!parsed) return {};
    file = std::move(*parsed);
    break;
  }
  if (!file) return {};
  std::set<std::string> keys;
  for (const std::string& commit : context.commits) {
    auto keyed = check_keys_of_item(service.tenant_store(), CheckKeysItem{context.mirror, commit, *file, *tip, {}});
    // One failing commit discards the keys of those before it, because a partial set would pass
    // for the whole need.
    if (!keyed) return {};
    keys.merge(key_set(*keyed));
  }
  return keys;
}

bool preempt_replay(TenantService& service) {
  {
    // A first look through read(), so the table is locked for change only when a live replay was
    // seen.
    auto seen = service.jobs.read();
    if (std::none_of(seen->begin(), seen->end(), [](const auto& kv) {
          return kv.second.spec.kind == kJobKindReplay && !kv.second.cancel.is_cancelled();
        }))
      return false;
  }
  auto jobs = service.jobs.lock();
  for (auto& [id, job] : *jobs) {
    // Checked again, since the replay seen above may have ended or been cancelled between the two
    // locks; the call then gives false.
    if (job.spec.kind != kJobKindReplay || job.cancel.is_cancelled()) continue;
    job.waste = core::Waste::superseded;
    job.word = "preempted";
    job.cancelled_at = std::chrono::system_clock::now();
    job.cancel.cancel("overtaken by live work: a replay gives way");
    return true;
  }
  return false;
}

void note_step_head(TenantService& service, std::string_view repo, std::string_view served_key,
                    const std::optional<std::string>& head) {
  auto memo = service.step_heads.lock();
  // The size is tested before the insert, so the memo can reach 10001 entries; the next note then
  // clears it and leaves one.
  if (memo->size() > detail_give_up::kStepHeadsMost) memo->clear();
  (*memo)[RepoBranch{std::string(repo), std::string(served_key)}] = head.value_or("");
}

std::optional<std::string> step_head_for(TenantService& service, std::string_view repo, std::string_view served_key) {
  auto memo = service.step_heads.lock();
  auto it = memo->find(RepoBranch{std::string(repo), std::string(served_key)});
  // No value means nothing was noted; an empty string means a check was noted without a head.
  if (it == memo->end()) return std::nullopt;
  return it->second;
}

}  // namespace halvorix::daemon
