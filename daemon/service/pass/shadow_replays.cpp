/*
 * Checks this install's judging against the verdicts another checker gave on changes that are
 * already merged. `shadow_replay` lists a repo's merged changes in a window of days, pairs each
 * head with its base in the mirror and writes a queue record for those not yet compared.
 * `replay_step` later walks that queue: it rebuilds the merge, looks for this install's own
 * verdict on it, and either records the agreement or starts a job to produce the verdict. The
 * tenant store carries the state between the two, so a replay may need several steps: one to start
 * its job, a later one to compare. Replays that can no longer be judged leave through
 * `retire_replay`, which books the reason as a heal.
 */
#include "daemon/service/pass/shadow_replays.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/text_helpers.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judged_commit.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/shadow_compare.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/charge_red.hpp"
#include "forge/forge.hpp"
#include "seam/why.hpp"
#include "zazo/merge.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_shadow_replays {

constexpr uint64_t kDaySecs = 86400;

std::string subject_of(const Repo& repo, const Replay& replay) { return fmt::format("{} #{}", repo.repo, replay.number); }

// The configuration branch a replay is judged by: its target when the repo
// reads its configuration from the target, else the repo's config branch.
std::string config_branch_of(const Repo& repo, const Replay& replay) {
  return repo.config == ConfigSource::target ? replay.to : repo.config_branch;
}

// Whether a replay job of the branch is live in the job table.
bool replay_job_runs(TenantService& service, const Repo& repo, std::string_view branch) {
  auto jobs = service.jobs.lock();
  // The table stays locked for the scan. A job with a stop text or a cancelled token no longer
  // counts, even while its entry is still in the table.
  return std::any_of(jobs->begin(), jobs->end(), [&](const auto& kv) {
    const JobEntry& j = kv.second;
    return j.repo == repo.repo && j.move == branch && j.spec.kind == kJobKindReplay &&
           (!j.stop_text || j.stop_text->empty()) && !j.cancel.is_cancelled();
  });
}

// The verdict this install booked for the replay's merge under the key, or
// the one its head's pointer names for the branch and target under that key
// (a merge judged under the target's rules is booked on its own commit).
Result<std::optional<core::MoveVerdict>> replay_verdict(const seam::TenantStore& store, const Repo& repo,
                                                        const Replay& replay, std::string_view to,
                                                        const std::string& merged, const std::string& key) {
  HX_ASSIGN(std::optional<core::MoveVerdict> verdict, read_verdict(store, repo.repo, merged, key));
  if (verdict) return verdict;
  HX_ASSIGN(verdict, verdict_for_headmove(store, repo.repo, replay.head, replay.from, to));
  // The head's pointer is looked up without the key, so it may name a verdict reached under other
  // rules. Such a verdict is dropped and the caller sees none.
  if (verdict && verdict->config != key) verdict.reset();
  return verdict;
}

}  // namespace detail_shadow_replays

// When `shadow_replay` succeeds, `merged` is the sum of the other four, since each change it lists
// ends in exactly one of them.
nlohmann::json replay_counts_json(const ReplayCounts& c) {
  nlohmann::json out = nlohmann::json::object();
  out["merged"] = c.merged;
  out["queued"] = c.queued;
  out["already_compared"] = c.already_compared;
  out["no_verdict_of_theirs"] = c.no_verdict_of_theirs;
  out["head_or_base_gone"] = c.head_or_base_gone;
  return out;
}

std::optional<std::string> replay_age_text(uint64_t at, uint64_t now) {
  // A queue time ahead of the clock counts as age 0, where the unsigned subtraction would wrap to
  // a huge age and retire the replay at once. The days in the text are whole ones: 1000000 s reads
  // as 11.
  const uint64_t age = now > at ? now - at : 0;
  if (age <= kReplayKeptSecs) return std::nullopt;
  return fmt::format("queued {} days ago and never reached idle capacity", age / detail_shadow_replays::kDaySecs);
}

uint64_t replay_window_days(std::optional<double> days) {
  if (!days) return 7;
  // Truncated first, then held to 1 through 90: 0.5 becomes 0 and then 1, 30.9 becomes 30, 400
  // becomes 90.
  return static_cast<uint64_t>(std::clamp(std::trunc(*days), 1.0, 90.0));
}

