/*
 * Runs one mechanical merge attempt from claim to result. start_attempt claims the table entry,
 * copies the inputs and detaches a thread on run_attempt, which calls run_trial without holding a
 * lock and then takes the entries lock to fold the outcome in. The attempt id taken at the claim
 * ties the two ends together: a result whose id, head or tip no longer matches the entry is
 * discarded along with its ref. Infrastructure failures go through fold_retry, which either
 * schedules another try or ends the entry as failed.
 */
#include "daemon/service/conflicts/attempt.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "config/repo_settle.hpp"
#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/side_threads.hpp"
#include "daemon/boot/hide_install_compute.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/conflicts/remerge.hpp"
#include "daemon/service/conflicts/settled_files.hpp"
#include "daemon/service/regen/settle_on_compute.hpp"
#include "daemon/service/service.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/trial_merge.hpp"

namespace halvorix::daemon::conflicts {

namespace detail_attempt {

// What a worker found.
struct Outcome {
  Attempt attempt;
  SettledList settled;
  std::optional<Explanation> explanation;
  std::optional<std::string> infra;  // an infrastructure failure to retry
  std::optional<std::string> resolution;
};

// A conflict that stays: its files, and what each side changed.
Outcome stays_outcome(const zazo::ConflictReport& report) {
  // Neither settled files nor a resolution are set, so run_attempt has no ref to delete for this
  // outcome.
  Outcome out;
  out.attempt = Real{report.conflicted};
  Explanation ex;
  ex.files = report.conflicted;
  ex.summary = report.excerpts;
  ex.mechanical = report.touched;
  ex.target_diff = report.target_diff;
  ex.change_diff = report.change_diff;
  ex.merge_base = report.merge_base;
  out.explanation = std::move(ex);
  return out;
}

// Maps the trial merge's result to an Outcome: resolved at once, left to drivers and regeneration
// on compute, or still in conflict. Only the two resolved paths set resolution, the commit whose
// ref someone must later drop.
Outcome run_trial(TenantService& service, ConflictTable& table, const AttemptInputs& in) {
  Outcome out;
  // The repo file is read at the target's tip, so edits the change itself makes to that file do
  // not govern its own merge. The one-shot policy, by contrast, is looked up for the change's
  // branch and head.
  const auto file = repo_file_at_commit(in.mirror, in.onto);
  const auto one_shot = one_shot_policy(table, in.repo.repo, in.from, in.head).value_or(std::vector<config::MergeRule>{});
  zazo::TrialInputs trial;
  trial.repo_dir = in.mirror;
  trial.scratch_dir = in.scratch;
  trial.change_label = in.from;
  trial.target_label = in.to;
  trial.change_head = in.head;
  trial.target_head = in.onto;
  trial.identity = in.repo.identity;
  auto classify = config::repo_file_classifier(file, one_shot, in.merge_attr);
  auto result = zazo::trial_merge_settle(trial, *table.drivers, classify);
  if (!result) {
    // The tenant sees the failure with the install's own compute unnamed.
    out.attempt = Failed{hide_install_compute(service.home, result.error().to_string())};
    return out;
  }
  if (auto* resolved = std::get_if<zazo::TrialResolved>(&*result)) {
    std::vector<std::string> files;
    for (const auto& [path, how] : resolved->settled) files.push_back(path);
    out.attempt = Resolved{resolved->commit, std::move(files)};
    out.settled = resolved->settled;
    out.resolution = resolved->commit;
  } else if (auto* follow = std::get_if<zazo::TrialFollowUp>(&*result)) {
    // The files left on the target's side are merged by their drivers and
    // regenerated on compute.
    regen::SettleInputs settle;
    settle.repo = in.repo;
    settle.mirror = in.mirror;
    // The settling gets a directory beside the trial's scratch directory, not inside it.
    settle.scratch = in.scratch.string() + ".settle";
    settle.target_branch = in.to;
    settle.target_tip = in.onto;
    settle.change_branch = in.from;
    settle.change_head = in.head;
    settle.merged_commit = follow->commit;
    settle.driver_files = follow->driver_files;
    settle.regenerated_files = follow->regenerate_files;
    for (const zazo::SettledFile& f : follow->settled)
      settle.policy_settled.push_back(regen::PolicySettled{f.path, f.description, f.rule});
    auto settled = regen::regenerate_and_unpin(service, settle);
    if (!settled) {
      const std::string why = hide_install_compute(service.home, settled.error().to_string());
      // Compute that did not run says nothing about the merge, so it goes to infra and may be
      // tried again; any other error fails the attempt for this head and tip.
      if (regen::compute_did_not_run(settled.error())) out.infra = why;
      else out.attempt = Failed{why};
    } else if (auto* done = std::get_if<regen::Settled>(&*settled)) {
      std::vector<std::string> files;
      for (const auto& [path, how] : done->files) files.push_back(path);
      out.attempt = Resolved{done->commit, std::move(files)};
      out.settled = done->files;
      out.resolution = done->commit;
    } else {
      // Regeneration can still end in a conflict; the whole outcome is then replaced.
      out = stays_outcome(std::get<regen::ConflictStays>(*settled).report);
    }
  } else {
    out = stays_outcome(std::get<zazo::TrialConflicted>(*result).report);
  }
  return out;
}

}  // namespace detail_attempt

// The check and the change happen under one lock, so the entry cannot move between them. The
// current attempt state is not consulted: a second claim on the same head and tip takes a new id,
// and the earlier worker's result no longer matches.
std::pair<bool, uint64_t> claim_attempt(ConflictTable& table, std::string_view repo, std::string_view from,
                                        std::string_view head, std::string_view onto, uint64_t now) {
  // fetch_add gives the value before the addition, so ids start at 1 and the entry's default of 0
  // belongs to no worker. Refused claims use up an id too.
  const uint64_t id = table.attempt_counter.fetch_add(1) + 1;
  auto entries = table.entries.lock();
  auto it = entries->find({std::string(repo), std::string(from)});
  if (it == entries->end() || it->second.head != head || it->second.onto != onto || now < it->second.retry_at)
    return {false, id};
  it->second.attempt = Running{};
  it->second.infra.reset();
  it->second.since = now;
  it->second.attempt_id = id;
  return {true, id};
}

// The caller holds the entries lock. The age runs from seen, not from the latest claim, so retries
// do not extend the allowance. With limit 600, regen_secs 120, seen 1000 and delay 30, a failure
// at 1719 has age 719 and is tried again from 1749; one at 1720 has reached 720 and becomes Failed
// with timed_out set.
void fold_retry(ConflictEntry& entry, std::string_view infra, uint64_t now, uint64_t limit, uint64_t retry_delay) {
  const uint64_t allowed = limit + entry.regen_secs;
  // A clock that stepped back gives age 0 instead of wrapping round to a huge unsigned number.
  const uint64_t age = now > entry.seen ? now - entry.seen : 0;
  if (age < allowed) {
    entry.infra = std::string(infra);
    entry.attempt = Untried{};
    entry.retry_at = now + retry_delay;
  } else {
    entry.attempt = Failed{fmt::format("compute did not run it within {} s: {}", allowed, infra)};
    entry.timed_out = true;
  }
}

// The branch fix/é-1 becomes fix___1. Different branches can flatten to the same text, such as a/b
// and a-b, and the hash of the unflattened name keeps them apart.
std::string attempt_job_name(std::string_view repo, std::string_view from, std::string_view head,
                             std::string_view onto) {
  std::string safe;
  // Every character that is not an ASCII letter or digit is one underscore,
  // a character of several bytes included.
  for (size_t i = 0; i < from.size();) {
    const unsigned char c = static_cast<unsigned char>(from[i]);
    size_t len = 1;
    // The lead byte gives the length of the UTF-8 sequence, so its continuation bytes are skipped
    // together with it.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    safe += alnum ? static_cast<char>(c) : '_';
    // A sequence cut off at the end of the name must not carry the index past it.
    i += std::min(len, from.size() - i);
  }
  return fmt::format("{}-{}-{}-{}-{}", repo_file_key(repo), safe, base::sha256_hex(from).substr(0, 8),
                     head.substr(0, 12), onto.substr(0, 12));
}

void start_attempt(const std::shared_ptr<TenantService>& service, const Repo& repo, std::string_view from,
                   std::string_view to, std::string_view head, std::string_view onto,
                   const std::filesystem::path& mirror, zazo::MergeAttrLookup merge_attr) {
  auto table = service->conflict_table;
  const auto [claimed, id] = claim_attempt(*table, repo.repo, from, head, onto, core::now_unix_secs());
  if (!claimed) return;
  AttemptInputs in;
  in.repo = repo;
  in.from = std::string(from);
  in.to = std::string(to);
  in.head = std::string(head);
  in.onto = std::string(onto);
  in.mirror = mirror;
  // The attempt id ends the path, so two attempts on the same head and tip never share a scratch
  // directory.
  in.scratch = service->home / "unstick" / service->tenant /
               fmt::format("{}-{}", attempt_job_name(repo.repo, from, head, onto), id);
  in.id = id;
  in.merge_attr = std::move(merge_attr);
  // The inputs may already have been moved from when the thread fails to start, so the handler
  // below works from the parameters and the id alone.
  try {
    std::thread(run_attempt, service, table, std::move(in)).detach();
  } catch (const std::system_error& e) {
    // No thread: the claimed attempt is put back to be tried again later,
    // rather than left running for ever or ending the daemon.
    auto entries = table->entries.lock();
    auto it = entries->find({repo.repo, std::string(from)});
    if (it != entries->end() && it->second.attempt_id == id && std::holds_alternative<Running>(it->second.attempt))
      fold_retry(it->second, fmt::format("no thread for the attempt: {}", e.what()), core::now_unix_secs(),
                 table->attempt_limit, table->retry_delay);
  }
}

void run_attempt(std::shared_ptr<TenantService> service, std::shared_ptr<ConflictTable> table, AttemptInputs in) {
  using namespace detail_attempt;
  // Kept in an optional so that it can be taken down before the retry wait, while the function is
  // still running.
  std::optional<SideThreadMark> mark;
  mark.emplace(service->tenant, std::string(kConflictWorkerThread));
  Outcome out;
  try {
    std::error_code ec;
    std::filesystem::create_directories(in.scratch.parent_path(), ec);
    out = run_trial(*service, *table, in);
  } catch (...) {
    // An exception escaping a detached thread would end the process, so it becomes a failed
    // attempt. The fresh Outcome leaves no half-filled fields behind.
    out = Outcome{};
    out.attempt = Failed{"the attempt panicked"};
  }
  bool kept_resolution = false;
  bool retry = false;
  uint64_t retry_at = 0;
  {
    auto entries = table->entries.lock();
    auto it = entries->find({in.repo.repo, in.from});
    // Folds the result in only if this worker still owns the entry. The id matters even when head
    // and tip agree, since a later claim may have taken the same pair.
    if (it != entries->end() && it->second.head == in.head && it->second.onto == in.onto &&
        std::holds_alternative<Running>(it->second.attempt) && it->second.attempt_id == in.id) {
      ConflictEntry& e = it->second;
      if (out.infra) {
        fold_retry(e, *out.infra, core::now_unix_secs(), table->attempt_limit, table->retry_delay);
        // fold_retry leaves Untried when another try is allowed and Failed when time is up, so the
        // state tells which it chose.
        retry = std::holds_alternative<Untried>(e.attempt);
        retry_at = e.retry_at;
      } else {
        e.attempt = out.attempt;
        if (std::holds_alternative<Resolved>(out.attempt)) {
          e.settled = out.settled;
          kept_resolution = true;
        }
        if (out.explanation) e.explanation = out.explanation;
      }
    }
  }
  // No entry refers to this commit, so its ref goes now. For a kept resolution the ref has to stay
  // until push_resolution has used the commit.
  if (out.resolution && !kept_resolution)
    (void)zazo::run_git(in.mirror, {"update-ref", "-d", fmt::format("refs/halvorix/resolved/{}", *out.resolution)});
  // The repo is marked even when the result was discarded, so a pass looks at the entry as it now
  // stands.
  events::mark_repo_due(*service, in.repo.repo, "mark");
  mark.reset();
  if (!retry) return;
  // The wait holds only a weak reference, so a sleeping worker does not keep the service alive.
  // The second mark comes once retry_at is reached, because claim_attempt refuses the entry before
  // then.
  std::weak_ptr<TenantService> weak = service;
  service.reset();
  const uint64_t now = core::now_unix_secs();
  if (retry_at > now) std::this_thread::sleep_for(std::chrono::seconds(retry_at - now));
  if (auto again = weak.lock()) events::mark_repo_due(*again, in.repo.repo, "mark");
}

}  // namespace halvorix::daemon::conflicts
