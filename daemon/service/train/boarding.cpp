/*
 * Decides whether a move may join the merge queue, from the results its early checks have on its
 * own head. `note_check_result` and `note_check_text` record ended checks in the service's memory;
 * `boarding_text` picks the early checks, lays the head's stored verdict over the remembered
 * results, and returns a reason to wait or none. The tallies link the two sides: ended checks
 * raise them, and their failure rates help choose the early checks. Early results are keyed by
 * `check_note_field`, so writers and readers must build that key the same way.
 */
#include "daemon/service/train/boarding.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service_routines.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_boarding {

// Counts heads, not single checks. The test comes before the insert and uses "greater than", so
// the map can reach 10,001 heads before the next result empties it.
constexpr size_t kMostEarlyResults = 10'000;

}  // namespace detail_boarding

void tally_verdict(CheckTallies& tallies, const core::MoveVerdict& verdict) {
  for (const auto& [check, word] : verdict.checks) {
    const OutcomeClass cls = outcome_word_class(word);
    // A word that is neither a pass nor a failure leaves the rate alone: a check that passed,
    // failed and was undecided in three verdicts counts two runs and one red.
    if (cls == OutcomeClass::other) continue;
    CheckTally& t = tallies[check];
    ++t.runs;
    if (cls == OutcomeClass::failing) ++t.reds;
  }
}

// Returns a copy, so callers work on it without holding the lock.
CheckTallies check_tallies_of(TenantService& service, std::string_view repo, const seam::TenantStore& store) {
  {
    // The read lock ends with this scope and must, since the same member is locked for writing
    // below.
    auto tallies = service.check_tallies.read();
    if (auto it = tallies->find(std::string(repo)); it != tallies->end()) return it->second;
  }
  // Built without a lock; of two builders the first insert wins.
  CheckTallies built;
  if (auto verdicts = list_repo_verdicts(store, repo))
    for (const core::MoveVerdict& v : *verdicts) tally_verdict(built, v);
  auto tallies = service.check_tallies.lock();
  // `try_emplace` leaves an entry that is already there untouched, so counts that
  // `note_check_result` added after another builder's insert are not overwritten.
  return tallies->try_emplace(std::string(repo), std::move(built)).first->second;
}

namespace detail_boarding {

// The share of the check's tallied runs that were red; none before it ran.
std::optional<double> fail_rate_of(const CheckTallies& tallies, const std::string& check) {
  // The test for zero runs guards the division; 3 reds in 12 runs give 0.25.
  if (auto it = tallies.find(check); it != tallies.end() && it->second.runs != 0)
    return static_cast<double>(it->second.reds) / static_cast<double>(it->second.runs);
  return std::nullopt;
}

}  // namespace detail_boarding

CheckEstimator check_duration_estimate(seam::TenantStore store, std::string first, std::string second,
                                       CheckTallies tallies) {
  // The callable owns its store handle, key parts and tallies, so it may be kept after the
  // caller's own variables are gone. The tallies are a snapshot and do not follow later results.
  return [store = std::move(store), first = std::move(first), second = std::move(second),
          tallies = std::move(tallies)](const std::string& check) {
    CheckEstimate e;
    e.secs = store::median_recent_duration(store, hashed_run_key(first, second, check));
    e.fail_rate = detail_boarding::fail_rate_of(tallies, check);
    return e;
  };
}

bool is_current_red(const core::MoveVerdict& verdict) {
  return !verdict.green && core::engine_is_current(verdict.engine, false);
}