Result<ReplayCounts> shadow_replay(TenantService& service, const Repo& repo, std::string_view base, uint64_t days) {
  using detail_shadow_replays::kDaySecs;
  seam::WhyGuard why = seam::push_why("shadow", repo.repo, "");
  if (!repo.shadow) return fail("{} is not in shadow: there is nothing to compare with", repo.repo);
  HX_ASSIGN(ForgeConnection conn, cached_forge_client(service, repo, repo.shadow));
  if (!conn.forge) return fail("{}: no forge client", repo.repo);
  HX_ASSIGN(const std::filesystem::path mirror, sync_repo_mirror(service, repo, conn));
  const uint64_t now = core::now_unix_secs();
  const uint64_t window = days * kDaySecs;
  // A window longer than the clock's own value starts at 0 and does not wrap.
  const uint64_t since = now > window ? now - window : 0;
  HX_ASSIGN(const std::vector<forge::ForgeChange> merged, conn.forge->merged_changes(repo.repo, base, since));
  const seam::TenantStore store = service.tenant_store();
  ReplayCounts counts;
  counts.merged = merged.size();
  for (const forge::ForgeChange& change : merged) {
    HX_ASSIGN(const std::optional<Agreement> compared, read_agreement(store, repo.repo, change.head_sha));
    // An agreement reached by an engine that is no longer current does not count as compared, so
    // the change is queued again.
    if (compared && core::engine_is_current(compared->engine, compared->ours)) {
      ++counts.already_compared;
      continue;
    }
    HX_ASSIGN(const std::vector<forge::CheckResult> results, conn.forge->check_states(repo.repo, change.head_sha));
    const std::optional<TheirVerdict> theirs = shadow_verdict(results, repo.theirs);
    if (!theirs) {
      ++counts.no_verdict_of_theirs;
      continue;
    }
    const std::string ref = fmt::format("refs/halvorix/pr/{}", change.number);
    // The leading "+" lets the fetch overwrite a ref left by an earlier replay of the same change,
    // even where the head was rewritten. The ref also keeps the head reachable in the mirror while
    // the replay waits.
    if (!mirror_fetch(mirror, {"-q", "origin", fmt::format("+refs/pull/{}/head:{}", change.number, ref)}, conn.git_env)) {
      ++counts.head_or_base_gone;
      continue;
    }
    // Both named by the forge: kept as the commits the mirror resolves them
    // to, never passed on as the forge spelled them.
    auto head = zazo::resolve_name(mirror, change.head_sha);
    // An empty base is turned into a failure here, so the test below counts it with the bases the
    // mirror cannot resolve.
    auto paired = change.base_sha.empty() ? Result<std::string>(fail("no base commit"))
                                          : zazo::resolve_name(mirror, change.base_sha);
    if (!head || !paired) {
      ++counts.head_or_base_gone;
      continue;
    }
    // The age that `replay_step` checks runs from this queueing, not from when the change was
    // merged.
    Replay replay{change.number, change.head, change.base, *head, *paired, *theirs, now};
    HX_TRY(write_replay(store, repo.repo, replay));
    ++counts.queued;
  }
  events::mark_repo_due(service, repo.repo, "mark");
  return counts;
}

void retire_replay(TenantService& service, const Repo& repo, const Replay& replay, std::string_view why) {
  const std::string subject = detail_shadow_replays::subject_of(repo, replay);
  // The record goes first. If it cannot be dropped, the ref stays too, because the replay is still
  // queued and a later step will need its head.
  if (auto dropped = remove_replay(service.tenant_store(), repo.repo, replay.number); !dropped) {
    service_failed_heal(service, "retired.replay", subject,
                        fmt::format("{}; it could not be dropped: {}", why, dropped.error().to_string()));
    return;
  }
  drop_change_ref(service, repo.repo, replay.number);
  service_heal(service, "retired.replay", subject, why);
}

