#include "daemon/service/pass/repo_pass_run.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/upkeep/kept.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/train/flow_step.hpp"
#include "daemon/service/work/issue_life.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/work/backlog_retire.hpp"
#include "daemon/service/work/recheck_outcomes.hpp"
#include "daemon/service/work/stale_work.hpp"
#include "daemon/service/work/work_life.hpp"
#include "daemon/service/pass/ref_pruning.hpp"
#include "forge/forge.hpp"
#include "seam/warn_once.hpp"
#include "store/disk_store.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

namespace detail_repo_pass_run {

// Step 4: the statuses the step queued, said to the forge.
Status post_queued_statuses(TenantService& service, const Repo& repo) {
  // Nothing queued: no forge client is asked for.
  if (!has_queued_statuses(service, repo.repo)) return ok();
  // Without a client the statuses stay queued for a later pass.
  auto conn = cached_forge_client(service, repo, repo.shadow);
  if (!conn || !conn->forge) return ok();
  return say_statuses(service, repo.repo, *conn->forge, {});
}

// Step 9: the listed changes the pass took in become seen, and their heads
// judged once a verdict is booked for the head on its own branch.
void note_seen_changes(TenantService& service, std::string_view repo) {
  std::set<uint64_t> taken_in;
  for_each_listed_change(service, repo, [&](const OpenChange& c) { taken_in.insert(c.number()); });
  const seam::TenantStore store = service.tenant_store();
  // Now measures only the waits written with the entries they end: the
  // marking decides nothing by it. A head's verdict found missing in an
  // earlier pass is not read again while its folder is as it was then.
  const store::ReadRound read_round;
  events::SeenSamples samples;
  events::mark_seen_changes(
      service, repo, taken_in,
      [&](const events::Listed& entry) {
        auto verdict = verdict_for_head(store, repo, entry.sha);
        return verdict && *verdict && (*verdict)->from == entry.head;
      },
      &samples, service.clock->unnoted_secs());
  events::note_seen_samples(service, repo, samples);
}

// Whether the moves stand as the previous pass left them in what their
// facts, wait facts and feed events compare (branch, target, change, head,
// state, what a wait is on), in the same order, each branch's move once:
// then none of those is noted. `kin`: the list last stamped from the views
// `after` was stamped from.
bool moves_note_nothing(const MoveList& before, const MoveList& after, const MoveList& kin) {
  if (before.size() != after.size()) return false;
  const auto on_of = [](const MoveView& m) { return m.wait ? &m.wait->on : nullptr; };
  // One list shared is the same moves: each compares with itself. The
  // previous pass's own stamping of the same views differs from them only
  // in its stamps.
  const bool same = before.same(after) || (!kin.empty() && before.same(kin));
  std::vector<std::string_view> branches;
  branches.reserve(after.size());
  for (size_t i = 0; i < after.size(); ++i) {
    const MoveView& a = before[i];
    const MoveView& b = after[i];
    if (!same) {
      if (a.repo != b.repo || a.from != b.from || a.to != b.to || a.change != b.change || a.head != b.head ||
          a.state != b.state)
        return false;
      const std::string* on_a = on_of(a);
      const std::string* on_b = on_of(b);
      if ((on_a == nullptr) != (on_b == nullptr) || (on_a && *on_a != *on_b)) return false;
    }
    if (b.repo != after.front().repo) return false;
    branches.push_back(b.from);
  }
  std::sort(branches.begin(), branches.end());
  return std::adjacent_find(branches.begin(), branches.end()) == branches.end();
}

// Step 19.1: the first time each move was seen in its state.
void update_state_since(TenantService& service, std::string_view repo, const std::vector<MoveView>& moves,
                        uint64_t now) {
  using Entry = std::pair<std::string_view, std::string_view>;
  std::vector<Entry> live_entries;
  live_entries.reserve(moves.size());
  for (const MoveView& m : moves) live_entries.emplace_back(m.from, m.state);
  std::sort(live_entries.begin(), live_entries.end());
  live_entries.erase(std::unique(live_entries.begin(), live_entries.end()), live_entries.end());
  // The pass's own record of its moves: an output.
  auto since = repo_tables(service).move_state_since.lock_output();
  // Each move already in its state, and no other entry of the repo: nothing
  // to change.
  {
    auto it = since->lower_bound({std::string(repo), std::string(), std::string()});
    auto live = live_entries.begin();
    for (; it != since->end() && std::get<0>(it->first) == repo && live != live_entries.end(); ++it, ++live)
      if (std::get<1>(it->first) != live->first || std::get<2>(it->first) != live->second) break;
    if (live == live_entries.end() && (it == since->end() || std::get<0>(it->first) != repo)) return;
  }
  std::set<std::pair<std::string, std::string>> live;
  for (const MoveView& m : moves) {
    since->try_emplace({std::string(repo), m.from, m.state}, now);
    live.emplace(m.from, m.state);
  }
  std::erase_if(*since, [&](const auto& kv) {
    const auto& [r, from, state] = kv.first;
    return r == repo && !live.contains({from, state});
  });
}

// Whether the kept run of a group stands for the pass's moves: each move is
// the kept one but for its stamp (taken over for the compare, then given
// back, when the pass holds its list alone; a list it shares is not changed,
// and a move of it whose stamp differs is compared as a copy). `kin`: a list
// known to hold the moves but for their stamps (or an empty one).
bool same_moves_but_stamps(MoveList& moves, const MoveList& kept, const MoveList& kin) {
  if (moves.same(kept) || (!kin.empty() && kin.same(kept))) return true;
  if (moves.size() != kept.size()) return false;
  if (moves.sole()) {
    std::vector<MoveView>& own = moves.edit();
    for (size_t i = 0; i < own.size(); ++i) {
      const uint64_t stamp = own[i].as_of;
      own[i].as_of = kept[i].as_of;
      const bool same = own[i] == kept[i];
      own[i].as_of = stamp;
      if (!same) return false;
    }
    return true;
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    if (moves[i].as_of == kept[i].as_of) {
      if (!(moves[i] == kept[i])) return false;
      continue;
    }
    MoveView restamped = moves[i];
    restamped.as_of = kept[i].as_of;
    if (!(restamped == kept[i])) return false;
  }
  return true;
}

// Step 6: the step's views, each stamped `now`: the step's list itself when
// each of its views holds that stamp already, the list the last pass
// stamped when the step gave the same list and the stamp is the same, else
// the list stamped: the spare copy of it when nothing else holds that one,
// else a new copy. The list stamped is the previous pass's list when it
// holds the same views (what compares with that list then compares at once).
MoveList stamped_moves(TenantService& service, const std::string& repo, const MoveList& given, uint64_t now,
                       const MoveList& previous) {
  if (std::all_of(given.begin(), given.end(), [&](const MoveView& m) { return m.as_of == now; })) return given;
  {
    auto stamped = service.stamped_moves.read();
    if (auto it = stamped->find(repo); it != stamped->end() && it->second.at == now && it->second.given.same(given))
      return it->second.stamped;
  }
  MoveList spare;
  {
    auto stamped = service.stamped_moves.lock_output();
    if (auto it = stamped->find(repo); it != stamped->end() && it->second.given.same(given))
      spare = std::move(it->second.spare);
  }
  // Taken out of the record: held by nothing else, it is this pass's alone.
  MoveList stamped = spare.sole() ? std::move(spare) : given;
  for (MoveView& m : stamped.edit()) m.as_of = now;
  if (!previous.empty() && previous == stamped) return previous;
  return stamped;
}

// The list the last pass stamped from `given` (an empty one when it stamped
// another).
MoveList stamped_kin(TenantService& service, const std::string& repo, const MoveList& given) {
  auto stamped = service.stamped_moves.read();
  auto it = stamped->find(repo);
  return it != stamped->end() && it->second.given.same(given) ? it->second.stamped : MoveList();
}

// The pass's own record of what it stamped: the list last stamped from the
// same given list becomes the spare.
void note_stamped_moves(TenantService& service, const std::string& repo, MoveList given, uint64_t now,
                        const MoveList& moves) {
  auto stamped = service.stamped_moves.lock_output();
  MovesState::StampedMoves& record = (*stamped)[repo];
  MoveList spare;
  if (record.given.same(given) && !record.stamped.same(moves)) spare = std::move(record.stamped);
  else if (record.given.same(given)) spare = std::move(record.spare);
  record = MovesState::StampedMoves{std::move(given), now, moves, std::move(spare)};
}

// Runs a group of the pass's after-steps unless its last run stands (see
// AfterStepsKept): then nothing it would do is left to do. A group with
// `reads_moves` false reads nothing of the moves (nor of the mirror): the
// write mark and the clock are then its only inputs. A run that wrote
// nothing is kept for the next pass; any other drops what was kept. Gives
// whether the group ran.
template <class Steps>
bool run_after_steps(TenantService& service, const Repo& repo, std::string_view group, MoveList& moves,
                     const MoveList& kin, bool reads_moves, Steps&& steps) {
  const std::string key = fmt::format("{}\n{}", repo.repo, group);
  const std::filesystem::path mirror = reads_moves ? repo_mirror_path(service, repo.repo) : std::filesystem::path();
  const StateWritesMark mark = state_writes_mark(service);
  const std::string stamp = reads_moves ? mirror_ref_files_stamp(mirror) : std::string();
  std::shared_ptr<const AfterStepsKept> kept;
  {
    auto all = service.after_steps_kept.read();
    if (auto it = all->find(key); it != all->end()) kept = it->second;
  }
  // The kept moves, when they are these but for their stamps.
  std::optional<MoveList> same_moves;
  if (kept && kept->moves && same_moves_but_stamps(moves, *kept->moves, kin)) same_moves = kept->moves;
  if (kept && kept->mark == mark && kept->mirror_stamp == stamp && kept->repo == repo &&
      (!reads_moves || same_moves) && (kept->turns_at == UINT64_MAX || !service.clock->reached(kept->turns_at))) {
    // The kept run stands for this list too, which the next pass is likely
    // to hand again: kept with it, that one compares at once.
    if (same_moves && !same_moves->same(moves)) {
      auto renewed = std::make_shared<AfterStepsKept>(*kept);
      renewed->moves = moves;
      auto all = service.after_steps_kept.lock_output();
      if (auto it = all->find(key); it != all->end() && it->second == kept) it->second = std::move(renewed);
    }
    return false;
  }
  {
    std::function<void(std::string_view, std::string_view)> ran = *service.after_steps_ran.read();
    if (ran) ran(repo.repo, group);
  }
  std::optional<uint64_t> turns;
  {
    const core::ClockWatch watch;
    steps();
    turns = watch.turns_at();
  }
  std::shared_ptr<const AfterStepsKept> now_kept;
  if (state_writes_mark(service) == mark && (!reads_moves || mirror_ref_files_stamp(mirror) == stamp) &&
      turns != uint64_t{0}) {
    if (reads_moves && !same_moves) same_moves = moves;
    now_kept = std::make_shared<const AfterStepsKept>(
        AfterStepsKept{mark, repo, reads_moves ? same_moves : std::nullopt, stamp, turns.value_or(UINT64_MAX)});
  }
  // The pass's own record of what its after-steps found: an output.
  auto all = service.after_steps_kept.lock_output();
  if (now_kept) (*all)[key] = std::move(now_kept);
  else all->erase(key);
  return true;
}

// Step 19.10: the sorted source branches of the repo's open changes.
std::vector<std::string> open_change_branches(TenantService& service, std::string_view repo) {
  std::vector<std::string> out;
  for_each_listed_change(service, repo, [&](const OpenChange& c) {
    if (!c.fork()) out.push_back(c.from());
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace detail_repo_pass_run

void end_pass_progress(TenantService& service, std::string_view repo) {
  // The pass's own progress record: an output.
  service.pass_progress.lock_output()->erase(std::string(repo));
}

std::optional<core::Waiting> per_repo_pass(TenantService& service, const Repo& repo) {
  using namespace detail_repo_pass_run;
  struct EndProgress {
    TenantService& service;
    const std::string& repo;
    ~EndProgress() { end_pass_progress(service, repo); }
  } end_progress{service, repo.repo};
  // The mirror's ref files are stamped once for the whole pass while no git
  // (nor any other child) runs in between: the sync, the step and the flow
  // step each ask.
  MirrorStampRound stamp_round;

  // 1. Register a fresh progress record.
  auto progress = std::make_shared<PassProgress>();
  (*service.pass_progress.lock_output())[repo.repo] = progress;

  // 2. The previous moves (an unreadable moves file is reported first).
  (void)report_unreadable_moves(service, repo.repo);
  MoveList previous;
  {
    auto moves = service.moves.read();
    if (auto it = moves->find(repo.repo); it != moves->end()) previous = it->second;
  }

  // 3. The repo step; 4. its queued statuses said, whether or not it succeeded.
  auto stepped = repo_step(service, repo);
  auto posted = post_queued_statuses(service, repo);

  // 5. A failed step ends the pass.
  if (!stepped) {
    if (pass_progress_flag(*progress) == kStopMarkedAgain) {
      if (auto fresh = find_repo(service.tenant_store(), repo.repo); fresh && *fresh)
        save_repo_moves(service, **fresh, true);
      return std::nullopt;
    }
    return infra_failure_text(stepped.error(), "its pass", fmt::format("{} {}: its pass", service.tenant, repo.repo));
  }
  if (!posted) service_failed_heal(service, "status.post", repo.repo, posted.error().to_string());

  // 6. Stamp.
  const uint64_t now = service.now_secs();
  MoveList given = std::move(*stepped);
  MoveList moves = stamped_moves(service, repo.repo, given, now, previous);
  // The list the last pass stamped from the same views: these moves but
  // for their stamps.
  const MoveList kin = stamped_kin(service, repo.repo, given);

  // 7. The registration may have changed under the pass.
  if (auto fresh = find_repo(service.tenant_store(), repo.repo); fresh && *fresh && !(**fresh == repo)) {
    save_repo_moves(service, **fresh, true);
    events::mark_repo_due(service, repo.repo, "mark");
    return std::nullopt;
  }

  // 8.-18. and 9.: what the moves ask of the work items, refs, flow, stale
  // work, rechecks, issues and seen changes, skipped while its last run
  // stands.
  const bool work_ran = run_after_steps(service, repo, "work", moves, kin, true, [&] {
    // 8. The ladder opens again for a head pushed since it was spent.
    reopen_ladders(service, repo, moves);
    // 9. The branch job cache keeps the branches that still matter.
    trim_branch_job_cache(service, repo, moves);
    // 10. The program's refs nothing holds any more.
    prune_program_refs(service, repo);
    // 11.-12. Finished work retired; work refunded or moved up its ladder.
    retire_finished_work(service, repo, moves);
    refund_and_escalate(service, repo, moves);
    // 13. The flow of the repo's target branches.
    flow_step(service, repo, moves);
    // 14. Stale work.
    watch_stale_work(service, repo, moves);
    // 15. Backlog retiring.
    retire_backlog(service, repo, moves);
    // 16. Rechecks; 17. the work and questions of changes that ended.
    settle_rechecks(service, repo, moves);
    retire_ended_work(service, repo, moves);
    // 18. The changes that resolve issue items.
    issue_life_step(service, repo, moves);
    // 9. The changes this pass took in, and the heads with a check result.
    note_seen_changes(service, repo.repo);
  });

  // 19. The end of the pass.
  update_state_since(service, repo.repo, moves, now);
  // The pass's outputs (the moves file, the views, their stamps and the
  // pass's own marks) are what it worked out: writing them changes nothing
  // a later judging would have to find again.
  const bool saved = [&] {
    const seam::TenantStore store = service.tenant_store();
    const std::string key = moves_key(repo.repo);
    // The file holds these moves already (nothing wrote it since this
    // service did): it is not written again.
    {
      const auto stamp = seam::store_stamp(store, key);
      auto written = service.written_moves.read();
      if (auto it = written->find(repo.repo); it != written->end() && stamp && *stamp && (*stamp)->present &&
                                              **stamp == it->second.stamp && it->second.moves == moves)
        return true;
    }
    // The text the last pass wrote, taken out of its record (the pass's own,
    // an output): the same views stamped anew are written from it.
    MovesFileText text;
    {
      auto written = service.written_moves.lock_output();
      if (auto it = written->find(repo.repo); it != written->end()) text = std::move(it->second.text);
    }
    // The file holds the views as shown now, by the service's clock.
    const uint64_t shown_at = service.now_secs();
    if (text.holds(given, moves)) text.rewrite(moves, shown_at);
    else text = MovesFileText(given, moves, shown_at, text.text().size());
    bool stored = false;
    {
      const seam::OutputWrites outputs;
      stored = seam::store_write(store, key, text.text()).has_value();
    }
    std::optional<seam::KeyStamp> stamp;
    if (stored)
      if (auto taken = seam::store_stamp(store, key); taken && *taken && (*taken)->present) stamp = **taken;
    // The pass's own record of what its file holds: an output.
    auto written = service.written_moves.lock_output();
    if (stamp) (*written)[repo.repo] = MovesState::WrittenMoves{moves, *stamp, std::move(text)};
    else written->erase(repo.repo);
    return stored;
  }();
  if (saved) {
    bool unreadable = false;
    {
      auto marked = service.unreadable_moves.read();
      unreadable = marked->contains(repo.repo);
    }
    if (unreadable) service.unreadable_moves.lock()->erase(repo.repo);
    (*service.stored_as_of.lock_output())[repo.repo] = moves.empty() ? now : moves.front().as_of;
  }
  // The zazo journal keeps what this pass asked (and its views until the
  // moves file holds them). A step its memo kept asked nothing, and work
  // steps whose last run stands asked nothing of it either (the answers they
  // stand on would go unused): the journal stays as the last compaction
  // left it.
  if (!progress->step_kept.load() && work_ran) {
    if (auto compacted = zazo::compact_zazo_journal(service.plans.zazo_store, service.tenant_store(),
                                                    plans_repo(repo.repo), saved);
        !compacted)
      service_failed_heal(service, "zazo.journal", repo.repo, compacted.error().to_string());
  }
  // The kept tallies are the service's tables as written: they stand while
  // the write mark does.
  run_after_steps(service, repo, "kept", moves, kin, false, [&] { save_kept_tallies(service); });
  // The table holding this list already is not written (its readers' shared
  // copy stands).
  {
    bool held = false;
    {
      auto table = service.moves.read();
      auto it = table->find(repo.repo);
      held = it != table->end() && it->second.same(moves);
    }
    if (!held) (*service.moves.lock_output())[repo.repo] = moves;
  }
  note_stamped_moves(service, repo.repo, std::move(given), now, moves);
  // Moves as the previous pass left them but for their stamps note no fact
  // and no event; a new stamp still wakes the live pages.
  const bool note_nothing = moves_note_nothing(previous, moves, kin);
  if (!note_nothing) {
    note_move_facts(service, previous, moves);
    note_wait_facts(service, previous, moves, now);
  }
  (*repo_tables(service).last_pass_at.lock_output())[repo.repo] = moves.empty() ? now : moves.front().as_of;
  if (!note_nothing) note_move_changes(service, previous, moves);
  else if (previous != moves) events::note_feed_news(service);
  LastPassed last{repo, service.now_secs(), open_change_branches(service, repo.repo)};
  (*repo_tables(service).last_passed.lock_output())[repo.repo] = std::move(last);
  // Branch files that cannot be read are the pass's problem, named in the
  // loop report and said once, though the waiting moves were saved.
  std::optional<std::string> problem;
  {
    auto problems = repo_tables(service).config_problems.read();
    if (auto it = problems->find(repo.repo); it != problems->end()) problem = it->second;
  }
  if (problem) {
    seam::journal_line(fmt::format("{} {}: its configuration", service.tenant, repo.repo), *problem);
    return core::Waiting{*problem, *problem, {}};
  }
  return std::nullopt;
}

}  // namespace halvorix::daemon
