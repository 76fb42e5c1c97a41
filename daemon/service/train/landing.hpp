#pragma once
// Landing a tested change: the last step of the merge queue. A batch whose
// tested commit is green goes onto its target branch one of two ways,
// chosen from the forge's rules for the target (landing_rules.hpp):
//   - push: no rule forces the forge, so the tested commit itself is pushed
//     to the target with a fast-forward-only push; what lands is byte for
//     byte the commit whose tree was tested;
//   - forge merge: the target asks for pull requests, status checks, signed
//     commits or a linear history, so each change is merged through the
//     forge, one at a time in train order, and after each merge the tree of
//     the target's new tip is compared with the tree tested for that change;
//     a mismatch stops the landing there ("land.mismatch") and the rest is
//     tested again on the new tip by the next train step.
// A landing that cannot go now leaves a landing note for (repo, target);
// one that went records its facts and latency-goal lines, marks the landed
// tree for the build caches, settles the open changes it carried
// (carried_changes.hpp) and marks the repo due for another pass.
//
// Before the first push or forge merge of a batch a record of the landing in
// flight is written, and it is removed once the landing's bookkeeping is
// done; `resume_landings` finishes the bookkeeping of a landing that a
// killed daemon left behind, after its restart. Nothing lands twice: the
// forge road passes over a change whose head the target already holds with
// its tested tree, a second push of the same commit changes nothing, and a
// landed fact has the same id however often it is written.
//
// Called by the train step (a batch) and by move judging's Land action (a
// change that passed alone) on the repo's pass or step thread; two passes of
// one repo never overlap. Locks: landing attempts 1100, landing notes 1200
// (inside 1100 only in the attempt guard), the rules caches and the refs
// records (leaves). None is held across git, a forge call or the store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/landing_state.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

// One change of a batch, in train order.
struct LandingEntry {
  forge::ForgeChange change;  // its number, link, head branch, base branch, title and description
  std::string head;           // the change's head commit
  std::string commit;         // the tested commit of the prefix that ends with this change
  friend bool operator==(const LandingEntry&, const LandingEntry&) = default;
};

// What the forge road did with a batch: the target's tip after the last
// change that merged (the base when none did), and why it stopped (none
// when every change merged with its tested tree).
struct ForgeMergeOutcome {
  std::string tip;
  std::optional<LandingNote> refusal;
};

// Lands a batch; true only when every change of it landed. Never fails:
// every problem becomes the landing note of (repo, target). A batch commit
// refused less than 30 s ago is not tried again (false, nothing called); a
// waiting one ("waits: ") is tried again at once. `on_the_way`, when
// given, is called once nothing but the push stands between the batch and
// the target (just before the push), and once the forge's merges put the
// whole batch there, before the landing's bookkeeping and the target's
// fetch. A refused push that teaches the target's rules may go on to the
// forge's merges, so it can be called twice in one landing: a caller that
// must act once keeps its own mark. A push that fails otherwise gives false.
bool land_change(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view base,
                 const std::vector<LandingEntry>& batch, std::string_view target, std::string_view what,
                 const std::function<void()>& on_the_way = {});
// The same with the repo's cached forge client (the guest client for a
// shadow repo); a client that cannot be had leaves a note and gives false.
bool land_change(TenantService& service, const Repo& repo, std::string_view base,
                 const std::vector<LandingEntry>& batch, std::string_view target, std::string_view what,
                 const std::function<void()>& on_the_way = {});

// Move judging's Land action: a change that passed alone lands as a batch
// of one, built on the verdict's target commit (`to_sha`) with the verdict's
// commit as its tested commit, labelled by its head branch. False without
// landing when the verdict is not of `head`.
bool land_passed_change(TenantService& service, const Repo& repo, forge::Forge& forge,
                        const forge::ForgeChange& change, std::string_view head, const core::MoveVerdict& verdict,
                        std::string_view target);

// The forge road for a whole batch.
ForgeMergeOutcome merge_through_forge(TenantService& service, const Repo& repo, forge::Forge& forge,
                                      const TargetRules& rules, std::string_view base,
                                      const std::vector<LandingEntry>& batch, std::string_view target);

