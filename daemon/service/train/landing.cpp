/*
 * Puts a tested batch of changes on its target branch and does the bookkeeping that follows.
 * land_change reads the target's rules and takes one of two roads: the forge merges the changes
 * one by one, or a single git push moves the branch; a target guarded by the forge's queue is left
 * alone with a note. Both roads record the landing in flight before the target moves and drop the
 * record when done, so that resume_landing can book what a stopped run left. Outcomes end in
 * finish_landing, which keeps or clears the target's note. Notes, attempts, back-offs and refused
 * marks live in TenantService, each under its own lock.
 */
#include "daemon/service/jobs/job_small_ops.hpp"
#include "daemon/service/train/commit_questions.hpp"
#include "daemon/service/train/landing.hpp"

#include "daemon/service/booking/trigger_records.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bound/deadlines.hpp"
#include "core/train_selection.hpp"
#include "core/fact.hpp"
#include "core/facts_log.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/notes.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/forge_backoff.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/landed/landed_thread.hpp"
#include "daemon/service/moves/asks.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/pass/width_limit.hpp"
#include "daemon/service/train/carried_changes.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/work/fix_lane.hpp"
#include "exec/build_cache_layers.hpp"
#include "seam/warn_once.hpp"
#include "seam/why.hpp"
#include "zazo/hardened.hpp"
#include "zazo/merge.hpp"
#include "zazo/rebase.hpp"

