/*
 * Takes a conflicting move from its head and target tip to a status line and a reason.
 * `settle_conflicts` brings the branch's table entry up to date, works out which files no rule
 * covers and who is on the open work, feeds this to `describe_conflict`, and runs the actions that
 * verdict lists. The conflict table is locked in short stretches, with git run between them on
 * copies. An error from the work, push or hold steps returns at once and leaves the later steps
 * undone.
 */
#include "daemon/service/conflicts/settle_conflicts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/repo_settle.hpp"
#include "core/clock.hpp"
#include "core/conflict_verdict.hpp"
#include "core/text_helpers.hpp"
#include "core/train_selection.hpp"
#include "daemon/service/conflicts/attempt.hpp"
#include "daemon/service/conflicts/branch_write.hpp"
#include "daemon/service/conflicts/conflict_work.hpp"
#include "daemon/service/conflicts/remerge.hpp"
#include "daemon/service/conflicts/settled_files.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/regen/settle_on_compute.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/work/waiting.hpp"
#include "daemon/service/work/work_state.hpp"
#include "zazo/conflict_report.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::conflicts {

namespace detail_settle_conflicts {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Maps the stored attempt to the verdict's own variant. The last line takes whatever is left as
// `Failed`, so a new alternative of `Attempt` needs its own branch here or `std::get` throws.
core::MechanicalOutcome mechanical_of(const Attempt& a) {
  if (std::holds_alternative<Untried>(a)) return core::MechNotTried{};
  if (std::holds_alternative<Running>(a)) return core::MechRunning{};
  if (const auto* r = std::get_if<Resolved>(&a)) return core::MechSettled{r->commit, r->files};
  if (const auto* r = std::get_if<Real>(&a)) return core::MechUnsettled{r->files};
  return core::MechFailed{std::get<Failed>(a).error};
}

// `since` starts the clock for the attempt limit, so a new head or tip gets the full time again.
ConflictEntry fresh_entry(std::string_view head, std::string_view onto, std::string_view to,
                          const std::vector<std::string>& files, const std::vector<std::string>& created,
                          uint64_t regen_secs, uint64_t now) {
  ConflictEntry e;
  e.head = std::string(head);
  e.onto = std::string(onto);
  e.to = std::string(to);
  e.files = files;
  e.created = created;
  e.regen_secs = regen_secs;
  e.since = now;
  e.seen = now;
  return e;
}

}  // namespace detail_settle_conflicts

std::vector<std::string> created_on_both_sides(const std::filesystem::path& mirror, const zazo::MergeDrivers& drivers,
                                               const std::vector<std::string>& files, std::string_view head,
                                               std::string_view onto) {
  const std::vector<std::string> candidates = zazo::driver_flagged_paths(files, drivers);
  if (candidates.empty()) return {};
  return zazo::paths_new_since_base(mirror, std::string(head), std::string(onto), candidates);
}

