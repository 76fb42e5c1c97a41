#include "daemon/service/pass/repo_step.hpp"

#include "daemon/costs/advice_notes.hpp"
#include "daemon/service/pass/changes_by_head.hpp"
#include "daemon/service/pass/config_drift.hpp"
#include "daemon/service/pass/followed_changes.hpp"
#include "daemon/service/work/fix_lane.hpp"
#include "daemon/service/work/followed_branches.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <source_location>
#include <thread>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/forge/open_change.hpp"
#include "daemon/service/forge/status_jobs.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/measure_advice.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judged_commit.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/judging/move_turn.hpp"
#include "daemon/service/judging/triggered_runs.hpp"
#include "daemon/service/moves/asks.hpp"
#include "daemon/service/moves/guard.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/moves/stacked.hpp"
#include "daemon/service/moves/touches.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/pass/plans_step.hpp"
#include "daemon/service/pass/shadow_replays.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/pass/step_memo.hpp"
#include "daemon/service/pass/width_limit.hpp"
#include "daemon/service/train/carries.hpp"
#include "daemon/service/train/landing.hpp"
#include "daemon/service/train/moot_step.hpp"
#include "daemon/service/train/promotion_start.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/service/train/train_run.hpp"
#include "forge/forge.hpp"
#include "seam/held.hpp"
#include "seam/warn_once.hpp"
#include "seam/why.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon {

namespace detail_repo_step {

uint8_t head_state_of(const std::optional<forge::StatusState>& s) {
  if (!s) return kHeadUnknown;
  switch (*s) {
    case forge::StatusState::pending:
      return kHeadPending;
    case forge::StatusState::success:
      return kHeadGreen;
    case forge::StatusState::failure:
      return kHeadRed;
  }
  return kHeadUnknown;
}

// One move of the step: its branch and its open change, if any.
struct StepMove {
  std::string branch;
  std::optional<OpenChange> change;
};

bool is_forge_call_failure(const Error& e) {
  if (seam::find_held(e)) return true;
  for (const std::string& link : e.chain())
    if (link == "a forge call failed") return true;
  return false;
}

// The view of a move whose judging failed.
MoveView failed_view(const Repo& repo, const StepMove& move) {
  MoveView v;
  v.repo = repo.repo;
  v.from = move.branch;
  if (move.change) {
    v.to = move.change->to();
    v.head = move.change->head();
    v.change = move.change->number();
  }
  return v;
}

// The delay before the next attempt and the attempt number of a move whose
// judging failed on a forge call: the back-off of the move's forge writes.
std::pair<uint64_t, uint32_t> back_off_move(TenantService& service, std::string_view repo, std::string_view branch,
                                            std::string_view error) {
  const auto [attempt, wait] = note_forge_write_failed(service, repo, branch, error);
  return {wait, attempt};
}


// Step 21: the put-first bookkeeping of the repo. Choices of changes no
// longer listed end with an outcome, the prioritize budget holds back what it
// must, the put-first set is renewed, and so are the first listings and the
// approvals of changes still listed.
void renew_priorities(TenantService& service, const Repo& repo, const std::vector<OpenChange>& own) {
  RepoTables& tables = repo_tables(service);
  const core::Clock& clock = *service.clock;
  std::set<std::string> froms;
  std::set<uint64_t> numbers;
  std::vector<std::pair<uint64_t, std::string>> targets;
  std::vector<OrderedChange> ordered;
  for (const OpenChange& c : own) {
    froms.insert(c.from());
    numbers.insert(c.number());
    targets.emplace_back(c.number(), c.to());
    ordered.push_back(OrderedChange{c.number(), c.change.labels, c.from()});
  }
  // 1. A choice that cannot be read or written counts as none.
  (void)settle_priorities(service, repo.repo, std::vector<uint64_t>(numbers.begin(), numbers.end()), clock);
  // 2.-3. The holds first: the put-first notes read them.
  set_holds(service, repo.repo, compute_holds(service, repo.repo, targets, clock));
  rebuild_put_first(service, repo.repo, ordered);
  // 4.-5.
  // Taken for writing only when a branch came or went.
  bool same_listings = false;
  {
    auto first = tables.first_listed.read();
    same_listings = first_listed_match(*first, repo.repo, froms);
  }
  if (!same_listings) renew_first_listed(*tables.first_listed.lock(), repo.repo, froms, clock);
  bound::erase_where(tables.approval_cache,
                     [&](const auto& kv) { return kv.first.first == repo.repo && !numbers.contains(kv.first.second); });
}

}  // namespace detail_repo_step

void renew_first_listed(std::map<RepoBranch, uint64_t>& first, const std::string& repo,
                        const std::set<std::string>& froms, const core::Clock& clock) {
  // The clock is read only for a branch listed first.
  core::ReadOnce now([&] { return clock.now_secs(); });
  // The repo's entries and the branches listed, both in branch order, are
  // walked side by side.
  auto at = first.lower_bound({repo, std::string()});
  auto from = froms.begin();
  while (at != first.end() && at->first.first == repo) {
    if (from == froms.end() || at->first.second < *from) {
      at = first.erase(at);
    } else if (*from < at->first.second) {
      first.emplace_hint(at, RepoBranch{repo, *from}, now());
      ++from;
    } else {
      ++at;
      ++from;
    }
  }
  for (; from != froms.end(); ++from) first.emplace_hint(at, RepoBranch{repo, *from}, now());
}

bool first_listed_match(const std::map<RepoBranch, uint64_t>& first, const std::string& repo,
                        const std::set<std::string>& froms) {
  auto at = first.lower_bound({repo, std::string()});
  for (const std::string& from : froms) {
    if (at == first.end() || at->first.first != repo || at->first.second != from) return false;
    ++at;
  }
  return at == first.end() || at->first.first != repo;
}