std::set<std::string> early_checks_of(TenantService& service, std::string_view repo, const seam::TenantStore& store,
                                      const config::BranchFile& file) {
  // With `screen` on, history plays no part, so neither tallies nor durations are read.
  if (file.screen) {
    std::set<std::string> every;
    for (const auto& [name, check] : file.checks) every.insert(name);
    return every;
  }
  CheckTallies tallies = check_tallies_of(service, repo, store);
  // Over the service's own store, each check's median is the one the round
  // keeps for the judging's estimates (read again after a timing write).
  if (const seam::TenantStore own = service.tenant_store(); store.store == own.store && store.tenant == own.tenant)
    return choose_early_checks(file, [&](const std::string& check) {
      CheckEstimate e;
      // Asked with a set of one, so the figure belongs to this check alone. When it is not known,
      // `secs` stays unset rather than becoming zero.
      if (const auto [known, secs] = zazo_duration_estimate(service, repo, file.to, std::set<std::string>{check}); known)
        e.secs = secs;
      e.fail_rate = detail_boarding::fail_rate_of(tallies, check);
      return e;
    });
  return choose_early_checks(file, check_duration_estimate(store, std::string(repo), file.to, std::move(tallies)));
}

Result<std::optional<std::string>> boarding_text(TenantService& service, std::string_view repo,
                                                 const seam::TenantStore& store, const config::BranchFile& file,
                                                 std::string_view head, std::string_view head_branch) {
  // 1. The early checks.
  const std::set<std::string> early = early_checks_of(service, repo, store, file);
  // With nothing to wait for, the move boards before the stored state is read, so a read failure
  // cannot hold it back.
  if (early.empty()) return std::optional<std::string>{};
  // 2. The results of the head's own jobs.
  std::map<std::string, bool> results;
  {
    auto held = service.early_results.lock();
    if (auto it = held->find({std::string(repo), check_note_field(head_branch, head)}); it != held->end())
      for (const auto& [check, result] : it->second) results.emplace(check, result.passed);
  }
  // 3. The head's stored state: a decided result stands; one being judged
  // again is no longer a failure.
  std::map<std::string, bool> decided;
  HX_ASSIGN(const std::optional<core::MoveVerdict> state, read_head_state(store, repo, head));
  // A state recorded for a different commit says nothing about this head and is ignored.
  if (state && state->head == head)
    for (const auto& [check, word] : state->checks) {
      const OutcomeClass cls = outcome_word_class(word);
      if (cls == OutcomeClass::other) {
        // Dropping the remembered failure makes the check pending in step 4 instead of failed. A
        // remembered pass is kept.
        if (auto it = results.find(check); it != results.end() && !it->second) results.erase(it);
        continue;
      }
      // The stored result replaces the remembered one, and `decided` records that it came from the
      // store, which later selects the wording of a refusal.
      results[check] = decided[check] = cls == OutcomeClass::passing;
    }
  // 4. The early checks against the results.
  const bool screen = file.screen;
  std::vector<std::string> failed, pending;
  for (const std::string& name : early) {
    auto it = results.find(name);
    if (it == results.end()) pending.push_back(name);
    else if (!it->second) failed.push_back(name);
  }
  // Failures are reported ahead of pending checks, so one failed and three still running gives the
  // failure text.
  if (!failed.empty()) {
    std::vector<std::string> left;
    bool stored_red = false;
    for (const std::string& name : failed) {
      auto d = decided.find(name);
      if (d != decided.end() && d->second) continue;
      // One stored failure is enough for the firm refusal. If `lint` is red in the store and
      // `unit` only in the head's own run, the text names both.
      stored_red = stored_red || d != decided.end();
      left.push_back(name);
    }
    if (stored_red)
      return std::optional<std::string>(fmt::format("{} on its own ({}): it does not join the merge queue for {}",
                                                    screen ? "a check fails" : "an early check fails", core::joined(left, ", "),
                                                    file.to));
    // Reached when no failure is in the stored state, so the wording leaves room for the result to
    // change.
    return std::optional<std::string>(
        fmt::format("{} failed on this head's own run, which is not a check result yet (it is compared with {} "
                    "first): it joins the merge queue for {} only once its checks pass",
                    core::joined(failed, ", "), file.to, file.to));
  }
  if (!pending.empty())
    return std::optional<std::string>(
        fmt::format("testing on its own before it joins the merge queue for {}: {} first ({} still to come)", file.to,
                    screen ? "every check" : "its early checks", core::joined(pending, ", ")));
  // Every early check now has a passing result.
  return std::optional<std::string>{};
}

