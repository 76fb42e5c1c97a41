/*
 * Keeps track of the moves that left a merge queue, names the culprits of red batches and prepares
 * checks of single moves. The shared state is `service.removed_set`: its `moves` hold who is out
 * and why, and its `named` hold which suspect was already blamed for which red verdict, both
 * accessed under its lock. `name_suspects` fills both, while `rejoin_removed` clears only `moves`,
 * so the blame outlasts a rejoin. For a check on its own, `alone_status` makes the merge commit
 * that `alone_job_request` takes as its commit to test. Culprit notes reach the stored verdict
 * through `note_on_verdict`.
 */
#include "daemon/service/train/red_batches.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/engine_stamp.hpp"
#include "core/move_verdict.hpp"
#include "core/train_model.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/commit_questions.hpp"
#include "daemon/service/train/move_texts.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "seam/warn_once.hpp"

namespace halvorix::daemon {

namespace detail_red_batches {

inline RepoTarget repo_target(std::string_view repo, std::string_view target) {
  return {std::string(repo), std::string(target)};
}

// A culprit's note on a red verdict (`note_on_verdict`); one that cannot be
// booked is warned about and the train goes on without it.
void note_culprit(TenantService& service, std::string_view repo, std::string_view target, std::string_view train_key,
                  std::string_view commit, const TrainEntry& entry, std::string_view note) {
  // The error ends here as a journal line, so callers carry on and cannot tell a booked note from
  // a failed one.
  auto noted = note_on_verdict(service, repo, target, train_key, commit, entry, note);
  if (noted) return;
  seam::journal_line(fmt::format("{} {}: culprit note #{} on {}", service.tenant, repo, entry.change.number,
                                 short_sha(commit)),
                     fmt::format("the note on #{} could not be added to the red verdict of {} into {}: {}",
                                 entry.change.number, short_sha(commit), target, noted.error().to_string()));
}

// The red verdict a suspect is named for: the red prefix's commit under the
// train key.
inline std::string red_verdict_id(std::string_view red_commit, std::string_view train_key) {
  // The train key is part of the id, so the same commit judged under another key is another red,
  // for which a suspect can be named afresh.
  return fmt::format("{}@{}", red_commit, train_key);
}

}  // namespace detail_red_batches

// ---- the removed set ---------------------------------------------------------

bool may_rejoin(const seam::TenantStore& store, std::string_view repo, std::string_view train_key,
                const TrainEntry& entry, bool screen) {
  // A prioritized move is let back before the store is read, and also under screening.
  if (entry.prioritized) return true;
  if (screen) return false;
  auto own = read_head_state(store, repo, entry.head);
  // The first test is for a failed read, the second for a missing state; both keep the move out. A
  // green state booked under another config does not count either.
  return own && *own && (*own)->config == train_key && (*own)->green;
}

// Moves are looked up by branch and head together. Removed moves that are not among `entries` stay
// in the set untouched, and can keep the record alive when the returned map is empty.
std::map<size_t, std::string> rejoin_removed(TenantService& service, std::string_view repo, std::string_view target,
                                             std::string_view train_key, const std::vector<TrainEntry>& entries,
                                             bool screen) {
  const seam::TenantStore store = service.tenant_store();
  const RepoTarget key = detail_red_batches::repo_target(repo, target);
  std::map<size_t, std::string> still;
  auto sets = service.removed_set.lock();
  auto record = sets->moves.find(key);
  if (record == sets->moves.end()) return still;
  auto& removed = record->second;
  for (const TrainEntry& e : entries) {
    // The membership test comes first, so the stored head state is read only for moves that are
    // really removed. That read happens with the lock held.
    auto it = removed.find(member_text(e.from, e.head));
    if (it != removed.end() && may_rejoin(store, repo, train_key, e, screen)) removed.erase(it);
  }
  // A second pass, so that the answer reflects the set after all the rejoins. The reasons are
  // copied and stay valid after the lock is released.
  for (size_t i = 0; i < entries.size(); ++i) {
    auto it = removed.find(member_text(entries[i].from, entries[i].head));
    if (it != removed.end()) still.emplace(i, it->second);
  }
  // Must come last: `removed` refers into this record and dangles once it is erased.
  if (removed.empty()) sets->moves.erase(record);
  return still;
}

void remove_from_queue(TenantService& service, std::string_view repo, std::string_view target,
                       std::string_view member, std::string_view reason) {
  auto sets = service.removed_set.lock();
  // Creates the record when needed and replaces an earlier reason for the same member. `named` is
  // left alone, so the move can still be named as a suspect later.
  sets->moves[detail_red_batches::repo_target(repo, target)][std::string(member)] = std::string(reason);
}

std::map<std::string, std::string> removed_moves(TenantService& service, std::string_view repo,
                                                 std::string_view target) {
  auto sets = service.removed_set.lock();
  auto it = sets->moves.find(detail_red_batches::repo_target(repo, target));
  // Copied while the lock is held, so the caller can read the result without it.
  return it == sets->moves.end() ? std::map<std::string, std::string>{} : it->second;
}

// ---- attribution ---------------------------------------------------------------

std::map<size_t, std::string> name_suspects(TenantService& service, std::string_view repo, std::string_view target,
                                            std::string_view train_key, std::string_view red_commit,
                                            const std::vector<TrainEntry>& entries,
                                            const std::map<size_t, std::string>& texts) {
  using namespace detail_red_batches;
  const RepoTarget key = repo_target(repo, target);
  const std::string red = red_verdict_id(red_commit, train_key);
  // The suspects not yet named for this red. They are picked under the lock, noted without it, and
  // recorded under it again.
  std::map<size_t, std::string> fresh;
  {
    auto sets = service.removed_set.lock();
    for (const auto& [entry, text] : texts) {
      // Indexes past the end are dropped here, which is what lets the two loops below index
      // `entries` unchecked.
      if (entry >= entries.size()) continue;
      const std::string member = member_text(entries[entry].from, entries[entry].head);
      // Say a suspect was removed, turned green and rejoined, and the same red still stands: it is
      // found here and left out. If nobody else is fresh, the empty answer sends the red to
      // bisection.
      if (sets->named.contains({key.first, key.second, red, member})) continue;
      fresh.emplace(entry, text);
    }
  }
  // The lock is not held while the verdicts are read and booked.
  for (const auto& [entry, text] : fresh)
    note_culprit(service, repo, target, train_key, red_commit, entries[entry], text);
  auto sets = service.removed_set.lock();
  for (const auto& [entry, text] : fresh) {
    const std::string member = member_text(entries[entry].from, entries[entry].head);
    sets->moves[key][member] = text;
    // Recorded even when the note could not be booked, so a failed note does not make the suspect
    // fresh again on the next pass.
    sets->named.assign({key.first, key.second, red, member}, true);
  }
  return fresh;
}

std::vector<RedCandidate> bisection_candidates(std::string_view tip, std::span<const PrefixEntry> prefixes,
                                               const std::vector<TrainEntry>& entries, size_t from, size_t to) {
  std::vector<RedCandidate> out;
  std::vector<MergeStep> steps;
  // Positions count from 1 and the upper end is clamped to the chain: with from 2, to 5 and four
  // prefixes, positions 3 and 4 are asked for. An empty range gives no candidates.
  for (size_t k = from + 1; k <= std::min(to, prefixes.size()); ++k) prefix_step(prefixes, tip, k, steps);
  for (MergeStep& step : steps) {
    // A step's member is an index into `entries`; one out of range has no head to offer and is
    // skipped.
    if (step.member >= entries.size()) continue;
    out.push_back({std::move(step.from), entries[step.member].head, step.member});
  }
  return out;
}

// ---- alone status and alone checks ---------------------------------------------

std::string_view job_state_word(uint8_t state) {
  switch (state) {
    case 0: return "waiting to start";
    case 1: return "judging";
    // The empty word means that no job is known. `requested_word` turns it into "asked", while
    // `alone_status` passes it on as it is.
    default: return "";
  }
}

std::string_view requested_word(uint8_t state) {
  std::string_view word = job_state_word(state);
  return word.empty() ? std::string_view("asked") : word;
}

Result<std::optional<AloneStatus>> alone_status(TenantService& service, const Repo& repo,
                                                const std::filesystem::path& mirror, std::string_view target,
                                                std::string_view train_key, std::string_view tip,
                                                const TrainEntry& entry, const JobStateOf& job_state) {
  HX_ASSIGN(zazo::Joined joined, zazo_trial_merge(service, repo, mirror, tip, entry.head, repo.identity));
  AloneStatus status;
  // A fast-forward and a real merge both yield a commit to test. Any other outcome is a success
  // without a status, and returns before anything is pinned.
  if (const auto* ff = std::get_if<zazo::JoinedFf>(&joined)) status.commit = ff->at;
  else if (const auto* merged = std::get_if<zazo::JoinedMerged>(&joined)) status.commit = merged->at;
  else return std::optional<AloneStatus>{};
  HX_TRY(pin_commit(service, repo, mirror, status.commit));
  HX_ASSIGN(std::optional<core::MoveVerdict> verdict,
            read_move_verdict(service.tenant_store(), verdict_file_path(repo.repo, status.commit, train_key)));
  // All three tests must hold, or the verdict is passed over and the word comes from the job table
  // as if there were none. An outdated red is therefore not shown as "red".
  if (verdict && verdict_still_applies(service, repo.repo, mirror, *verdict, target, tip) &&
      core::engine_is_current(verdict->engine, verdict->green)) {
    // Red only through checks the target's own red blocked is no failure
    // of the move's.
    status.word = verdict->green                          ? "green"
                   : core::counts_as_red_verdict(*verdict) ? "red"
                                                           : std::string(core::prefix_state_word(core::PrefixState::blocked));
  } else {
    status.word = std::string(job_state_word(job_state(status.commit)));
  }
  return std::optional<AloneStatus>(std::move(status));
}

std::string alone_reason(const std::optional<std::vector<uint64_t>>& conflicts_with,
                         const std::optional<std::string>& removed_reason) {
  // A conflict wins over a removal when both are given. Conflicts with changes 12 and 15 read "it
  // conflicts with #12 #15 ahead".
  if (conflicts_with) return fmt::format("it conflicts with {} ahead", change_names(*conflicts_with, " "));
  if (removed_reason) return fmt::format("removed from the merge queue: {}", *removed_reason);
  return "it may be what fails a batch in the merge queue";
}

TrainJobRequest alone_job_request(std::string_view tenant, std::string_view repo, std::string_view target,
                                  std::string_view train_key, std::string_view tip, const TrainEntry& entry,
                                  std::string_view alone_commit, std::string_view reason, bool put_first) {
  TrainJobRequest r;
  // Keyed by the merged commit and not by the move's head, so a merge onto a new tip that gives
  // another commit gets another key. The reason, the eta and the priority are not in the key, so a
  // change in them alone keeps it.
  r.key = key_digest4(repo, entry.from, alone_commit, train_key);
  r.tenant = std::string(tenant);
  r.repo = std::string(repo);
  r.from = entry.from;
  r.train_commit = std::string(alone_commit);
  r.config_branch = entry.config_branch;
  r.label = fmt::format("{}@{} (on its own: {})", target, short_sha(tip), reason);
  r.to = std::string(target);
  r.train_key = std::string(train_key);
  r.head = entry.head;
  // The full tip; the label carries only its short form.
  r.made_onto = std::string(tip);
  r.eta_secs = entry.eta_secs;
  r.priority = entry.priority;
  r.expected_merges = 0;
  r.put_first = put_first;
  // The move is the only rider, so the result concerns no other change.
  r.riders.emplace_back(entry.from, entry.head);
  return r;
}

// ---- bisection and culprits ------------------------------------------------------

std::vector<size_t> bisection_probes(size_t from, size_t to) {
  std::vector<size_t> out;
  // From 0 to 4 the probes are 2, 3 and 4; from 2 to 4 they are 3 and 4. From 0 to 1 there are
  // none, as the start is already past the end.
  for (size_t k = std::max<size_t>(from + 1, 2); k <= to; ++k) out.push_back(k);
  return out;
}

std::string lone_red_culprit_text(size_t n) {
  // Position 3 gives "2 change(s)". The test for 0 keeps the unsigned subtraction from wrapping to
  // a huge count.
  return fmt::format("red on top of the {} change(s) ahead, which are green without it", n > 0 ? n - 1 : 0);
}

std::string_view lone_red_how(size_t n, size_t prefixes) {
  return n == 1 && prefixes == 1 ? "alone" : "bisect";
}

std::string culprit_note(const TrainEntry& entry, std::string_view note) {
  // The opening "#number " is what `note_on_verdict` looks for to find a change's earlier note, so
  // the two formats must stay alike.
  return fmt::format("#{} {}: {}", entry.change.number, entry.from, note);
}

Status note_on_verdict(TenantService& service, std::string_view repo, std::string_view, std::string_view train_key,
                        std::string_view commit, const TrainEntry& entry, std::string_view note) {
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(std::optional<core::MoveVerdict> verdict, read_verdict(store, repo, commit, train_key));
  // A missing verdict is a success with nothing done, while a failed read is given back as an
  // error.
  if (!verdict) return ok();
  // A change has one note in a verdict: the first one stands.
  const std::string prefix = fmt::format("#{} ", entry.change.number);
  if (std::any_of(verdict->notes.begin(), verdict->notes.end(),
                  [&](const std::string& n) { return n.starts_with(prefix); }))
    return ok();
  verdict->notes.push_back(culprit_note(entry, note));
  // The whole verdict is booked again with the added note, not the note alone.
  return book_move_verdict(store, *verdict);
}

bool note_lone_red(TenantService& service, std::string_view repo, std::string_view target,
                   std::string_view train_key, std::string_view prefix_commit, const TrainEntry& culprit, size_t n,
                   const RaiseCulpritItem& raise_culprit_item) {
  auto verdict = read_verdict(service.tenant_store(), repo, prefix_commit, train_key);
  // A failed read and a missing verdict are treated alike: no note, no work item, and false.
  if (!verdict || !*verdict) return false;
  detail_red_batches::note_culprit(service, repo, target, train_key, prefix_commit, culprit,
                                   lone_red_culprit_text(n));
  // The verdict as booked now, with the note.
  auto noted = read_verdict(service.tenant_store(), repo, prefix_commit, train_key);
  // `verdict` was read before the note was added, so the fresh copy is preferred and the older one
  // serves when the second read fails. Both live until the function returns, which keeps the
  // reference valid.
  const core::MoveVerdict& given = noted && *noted ? **noted : **verdict;
  // An empty callback is skipped, and the answer is still true.
  if (raise_culprit_item) raise_culprit_item(given);
  return true;
}

}  // namespace halvorix::daemon