namespace detail_repo_step {

// The sort key of a move: its priority class, its place in the merge
// train's lists, when its branch was first listed, and the branch itself.
struct MoveOrder {
  uint8_t priority = 3;
  uint64_t train_place = std::numeric_limits<uint64_t>::max();
  uint64_t first_listed = std::numeric_limits<uint64_t>::max();
  std::string branch;
  friend auto operator<=>(const MoveOrder&, const MoveOrder&) = default;
};

// The move's place in the repo's train lists: its index in the first list
// (in key order) holding an entry whose branch (the text before its first
// "@") is the move's; the largest value when none does.
uint64_t train_place_of(const std::map<RepoTarget, std::vector<std::string>>& lists, std::string_view repo,
                        std::string_view branch) {
  for (const auto& [at, list] : lists) {
    if (at.first != repo) continue;
    for (size_t k = 0; k < list.size(); ++k) {
      std::string_view text = list[k];
      if (text.substr(0, text.find('@')) == branch) return k;
    }
  }
  return std::numeric_limits<uint64_t>::max();
}

// The stored train list of the target put into the cache (the caller holds
// its lock), when it holds members.
void warm_train_list(std::map<RepoTarget, std::vector<std::string>>& lists, const seam::TenantStore& store,
                     const std::string& repo, const std::string& target) {
  auto bytes = seam::store_read(store, train_state_key(repo, target));
  if (!bytes || !*bytes) return;
  auto list = parse_train_list(**bytes);
  if (list && !list->empty()) lists[{repo, target}] = std::move(*list);
}

// The trial merges the judging below will ask for, made side by side: each
// open change's own head (not stacked, no check of it running, not on a
// promotion branch) onto its target's tip, unless the tip holds it already.
// What git answers is kept by head and tip, so the judging finds it and a
// later step whose head and tip did not move asks nothing. Then what the
// judging reads of each clean merge (the branch files at the tip and at the
// merge, the paths it changes against the tip, with and without NULs, and
// the lines it touches) is read ahead, one git for each kind of read over
// all the changes, so the judging finds those answers kept.
// The trial merges the warm makes side by side between two looks at the
// checks that ended: a landing leaves every waiting move's merge to make
// again, and the slots given back meanwhile go on at each look.
inline constexpr size_t kWarmMergesBetweenLooks = 16;

void warm_trial_merges(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const std::vector<OpenChange>& own, const std::map<uint64_t, OpenChange>& parent_of,
                       const std::set<std::string>& targets, PassProgress& progress,
                       const std::function<void()>& between) {
  std::vector<std::pair<std::string, std::string>> pairs;  // (head, tip)
  std::vector<const OpenChange*> judged;                   // the changes with a trial merge to judge, and their tips
  std::vector<const std::string*> judged_tips;             // in `tips`
  std::map<std::string, std::optional<std::string>> tips;
  judged.reserve(own.size());
  judged_tips.reserve(own.size());
  // The job table is read once for the changes, not once for each.
  const std::set<std::string, std::less<>> running = moves_with_jobs_running(service, repo.repo);
  for (const OpenChange& c : own) {
    if (c.head().empty() || parent_of.contains(c.number()) || !targets.contains(c.to())) continue;
    if (promotion_has(service, repo.repo, c.from()) || running.contains(c.from())) continue;
    auto [it, fresh] = tips.try_emplace(c.to());
    if (fresh)
      if (auto tip = branch_head_sha(service, repo.repo, mirror, c.to()); tip && *tip) it->second = **tip;
    if (!it->second) continue;
    const bool kept = trial_merge_kept(service, repo.repo, c.head(), *it->second);
    if (!kept && is_ancestor_cached(service, repo.repo, mirror, c.head(), *it->second)) continue;
    judged.push_back(&c);
    judged_tips.push_back(&*it->second);
    if (!kept) pairs.emplace_back(c.head(), *it->second);
  }
  if (pairs.size() >= 2) {
    const auto pressed = [] { return machine_under_pressure(); };
    for (size_t from = 0; from < pairs.size(); from += kWarmMergesBetweenLooks) {
      if (from > 0 && between) between();
      if (pass_progress_flag(progress) != kNoStop) return;
      const size_t n = std::min(kWarmMergesBetweenLooks, pairs.size() - from);
      (void)fan_out(n, process_width_pool(), pressed, [&](size_t i) {
        if (pass_progress_flag(progress) != kNoStop) return;
        (void)trial_merge(service, repo.repo, mirror, pairs[from + i].first, pairs[from + i].second, repo.identity);
        touch_pass_progress(progress);
      });
      if (const auto hook = *repo_tables(service).warm_merges_made.read()) hook(repo.repo, from + n);
    }
  }
  if (pass_progress_flag(progress) != kNoStop) return;
  std::vector<std::pair<std::string, std::string>> files, changed;  // (revision, branch), (tip, merge)
  std::vector<TouchAhead> touches;
  std::vector<size_t> merged;  // the places in `judged` of the changes with a merge read ahead
  files.reserve(3 * judged.size());
  changed.reserve(judged.size());
  touches.reserve(judged.size());
  {
    // The kept merges are read under one hold of their table, by one key
    // whose texts are written over for each change.
    std::tuple<std::string, std::string, std::string> key{repo.repo, {}, {}};
    auto probes = service.merge_probes.read();
    for (size_t i = 0; i < judged.size(); ++i) {
      const OpenChange& c = *judged[i];
      const std::string& tip = *judged_tips[i];
      std::get<1>(key).assign(c.head());
      std::get<2>(key).assign(tip);
      std::optional<std::string> merge;
      if (auto it = probes->find(key); it != probes->end()) merge = it->second.commit;
      if (!merge || *merge == tip) continue;
      files.emplace_back(tip, c.from());
      files.emplace_back(*merge, c.from());
      changed.emplace_back(tip, *merge);
      touches.push_back(TouchAhead{c.from(), tip, std::move(*merge)});
      merged.push_back(i);
    }
  }
  // The rules where each merged change left the target, which the judging
  // reads once the target moved past its one merge base.
  for (size_t i : merged)
    if (const std::vector<std::string> bases = known_bases(service, repo.repo, *judged_tips[i], judged[i]->head());
        bases.size() == 1 && bases.front() != *judged_tips[i])
      files.emplace_back(bases.front(), judged[i]->from());
  read_branch_files_ahead(mirror, files);
  read_changed_paths_ahead(mirror, changed);
  read_guard_paths_ahead(service, repo, mirror, changed);
  read_touches_ahead(service, mirror, repo.repo, touches);
  touch_pass_progress(progress);
}

// The most queued moves a step judges again at once when checks end.
inline constexpr size_t kQueuedJudgedAgainMost = 16;
// The most times a step runs the train again for checks that ended while
// the train stepped.
inline constexpr size_t kTrainStepsAgainMost = 3;

}  // namespace detail_repo_step

std::string pass_stopped_text(uint64_t done, uint64_t total) {
  return fmt::format("its pass was stopped after {} of {} moves; the next pass goes on from there", done, total);
}

Result<ListedChanges> list_changes(TenantService& service, const Repo& repo, forge::Forge& forge,
                                   StepMemoRound& memo_round) {
  auto listed = events::listed_open_changes(service, repo.repo, forge);
  if (!listed) {
    if (seam::find_held(listed.error())) {
      ListedChanges stored;
      bool have = false;
      {
        auto kept = repo_tables(service).listed_changes.lock();
        auto it = kept->find(repo.repo);
        if (it != kept->end()) {
          stored.stored = it->second;
          have = true;
        }
      }
      stored.stale = true;
      if (have) return stored;
    }
    // The forge's answer stands as the repo's API error until a listing
    // goes through again.
    note_forge_api_error(service, repo.repo, listed.error().to_string());
    return fail(std::move(listed.error()));
  }
  note_forge_api_error(service, repo.repo, std::nullopt);
  ListedChanges out;
  out.listing = std::move(*listed);
  if (const std::shared_ptr<const StepMemo> memo = memo_round.listed_before(out.listing)) {
    // The same listing as the memo's: its lists are these.
    out.own = memo->own;
    out.forks = memo->forks;
  } else {
    std::vector<OpenChange> changes;
    changes.reserve(out.listing->size());
    for (const forge::ForgeChange& c : *out.listing)
      changes.push_back(OpenChange{c, detail_repo_step::head_state_of(c.own_status)});
    auto [own, forks] = split_fork_changes(std::move(changes));
    out.own = std::make_shared<const std::vector<OpenChange>>(std::move(own));
    out.forks = std::make_shared<const std::vector<OpenChange>>(std::move(forks));
  }
  events::note_listed_changes(service, repo.repo, out.listing);
  return out;
}