// Records the outcome of one landing attempt (`landed`: something reached
// the target). True exactly when no note is given.
bool finish_landing(TenantService& service, const Repo& repo, std::string_view target, std::string_view base,
                    std::string_view landed_commit, const std::vector<LandingEntry>& batch, std::string_view what,
                    const std::optional<LandingNote>& note, bool landed);

// Brings the origin's target branch into the mirror (a forced update of the
// mirror's copy) and sets it in the repo's refs record; its commit id.
Result<std::string> fetch_target(TenantService& service, const Repo& repo, std::string_view target);

// Marks again the repo's changes landed by a push whose mark the forge
// refused, each once its back-off has passed (5 s, doubling, at most 300 s);
// a change no longer listed open (merged or closed by hand) is let go. Gives
// how many were marked.
uint64_t mark_refused_again(TenantService& service, const Repo& repo, forge::Forge& forge);

// The tree of a commit in the repo's mirror; none when git cannot say.
std::optional<std::string> tree_of(TenantService& service, const Repo& repo, std::string_view commit);

// One "landed" fact per entry, in order, unless the log holds its id
// already (in the file of today, or of any day since `since`: a landing
// resumed after a restart was maybe noted before the kill); facts that
// cannot be written are dropped.
void note_landed_facts(TenantService& service, const Repo& repo, std::string_view target,
                       const std::vector<LandingEntry>& batch, std::string_view how,
                       std::optional<uint64_t> since = std::nullopt);

// After the target moved: the repo's live check jobs that test a change's
// head made onto another commit are handed, on the tenant's width fan-out,
// to the job refresh step. Nothing for a shadow repo.
void refresh_jobs_after_move(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                             forge::Forge& forge, uint64_t since);

// A live job as the refresh step sees it (a copy taken under the job lock).
struct JobView {
  uint64_t run_id = 0;
  std::string branch;  // the change's head branch
  std::string target;
  JobSpec::Candidate made;
};
struct RefreshContext {
  TenantService& service;
  const Repo& repo;
  forge::Forge& forge;
  std::filesystem::path mirror;
  uint64_t since = 0;
};
JobView job_view_of(const JobEntry& job);  // the job must carry `made_from`

// Makes the job's candidate again (its head replayed onto its onto commit
// when the target's rules ask for a linear history, else merged there); when
// that gives another commit and the branch file in force still aims the
// branch at the job's target, the job is placed again. Every error, and a
// conflict, leaves the job as it is.
void refresh_job_candidate(const RefreshContext& ctx, const JobView& view);

// Places the job again on the new candidate: it is stopped as superseded
// (by "{branch}@{candidate}") and the repo is due, so the next pass starts
// its work on the candidate as it is now. A job that ended or changed
// meanwhile is left alone.
void replace_job_candidate(TenantService& service, const Repo& repo, const JobView& view, std::string_view candidate,
                           uint64_t since);

// A copy of the landing note of (repo, target), or none.
std::optional<LandingNote> landing_note_for(TenantService& service, std::string_view repo, std::string_view target);

// Finishes the landings in flight that a killed daemon left for the repo
// (all its targets): the changes the target now holds get their landed
// facts and the landing's bookkeeping (a goal line already written is not
// written again); the record is then removed. A target that cannot be
// fetched keeps its record for the next call, and until then `land_change`
// lands nothing else on that target (its note "waits: " for it). Gives how
// many changes were booked.
uint64_t resume_landings(TenantService& service, const Repo& repo, forge::Forge& forge);
// The same once per repo after start-up (the repo step asks before its
// train): a landing a killed daemon left is booked even when no later batch
// goes to its target. Asked again on later passes only while a landing in
// flight is still on record (a target that could not be fetched).
uint64_t resume_landings_after_start(TenantService& service, const Repo& repo, forge::Forge& forge);

// Points in a landing at which a test may stop the process or move the
// target ("pushed": the push went; "checked": a change's reviews, status and
// base are settled and the target is about to be read again before its
// merge; "merged": the forge merged a change), set before a landing runs;
// none in the daemon.
void set_landing_probe(std::function<void(std::string_view point)> probe);

}  // namespace halvorix::daemon