Result<SettleAnswer> settle_conflicts(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                      forge::Forge& forge, const seam::TenantStore& store, std::string_view from,
                                      std::string_view to, const ChangeRecord& change, std::string_view head,
                                      std::string_view onto, const std::vector<std::string>& files) {
  using namespace detail_settle_conflicts;
  ConflictTable& table = *service.conflict_table;
  const BranchKey key{repo.repo, std::string(from)};
  const uint64_t now = core::now_unix_secs();

  // 1. The files created on both sides, kept with the entry.
  std::optional<std::vector<std::string>> created;
  {
    // The list depends on both commits, so it is reused only while head and tip both match. The
    // lock ends with this block because working the list out afresh can run git.
    auto entries = table.entries.lock();
    auto it = entries->find(key);
    if (it != entries->end() && it->second.head == head && it->second.onto == onto) created = it->second.created;
  }
  if (!created) created = created_on_both_sides(mirror, *table.drivers, files, head, onto);

  // 2-3. The rules on the target and the classes of the files.
  SettleContext ctx;
  // Rules and attributes are read at the target's tip, so edits the change itself makes to
  // `.ci/repo.yaml` or `.gitattributes` have no say.
  ctx.file = repo_file_at_commit(mirror, onto);
  ctx.one_shot = one_shot_policy(table, repo.repo, from, head).value_or(std::vector<config::MergeRule>{});
  ctx.merge_attr = merge_attr_at(mirror, std::string(onto), files);
  const uint64_t regen_secs = regen_allowance(ctx, files);
  const std::vector<std::string> no_rule = no_rule_files(files, *created, ctx, *table.drivers);

  // 4. The entry.
  std::optional<std::string> replaced_resolution;
  // A copy taken under the lock. Later steps read this snapshot, while the entry in the table may
  // already have changed.
  ConflictEntry entry;
  {
    auto entries = table.entries.lock();
    auto it = entries->find(key);
    if (it == entries->end()) {
      it = entries->emplace(key, fresh_entry(head, onto, to, files, *created, regen_secs, now)).first;
    } else if (it->second.head != head || it->second.onto != onto) {
      // The old merge was built from another head or tip, so its commit is noted here and its ref
      // deleted once the lock is released.
      if (const auto* r = std::get_if<Resolved>(&it->second.attempt)) replaced_resolution = r->commit;
      it->second = fresh_entry(head, onto, to, files, *created, regen_secs, now);
    }
    ConflictEntry& e = it->second;
    // One file without a rule is enough to rule out the mechanical attempt: the entry turns
    // `Real`, listing just the unruled files, and the time limit below no longer applies to it.
    if (std::holds_alternative<Untried>(e.attempt) && !no_rule.empty()) e.attempt = Real{no_rule};
    // With a limit of 300 s and an allowance of 520 s, an attempt unfinished 820 s after `since`
    // becomes `Failed`. `now >= e.since` is tested first because the unsigned subtraction would
    // wrap if the clock had gone back.
    const uint64_t allowed = table.attempt_limit + e.regen_secs;
    if ((std::holds_alternative<Untried>(e.attempt) || std::holds_alternative<Running>(e.attempt)) &&
        now >= e.since && now - e.since >= allowed) {
      e.attempt = Failed{fmt::format("it did not finish within {} s", allowed)};
      e.timed_out = true;
    }
    entry = e;
  }
  if (replaced_resolution)
    (void)zazo::run_git(mirror, {"update-ref", "-d", fmt::format("refs/halvorix/resolved/{}", *replaced_resolution)});

  // 5. Where the change's work stands.
  std::optional<Work> work;
  {
    auto held = service.open_work.lock();
    HX_ASSIGN(work, read_open_work(store, repo.repo, from));
  }
  core::AgentState standing = core::AgentNoWork{};
  std::optional<std::string> worker;
  const bool work_of_head = work && work->head == head;
  if (work_of_head) {
    bool stale = false;
    if (work->kind == core::WorkKind::rebase) {
      // Work handed out for another target tip is stale only while nobody has claimed or pushed
      // it. Stale work counts as no work, so the verdict sees the conflict as not yet handed on;
      // claimed work stays with its holder. A missing record is written with the present tip, so
      // that work is not stale.
      HX_ASSIGN(auto handed_onto, read_work_onto(store, repo.repo, from));
      if (!handed_onto) HX_TRY(write_rebase_target(store, repo.repo, from, head, onto));
      else if (handed_onto->second != onto) stale = !work->claimed_by && !work->pushed;
    }
    const std::vector<config::Rung> ladder = ladder_for_item(service, *work);
    // Handed-back attempts do not use up a rung: 5 attempts with 2 handed back make 3, which
    // exhausts a ladder of 3 rungs. More handed back than attempted counts as 0 instead of
    // wrapping.
    const uint64_t made = work->attempts.size() > work->handed_back ? work->attempts.size() - work->handed_back : 0;
    // The order matters: pushed wins over claimed, and a claim wins over a used-up ladder, so work
    // that is still claimed is not reported as exhausted.
    if (stale || work->kind != core::WorkKind::rebase) standing = core::AgentNoWork{};
    else if (work->pushed) standing = core::AgentPushed{};
    else if (work->claimed_by) standing = core::AgentClaimed{*work->claimed_by};
    else if (made >= ladder.size()) standing = core::AgentExhausted{work->attempts.size()};
    else standing = core::AgentOpen{};
    // Set for other kinds of work too, where `standing` says no work, so the verdict still learns
    // who holds the branch.
    if (work->claimed_by) worker = work->claimed_by;
  }

  // 6. Whether to look up the change's agent: nobody on it and no agent at
  // work, or open work whose current rung wants an agent that is away. An
  // agent is at work here while its last claim lies within the claim lease,
  // whatever it called since.
  const bool nobody = std::holds_alternative<core::AgentNoWork>(standing);
  const bool waiting = std::holds_alternative<core::AgentOpen>(standing);
  std::vector<std::string> at_work;
  if (nobody || waiting) at_work = recent_claimers(service);
  bool look_up = false;
  if (nobody) {
    look_up = at_work.empty();
  } else if (waiting) {
    const std::vector<config::Rung> ladder = ladder_for_item(service, *work);
    // The rung now due, counted like `made`; it indexes the ladder, hence the bound check.
    const uint64_t rung = work->handed_back > work->attempts.size() ? 0 : work->attempts.size() - work->handed_back;
    if (rung < ladder.size()) {
      const std::optional<std::string>& named = ladder[rung].agent;
      // A rung that names an agent leads to a look-up when that one has no recent claim, even if
      // others are at work.
      look_up = at_work.empty() || (named && !contains(at_work, *named));
    }
  }
  std::optional<core::AgentPresence> presence;
  if (look_up) {
    // A failed listing counts as an empty one and does not stop the step.
    auto agents = list_agents_at_work(service);
    std::optional<std::string> login;
    if (!change.author.empty()) login = change.author;
    if (auto found = change_agent(service, repo.repo, from, login, agents ? *agents : std::vector<core::AgentSeen>{},
                                  at_work))
      presence = core::AgentPresence{found->first, found->second};
  }

  ConflictContext cc;
  cc.service = &service;
  cc.repo = &repo;
  cc.mirror = mirror;
  cc.store = &store;
  cc.from = std::string(from);
  cc.to = std::string(to);
  cc.change = change;
  cc.head = std::string(head);
  cc.onto = std::string(onto);
  cc.files = files;
  cc.no_rule = no_rule;

  // 7. Held conflict work follows the target.
  if (work_of_head && work->kind == core::WorkKind::rebase) HX_TRY(refresh_held_causes(cc));

  // 8. The verdict.
  core::ConflictCase c;
  c.branch = std::string(from);
  c.target = std::string(to);
  c.head = std::string(head);
  c.tip = std::string(onto);
  c.files = files;
  c.source_files = no_rule;
  c.created = entry.created;
  c.settled = entry.settled;
  c.push_allowed = repo.conflicts.push;
  c.mechanical = mechanical_of(entry.attempt);
  c.agent_state = standing;
  c.worker = worker;
  c.fork = change.fork;
  c.agents_on = repo.agents && !repo.shadow;
  // Without a look-up the verdict says the work was handed to an agent.
  c.handed = !look_up;
  c.agent = presence;
  if (const auto* r = std::get_if<Resolved>(&entry.attempt)) {
    // Refusals are kept per settled commit, so one recorded for an earlier merge does not cling to
    // a new one.
    auto refusals = table.push_refusals.lock();
    if (auto it = refusals->find({repo.repo, std::string(from), r->commit}); it != refusals->end())
      c.push_error = it->second;
  }
  if (std::holds_alternative<Resolved>(entry.attempt)) c.test_off_branch = regen::settles_off_branch(service, repo, forge, to);
  const core::ConflictVerdict verdict = core::describe_conflict(c);

  // 9. The actions, in order.
  for (const core::ConflictAction& a : verdict.actions) {
    switch (a.kind) {
      case core::ConflictActionKind::AutoMerge:
        start_attempt(service.shared_from_this(), repo, from, to, head, onto, mirror, ctx.merge_attr);
        break;
      case core::ConflictActionKind::Push:
        HX_TRY(push_resolution(service, repo, mirror, store, from, to, change, head, onto, entry.settled, a.commit));
        break;
      case core::ConflictActionKind::RaiseWork:
        HX_TRY(raise_conflict_work(cc));
        break;
      case core::ConflictActionKind::Hold:
        HX_TRY(note_held(cc));
        break;
    }
  }

  // 10. The texts and the tables.
  std::string text = verdict.detail;
  std::string line = verdict.status;
  {
    auto waits = table.person_waits.lock();
    if (verdict.needs_person) {
      // `try_emplace` leaves an existing row alone, so the time the wait began stays and only the
      // text is renewed.
      auto [it, fresh] = waits->try_emplace(key, now, text);
      if (!fresh) it->second.second = text;
    } else {
      waits->erase(key);
    }
  }
  // Read again because the actions above may have changed the entry since the copy was taken.
  std::optional<ConflictEntry> now_entry = conflict_of(service, repo.repo, from);
  if (now_entry && now_entry->explanation && !now_entry->explanation->summary.empty())
    text = fmt::format("{}; {}", now_entry->explanation->summary, text);
  {
    std::vector<std::string> messages;
    for (const std::string& f : files) {
      auto name = ctx.merge_attr(f);
      // git knows these three names itself, so they need no declaration in `.ci/repo.yaml`.
      if (!name || *name == "text" || *name == "binary" || *name == "union") continue;
      if (ctx.file->merge_drivers.contains(*name)) continue;
      messages.push_back(fmt::format(
          "`.gitattributes` maps {} to `{}`, but `.ci/repo.yaml` on {} declares no such driver, so it was not run", f,
          *name, to));
    }
    auto undeclared = table.undeclared_drivers.lock();
    // Later additions go in front, so the text reads undeclared drivers first, then the
    // explanation's summary, then the verdict's detail.
    if (!messages.empty()) {
      text = fmt::format("{}; {}", core::joined(messages, "; "), text);
      (*undeclared)[key] = {std::string(head), messages};
    } else {
      undeclared->erase(key);
    }
  }
  if (std::holds_alternative<Untried>(entry.attempt) && entry.infra)
    text = fmt::format("compute did not run the regenerate job: {}; retrying; {}", *entry.infra, text);
  if (const auto* r = std::get_if<Resolved>(&entry.attempt); r && entry.head == head && !entry.settled.empty()) {
    // The note is built from the table, not the copy. It is absent when the entry has gone, is of
    // another head, or holds no file settled by a merge policy.
    if (auto note = settled_note(table, repo.repo, from, head)) {
      text = fmt::format("{}; {}", text, *note);
      const std::vector<std::string> dropped = policy_dropped_files(entry.settled);
      // The status line changes only when a side's hunks were dropped; a union or driver merge is
      // told in the text alone.
      if (!dropped.empty())
        line = core::settled_by_policy_text(dropped);
      announce_policy_settled(service, repo.repo, from, head, r->commit, change.number, change.author, *note);
    }
  }
  {
    // The entry can have been erased meanwhile, for instance by `remerge`, and is not created
    // again here.
    auto entries = table.entries.lock();
    if (auto it = entries->find(key); it != entries->end()) it->second.why = text;
  }
  SettleAnswer answer;
  answer.text = text;
  {
    auto notes = table.dropped_notes.lock();
    const std::pair<std::string, std::string> note_key{repo.repo, std::string(head)};
    auto it = notes->find(note_key);
    // A note is left out only when the same line was last kept for this head and the change
    // already carries this mark. If either differs, or no line is kept for the head, it goes out
    // again.
    const bool same_mark = change.status_mark && *change.status_mark == static_cast<uint8_t>(verdict.state);
    if (!(same_mark && it != notes->end() && it->second == line)) {
      (*notes)[note_key] = line;
      answer.notes.push_back({std::string(head), line, verdict.state});
    }
  }
  return answer;
}

}  // namespace halvorix::daemon::conflicts