std::pair<std::vector<OpenChange>, std::vector<OpenChange>> split_fork_changes(std::vector<OpenChange> changes) {
  std::vector<OpenChange> own, forks;
  for (OpenChange& c : changes) (c.fork() ? forks : own).push_back(std::move(c));
  return {std::move(own), std::move(forks)};
}

std::vector<OpenChange> repair_stale_list(const std::vector<OpenChange>& own, const MirrorRefs* refs,
                                          const std::vector<OpenChange>& stored) {
  std::vector<OpenChange> out;
  if (!refs) return out;
  for (OpenChange c : own) {
    auto it = refs->heads.find(c.from());
    if (it == refs->heads.end()) continue;
    // Any earlier listing of the number at another head makes the state
    // read for that head unknown for this one.
    if (std::any_of(stored.begin(), stored.end(),
                    [&](const OpenChange& s) { return s.number() == c.number() && s.head() != it->second; }))
      c.head_state = kHeadUnknown;
    c.change.head_sha = it->second;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<MoveStatus> fork_change_statuses(const OpenChange& change) {
  if (!change.fork() || change.head_state == kHeadRed || change.head().empty()) return {};
  return {MoveStatus{change.head(), core::StatusState::red,
                     "ci: not run — changes from forks are not run (push the branch to this repo to run its checks)"}};
}

Status read_head_states(TenantService& service, const Repo& repo, forge::Forge& forge, std::vector<OpenChange>& own,
                        std::vector<OpenChange>& forks) {
  for (auto* list : {&own, &forks})
    for (const OpenChange& c : *list)
      if (c.head_state != kHeadUnknown && !c.head().empty()) note_forge_state(service, repo.repo, c.head(), c.head_state);
  const bool live = events::webhook_live_of(service, repo.repo);
  std::vector<std::string> heads;
  for (auto* list : {&own, &forks}) {
    for (OpenChange& c : *list) {
      if (c.head_state != kHeadUnknown || c.head().empty()) continue;
      const uint8_t known = known_forge_state(service, repo.repo, c.head(), live);
      if (known != kForgeStateUnknown) c.head_state = known;
      else heads.push_back(c.head());
    }
  }
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  if (heads.empty()) return ok();

  // The reads fan out within the tenant's width, which narrows while the
  // forge's budget asks to slow down or the machine is pressed.
  std::vector<std::optional<uint8_t>> states(heads.size());
  auto outcomes = run_within_width(
      heads.size(), tenant_width(service), [&] { return forge_work_pressure(forge); },
      [&](size_t i) -> Status {
        HX_ASSIGN(auto got, read_statuses_job(forge, repo, heads[i]));
        states[i] = detail_repo_step::head_state_of(got);
        return ok();
      });
  std::map<std::string, uint8_t> read;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (!outcomes[i]) return fail("reading {}'s status panicked", heads[i]);
    if (!*outcomes[i]) {
      if (seam::find_held(outcomes[i]->error())) continue;
      return fail(std::move(outcomes[i]->error()));
    }
    if (states[i]) {
      note_forge_state(service, repo.repo, heads[i], *states[i]);
      read[heads[i]] = *states[i];
    }
  }
  for (auto* list : {&own, &forks})
    for (OpenChange& c : *list)
      if (c.head_state == kHeadUnknown)
        if (auto it = read.find(c.head()); it != read.end()) c.head_state = it->second;
  return ok();
}

std::set<std::string> lineage_boundary(const Repo& repo, const std::filesystem::path& mirror,
                                       BranchFileCache& files, std::map<std::string, std::string>* files_to) {
  std::set<std::string> out(repo.targets.begin(), repo.targets.end());
  const std::vector<std::string> places =
      repo.config == ConfigSource::branch ? std::vector<std::string>{repo.config_branch} : repo.targets;
  for (const std::string& place : places) {
    if (!is_safe_ref_name(place)) continue;
    for (const auto& [stem, blob] : ci_listing_of_branch(mirror, place, files)) {
      (void)blob;
      if (stem == "default") continue;
      // A file that does not load names no branch (judging the move it
      // governs reports it).
      auto file = branch_file_for(mirror, stem, place, files);
      if (file && *file && (*file)->stem == stem && !(*file)->file.to.empty()) {
        out.insert((*file)->file.to);
        if (files_to) files_to->try_emplace(stem, (*file)->file.to);
      }
    }
  }
  return out;
}

namespace detail_repo_step {

// False when the repo's registry record changed under the step: the pass is
// then asked to stop and the repo marked due. A registry that does not read,
// or a repo no longer registered, does not stop publishing.
bool registry_entry_stands(TenantService& service, const Repo& repo) {
  // The registry's parsed list is shared: the entry is compared where it is.
  auto repos = load_shared_repos(service.tenant_store());
  if (!repos) return true;
  const auto found = std::find_if((*repos)->begin(), (*repos)->end(), [&](const Repo& r) { return r.repo == repo.repo; });
  if (found != (*repos)->end() && !(*found == repo)) {
    ask_pass_to_stop(service, repo.repo, kStopMarkedAgain);
    events::mark_repo_due(service, repo.repo, "mark");
    return false;
  }
  return true;
}

// The most views whose text a thread keeps.
inline constexpr size_t kViewTextsKept = 4096;

// The text of a view, as `move_view_json` writes it: each thread keeps the
// text of the last view it wrote of each move, and a view equal to it is not
// written again (an unchanged step publishes the views it published before).
// Kept by the thread, not under a lock: it is made while the moves' own lock
// is held, and nothing may be locked under that one.
std::string view_text(const MoveView& view) {
  thread_local std::map<RepoBranch, std::pair<MoveView, std::string>> written;
  RepoBranch key{view.repo, view.from};
  auto it = written.find(key);
  if (it != written.end() && it->second.first == view) return it->second.second;
  std::string text = move_view_json(view);
  if (it != written.end()) {
    it->second = {view, text};
  } else {
    if (written.size() >= kViewTextsKept) written.clear();
    written.emplace(std::move(key), std::pair{view, text});
  }
  return text;
}

// `given` is put in; `owned` is the same view when the caller hands it over,
// or null: a copy is made only when the view is put in.
void put_move_view(TenantService& service, const Repo& repo, const MoveView& given, MoveView* owned,
                   bool put_before) {
  const std::string from = given.from;
  std::string published;
  // The view as the list holds it already: nothing is written to the list
  // (the journal is told of it as before, and holds it already unless it
  // dropped it to the moves file). Its text, or an empty one when it was put
  // in before as it is now; none when the list is to change.
  const auto put_as_it_stands = [&]() -> std::optional<std::string> {
    auto moves = service.moves.read();
    auto found = moves->find(repo.repo);
    if (found == moves->end()) return std::nullopt;
    const std::vector<MoveView>& list = found->second;
    const size_t at = view_at(service, repo.repo, list, moves.take_number(), from);
    if (at == list.size()) return std::nullopt;
    const MoveView& old = list[at];
    std::optional<std::string> filled = default_wait_why(&old, given);
    if (put_before && !filled && old == given) return std::string();
    const bool wait_kept = !given.wait && old.state == given.state;
    if (!filled && !wait_kept && old.as_of == given.as_of) {
      if (!(old == given)) return std::nullopt;
      return view_text(given);
    }
    // The list's view carries the stamp of the pass that saved it: the view
    // judged again stands as it when they differ in that alone.
    MoveView view = given;
    if (filled) {
      // The earlier why keeps the parts of it that follow the clock.
      if (*filled == old.why) view.count_downs = old.count_downs;
      view.why = std::move(*filled);
    }
    if (wait_kept) view.wait = old.wait;
    view.as_of = old.as_of;
    if (!(old == view)) return std::nullopt;
    view.as_of = given.as_of;
    return view_text(view);
  };
  if (std::optional<std::string> standing = put_as_it_stands()) {
    if (standing->empty()) return;
    zazo::record_view(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), from,
                      zazo::RawJson{std::move(*standing)});
    return;
  }
  {
    // A published view is the step's output.
    auto moves = service.moves.lock_output();
    std::vector<MoveView>& list = (*moves)[repo.repo].edit();
    auto old = list.begin() + static_cast<std::ptrdiff_t>(view_at(service, repo.repo, list, moves.take_number(), from));
    std::optional<std::string> filled = default_wait_why(old != list.end() ? &*old : nullptr, given);
    // A view put in before as it is now: the list and the journal hold it.
    if (put_before && !filled && old != list.end() && *old == given) return;
    std::optional<MoveView> copied;
    MoveView& view = owned ? *owned : copied.emplace(given);
    if (filled) {
      if (old != list.end() && *filled == old->why) view.count_downs = old->count_downs;
      view.why = std::move(*filled);
    }
    if (old != list.end() && !view.wait && old->state == view.state) view.wait = old->wait;
    published = view_text(view);
    if (old == list.end()) {
      list.push_back(std::move(view));
      view_appended(service, repo.repo, list, moves.take_number());
    } else {
      *old = std::move(view);
    }
  }
  // The zazo journal holds the view until the pass saves the moves file.
  zazo::record_view(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), from,
                    zazo::RawJson{std::move(published)});
}

}  // namespace detail_repo_step