void note_check_result(TenantService& service, std::string_view repo, std::string_view head_branch,
                       std::string_view head, std::string_view check, bool passed, EarlyRunFacts run) {
  if (head_branch.empty() || head.empty()) return;
  bool emptied = false;
  {
    auto held = service.early_results.lock();
    if (held->size() > detail_boarding::kMostEarlyResults) {
      // Emptied before the new result goes in, so that result survives. Heads that lose theirs
      // show as pending unless their stored state decides them.
      held->clear();
      emptied = true;
    }
    (*held)[{std::string(repo), check_note_field(head_branch, head)}][std::string(check)] =
        EarlyResult{passed, std::move(run)};
  }
  // The notes go with the results; both are leaf locks, so one after the other.
  if (emptied) service.check_texts.lock()->clear();
  auto tallies = service.check_tallies.lock();
  // A repo without a tally is left without one: an entry holding just this run would be taken by
  // `check_tallies_of` for the full history, and the booked verdicts would never be read.
  if (auto it = tallies->find(std::string(repo)); it != tallies->end()) {
    CheckTally& t = it->second[std::string(check)];
    ++t.runs;
    if (!passed) ++t.reds;
  }
}

void note_check_text(TenantService& service, std::string_view repo, std::string_view field,
                     std::string_view head_branch, std::string_view check, bool passed, std::string_view text) {
  (void)passed;  // the note keeps the text whatever the result
  // The head is part of the note but not of its key, so a check that ran on an older head and then
  // a newer one keeps just the later text.
  CheckNote note{std::string(field), std::string(head_branch), std::string(text), core::now_unix_secs()};
  auto held = service.check_texts.lock();
  (*held)[{std::string(repo), std::string(head_branch)}][std::string(check)] = std::move(note);
}

std::string check_note_field(std::string_view branch, std::string_view head) {
  return fmt::format("{} {}", branch, head);
}

std::string latest_check_text(TenantService& service, std::string_view repo, std::string_view filter,
                              std::string_view branch) {
  std::optional<std::map<std::string, CheckNote>> notes;
  {
    auto held = service.check_texts.lock();
    // The notes are copied out under the lock, so the pointer used below refers to the local copy
    // and stays valid after unlocking.
    notes = stacked_latest(
        *held, repo, branch, [&](const CheckNote& note) { return note.field.starts_with(filter); },
        [](const CheckNote& note) { return note.at; });
  }
  if (!notes) return std::string();
  // Of the branch's notes, the newest (the first check of the newest time).
  const CheckNote* newest = nullptr;
  for (const auto& [check, note] : *notes)
    if (!newest || note.at > newest->at) newest = &note;
  return newest->text;
}

EarlyRuns early_check_runs(TenantService& service, std::string_view repo, std::string_view branch,
                           std::string_view head) {
  EarlyRuns out;
  // An empty head would leave a field of branch and blank, which is a prefix of every head of that
  // branch.
  if (head.empty()) return out;
  const std::string field = check_note_field(branch, head);
  std::optional<Stacked<std::map<std::string, EarlyResult>>> first;
  {
    auto held = service.early_results.lock();
    first = stacked_first(*held, repo, field, [](const EarlyResult&) { return true; });
  }
  if (!first) return out;
  // Cuts the branch and the blank from the matched field to recover the full head: with branch
  // `fix/a`, `fix/a 3c9e` is cut at position 6 and gives `3c9e`, even if the caller passed just
  // `3c`.
  out.head = first->second.substr(branch.size() + 1);
  out.checks = std::move(first->entries);
  return out;
}

}  // namespace halvorix::daemon
