#pragma once
// Red batches: what the train step does when a batch goes red. The removed
// set (per repo and target, the moves that left the merge queue because a
// round found them red or suspect, each with its reason) and who may rejoin
// it; the alone status of a move (its head merged alone onto the tip, with
// what is known of its own check there) and the job request of its check on
// its own; the handling of the suspects attribution names; and the note and
// work item a culprit receives.
// Calls: jobs/'s plans (trial merges, pins), booking/'s verdict files and
// the tenant store. Called by: the train step, once per train and step.
//
// A suspect is named once for one red verdict (the red prefix's commit under
// the train key): a suspect that rejoins while the same red verdict stands is
// not removed again, and the red is then bisected as one attribution did not
// explain. Without this the step would remove, re-admit and name the same
// move again, pass after pass.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/train/train_routines.hpp"
#include "daemon/service/train/red_evidence.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "daemon/service/train/train_job_request.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// ---- the removed set ---------------------------------------------------------

// Whether a removed move may rejoin: it asked to go first, or, without
// screened boarding, its head's stored state is a verdict booked under the
// train key (`config`) that is green. A read error counts as not green.
bool may_rejoin(const seam::TenantStore& store, std::string_view repo, std::string_view train_key,
                const TrainEntry& entry, bool screen);

// The step's rejoin test (under the removed-set lock): drops from the
// removed set of (repo, target) every move of `entries` that may rejoin,
// removes the record when nothing is left, and gives the entries still
// removed (entry index -> why it left). They do not ride in the train and are
// tested on their own.
std::map<size_t, std::string> rejoin_removed(TenantService& service, std::string_view repo, std::string_view target,
                                             std::string_view train_key, const std::vector<TrainEntry>& entries,
                                             bool screen);

// Puts a move in the removed set of (repo, target) under its member text.
void remove_from_queue(TenantService& service, std::string_view repo, std::string_view target,
                       std::string_view member, std::string_view reason);

// The removed set of (repo, target): member text -> reason (a copy).
std::map<std::string, std::string> removed_moves(TenantService& service, std::string_view repo,
                                                 std::string_view target);

// ---- attribution ---------------------------------------------------------------

// Acts on the suspects attribution named (`texts`: entry -> suspect text,
// `suspect_texts`' answer) for the red prefix whose commit is `red_commit`.
// Each suspect not yet named for this red verdict gets the note "#{} {}: {}"
// on that verdict (`note_on_verdict`), goes into the removed set with its
// text as the reason, and is recorded as named. Gives those suspects: the
// step records the round and their failures and runs again; when none is
// left the red is bisected as if attribution had named nobody. A note that
// cannot be booked is warned about in the daemon's log and holds nothing
// back: the suspect leaves the queue all the same.
std::map<size_t, std::string> name_suspects(TenantService& service, std::string_view repo, std::string_view target,
                                            std::string_view train_key, std::string_view red_commit,
                                            const std::vector<TrainEntry>& entries,
                                            const std::map<size_t, std::string>& texts);

// What attribution is asked about for a bisection (from, to): for each
// position k of from + 1 .. to, the commit before it (the tip for k = 1),
// its move's head and its entry. `prefixes` are the chain's prefixes in
// order (the commit and the entry that made each).
std::vector<RedCandidate> bisection_candidates(std::string_view tip, std::span<const PrefixEntry> prefixes,
                                               const std::vector<TrainEntry>& entries, size_t from, size_t to);

// ---- alone status and alone checks ---------------------------------------------

// A move merged alone onto the tip: the commit, and the word of its state
// there: "green", "red" or (a verdict red only through checks the target's
// own red blocked) "blocked by the target" from a verdict, "judging" or
// "waiting to start" from the job table, "asked" right after its check was
// requested, "" when nothing is known.
struct AloneStatus {
  std::string commit;
  std::string word;
  friend bool operator==(const AloneStatus&, const AloneStatus&) = default;
};