// Only builds the request and passes on whether judging started. Idle capacity and a job already
// running on the branch are tested by `replay_step` before the call.
bool start_job_gated(TenantService& service, const Repo& repo, std::string_view branch, std::string_view target,
                     std::string_view base, std::string_view head, const ReplayJob& job) {
  MoveJobRequest request;
  request.kind = kJobKindReplay;
  request.change = job.number;
  request.head = std::string(head);
  request.base = std::string(base);
  request.judged = job.judged;
  request.target = std::string(target);
  // The branch file's own target with the first ten characters of the base, such as
  // "main@0123456789". It can differ from `target`, which receives the configuration branch.
  request.on = fmt::format("{}@{}", job.to, core::first_chars(base, 10));
  request.config = job.config;
  return start_move_judging(service, repo, branch, request);
}

// A replay that cannot be judged is retired and the loop goes on, while a failed store read,
// digest or key ends the whole step with the error and leaves the rest queued for a later one.
Status replay_step(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   const seam::TenantStore& store) {
  using namespace detail_shadow_replays;
  HX_ASSIGN(const std::vector<Replay> queue, list_repo_replays(store, repo.repo));
  for (const Replay& replay : queue) {
    // 1. Too old.
    const uint64_t now = core::now_unix_secs();
    if (const std::optional<std::string> old = replay_age_text(replay.at, now)) {
      retire_replay(service, repo, replay, *old);
      continue;
    }
    // 2-3. The branch file on the configuration branch.
    const std::string config_branch = config_branch_of(repo, replay);
    auto rev = origin_default_branch(mirror, config_branch);
    // A branch that does not resolve hands its error to `loaded`, so both failures retire the
    // replay through the one test below.
    auto loaded = rev ? load_branch_file_at(mirror, replay.from, repo.repo, *rev, config_branch, config::Event::move())
                      : Result<LoadedBranchFile>(fail(std::move(rev.error())));
    if (!loaded) {
      retire_replay(service, repo, replay, fmt::format("no branch file for {} on {}", replay.from, config_branch));
      continue;
    }
    // 4. Its digest.
    HX_ASSIGN(const std::string digest, branch_file_digest(loaded->file));
    // 5. The head merged onto the base it was paired at.
    auto merge = zazo::merge_without_checkout(mirror, replay.base, replay.head, repo.identity);
    if (!merge) {
      retire_replay(service, repo, replay,
                    fmt::format("its head or base is gone from the mirror: {}", merge.error().to_string()));
      continue;
    }
    if (std::holds_alternative<zazo::MergeConflicts>(*merge)) {
      retire_replay(service, repo, replay, "its head and base no longer merge");
      continue;
    }
    // A head the base already contains makes no new merge commit, but that outcome names a commit
    // as well, and it is judged the same way.
    const std::string merged = std::holds_alternative<zazo::MergeMerged>(*merge)
                                   ? std::get<zazo::MergeMerged>(*merge).commit
                                   : std::get<zazo::MergeContained>(*merge).commit;
    // 6. The key its results are kept under: the branch file's, with the
    // rule paths the merge changes against the base.
    HX_ASSIGN(const std::string key, judged_config_key(mirror, loaded->file, digest, replay.base, merged, false, false));
    // 7-8. Compared once this install's verdict on it stands.
    HX_ASSIGN(const std::optional<core::MoveVerdict> verdict,
              replay_verdict(store, repo, replay, loaded->file.to, merged, key));
    // The verdict must have been reached against the very base this replay was paired with, as one
    // found through the head's pointer may belong to another. One from an outdated engine is
    // passed over, and the replay is judged anew.
    if (verdict && verdict->to_sha == replay.base && core::engine_is_current(verdict->engine, verdict->green)) {
      // Written before the replay is removed: a failure in between leaves it queued to be compared
      // again, where the other order could lose the comparison.
      HX_TRY(write_agreement(store, make_agreement(repo.repo, replay.number, replay.from, replay.to, replay.head,
                                                   *verdict, replay.theirs, "replay", now)));
      HX_TRY(remove_replay(store, repo.repo, replay.number));
      drop_change_ref(service, repo.repo, replay.number);
      continue;
    }
    // 9. Its job: one running is waited for; none starts unless capacity
    // is idle.
    if (replay_job_runs(service, repo, replay.from) || !has_idle_capacity(service)) continue;
    (void)start_job_gated(service, repo, replay.from, config_branch, replay.base, replay.head,
                          ReplayJob{replay.number, merged, digest, loaded->file.to});
  }
  return ok();
}

}  // namespace halvorix::daemon