namespace halvorix::daemon {

namespace detail_landing {

// Guards `probe`, which set_landing_probe may replace while a landing on another thread reads it.
std::mutex probe_lock;
std::function<void(std::string_view)> probe;

// Calls the probe on a copy taken under the lock. The lock is free again during the call, so a
// probe may itself call set_landing_probe without a deadlock, and a slow one blocks no other
// landing.
void at_point(std::string_view point) {
  std::function<void(std::string_view)> p;
  {
    std::lock_guard guard(probe_lock);
    p = probe;
  }
  if (p) p(point);
}

// More than wording: land_change looks for this start in the kept note. A note that has it does
// not hold the same commit back for the seconds after an attempt, so a landing that waits on
// something outside is tried again on the next call.
constexpr std::string_view kWaits = "waits: ";

// How a batch may reach its target: `queue` means not from here, `forge` means through the forge's
// own merge of each change, `push` means by moving the branch directly.
enum class Road { queue, forge, push };

// Reads the kind of guard alone, which is why the target's name is left empty; queue_note asks
// again with the name when it needs the refusal's text.
Road road_of(const TargetRules& rules) {
  switch (forge_queue_guard(rules, "").kind) {
    case QueueGuard::Kind::refused:
      return Road::queue;
    case QueueGuard::Kind::guarded:
      return Road::forge;
    case QueueGuard::Kind::free:
      break;
  }
  return Road::push;
}

// A note carries two texts. Here they are alike, as there is no raw error to keep apart;
// with_error puts the error in the first and leaves it out of the second.
LandingNote same(std::string text) { return LandingNote{text, text, {}}; }
LandingNote with_error(const std::string& said, const std::string& error) {
  return LandingNote{fmt::format("{}: {}", said, error), said, {}};
}

// The "waits: " start lets land_change look at the rules again on its next call, so a target whose
// queue guard is lifted is not held up by this note.
LandingNote queue_note(const TargetRules& rules, std::string_view target) {
  return same(fmt::format("{}{}", kWaits, forge_queue_guard(rules, target).refusal));
}

// `none` is the value that stands for a fast-forward throughout this code, so it gets a word of
// its own here.
std::string method_name(forge::MergeMethod m) {
  return m == forge::MergeMethod::none ? std::string("fastforward") : std::string(forge::merge_method_word(m));
}

// The list in lower case, "[merge, squash]".
std::string methods_text(const std::vector<forge::MergeMethod>& methods) {
  std::string out = "[";
  for (size_t i = 0; i < methods.size(); ++i) out += (i ? ", " : "") + method_name(methods[i]);
  return out + "]";
}

std::string key_text(const TenantService& service, const Repo& repo, std::string_view what,
                     std::string_view target) {
  return fmt::format("{} {}: landing {} into {}", service.tenant, repo.repo, what, target);
}

// A push failed that no rule explains (a forge error, a time-out): the same
// batch commit waits 5 s, doubling with each failure in a row up to a
// minute, and the repo is marked due when the wait is over, so that the
// push goes again within a minute of the forge's recovery however long it
// was down.
inline constexpr uint64_t kPushBackoffMostSecs = 60;

// Counts the failure and sets the time before which land_change leaves this commit alone. The
// count belongs to the target, not to the commit: another batch commit may be pushed at once, but
// if it fails too, its wait goes on from the count reached so far. A push that goes through erases
// the entry.
void back_off_push(TenantService& service, const Repo& repo, std::string_view target, std::string_view commit) {
  const uint64_t now = landing_now(service);
  uint64_t wait = 0;
  {
    auto backoffs = service.landing_backoffs.lock();
    LandingBackoff& b = (*backoffs)[{repo.repo, std::string(target)}];
    // Attempts 0, 1, 2 and 3 wait 5, 10, 20 and 40 s; from attempt 4 on the shift gives 80, cut to
    // 60. Capping the shift at 4 also keeps it defined however high the count goes.
    wait = std::min<uint64_t>(uint64_t{5} << std::min<uint32_t>(b.attempt, 4), kPushBackoffMostSecs);
    b.commit = std::string(commit);
    b.until = now + wait;
    // Stops at the largest value: wrapping to 0 would start the waits over at 5 s.
    if (b.attempt < UINT32_MAX) ++b.attempt;
  }
  events::mark_repo_due_after(service, repo.repo, "landing", std::chrono::seconds(wait));
}

// The end of a push's back-off: the wait left for the batch commit (0 when
// it may go now), or none when the target backs off for no push of it.
std::optional<uint64_t> push_backoff_left(TenantService& service, const Repo& repo, std::string_view target,
                                          std::string_view commit, uint64_t now) {
  auto backoffs = service.landing_backoffs.lock();
  auto it = backoffs->find({repo.repo, std::string(target)});
  if (it == backoffs->end() || it->second.commit != commit) return std::nullopt;
  // land_change tells 0 from none: 0 means that this commit has served its wait, and lets it past
  // the hold on repeated attempts, while none leaves that hold in force. The comparison comes
  // first because the subtraction is unsigned.
  return it->second.until > now ? it->second.until - now : 0;
}

// Keeps of each entry what resume_landing needs to build the LandingEntry again in another run:
// the change, its head and its tested commit.
std::vector<PendingEntry> pending_entries(const std::vector<LandingEntry>& batch) {
  std::vector<PendingEntry> out;
  for (const LandingEntry& e : batch) out.push_back(PendingEntry{e.change, e.head, e.commit});
  return out;
}

// Records the landing in flight before the first push or merge; a store
// that refuses it does not hold the landing back.
void note_in_flight(TenantService& service, const Repo& repo, std::string_view target, std::string_view base,
                    const std::vector<LandingEntry>& batch, std::string_view what, std::string_view how) {
  // The time noted here comes back in resume_landing as the `since` from which it looks for facts
  // and goal lines that the earlier run had already written.
  PendingLanding landing{repo.repo,        std::string(target),      std::string(base), std::string(what),
                         std::string(how), landing_now(service), pending_entries(batch)};
  (void)write_pending_landing(service.tenant_store(), landing);
}

// To be called last on a road that landed something: once the record is gone, a restart no longer
// finds the bookkeeping that was still to be done.
void drop_in_flight(TenantService& service, const Repo& repo, std::string_view target) {
  (void)drop_pending_landing(service.tenant_store(), repo.repo, target);
}

// A landing that waits for the one an earlier run left on its target.
LandingNote unbooked_note(std::string_view what, std::string_view target, std::string_view earlier,
                          const std::string& error) {
  // Starts with "waits: " so that the earlier landing is tried again on the next call instead of
  // after the hold on repeated attempts.
  return with_error(fmt::format("{}{} into {}: {}, which an earlier run put on {} and did not book, is booked first, "
                                "and {} could not be read",
                                kWaits, what, target, earlier, target, target),
                    error);
}

// Declared ahead because land_change calls it, while its body needs helpers that are defined
// further down.
Result<uint64_t> resume_landing(TenantService& service, const Repo& repo, forge::Forge& forge,
                                const PendingLanding& landing);

}  // namespace detail_landing

// Replaces the function that at_point calls at the named steps of a landing; an empty one turns
// the calls off.
void set_landing_probe(std::function<void(std::string_view point)> probe) {
  std::lock_guard guard(detail_landing::probe_lock);
  detail_landing::probe = std::move(probe);
}

// Returns a copy, since the map is locked just for this call and finish_landing may replace or
// erase the note right after. None means that the last landing finished left nothing to say, or
// that there was none.
std::optional<LandingNote> landing_note_for(TenantService& service, std::string_view repo, std::string_view target) {
  auto notes = service.landing_notes.lock();
  auto it = notes->find({std::string(repo), std::string(target)});
  if (it == notes->end()) return std::nullopt;
  return it->second;
}

// The tree id of a commit in the repo's mirror, or none when git cannot tell. Two failed reads
// compare equal as optionals, so a caller that compares two trees must first know that one of them
// was read.
std::optional<std::string> tree_of(TenantService& service, const Repo& repo, std::string_view commit) {
  if (commit.empty()) return std::nullopt;
  auto out = zazo::hardened_git_text(repo_mirror_path(service, repo.repo), {"rev-parse", std::string(commit) + "^{tree}"});
  if (!out || out->empty()) return std::nullopt;
  return *out;
}

// Brings the mirror's copy of the target up to date and returns its tip. The landing code calls it
// before and after it changes the target, because the decisions about trees and history are taken
// in the mirror.
Result<std::string> fetch_target(TenantService& service, const Repo& repo, std::string_view target) {
  // Checked here too, as resume_landing comes with a name read from a stored record and the name
  // goes into a refspec.
  if (!is_safe_ref_name(target)) return fail("`{}` is not a branch name to fetch", target);
  HX_ASSIGN(auto client, cached_forge_client(service, repo, repo.shadow));
  const auto mirror = repo_mirror_path(service, repo.repo);
  // The leading plus lets the mirror's branch follow a target whose history was rewritten; without
  // it git would refuse an update that is no fast-forward.
  HX_TRY(mirror_fetch(mirror, {"-q", "origin", fmt::format("+refs/heads/{0}:refs/heads/{0}", target)}, client.git_env));
  // `^{commit}` makes git fail on anything that does not lead to a commit, so the tip returned can
  // be used as one.
  HX_ASSIGN(auto tip, zazo::hardened_git_text(mirror, {"rev-parse", "--verify", fmt::format("refs/heads/{}^{{commit}}", target)}));
  auto refs = service.mirror_refs.lock();
  // The known refs are copied, changed and swapped in, not edited in place: whoever still holds
  // the old pointer keeps a consistent set of refs. A repo with no refs loaded yet is left so.
  if (auto it = refs->find(repo.repo); it != refs->end() && it->second) {
    auto copy = std::make_shared<MirrorRefs>(*it->second);
    copy->heads[std::string(target)] = tip;
    it->second = std::move(copy);
  }
  return tip;
}

// Writes one "landed" fact per entry and notes the landing for the changes that ran no steps.
// Failing to append does not stop the landing, which has already happened by now.
void note_landed_facts(TenantService& service, const Repo& repo, std::string_view target,
                       const std::vector<LandingEntry>& batch, std::string_view how, std::optional<uint64_t> since) {
  const uint64_t now = landing_now(service);
  std::vector<core::Fact> facts;
  for (const LandingEntry& e : batch) {
    core::Fact fact = core::new_fact("landed", now);
    // Built from repo, head and target instead of drawn at random, so that a landing told again by
    // resume_landing gets the same id as the first time.
    fact.id = fmt::format("landed:{}:{}:{}", repo.repo, e.head, target);
    fact = core::fact_with_repo(std::move(fact), repo.repo);
    fact = core::fact_with_change(std::move(fact), e.head);
    fact = core::fact_with_actor(std::move(fact), "engine");
    // Keys in ascending order.
    nlohmann::json data = nlohmann::json::object();
    data["branch"] = e.change.head;
    data["change"] = e.change.number;
    data["commit"] = e.commit;
    data["how"] = how;
    data["to"] = target;
    fact = core::fact_with_data(std::move(fact), std::move(data));
    facts.push_back(std::move(fact));
  }
  (void)core::append_new_facts(service.tenant_store(), facts, since);
  // The batch may be empty: forge_road passes the entries it finds in the target's history, and
  // there may be none. back() on an empty vector would be undefined.
  if (!batch.empty()) note_landing_without_steps(service, repo, target, batch.back().commit, now);
}

// Copies what a refresh needs, so that the work can go on without the jobs lock. `made_from` must
// be set; refresh_jobs_after_move checks that before it calls.
JobView job_view_of(const JobEntry& job) {
  return JobView{job.run_id, job.move, job.spec.target, *job.spec.made_from};
}

// Decides whether a running job still tests what would land, by making its candidate anew on the
// moved target. It works from a copy and holds no lock on the jobs. A candidate that cannot be
// made, a conflict, or a branch that no longer aims at the target leaves the job running as it is.
void refresh_job_candidate(const RefreshContext& ctx, const JobView& view) {
  TenantService& service = ctx.service;
  // 1-3. The candidate made again under the target's rules as they stand.
  auto made = candidate_commit(service, ctx.repo, ctx.forge, ctx.mirror, view.target, view.made.onto, view.made.head);
  if (!made) return;
  std::string now;
  if (const auto* ff = std::get_if<zazo::JoinedFf>(&*made)) now = ff->at;
  else if (const auto* merged = std::get_if<zazo::JoinedMerged>(&*made)) now = merged->at;
  else return;  // a conflict
  // 4. Nothing changed for this job.
  if (now == view.made.candidate) return;
  // 5-7. The branch must still aim at this target.
  const std::string config_branch =
      ctx.repo.config == ConfigSource::target ? view.target : ctx.repo.config_branch;
  auto file = branch_file_for(service, ctx.repo, ctx.mirror, view.branch, config_branch);
  if (!file || !file->file || file->file->to != view.target) return;
  // 8.
  replace_job_candidate(service, ctx.repo, view, now, ctx.since);
}

// Stops the job that tests an outdated candidate. It starts no new one itself; marking the repo
// due brings the pass that does.
void replace_job_candidate(TenantService& service, const Repo& repo, const JobView& view, std::string_view candidate,
                           uint64_t since) {
  const std::string by = fmt::format("{}@{}", view.branch, candidate);
  bool stopped = false;
  {
    auto jobs = service.jobs.lock();
    auto it = jobs->find(view.run_id);
    // Git work went on since the view was copied, so the job may have ended, gone, or been given
    // another candidate. Each of these means that the view no longer speaks of it, and it must not
    // be cancelled.
    if (it == jobs->end() || !it->second.running() || it->second.spec.made_from != view.made) return;
    JobEntry& job = it->second;
    // The reasons are filled in before the cancel and under the same lock, so that whoever takes
    // the lock next does not find a cancelled job without them.
    job.stop_text = fmt::format("superseded by {}: the target moved at {}", by, since);
    job.word = "superseded";
    job.waste = core::Waste::superseded;
    job.superseded_by = new_superseded_by(core::SupersessionCause::rejudge, by);
    job.cancelled_at = std::chrono::system_clock::now();
    job.cancel.cancel(*job.stop_text);
    stopped = true;
  }
  // The next pass places the move again, on the candidate as it is now.
  if (stopped) events::mark_repo_due(service, repo.repo, "refresh");
}

// Called after a target moved, by a landing or by a resumed one. The jobs are picked under the
// lock and refreshed after it is released, since each refresh runs git, and replace_job_candidate
// takes the same lock itself.
void refresh_jobs_after_move(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                             forge::Forge& forge, uint64_t since) {
  if (repo.shadow) return;
  std::vector<JobView> views;
  {
    auto jobs = service.jobs.lock();
    for (const auto& [id, job] : *jobs)
      if (job.repo == repo.repo && job.running() && job.spec.made_from && !job.spec.made_from->head.empty() &&
          !job.spec.made_from->onto.empty() && !job.spec.made_from->candidate.empty())
        views.push_back(job_view_of(job));
  }
  if (views.empty()) return;
  const RefreshContext ctx{service, repo, forge, mirror, since};
  (void)run_within_width(views.size(), tenant_width(service), [&forge] { return forge_work_pressure(forge); },
                         [&](size_t i) -> Status {
                           // The refresh reports nothing back, so a job that could not be
                           // refreshed counts as done here like the others.
                           refresh_job_candidate(ctx, views[i]);
                           return ok();
                         });
}

namespace detail_landing {

// The landed bookkeeping of the entries the landed commit holds: goal lines
// (unless `once` finds one already written), the build-cache mark.
void book_landed(TenantService& service, const Repo& repo, std::string_view target, std::string_view base,
                 std::string_view landed, const std::vector<LandingEntry>& entries, bool once, uint64_t since) {
  const auto store = service.tenant_store();
  const uint64_t now = landing_now(service);
  // The commit the queue landed fires no push of the target's triggered
  // runs: the triggers' seen record keeps it for the next look.
  if (Status noted = note_landed_commit(store, repo.repo, target, landed); !noted)
    seam::say_counted(fmt::format("{} {} landed seen", service.tenant, repo.repo),
                      fmt::format("halvorix: {}: the landed commit is not kept for its triggers: {}", repo.repo,
                                  noted.error().to_string()));
  // A list that cannot be read stays empty; the goals are then written with `green` at 0 instead
  // of not at all.
  std::vector<core::MoveVerdict> verdicts;
  if (auto listed = list_repo_verdicts(store, repo.repo)) verdicts = std::move(*listed);
  for (const LandingEntry& e : entries) {
    // A run that was stopped halfway may have written the lines of some entries. On resuming,
    // those are passed over, looked for between the time the landing was noted and now.
    if (once && landed_goal_recorded(store, repo.repo, target, e.head, since, now)) continue;
    // Ends as the time of the earliest green verdict of this very head: green ones at 300 and 200
    // give 200. 0 means that none was found.
    uint64_t green = 0;
    for (const core::MoveVerdict& v : verdicts)
      if (v.green && v.head == e.head && (green == 0 || v.at < green)) green = v.at;
    LandedGoal goal;
    goal.repo = repo.repo;
    goal.to = std::string(target);
    goal.change = e.change.number;
    goal.head = e.head;
    // The commit the target ended on, shared by all entries of the landing; the facts carry each
    // entry's own tested commit instead.
    goal.commit = std::string(landed);
    goal.at = now;
    goal.green = green;
    goal.before = std::string(base);
    goal.title = e.change.title;
    goal.intent = read_change_intent(e.change.body);
    // When the change entered the fix lane (0 when it is not in it).
    goal.fix_lane = forward_since_for(service, repo.repo, e.change.head);
    (void)append_landed_goal(store, goal);
  }
  if (auto tree = tree_of(service, repo, landed)) (void)exec::mark_tree_landed(store, repo.repo, *tree, now);
}

}  // namespace detail_landing

// The common end of a landing. No note: the whole batch is on the target. A note with `landed`:
// the target moved, but the landing stopped on the way. A note without `landed`: nothing was put
// there, and callers pass the base as the landed commit. Returns true just in the first case.
bool finish_landing(TenantService& service, const Repo& repo, std::string_view target, std::string_view base,
                    std::string_view landed_commit, const std::vector<LandingEntry>& batch, std::string_view what,
                    const std::optional<LandingNote>& note, bool landed) {
  if (landed) {
    std::vector<LandingEntry> entries;
    if (!note) {
      entries = batch;
    } else {
      // With a note the batch alone does not tell what arrived, so the entries to book are picked
      // by their heads being in the history of the landed commit.
      const auto mirror = repo_mirror_path(service, repo.repo);
      for (const LandingEntry& e : batch)
        if (commit_in_history(mirror, e.head, landed_commit)) entries.push_back(e);
    }
    detail_landing::book_landed(service, repo, target, base, landed_commit, entries, false, 0);
  }
  {
    // One note per repo and target. A landing without a note clears the one before it, so an old
    // refusal does not outlive the success that answers it.
    auto notes = service.landing_notes.lock();
    const std::pair<std::string, std::string> key{repo.repo, std::string(target)};
    if (note) (*notes)[key] = *note;
    else notes->erase(key);
  }
  // For a landing that stopped partway this is left to forge_road, which calls moot_landed itself.
  if (!note) moot_landed(service, repo, target, landed_commit, what);
  // A refusal that landed nothing asks for no new pass here; a failed push has its own delayed one
  // from back_off_push.
  if (landed || !note) events::mark_repo_due(service, repo.repo, "landed");
  return !note;
}

// Merges the entries in order, one forge merge each. Before a merge the target must have the tree
// of `expected`: the base first, then the tested commit of the entry before. With base T and
// tested commits A and B, the first merge needs T's tree and the second A's. Trees are compared,
// not commits, because the forge makes merge commits of its own. The result's `tip` is the last
// tip confirmed, so a refusal with a tip other than the base tells that part of the batch landed.
ForgeMergeOutcome merge_through_forge(TenantService& service, const Repo& repo, forge::Forge& forge,
                                      const TargetRules& rules, std::string_view base,
                                      const std::vector<LandingEntry>& batch, std::string_view target) {
  using detail_landing::same;
  using detail_landing::with_error;
  auto why = seam::push_why("land", repo.repo, target);
  const auto mirror = repo_mirror_path(service, repo.repo);
  std::string expected(base);
  ForgeMergeOutcome out{std::string(base), std::nullopt};
  // Leaves `out.tip` as it stands, so that the caller still learns how far the merging came.
  auto stop = [&](LandingNote note) {
    out.refusal = std::move(note);
    return out;
  };
  const std::string change_word = forge.describe().change_word.empty() ? "pull request" : forge.describe().change_word;
  for (size_t i = 0; i < batch.size(); ++i) {
    const LandingEntry& e = batch[i];
    const uint64_t number = e.change.number;
    auto fetched = fetch_target(service, repo, target);
    if (!fetched)
      return stop(with_error(fmt::format("{} could not be read to merge #{}", target, number),
                             fetched.error().to_string()));
    std::string tip_commit = *fetched;
    const auto tip_tree = tree_of(service, repo, tip_commit);
    // Already on the target with its tested tree: nothing to ask the forge.
    if (tip_tree && commit_in_history(mirror, e.head, tip_commit) &&
        tree_of(service, repo, e.commit) == tip_tree) {
      // The tip moves on although nothing was merged here: forge_road compares it with the base,
      // and would otherwise take an entry landed earlier for one that did not land.
      out.tip = tip_commit;
      expected = e.commit;
      continue;
    }
    const auto expected_tree = tree_of(service, repo, expected);
    const auto moved_to = [&](std::string_view at) {
      return same(fmt::format("refused: {} moved to {} before #{} merged: it is not what #{} was tested on, so the "
                              "merge queue tests again on it",
                              target, short_sha(at), number, number));
    };
    // A tree that could not be read counts as moved, for without both trees nothing shows that the
    // change lands on what it was tested on.
    if (!tip_tree || !expected_tree || *tip_tree != *expected_tree) return stop(moved_to(tip_commit));
    // The forge is asked for reviews just where the rules want them, which spares a call on other
    // targets.
    if (rules.required_approvals > 0 || rules.code_owner_review) {
      auto approved = forge.approvals(repo.repo, number);
      if (!approved)
        return stop(with_error(fmt::format("the reviews of #{} could not be read", number), approved.error().to_string()));
      if (!*approved) {
        // The text has to start as kWaits does, or land_change would hold the batch back for a
        // while after the approval came.
        return stop(same(fmt::format("waits: checks passed; {} requires approval on the PR: #{} waits on {} (the "
                                     "target's rules), and merges the moment it is approved",
                                     target, number, approvers_text(rules))));
      }
    }
    const std::string description = core::first_chars(
        fmt::format("checks passed in the merge queue for {} ({} of {}): merging through the {}", target, i + 1,
                    batch.size(), change_word),
        140);
    // Links to the move's own page where there is one, else to the change on the forge; with
    // neither, the status goes out without a link.
    std::optional<std::string> link = move_page_status_link(service, repo.repo, e.head);
    if (!link && !e.change.url.empty()) link = e.change.url;
    // Has to come before the merge: a target that requires this status would have the forge refuse
    // the merge without it. For the same reason a status that cannot be posted ends the landing
    // here.
    if (auto posted = forge.set_status(repo.repo, e.head, forge::StatusState::success, description, link); !posted)
      return stop(with_error(fmt::format("the `ci` status for #{} could not be posted", number),
                             posted.error().to_string()));
    note_direct_status(service, repo.repo, e.head, forge::StatusState::success, description);
    // A copy, as the batch is const and the forge must be handed the change with its new base once
    // it has been pointed at the target.
    forge::ForgeChange change = e.change;
    if (change.base != target) {
      if (auto moved = forge.edit_change(repo.repo, number, target); !moved)
        return stop(with_error(fmt::format("#{} could not be pointed at {} to merge", number, target),
                               moved.error().to_string()));
      change.base = std::string(target);
    }
    // The reviews, the status and the re-pointing were forge calls, and the
    // target may have moved meanwhile: it is read again right before the
    // merge, so that the forge merges onto the tree the change was tested on.
    detail_landing::at_point("checked");
    auto again = fetch_target(service, repo, target);
    if (!again)
      return stop(with_error(fmt::format("{} could not be read to merge #{}", target, number), again.error().to_string()));
    // Another commit with the expected tree is no obstacle. `tip_commit` follows it, so that the
    // candidates below are made on the tip the forge will merge onto.
    if (*again != tip_commit) {
      if (tree_of(service, repo, *again) != expected_tree) return stop(moved_to(*again));
      tip_commit = *again;
    }
    // What the target must look like after the merge. Each method is tried out against it
    // beforehand, and the real result is held against it afterwards.
    const auto judged_tree = tree_of(service, repo, e.commit);
    std::vector<std::string> not_taken;
    bool merged = false;
    // Tries the ways of merging in this order. A method has to be allowed by the target's rules
    // and, where known, by the forge; then the mirror makes the commit it would give, and just a
    // method that yields the judged tree is asked of the forge. The first one the forge carries
    // out ends the search.
    for (forge::MergeMethod method : {forge::MergeMethod::none, forge::MergeMethod::merge, forge::MergeMethod::squash,
                                      forge::MergeMethod::rebase}) {
      // An empty list sets no limit on the methods.
      if (!rules.merge_methods.empty() && std::ranges::find(rules.merge_methods, method) == rules.merge_methods.end())
        continue;
      // A merge commit has two parents, which a linear history does not admit.
      if (method == forge::MergeMethod::merge && rules.linear_history) continue;
      const auto known = forge_merge_methods(service, repo, forge, false);
      // When the forge's methods are not known, a method is not ruled out by that; the
      // fast-forward below is the exception.
      if (known && std::ranges::find(*known, method) == known->end()) continue;
      // The forge's own fast-forward (Gitea's fast-forward-only merge) only
      // where the forge is known to offer it.
      if (method == forge::MergeMethod::none && !known) continue;
      std::optional<std::string> candidate;
      if (method == forge::MergeMethod::none) {
        // The base moves to the tested head itself: only a head that holds T.
        auto joined = zazo::merge_with_own_identity(mirror, tip_commit, e.head);
        if (joined)
          if (auto* c = std::get_if<zazo::MergeContained>(&*joined)) candidate = c->commit;
      } else if (method == forge::MergeMethod::rebase) {
        // Replayed under the repo's identity. The commit made in the mirror serves for its tree
        // alone; the forge makes the one that lands.
        auto replayed = zazo::rebase_onto_target(mirror, tip_commit, e.head, repo.identity);
        if (replayed) {
          if (auto* c = std::get_if<zazo::MergeContained>(&*replayed)) candidate = c->commit;
          else if (auto* m = std::get_if<zazo::MergeMerged>(&*replayed)) candidate = m->commit;
        }
      } else {
        // Serves merge and squash alike: the two differ in parents, not in the resulting tree, so
        // one trial merge tells for both.
        auto joined = zazo::merge_with_own_identity(mirror, tip_commit, e.head);
        if (joined) {
          if (auto* c = std::get_if<zazo::MergeContained>(&*joined)) candidate = c->commit;
          else if (auto* m = std::get_if<zazo::MergeMerged>(&*joined)) candidate = m->commit;
        }
      }
      // A candidate that was not made, for example because of a conflict, is turned down like one
      // with another tree. An unreadable judged tree turns every method down.
      if (!candidate || !judged_tree || tree_of(service, repo, *candidate) != judged_tree) {
        not_taken.push_back(fmt::format("{} (it would not make the judged tree)", detail_landing::method_name(method)));
        continue;
      }
      auto done = forge.merge_change(repo.repo, change, e.head, method);
      if (done) {
        merged = true;
        break;
      }
      // The forge said no. Its methods are asked for again, and if this one is not among them, the
      // next is tried. Otherwise the refusal is about the change or the target, another method
      // would not help, and the landing stops.
      const std::string error = done.error().to_string();
      if (auto allowed = forge_merge_methods(service, repo, forge, true);
          allowed && std::ranges::find(*allowed, method) == allowed->end())
        continue;
      (void)learn_rules_from_refusal(service, repo, forge, target, error);
      // Looks in the forge's words for required checks. If it finds them, the note says so in
      // plain terms and puts the forge's own error in brackets; if not, the error is quoted as it
      // came, in the first text alone.
      const std::vector<std::string> words = core::required_checks_text(rules.context_apps, error);
      if (words.empty())
        return stop(LandingNote{fmt::format("refused: #{} into {}: {}", number, target, error),
                                fmt::format("refused: #{} into {}: the forge did not merge it", number, target), {}});
      const std::string said = core::required_checks_refusal(number, target, words);
      return stop(LandingNote{fmt::format("{} ({})", said, error), said, {}});
    }
    if (!merged) {
      auto known = forge_merge_methods(service, repo, forge, false);
      const std::string allowed = known ? detail_landing::methods_text(*known) : "unknown";
      std::string tail;
      // Names the methods that failed on the tree. Those ruled out by the rules or by the forge's
      // list are not among them.
      if (!not_taken.empty()) {
        tail = "; not ";
        for (size_t w = 0; w < not_taken.size(); ++w) tail += (w ? ", " : "") + not_taken[w];
      }
      return stop(same(fmt::format(
          "refused: #{} into {}: no way of merging it that {} allows lands the judged tree (allowed: {}{})", number,
          target, target, allowed, tail)));
    }
    detail_landing::at_point("merged");
    // The merge was made on the forge, so its commit is not in the mirror until the target is
    // fetched again.
    auto read_back = fetch_target(service, repo, target);
    if (!read_back)
      return stop(with_error(fmt::format("#{} merged, and {} could not be read back", number, target),
                             read_back.error().to_string()));
    // Set before the trees are compared: on a mismatch the change is on the target all the same,
    // and the caller must see that the tip moved.
    out.tip = *read_back;
    const auto new_tree = tree_of(service, repo, out.tip);
    // The trial in the mirror promised this tree. If the forge made another, the later entries
    // were tested on something that is not there, so merging ends and the mismatch goes into the
    // heal log.
    if (new_tree != judged_tree) {
      const std::string text =
          fmt::format("refused: #{} merged into {} as {}, whose tree is not the tested {}: merging stopped there, and "
                      "the rest is tested again on it",
                      number, target, short_sha(out.tip), short_sha(e.commit));
      record_failed_heal(service, "land.mismatch", fmt::format("{} {}", repo.repo, target), text);
      return stop(same(text));
    }
    (void)mark_change_wanted(service, repo.repo, e.change.head);
    // The tested commit can stand for the target now, since its tree was just found equal to the
    // tip's.
    expected = e.commit;
  }
  return out;
}

namespace detail_landing {

// Lands through the forge and sorts the outcome by refusal and tip. No refusal: facts and goals
// for the whole batch. A refusal with the tip still at the base: just the note. A refusal with
// another tip: the entries found in the new tip's history are booked, and the note tells why the
// rest stopped.
bool forge_road(TenantService& service, const Repo& repo, forge::Forge& forge, const TargetRules& rules,
                std::string_view base, const std::vector<LandingEntry>& batch, std::string_view target,
                std::string_view what, const std::function<void()>& on_the_way) {
  const auto mirror = repo_mirror_path(service, repo.repo);
  note_in_flight(service, repo, target, base, batch, what, "forge_merge");
  ForgeMergeOutcome outcome = merge_through_forge(service, repo, forge, rules, base, batch, target);
  // Taken after the merges; the refresh below uses it as the time at which the target moved.
  const uint64_t now = landing_now(service);
  bool result = false;
  if (!outcome.refusal) {
    if (on_the_way) on_the_way();
    note_landed_facts(service, repo, target, batch, "forge_merge");
    result = finish_landing(service, repo, target, base, outcome.tip, batch, what, std::nullopt, true);
    // A tip equal to the base means that the target did not move in this call, so no running job
    // has a new state to be tested on.
    if (outcome.tip != base) refresh_jobs_after_move(service, repo, mirror, forge, now);
  } else if (outcome.tip == base) {
    result = finish_landing(service, repo, target, base, outcome.tip, batch, what, outcome.refusal, false);
  } else {
    std::vector<LandingEntry> merged;
    for (const LandingEntry& e : batch)
      if (commit_in_history(mirror, e.head, outcome.tip)) merged.push_back(e);
    note_landed_facts(service, repo, target, merged, "forge_merge");
    // Needed here because finish_landing leaves this out when it is given a note.
    moot_landed(service, repo, target, outcome.tip, what);
    result = finish_landing(service, repo, target, base, outcome.tip, batch, what, outcome.refusal, true);
    refresh_jobs_after_move(service, repo, mirror, forge, now);
  }
  // Comes after the booking, so that a daemon stopped before this line still finds the record at
  // its next start.
  drop_in_flight(service, repo, target);
  return result;
}

// Decides what a failed push means. If the error teaches a rule of the target, the road is chosen
// again under the new rules, and the batch may go through the forge right away. If not, the
// error's wording tells a refusal from a fault that may pass, and just the latter gets a back-off.
bool push_failed(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view base,
                 const std::vector<LandingEntry>& batch, std::string_view target, std::string_view what,
                 const std::string& error, const std::function<void()>& on_the_way) {
  if (learn_rules_from_refusal(service, repo, forge, target, error)) {
    const TargetRules rules = forge_target_rules(service, repo, forge, target);
    switch (road_of(rules)) {
      case Road::queue:
        return finish_landing(service, repo, target, base, base, batch, what, queue_note(rules, target), false);
      case Road::forge:
        return forge_road(service, repo, forge, rules, base, batch, target, what, on_the_way);
      case Road::push:
        // The rule learnt still points to a push, which has just been refused, so this ends with a
        // note and does not push again.
        return finish_landing(service, repo, target, base, base, batch, what,
                              same(fmt::format("refused: {} into {}: the push was refused", what, target)), false);
    }
  }
  bool refused = false;
  // Words with which git or the forge turns a push down. "! [rejected] main (fetch first)" counts
  // as refused; "Connection timed out" has none of them and is pushed again after a wait.
  for (std::string_view word : {"rejected", "non-fast-forward", "fetch first", "protected"})
    if (error.find(word) != std::string::npos) refused = true;
  const std::string label = fmt::format("{}{} into {}", refused ? "refused: " : "", what, target);
  seam::journal_line(key_text(service, repo, what, target), fmt::format("{}: {}", label, error));
  // The wait is kept for the commit that was pushed, the last of the batch, which is also the one
  // land_change asks about.
  if (!refused) back_off_push(service, repo, target, batch.back().commit);
  return finish_landing(service, repo, target, base, base, batch, what,
                        LandingNote{fmt::format("{}: {}", label, error),
                                    fmt::format("{}: the push did not go (its operator reads why)", label), {}},
                        false);
}

// Marks one landed change merged by `commit`; a refusal is kept with its
// back-off (and the repo is due when it ends), and the daemon's log says why.
bool mark_one_merged(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view target,
                     uint64_t number, std::string_view commit) {
  const std::pair<std::string, uint64_t> key{repo.repo, number};
  auto marked = forge.mark_merged(repo.repo, number, commit);
  if (marked) {
    // Clears an earlier refusal, and with it the count of attempts, so mark_refused_again does not
    // take this change up again.
    service.refused_marks.lock()->erase(key);
    return true;
  }
  uint64_t wait = 0;
  uint32_t attempt = 0;
  {
    auto refused = service.refused_marks.lock();
    RefusedMark& m = (*refused)[key];
    // Worked out from the count before this failure is added to it.
    wait = forge_backoff_doubling(m.attempt);
    // Target and commit are kept with the refusal because mark_refused_again has no batch to take
    // them from.
    m.target = std::string(target);
    m.commit = std::string(commit);
    m.until = landing_now(service) + wait;
    if (m.attempt < UINT32_MAX) ++m.attempt;
    // Copied out for the log line, which is written after the lock is released.
    attempt = m.attempt;
  }
  events::mark_repo_due_after(service, repo.repo, "mark", std::chrono::seconds(wait));
  seam::journal_line(fmt::format("{} {}: marking #{} merged", service.tenant, repo.repo, number),
                     fmt::format("#{} landed on {} by a push, and the forge did not mark it merged (attempt {}; "
                                 "tried again in {} s): {}",
                                 number, target, attempt, wait, marked.error().to_string()));
  return false;
}

// Marks each landed change merged on the forge by the tested commit that
// holds it, for a forge that does not see a push land a change; one it
// refuses to mark stays open there until a later pass marks it.
void mark_pushed_merged(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view target,
                        const std::vector<LandingEntry>& entries) {
  auto why = seam::push_why("land", repo.repo, target);
  // A refused mark does not stop the loop: the others are still tried, and the refused one has its
  // own back-off by then.
  for (const LandingEntry& e : entries) (void)mark_one_merged(service, repo, forge, target, e.change.number, e.commit);
}

// Lands the whole batch with one push. The order matters: point the changes at the target, record
// the landing, push, write the facts, mark the changes merged, finish, and drop the record last. A
// stop after the push then leaves a record from which resume_landing can go on.
bool push_road(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view base,
               const std::vector<LandingEntry>& batch, std::string_view target, std::string_view what,
               const std::function<void()>& on_the_way, bool mark) {
  // Done before the push, while a failure can still end the landing with the target untouched.
  for (const LandingEntry& e : batch) {
    if (e.change.base == target) continue;
    if (auto moved = forge.edit_change(repo.repo, e.change.number, target); !moved)
      return finish_landing(service, repo, target, base, base, batch, what,
                            with_error(fmt::format("#{} could not be pointed at {} to merge", e.change.number, target),
                                       moved.error().to_string()),
                            false);
  }
  auto client = cached_forge_client(service, repo, repo.shadow);
  if (!client)
    return push_failed(service, repo, forge, base, batch, target, what, client.error().to_string(), on_the_way);
  // Just the last entry's commit is pushed, yet the whole batch is booked as landed. This relies
  // on each tested commit being built on the one before it.
  const std::string& commit = batch.back().commit;
  const auto mirror = repo_mirror_path(service, repo.repo);
  note_in_flight(service, repo, target, base, batch, what, "push");
  // Nothing but the push stands between the batch and the target now.
  if (on_the_way) on_the_way();
  at_point("pushing");
  // The push is bounded as a forge call is: no byte for the `read` deadline
  // ends it, and so does the whole push taking longer than `total`.
  const bound::Deadlines limits = bound::current_deadlines();
  auto env = client->git_env;
  env.emplace_back("GIT_HTTP_LOW_SPEED_LIMIT", "1");
  // At least 1, because git applies its low-speed limit just when the time is above zero. With the
  // limit of 1 byte per second set above, a transfer that stands still for this long is ended.
  env.emplace_back("GIT_HTTP_LOW_SPEED_TIME", std::to_string(std::max<uint64_t>(limits.read, 1)));
  // Pushed without force. If the target gained commits that the batch does not hold, git rejects
  // the push as no fast-forward, and push_failed treats it as refused; nobody's commits are
  // overwritten.
  auto pushed = zazo::hardened_git_text(mirror, {"push", "-q", "origin", fmt::format("{}:refs/heads/{}", commit, target)},
                                        env, std::max<uint64_t>(limits.total, 1));
  if (!pushed) {
    // Nothing landed, so there is nothing to resume. It goes before push_failed, which may take
    // the forge road, and that writes a record of its own.
    drop_in_flight(service, repo, target);
    return push_failed(service, repo, forge, base, batch, target, what, pushed.error().to_string(), on_the_way);
  }
  // A success ends the row of failures: the next push of this target that fails waits 5 s again.
  service.landing_backoffs.lock()->erase({repo.repo, std::string(target)});
  at_point("pushed");
  const uint64_t now = landing_now(service);
  note_landed_facts(service, repo, target, batch, "push");
  at_point("noted");
  // Just for a forge that has to be told; one that sees the push closes the changes by itself.
  if (mark) mark_pushed_merged(service, repo, forge, target, batch);
  const bool result = finish_landing(service, repo, target, base, commit, batch, what, std::nullopt, true);
  // The mirror has to show the new tip before the jobs' candidates are made again. If the fetch
  // fails, the refresh is left out; the landing stands either way.
  if (fetch_target(service, repo, target)) refresh_jobs_after_move(service, repo, mirror, forge, now);
  drop_in_flight(service, repo, target);
  return result;
}

}  // namespace detail_landing

// The way in for a batch. In order: check the target's name, honour a back-off and the hold on
// repeated attempts, book a landing left by an earlier run, then choose the road by the target's
// rules and by what the forge makes of a push. Returns true when the whole batch landed; false
// comes with a note, or without a new one when it is too early to try again.
bool land_change(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view base,
                 const std::vector<LandingEntry>& batch, std::string_view target, std::string_view what,
                 const std::function<void()>& on_the_way) {
  if (batch.empty()) return false;
  // The target goes into git's refspecs: a name that is no plain branch name
  // could make the push or the fetch do something else.
  if (!is_safe_ref_name(target))
    return finish_landing(service, repo, target, base, base, batch, what,
                          detail_landing::same(fmt::format("refused: {} into {}: that is not a branch name it may push to",
                                                           what, target)),
                          false);
  const std::string& commit = batch.back().commit;
  const uint64_t now = landing_now(service);
  const std::pair<std::string, std::string> key{repo.repo, std::string(target)};
  // A batch whose push failed waits for its back-off, and only for that.
  const std::optional<uint64_t> backoff = detail_landing::push_backoff_left(service, repo, target, commit, now);
  if (backoff && *backoff > 0) return false;
  {
    auto attempts = service.landing_attempts.lock();
    auto it = attempts->find(key);
    // The same commit is not tried again within 29 s of its last attempt if that left a note that
    // does not wait: after an attempt at 100 it is held at 129 and goes at 130. A clock that went
    // back counts as 0 s passed. A commit whose back-off has run out skips this, or its first wait
    // of 5 s would last 30.
    if (!backoff && it != attempts->end() && it->second.first == commit &&
        (now > it->second.second ? now - it->second.second : 0) <= 29) {
      // Taken while `landing_attempts` is held. Code that needs both locks must take them in this
      // order, or two threads could block each other.
      auto notes = service.landing_notes.lock();
      auto note = notes->find(key);
      if (note != notes->end() && !note->second.detail.starts_with(detail_landing::kWaits)) return false;
    }
    (*attempts)[key] = {commit, now};
  }
  // A landing a killed daemon left for this target is finished first. While
  // it cannot be, nothing else lands there: a new landing would write over
  // its record and remove it, and the changes it put on the target would
  // never be booked.
  if (auto pending = read_pending_landing(service.tenant_store(), repo.repo, target); pending && *pending) {
    // Runs before the rules are read and the road is chosen, so the record written for the new
    // batch does not meet the old one.
    auto resumed = detail_landing::resume_landing(service, repo, forge, **pending);
    if (!resumed)
      return finish_landing(service, repo, target, base, base, batch, what,
                            detail_landing::unbooked_note(what, target, (*pending)->what, resumed.error().to_string()),
                            false);
  }
  const TargetRules rules = forge_target_rules(service, repo, forge, target);
  switch (detail_landing::road_of(rules)) {
    case detail_landing::Road::queue:
      return finish_landing(service, repo, target, base, base, batch, what, detail_landing::queue_note(rules, target), false);
    case detail_landing::Road::forge:
      return detail_landing::forge_road(service, repo, forge, rules, base, batch, target, what, on_the_way);
    case detail_landing::Road::push:
      break;
  }
  // A forge that would leave a pushed change open, and cannot be told it
  // merged, takes each change through its own merge instead.
  const forge::PushMerge pushed = forge_push_merge(service, repo, forge, true).value_or(forge::PushMerge::detected);
  // When the forge gives no answer, it is taken as one that detects pushes: the batch is pushed
  // and no change is marked by hand.
  if (pushed == forge::PushMerge::none) {
    (void)forge_merge_methods(service, repo, forge, true);
    return detail_landing::forge_road(service, repo, forge, rules, base, batch, target, what, on_the_way);
  }
  return detail_landing::push_road(service, repo, forge, base, batch, target, what, on_the_way,
                                   pushed == forge::PushMerge::marked);
}

// For callers without a forge at hand. The client found may hold no forge object; that and a
// failed lookup both end in a note, with nothing landed.
bool land_change(TenantService& service, const Repo& repo, std::string_view base,
                 const std::vector<LandingEntry>& batch, std::string_view target, std::string_view what,
                 const std::function<void()>& on_the_way) {
  if (batch.empty()) return false;
  auto client = cached_forge_client(service, repo, repo.shadow);
  if (!client || !client->forge) {
    const std::string error = client ? "no forge client" : client.error().to_string();
    return finish_landing(service, repo, target, base, base, batch, what,
                          detail_landing::with_error(fmt::format("{} into {}: the forge could not be reached", what, target),
                                                     error),
                          false);
  }
  return land_change(service, repo, *client->forge, base, batch, target, what, on_the_way);
}

bool land_passed_change(TenantService& service, const Repo& repo, forge::Forge& forge,
                        const forge::ForgeChange& change, std::string_view head, const core::MoveVerdict& verdict,
                        std::string_view target) {
  // The verdict speaks for one head. If the branch has moved on since, or no commit was tested,
  // nothing may land on its strength; this returns without a note.
  if (verdict.head != head || verdict.commit.empty()) return false;
  // A batch of one, with the commit the verdict was given on; the target commit it was judged
  // against serves as the base.
  const std::vector<LandingEntry> batch = {LandingEntry{change, std::string(head), verdict.commit}};
  return land_change(service, repo, forge, verdict.to_sha, batch, target, change.head);
}

namespace detail_landing {

// Books the changes of a landing in flight that its target now holds and
// removes its record; the error of a target that cannot be fetched leaves
// the record as it is.
Result<uint64_t> resume_landing(TenantService& service, const Repo& repo, forge::Forge& forge,
                                const PendingLanding& landing) {
  const auto mirror = repo_mirror_path(service, repo.repo);
  HX_ASSIGN(const std::string tip, fetch_target(service, repo, landing.target));
  std::vector<LandingEntry> landed;
  // The record tells what was meant to land, not what did. The target's history decides: an entry
  // whose head is not in it is not booked here.
  for (const PendingEntry& e : landing.entries)
    if (commit_in_history(mirror, e.head, tip)) landed.push_back(LandingEntry{e.change, e.head, e.commit});
  if (!landed.empty()) {
    // Facts, marks and goals may have been written in part before the stop. The time of the record
    // goes along so that earlier ones can be looked for, and `once` is set for the goal lines.
    note_landed_facts(service, repo, landing.target, landed, landing.how, landing.at);
    // Just a landing by push leaves changes for us to mark; on the forge's road the forge merged
    // them itself.
    if (landing.how == "push" && forge_push_merge(service, repo, forge, true) == forge::PushMerge::marked)
      mark_pushed_merged(service, repo, forge, landing.target, landed);
    book_landed(service, repo, landing.target, landing.base, tip, landed, true, landing.at);
    moot_landed(service, repo, landing.target, tip, landing.what);
    refresh_jobs_after_move(service, repo, mirror, forge, landing_now(service));
    events::mark_repo_due(service, repo.repo, "landed");
  }
  record_heal(service, "land.resumed", fmt::format("{} {}", repo.repo, landing.target),
              fmt::format("{}: {} of {} change(s) found on {} at {} after a restart", landing.what, landed.size(),
                          landing.entries.size(), landing.target, short_sha(tip)));
  // Dropped even when no entry was found on the target: the landing then never got there, and
  // there is nothing left to book.
  drop_in_flight(service, repo, landing.target);
  return uint64_t{landed.size()};
}

}  // namespace detail_landing

// Tries again to mark changes whose marking the forge refused, once their wait is over. Returns
// how many were marked this time.
uint64_t mark_refused_again(TenantService& service, const Repo& repo, forge::Forge& forge) {
  std::vector<std::pair<uint64_t, RefusedMark>> due;
  {
    std::set<uint64_t> open;
    bool any = false;
    {
      // A look under the read lock first, so that a repo without refused marks, the common case,
      // costs no listing of its changes.
      auto refused = service.refused_marks.read();
      // Keys are ordered by repo and then number, so the pair with 0 leads to the repo's first
      // mark, and the repo's marks end where the first part changes.
      auto it = refused->lower_bound({repo.repo, 0});
      any = it != refused->end() && it->first.first == repo.repo;
    }
    if (!any) return 0;
    // Listed before the write lock is taken, so the marks are not held up meanwhile.
    for (const OpenChange& c : listed_changes_of(service, repo.repo)) open.insert(c.number());
    const uint64_t now = landing_now(service);
    auto refused = service.refused_marks.lock();
    for (auto it = refused->lower_bound({repo.repo, 0}); it != refused->end() && it->first.first == repo.repo;) {
      // The change is no longer open, so there is nothing left to mark and its entry goes.
      if (!open.contains(it->first.second)) {
        it = refused->erase(it);
        continue;
      }
      // Copied out, because mark_one_merged takes this lock itself and erases or changes the
      // entry; calling it inside the loop would deadlock or spoil the iterator.
      if (it->second.until <= now) due.emplace_back(it->first.second, it->second);
      ++it;
    }
  }
  auto why = seam::push_why("land", repo.repo, "");
  uint64_t marked = 0;
  for (const auto& [number, mark] : due)
    if (detail_landing::mark_one_merged(service, repo, forge, mark.target, number, mark.commit)) ++marked;
  return marked;
}

// Goes through the repo's records of landings in flight. One that fails keeps its record and does
// not stop the others, nor does it show in the count returned.
uint64_t resume_landings(TenantService& service, const Repo& repo, forge::Forge& forge) {
  uint64_t booked = 0;
  for (const PendingLanding& landing : pending_landings_of(service.tenant_store(), repo.repo))
    if (auto n = detail_landing::resume_landing(service, repo, forge, landing)) booked += *n;
  // A target that could not be fetched is tried again on the next call.
  return booked;
}

// Does the work of resume_landings until it has once left no record behind, then returns 0 at once
// for that repo as long as this service lives.
uint64_t resume_landings_after_start(TenantService& service, const Repo& repo, forge::Forge& forge) {
  if (service.landings_resumed.read()->contains(repo.repo)) return 0;
  const uint64_t booked = resume_landings(service, repo, forge);
  // Set just when no record is left. A target that could not be fetched keeps its record, so the
  // next call tries again.
  if (pending_landings_of(service.tenant_store(), repo.repo).empty()) service.landings_resumed.lock()->insert(repo.repo);
  return booked;
}

}  // namespace halvorix::daemon