bool publish_move_view(TenantService& service, const Repo& repo, MoveView view) {
  if (!detail_repo_step::registry_entry_stands(service, repo)) return false;
  detail_repo_step::put_move_view(service, repo, view, &view, false);
  return true;
}

void publish_move_views(TenantService& service, const Repo& repo, const std::vector<MoveView>& views,
                        const std::set<std::string>* put_before) {
  if (views.empty() || !detail_repo_step::registry_entry_stands(service, repo)) return;
  for (const MoveView& v : views)
    detail_repo_step::put_move_view(service, repo, v, nullptr, put_before && put_before->contains(v.from));
}

Result<MoveList> repo_step(TenantService& service, const Repo& repo) {
  using namespace detail_repo_step;
  RepoTables& tables = repo_tables(service);
  // The write mark, the disk files' stamps and the step's clock watch, from
  // its very start: a step that changed nothing is kept for the next one.
  StepMemoRound memo_round(service, repo);

  const auto step_started = std::chrono::steady_clock::now();
  // The mirror's ref files are stamped once for the step while no git runs
  // in between: the refs snapshot and the look at the repo's events each ask.
  const MirrorStampRound stamp_round;
  // The admissions of this step read the repo's backends once.
  const AdmissionRound admission_round;
  // The repo's views are looked up by branch through an index of them.
  const ViewLookupRound view_lookup_round(service, repo.repo);
  // The priorities files are read once for the step (and again after a
  // write of one).
  const PriorityRound priority_round;
  // A store key found missing in an earlier step is not read again while
  // its folder is as it was then.
  const store::ReadRound read_round;
  // The views the step publishes go to the plans journal in one append,
  // when the step ends.
  const zazo::ViewBatch view_batch(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo));

  // 1. Due bookkeeping.
  const std::optional<SteadyTime> due = events::take_due_since(service, repo.repo);
  bound::put_or_erase(tables.step_due_since, repo.repo, due ? &*due : nullptr);
  // Whatever marked the repo due may have moved its branches: its mirror's
  // next refresh fetches, also when this step ends before it.
  if (due) note_fetch_owed(service, repo.repo);

  // 2. Why.
  seam::WhyGuard why_guard = seam::push_why("pass", repo.repo, "");

  // 3. Forge client.
  HX_ASSIGN(ForgeConnection conn, cached_forge_client(service, repo, repo.shadow));
  if (!conn.forge) return fail("{}: no forge client", repo.repo);
  forge::Forge& forge = *conn.forge;

  // 4. Listing the changes.
  HX_ASSIGN(ListedChanges listing, list_changes(service, repo, forge, memo_round));
  // An ask numbered from here on was made after this step read the forge.
  note_ask_mark(service, repo.repo);
  const bool stale = listing.stale;
  // The listed lists are copied for the step's own use only once no memo
  // stands; a stale list is the step's own from the start.
  std::vector<OpenChange> own, forks;
  if (stale) std::tie(own, forks) = split_fork_changes(std::move(listing.stored));
  const std::vector<OpenChange> stored_before = stale ? listed_changes_of(service, repo.repo) : std::vector<OpenChange>{};
  if (stale)
    for (OpenChange& c : own) c.change.head_sha.clear();

  // 5. Mirror: a narrow fetch within 300 s of the last full sync; for a
  // repo whose webhook is live, only when something came for it since its
  // last fetch.
  HX_ASSIGN(std::filesystem::path mirror,
            refresh_mirror(service, repo, conn, stale ? own : *listing.own,
                           stored_mirror_refs(service, repo.repo).get(), events::webhook_live_of(service, repo.repo)));

  // 6. Refs snapshot: the stored one while the mirror's ref files are as
  // they were when it was read.
  std::shared_ptr<const MirrorRefs> refs = current_mirror_refs(mirror, stored_mirror_refs(service, repo.repo));
  bound::put_or_erase(service.mirror_refs, repo.repo, refs ? &refs : nullptr);

  // The last step's views stand while all it read is as it was then.
  if (const std::shared_ptr<const StepMemo> memo = memo_round.kept(mirror, refs, listing.listing, listing.own, listing.forks,
                                                                         stale, forge)) {
    auto progress = pass_progress(service, repo.repo);
    progress->moves_total.store(memo->moves_total);
    progress->moves_done.fetch_add(memo->moves_total);
    progress->step_kept.store(true);
    touch_pass_progress(*progress);
    return memo->views;
  }
  pass_progress(service, repo.repo)->step_kept.store(false);
  if (!stale) {
    own = *listing.own;
    forks = *listing.forks;
  }

  // 7. Stale list.
  if (stale) own = repair_stale_list(own, refs.get(), stored_before);

  // 8. Jobs: a move's job whose branch moved on or went is given up.
  reconcile_repo_jobs(service, repo, mirror);

  // 9. Config drift advice; 10. a config branch every target holds retired.
  say_config_drift(service, repo, mirror);
  retire_config_branch(service, repo, mirror);
  // The waste advice that needs a person, at most every six hours.
  if (auto posted = post_repo_advice(service, repo); !posted)
    std::fprintf(stderr, "%s: advice not measured: %s\n", repo.repo.c_str(), posted.error().to_string().c_str());

  // 11. Head states and fork statuses.
  if (!repo.shadow) {
    HX_TRY(read_head_states(service, repo, forge, own, forks));
    if (!repo.paused) {
      for (const OpenChange& c : forks)
        for (const MoveStatus& status : fork_change_statuses(c)) {
          // Said once while it stands.
          if (auto said = said_status_for(service, repo.repo, status.sha); said && said->text == status.description)
            continue;
          const forge::StatusState state = forge_status_state(status.state);
          auto posted = forge.set_status(repo.repo, status.sha, state, status.description, std::nullopt);
          if (posted) {
            note_direct_status(service, repo.repo, status.sha, state, status.description);
          } else {
            service_failed_heal(service, "status.post", repo.repo, posted.error().to_string());
          }
        }
    }
  }

  // 12. Verdicts: what a killed daemon left half booked is booked whole
  // first, then the repo's verdicts are indexed by head once.
  {
    const seam::TenantStore store = service.tenant_store();
    HX_TRY(replay_bookings(store, repo.repo));
    HX_TRY(index_verdicts_by_head(store, repo.repo));
  }

  // 13.-14. The targets and the lineage of the changes' heads above the
  // targets' heads.
  BranchFileCache files;
  files.refs = refs;
  std::map<std::string, std::string> files_to;
  const std::set<std::string> targets = lineage_boundary(repo, mirror, files, &files_to);
  std::shared_ptr<const Lineage> lineage;
  {
    std::vector<std::string> heads;
    for (const OpenChange& c : own)
      if (!c.head().empty()) heads.push_back(c.head());
    std::vector<std::string> tips;
    for (const std::string& t : targets) {
      auto tip = branch_head_sha(service, repo.repo, mirror, t);
      if (tip && *tip) tips.push_back(**tip);
    }
    // Kept while the heads and the tips stay as they were.
    lineage = renew_lineage(service, repo.repo, mirror, std::move(heads), std::move(tips));
  }

  // 15. Stack edges: a change stacked on the change whose source is its
  // target, on the change its description names, or on the nearest open
  // change its head contains; the branch each change was stacked on by
  // branch is recorded for its retargeting once that branch has landed.
  // The ancestry answers come from the step's lineage, and from git (its
  // answers remembered) only where the lineage cannot tell.
  // Found again only when a change, a target or a tip read moved, or the
  // lineage was built anew.
  std::map<uint64_t, OpenChange> parent_of;
  {
    const auto tip_of = [&](const std::string& branch) -> std::optional<std::string> {
      auto tip = branch_head_sha(service, repo.repo, mirror, branch);
      if (!tip || !*tip) return std::nullopt;
      return **tip;
    };
    const auto git_ancestor = [&](std::string_view a, std::string_view b) {
      return is_ancestor_cached(service, repo.repo, mirror, a, b);
    };
    for (const auto& [child, parent] : lineage_stack_edges(*lineage, own, targets, tip_of, git_ancestor))
      for (const OpenChange& p : own)
        if (p.number() == parent) {
          parent_of.emplace(child, p);
          break;
        }
  }
  HX_TRY(update_stacked_records(service.tenant_store(), repo.repo, own, parent_of));
  // The mark the moot step's stack targets read.
  for (OpenChange& c : own)
    if (auto it = parent_of.find(c.number()); it != parent_of.end()) c.stacked = it->second.from() == c.to();

  // 16. The promotion table: the step's targets are the repo's promotion
  // branches.
  set_promotion_branches(service, repo.repo, targets);
  // A flaky promotion whose re-run the forge shows passed starts, once per
  // tip: the mark on its stored record outlives a restart.
  if (!repo.shadow) {
    for (const std::string& branch : targets) {
      const std::optional<PromotionRecord> record = promotion_record_for(service, repo.repo, branch);
      if (!record || record->kind != "flaky" || !record->commit || record->rerun_mark) continue;
      if (!rerun_flaky_passed(forge, repo.repo, *record->commit)) continue;
      set_rerun_mark(service, repo.repo, branch, record->head);
      start_promotion(service, *record);
    }
  }

  // 17. The new list of changes (own and from forks; the judging below
  // reads the same list for its stack roots).
  std::vector<OpenChange> all_listed = own;
  all_listed.insert(all_listed.end(), forks.begin(), forks.end());
  std::vector<OpenChange> previous;
  {
    std::vector<OpenChange> stored = all_listed;
    // A list that came back as it was is not written again: the previous
    // list is the same.
    bool same = false;
    {
      auto listed = tables.listed_changes.read();
      auto it = listed->find(repo.repo);
      same = it != listed->end() && it->second == stored;
    }
    if (same) {
      previous = std::move(stored);
    } else {
      auto listed = tables.listed_changes.lock();
      if (auto it = listed->find(repo.repo); it != listed->end()) previous = std::move(it->second);
      (*listed)[repo.repo] = std::move(stored);
    }
  }
  std::erase_if(previous, [](const OpenChange& c) { return c.fork(); });
  // 18. The change lookups made under an earlier list go.
  prune_change_lookups(service, repo.repo, change_list_fingerprint(service, repo.repo));
  // 19. Changes that left the list, followed until they show merged.
  HX_TRY(follow_vanished_changes(service, repo, mirror, previous, own, targets));

  // 20. Followed branches that took commits after their merge, then the
  // fix lane.
  std::vector<MoveView> followed_rows;
  // A shadow repo opens nothing on the forge.
  if (!repo.paused && !repo.shadow) {
    HX_ASSIGN(followed_rows, follow_up_branches(service, repo, mirror, service.tenant_store(), &forge, own));
  }
  if (!repo.shadow) forward_step(service, repo, mirror, own);

  // 21. Priorities, listings and approvals.
  renew_priorities(service, repo, own);

  // The configuration source: while a repo's branch files cannot be read
  // (its configuration branch is not on the forge) the pass names the
  // problem, and the step goes on: judging finds no branch file for its
  // moves, and each open change it gives no view waits on the configuration
  // (below).
  const std::optional<std::string> config_problem = refs ? config_source_problem(repo, refs->heads) : std::nullopt;
  bound::put_or_erase(tables.config_problems, repo.repo, config_problem ? &*config_problem : nullptr);

  // 22. Plans: every change planned onto its base, and the wanted list's
  // branches warmed, in fan-outs that stamp the pass's progress.
  if (!repo.shadow) plan_repo_changes(service, repo, mirror, own, parent_of, targets, pass_progress(service, repo.repo));
  // The carries tests of the changes' candidate pairs, asked side by side so
  // that the moot step finds them answered.
  // The pairs it finds are the moot step's candidates (the same changes on
  // the same tips give the same pairs).
  CarriesAsked carries_asked;
  warm_repo_carries(service, repo, mirror, own, targets, pass_progress(service, repo.repo), &carries_asked);

  // 23. Moot changes: a change whose work another change does stops its
  // checks and is not judged on its own.
  HX_TRY(settle_moot(service, repo, mirror, own, targets, files, step_started, &carries_asked));

  // 24. Retargeting: a change left on the branch of a parent that landed
  // moves onto the target its branch file names.
  if (repo.config == ConfigSource::branch && !own.empty())
    HX_TRY(retarget_orphans(service, repo, mirror, forge, own, targets, files));

  // 25. Promotion branches: a branch whose branch file promotes it on its
  // own gets its change into its target opened while it is ahead.
  if (!repo.paused) HX_TRY(promote_branches(service, repo, mirror, files));

  // 26.-28. The moves, one per branch, in order: each branch with its open
  // change (none for a wanted branch without one), put in order first and
  // then made into the step's moves, each change copied once into its place.
  // The changes the step takes on, one per head branch: those whose stack
  // ends on one of the repo's targets, and a target moving on into the
  // branch its own branch file names; the head choice picks among changes
  // that share a head branch. A change from a promotion branch is taken too:
  // judging decides where such a move may go.
  std::map<std::string, OpenChange> by_head = changes_by_head(repo, mirror, own, targets, files_to);
  {
    std::map<std::string, std::vector<std::pair<OpenChange, std::string>>> promoted;
    for (const OpenChange& c : own)
      if (!by_head.contains(c.from()) && promotion_has(service, repo.repo, c.from()))
        promoted[c.from()].emplace_back(c, stack_root_branch(c.to(), own, targets));
    for (const auto& [head, group] : promoted) by_head.emplace(head, choose_head_change(repo, mirror, head, group));
  }
  std::vector<std::pair<std::string, const OpenChange*>> listed_moves;
  listed_moves.reserve(by_head.size());
  for (const auto& [head, change] : by_head) listed_moves.emplace_back(head, &change);
  // 27. The asks (config on the target): the wanted branches get their
  // changes opened, and what is left unsettled is shown. The wanted list
  // (branch files on the config branch): every branch on it without a
  // change is a move of its own.
  std::set<std::string> wanted;
  std::vector<MoveView> ask_rows;
  if (repo.config == ConfigSource::target) {
    std::set<std::string> open_branches;
    for (const auto& [head, change] : by_head) open_branches.insert(head);
    HX_ASSIGN(ask_rows, asks_step(service, repo, mirror, service.tenant_store(), open_branches));
  } else if (repo.config == ConfigSource::branch) {
    HX_ASSIGN(std::vector<std::string> listed_wanted, read_wanted(service.tenant_store(), repo.repo));
    wanted.insert(listed_wanted.begin(), listed_wanted.end());
    for (const std::string& branch : listed_wanted)
      if (std::none_of(listed_moves.begin(), listed_moves.end(), [&](const auto& m) { return m.first == branch; }))
        listed_moves.emplace_back(branch, nullptr);
  }
  uint64_t with_change = 0;
  for (const auto& m : listed_moves)
    if (m.second) ++with_change;
  std::vector<StepMove> moves;
  {
    // The train lists' lock and then the first listings' lock are held for
    // the whole sort; the priority classes take their own locks, which rank
    // above both.
    std::vector<std::pair<MoveOrder, size_t>> keyed;
    keyed.reserve(listed_moves.size());
    {
      // Lists stored before a restart count until the train writes them
      // again; the lists are taken for writing only when one is missing.
      bool missing = false;
      {
        auto lists = service.train_lists.read();
        missing = std::any_of(targets.begin(), targets.end(),
                              [&](const std::string& target) { return !lists->contains({repo.repo, target}); });
      }
      if (missing) {
        auto lists = service.train_lists.lock();
        for (const std::string& target : targets)
          if (!lists->contains({repo.repo, target})) warm_train_list(*lists, service.tenant_store(), repo.repo, target);
      }
      auto lists = service.train_lists.read();
      auto first = tables.first_listed.read();
      // The classes found here stand for the step's admissions while no
      // priority changes.
      const uint64_t priority_changes = priority_change_count(service);
      for (size_t i = 0; i < listed_moves.size(); ++i) {
        const std::string& branch = listed_moves[i].first;
        MoveOrder key;
        key.priority = round_priority_class(service, repo.repo, branch, priority_changes);
        key.train_place = train_place_of(*lists, repo.repo, branch);
        if (auto it = first->find({repo.repo, branch}); it != first->end()) key.first_listed = it->second;
        key.branch = branch;
        keyed.emplace_back(std::move(key), i);
      }
    }
    std::sort(keyed.begin(), keyed.end());
    moves.reserve(listed_moves.size());
    for (auto& [key, i] : keyed) {
      StepMove& move = moves.emplace_back();
      move.branch = std::move(listed_moves[i].first);
      if (listed_moves[i].second) move.change.emplace(*listed_moves[i].second);
    }
  }

  // The repo's queued jobs leave the queue (the judging below queues again
  // what still waits) only now: until the judging starts, a slot given back
  // goes to them as it does between steps, where their asked-for jobs still
  // stand. The moves the last step left waiting for a machine, in queue
  // order: a slot given back while this step works goes to them before the
  // judging below comes to them again.
  // Emptying and refilling counts as a write of the queue only when the
  // repo's entries end the step otherwise than they began it.
  const QueueRefillRound refill_round(service, repo.repo);
  std::vector<std::string> queued_before;
  bool repo_queued = false;
  {
    auto queue = service.waiting_queue.read();
    for (const WaitEntry& q : *queue) {
      if (q.repo != repo.repo) continue;
      repo_queued = true;
      if (q.start && !q.start->train) queued_before.push_back(q.from);
    }
  }
  if (repo_queued) {
    auto queue = lock_queue_for(service, repo.repo);
    queued_before.clear();
    for (const WaitEntry& q : *queue)
      if (q.repo == repo.repo && q.start && !q.start->train) queued_before.push_back(q.from);
    std::erase_if(*queue, [&](const WaitEntry& q) { return q.repo == repo.repo; });
  }

  // 29. Judging.
  std::vector<MoveView> views = std::move(followed_rows);
  views.insert(views.end(), std::make_move_iterator(ask_rows.begin()), std::make_move_iterator(ask_rows.end()));
  // Room for a view of every move, so the views are not moved as it grows.
  views.reserve(views.size() + moves.size());
  auto progress = pass_progress(service, repo.repo);
  progress->moves_total.store(moves.size());
  MoveStepContext ctx{repo, mirror, &forge, service.tenant_store(), all_listed, std::move(files), {}, {}, {}, &targets, {}, {}};
  size_t moves_seen = 0;  // the moves of this loop done so far
  // Where each judged move's view is in `views`: a move judged again in this
  // step replaces its view.
  std::map<std::string, size_t> view_at;
  // The moves this loop judged.
  std::set<std::string> judged_here;
  // The moves whose latest view this loop put in (the registry stood).
  std::set<std::string> published_here;
  // While the train steps: the entries riding it, and the views of the moves
  // judged meanwhile, which join the step's views once the train is done
  // with them.
  const std::vector<TrainEntry>* riding = nullptr;
  std::map<std::string, MoveView> judged_while_riding;
  const auto put_view = [&](MoveView view) {
    if (auto at = view_at.find(view.from); at != view_at.end()) {
      views[at->second] = std::move(view);
    } else {
      view_at.emplace(view.from, views.size());
      views.push_back(std::move(view));
    }
  };
  const auto judge_one = [&](const StepMove& move) {
    // A move judged again rides the train by its latest judging only.
    if (!judged_here.insert(move.branch).second)
      std::erase_if(ctx.train, [&](const TrainEntry& e) { return e.from == move.branch; });
    if (const auto hook = *tables.before_judging.read()) hook(repo.repo, move.branch);
    std::optional<OpenChange> parent;
    if (move.change)
      if (auto it = parent_of.find(move.change->number()); it != parent_of.end()) parent = it->second;
    std::optional<MoveView> view;
    try {
      auto judged = judge_moves(service, ctx, move.branch, move.change, parent, wanted.contains(move.branch));
      if (judged) {
        // Judging cleared the move's back-off unless one of its writes was
        // held by it.
        view = std::move(*judged);
      } else if (is_forge_call_failure(judged.error())) {
        const std::string error = judged.error().to_string();
        auto [delay, attempt] = back_off_move(service, repo.repo, move.branch, error);
        view = failed_view(repo, move);
        view->state = attempt < 5 ? "waiting" : "error";
        view->why = fmt::format("retrying in {} s (attempt {}): {}", delay, attempt, error);
      } else {
        const core::Waiting failure =
            infra_failure_text(judged.error(), "its step",
                               fmt::format("{} {} {}: its step", service.tenant, repo.repo, move.branch));
        view = failed_view(repo, move);
        view->state = "error";
        view->why = failure.shown;
        (*tables.move_errors.lock())[{repo.repo, move.branch}] = failure.shown;
      }
    } catch (const std::exception& e) {
      // A fault in one move's judging is that move's error; the others go on.
      view = failed_view(repo, move);
      view->state = "error";
      view->why = infra_failure_text(Error(fmt::format("judging panicked: {}", e.what())), "its step",
                                     fmt::format("{} {} {}: its step", service.tenant, repo.repo, move.branch))
                      .shown;
    }
    // An open change left without a view because its branch files cannot
    // be read waits on them, and says why on its head.
    if (!view && config_problem && move.change) view = config_waiting_view(service, repo, *move.change, *config_problem);
    if (view) {
      if (publish_move_view(service, repo, *view)) published_here.insert(move.branch);
      else published_here.erase(move.branch);
      if (riding) judged_while_riding.insert_or_assign(move.branch, std::move(*view));
      else put_view(std::move(*view));
    }
  };
  // The moves judged out of turn in this loop (a check of theirs ended, or
  // they were asked again for a slot given back); the loop does not judge
  // them again.
  std::set<std::string> judged_early;
  // The statuses queued so far are said, but for the heads of the moves
  // still to judge, which keep theirs.
  // A head is held back while a move still to judge has it: a move not
  // behind the loop and not judged out of turn.
  std::map<std::string, std::vector<size_t>, std::less<>> moves_with_head;
  for (size_t k = 0; k < moves.size(); ++k)
    if (moves[k].change && !moves[k].change->head().empty()) moves_with_head[moves[k].change->head()].push_back(k);
  const auto flush_judged = [&] {
    (void)flush_statuses_but(service, repo.repo, forge, [&](std::string_view head) {
      // While the train steps, its riders' statuses are the train's to say.
      if (riding && std::any_of(riding->begin(), riding->end(), [&](const TrainEntry& e) { return e.head == head; }))
        return true;
      auto it = moves_with_head.find(head);
      if (it == moves_with_head.end()) return false;
      return std::any_of(it->second.begin(), it->second.end(), [&](size_t k) {
        return k >= moves_seen && !judged_early.contains(moves[k].branch);
      });
    });
  };
  // A check job of the repo that ends while the moves are judged is acted on
  // at once, not after the moves before it: its move is judged next. The
  // slot it gave back goes to the moves this loop already queued for a
  // machine, in queue order: each is judged again and asks for a machine
  // from its place in the queue, until one of them waits again. When this
  // loop has queued none yet, it goes to the moves the last step left
  // queued, in their order, each judged out of turn.
  // Gives whether a check of the train's ended: the move rode the train
  // before its check ended. While the train steps, the moves riding it are
  // left to the train and to the step after it; the others are judged at
  // once.
  const auto rides = [&](std::string_view branch) {
    return riding &&
           std::any_of(riding->begin(), riding->end(), [&](const TrainEntry& e) { return e.from == branch; });
  };
  // Slots given back while the train was in its chain, not yet given on.
  bool slots_owed = false;
  const auto act_on_ended = [&](bool give_slots = true) -> bool {
    // Each move with whether only batches of the train ended for it.
    std::map<std::string, bool> ended;
    if (service.ended_moves.read()->contains(repo.repo)) {
      auto all = service.ended_moves.lock();
      auto it = all->find(repo.repo);
      if (it != all->end() && riding) {
        for (auto b = it->second.begin(); b != it->second.end();)
          if (rides(b->first)) ++b;
          else ended.insert(it->second.extract(b++));
        if (it->second.empty()) all->erase(it);
      } else if (it != all->end()) {
        ended = std::move(it->second);
        all->erase(it);
      }
    }
    if (ended.empty() && !(give_slots && slots_owed)) return false;
    const auto find_move = [&](std::string_view branch) -> const StepMove* {
      auto m = std::find_if(moves.begin(), moves.end(), [&](const StepMove& x) { return x.branch == branch; });
      return m == moves.end() ? nullptr : &*m;
    };
    bool judged = false, train_ended = false;
    std::set<std::string> asked;
    for (const StepMove& m : moves) {
      if (!ended.contains(m.branch)) continue;
      if (pass_progress_flag(*progress) != kNoStop) return train_ended;
      const bool in_train = std::any_of(ctx.train.begin(), ctx.train.end(),
                                        [&](const TrainEntry& e) { return e.from == m.branch; });
      train_ended = train_ended || in_train;
      // A move this step judged into the train, for which only batches
      // ended, stands as it was judged: a batch's verdict is its commit's,
      // and the train reads it. The train steps again on that judging.
      if (in_train && ended.at(m.branch) && judged_here.contains(m.branch)) continue;
      judge_one(m);
      judged_early.insert(m.branch);
      judged = true;
      touch_pass_progress(*progress);
    }
    // Their results are said before the queued moves are asked again.
    if (judged && !repo.shadow) flush_judged();
    judged = false;
    if (!give_slots) slots_owed = slots_owed || !ended.empty();
    else slots_owed = false;
    for (size_t tries = 0; give_slots && tries < kQueuedJudgedAgainMost; ++tries) {
      if (pass_progress_flag(*progress) != kNoStop) break;
      // The first move of the repo this loop queued and has not asked again;
      // when none is, the first the last step left queued that this loop has
      // not judged yet.
      const StepMove* next = nullptr;
      {
        auto queue = service.waiting_queue.read();
        for (const WaitEntry& e : *queue) {
          if (e.repo != repo.repo || !judged_here.contains(e.from) || asked.contains(e.from)) continue;
          if (e.start && e.start->train) continue;
          next = find_move(e.from);
          break;
        }
      }
      if (next && rides(next->branch)) break;
      bool out_of_turn = false;
      if (!next)
        for (const std::string& branch : queued_before) {
          if (judged_here.contains(branch) || asked.contains(branch) || rides(branch)) continue;
          next = find_move(branch);
          if (next) {
            out_of_turn = true;
            break;
          }
        }
      if (!next) break;
      asked.insert(next->branch);
      ctx.asked_again = next->branch;
      judge_one(*next);
      ctx.asked_again.clear();
      if (out_of_turn) judged_early.insert(next->branch);
      judged = true;
      touch_pass_progress(*progress);
      if (job_queued_for(service, repo.repo, next->branch)) break;
    }
    if (judged && !repo.shadow) flush_judged();
    return train_ended;
  };
  // The checks that ended while the step read the forge and the mirror are
  // acted on, and the slots they gave back given on, before the trial
  // merges of every change are made: a move a landing left queued is judged
  // on the new tip at once, making only its own merge.
  act_on_ended();
  // The trial merges of the judging, side by side; the checks that end
  // meanwhile are acted on between batches of them, as between moves below.
  warm_trial_merges(service, repo, mirror, own, parent_of, targets, *progress, [&] { act_on_ended(); });
  for (const StepMove& move : moves) {
    if (pass_progress_flag(*progress) != kNoStop)
      return fail(pass_stopped_text(progress->moves_done.load(), progress->moves_total.load()));
    act_on_ended();
    if (!judged_early.contains(move.branch)) judge_one(move);
    const uint64_t done = progress->moves_done.fetch_add(1) + 1;
    touch_pass_progress(*progress);
    ++moves_seen;
    // The moves still to judge keep what is queued for their heads; a
    // failed flush is recorded by the flush itself.
    if (!repo.shadow && done % std::max<uint64_t>(status_flush_every(service), 1) == 0) flush_judged();
  }
  act_on_ended();
  // The train steps on a copy of the entries: what is judged while it steps
  // rides from the next run of the train on.
  const auto step_train = [&]() -> Status {
    const std::vector<TrainEntry> entries = ctx.train;
    riding = &entries;
    const auto between = [&](bool give_slots) { (void)act_on_ended(give_slots); };
    Status stepped = run_train(service, TrainPass{repo, mirror, between}, entries, views);
    riding = nullptr;
    for (auto& [branch, view] : judged_while_riding) put_view(std::move(view));
    judged_while_riding.clear();
    return stepped;
  };

  if (repo.shadow) {
    drop_queued_statuses(service, repo.repo);
  } else {
    // A landing a killed daemon left in flight is booked first, also when no
    // later landing comes to its target to finish it.
    (void)resume_landings_after_start(service, repo, forge);
    (void)mark_refused_again(service, repo, forge);
    HX_TRY(step_train());
    if (const auto hook = *tables.after_train.read()) hook(repo.repo);
    // A view the train left as the loop put it in is there already.
    publish_move_views(service, repo, views, &published_here);
    // Checks that ended while the train stepped are acted on now, not by the
    // next step; when one of them was the train's, the train steps again on
    // the moves' latest judging, so that a batch that passed lands (and the
    // moves that passed meanwhile board) without waiting for the next step
    // to judge every move again.
    for (size_t again = 0; act_on_ended() && again < kTrainStepsAgainMost; ++again) {
      if (pass_progress_flag(*progress) != kNoStop) break;
      // A move the train landed is not listed by the next step: it does not
      // ride again, nor does one its target holds by now. A target whose tip
      // cannot be read leaves the train to the next step.
      std::map<std::string, std::string> tips;
      bool tips_read = true;
      for (const TrainEntry& e : ctx.train) {
        if (tips.contains(e.to)) continue;
        auto tip = branch_head_sha(service, repo.repo, mirror, e.to);
        if (!tip || !*tip) {
          tips_read = false;
          break;
        }
        tips.emplace(e.to, **tip);
      }
      if (!tips_read) break;
      // Asked side by side: after a landing, every head against the new tip.
      std::vector<char> in_tip(ctx.train.size(), 0);
      const auto ask = [&](size_t i) {
        const TrainEntry& e = ctx.train[i];
        in_tip[i] = is_ancestor_cached(service, repo.repo, mirror, e.head, tips.at(e.to)) ? 1 : 0;
      };
      if (ctx.train.size() >= 2)
        (void)fan_out(ctx.train.size(), process_width_pool(), [] { return machine_under_pressure(); }, ask);
      else if (!ctx.train.empty())
        ask(0);
      std::vector<TrainEntry> standing;
      standing.reserve(ctx.train.size());
      for (size_t i = 0; i < ctx.train.size(); ++i)
        if (!in_tip[i]) standing.push_back(std::move(ctx.train[i]));
      ctx.train = std::move(standing);
      HX_TRY(step_train());
      if (const auto hook = *tables.after_train.read()) hook(repo.repo);
      publish_move_views(service, repo, views, &published_here);
    }
    if (auto said = flush_statuses(service, repo.repo, forge, {}); !said)
      service_failed_heal(service, "status.post", repo.repo, said.error().to_string());
    if (auto measured = measure_advice(service, repo); !measured)
      seam::say_counted(fmt::format("{} {} advice", service.tenant, repo.repo),
                        fmt::format("{}: advice not measured: {}", repo.repo, measured.error().to_string()));
  }

  // 31. The repo's view note, appended once to each view's text.
  {
    auto notes = tables.repo_view_notes.read();
    if (auto it = notes->find(repo.repo); it != notes->end())
      for (MoveView& v : views)
        if (v.why.find(it->second) == std::string::npos)
          v.why = v.why.empty() ? it->second : fmt::format("{}; {}", v.why, it->second);
  }

  // 32. Shadow replays of merged heads.
  if (!repo.paused) HX_TRY(replay_step(service, repo, mirror, ctx.store));

  // 33. The repo's triggers.
  run_repo_triggers(service, repo);

  // 34. Moves with changes that gave no view at all.
  bound::put_or_erase(tables.unjudged_moves, repo.repo, with_change == 0 || !views.empty() ? nullptr : &with_change);
  // One list of the views, shared by the memo and the pass.
  MoveList given(std::move(views));
  memo_round.keep(given, moves.size(), forge);
  return given;
}

}  // namespace halvorix::daemon