// The job table's answer for a commit: 0 a job waits to start, 1 it runs, 2
// there is none (`job_state_for_commit`).
using JobStateOf = std::function<uint8_t(std::string_view commit)>;

// "waiting to start" (0), "judging" (1), else "".
std::string_view job_state_word(uint8_t state);
// The word right after a check was requested: as the job table shows it, or
// "asked" when it does not show the job yet.
std::string_view requested_word(uint8_t state);

// The alone status of an entry: its head merged onto the tip (a plain merge,
// also under a linear-history rule) and pinned; the verdict of that commit
// under the train key when it still holds for the tip and its engine stamp
// counts, else the job table. None when the merge does not go through. Merge,
// pin and verdict-read errors are errors (they fail the step).
Result<std::optional<AloneStatus>> alone_status(TenantService& service, const Repo& repo,
                                                const std::filesystem::path& mirror, std::string_view target,
                                                std::string_view train_key, std::string_view tip,
                                                const TrainEntry& entry, const JobStateOf& job_state);

// Why a move is checked on its own: "it conflicts with {} ahead" (the changes
// of the prefixes built before it, "#{}" joined by " ") when it conflicts;
// "removed from the merge queue: {}" when removed; else "it may be what fails
// a batch in the merge queue" (a bisection probe).
std::string alone_reason(const std::optional<std::vector<uint64_t>>& conflicts_with,
                         const std::optional<std::string>& removed_reason);

// The request of a move's check on its own: labelled "{target}@{tip:10} (on
// its own: {reason})", the alone commit as `train_commit`, the move's head,
// neither `onto` nor `merge`, its own eta and priority, no expected merges,
// neither bisecting nor a batch; keyed by the alone commit.
TrainJobRequest alone_job_request(std::string_view tenant, std::string_view repo, std::string_view target,
                                  std::string_view train_key, std::string_view tip, const TrainEntry& entry,
                                  std::string_view alone_commit, std::string_view reason, bool put_first);

// ---- bisection and culprits ------------------------------------------------------

// The probes of a bisection (from, to): positions max(from + 1, 2) .. to;
// position 1 is never a probe.
std::vector<size_t> bisection_probes(size_t from, size_t to);

// The culprit text of a lone red at position n: "red on top of the {}
// change(s) ahead, which are green without it" with n - 1.
std::string lone_red_culprit_text(size_t n);
// How a lone red's culprit was found: "alone" when it is position 1 of a
// chain of one prefix, else "bisect".
std::string_view lone_red_how(size_t n, size_t prefixes);

// "#{number} {from}: {note}".
std::string culprit_note(const TrainEntry& entry, std::string_view note);

// Adds the entry's note to the verdict of `commit` under the train key unless
// its notes hold one of the entry's change already ("#{n} "), and books the
// verdict again. No verdict: nothing.
Status note_on_verdict(TenantService& service, std::string_view repo, std::string_view target,
                        std::string_view train_key, std::string_view commit, const TrainEntry& entry,
                        std::string_view note);

// Raises the culprit's work item for a red, given the red prefix's verdict
// (`raise_culprit_item` of the work items).
using RaiseCulpritItem = std::function<void(const core::MoveVerdict& verdict)>;

// A lone red's culprit (the entry of position n): when the verdict of prefix
// n (`prefix_commit`) can be read, adds the culprit's note to it and raises
// its work item; gives whether it did. Without a readable verdict neither
// happens (the step still records the round and the failure); a note that
// cannot be booked is warned about in the daemon's log, and the item is
// raised on the verdict as it was read.
bool note_lone_red(TenantService& service, std::string_view repo, std::string_view target,
                   std::string_view train_key, std::string_view prefix_commit, const TrainEntry& culprit, size_t n,
                   const RaiseCulpritItem& raise_culprit_item);

}  // namespace halvorix::daemon
