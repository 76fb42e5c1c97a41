/*
 * Decides for a queued move how its head merges onto its base, and keeps that answer in the zazo
 * store so that later passes can compare against it. `make_plan_merges_together` is an optional
 * warm-up that runs before the single plans: it runs `zazo_move` with `merges_wanted` set to
 * gather the needed merges, then stores merge results and diff outputs. `zazo_move` settles the
 * config branch and the target's head, and lets `plan_against_base` reuse, carry over or rebuild
 * the plan. The two halves meet only in the store, so an output read ahead helps only if its key
 * has the same words as the later query. A failed git call ends its step early, and planning then
 * asks for itself.
 */
#include "core/text_helpers.hpp"
#include "daemon/service/jobs/planner.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/fact.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "zazo/diff_batch.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

namespace detail_planner {

// Sorting comes first because `std::unique` drops only neighbouring duplicates.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Strictly below the directory: "src/a.cpp" is inside "src", while "src" itself and "srcs/a.cpp"
// are not. The size test also keeps the index of the slash within the path.
bool inside(std::string_view path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::optional<size_t> position_of(const PlannerInput& in, uint64_t number) {
  for (size_t i = 0; i < in.moves.size(); ++i)
    if (in.moves[i].number == number) return i;
  return std::nullopt;
}

// The listed move this one is stacked on, if any.
std::optional<size_t> stacked_parent(const PlannerInput& in, const PlannerMove& move) {
  auto it = in.stacked_on.find(move.number);
  // No entry means the move is not stacked. A move stacked on a change that is not among the
  // listed moves ends up without a parent too.
  if (it == in.stacked_on.end()) return std::nullopt;
  return position_of(in, it->second);
}

// Needs a plan whose merge is a conflict and whose `broke` is set: the `std::get` would throw on
// another outcome, and `broke` is dereferenced unchecked.
void note_broke(TenantService& service, const Repo& repo, const PlannerMove& move, const zazo::Planned& planned) {
  nlohmann::json data = nlohmann::json::object();
  data["branch"] = move.from;
  data["cause"] = "target_moved";
  data["files"] = std::get<zazo::OutcomeConflict>(planned.merge).at;
  data["now"] = planned.onto;
  data["was"] = *planned.broke;
  core::Fact f = core::new_fact("conflict", core::now_unix_secs());
  f = core::fact_with_actor(std::move(f), "engine");
  f = core::fact_with_repo(std::move(f), repo.repo);
  f = core::fact_with_change(std::move(f), move.head);
  f = core::fact_with_data(std::move(f), std::move(data));
  service_note_fact(service, std::move(f));
}

// Planning against the base: records a new zazo when needed.
void plan_against_base(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const PlannerMove& move, const std::string& base,
                       std::vector<zazo::MergeAsk>* merges_wanted) {
  zazo::ZazoStore& store = service.plans.zazo_store;
  const seam::TenantStore ts = service.tenant_store();
  const zazo::PlansRepo key = plans_repo(repo.repo);
  const std::string& head = move.head;

  // 1.-2. Reuse.
  const std::optional<zazo::Planned> remembered = zazo::lookup_zazo(store, ts, key, mirror, move.from);
  // Looked up before the reuse test, since a merge result that is already known can contradict a
  // plan that was only carried over.
  std::optional<zazo::Joined> known = known_trial_merge(store, ts, repo.repo, mirror, base, head, repo.identity);
  if (remembered && remembered->head == head && remembered->onto == base) {
    const bool disagrees =
        remembered->carried && known && !zazo::same_outcome(zazo::outcome_of(*known), remembered->merge);
    // A plan made by a real merge for this head and base stands as it is. A carried one gives way
    // only when a known merge has another outcome, and is then rebuilt below from that result.
    if (!disagrees) return;
  }

  // 3. The outcome.
  const std::vector<std::string> bases = known_bases(service, repo.repo, base, head);
  const bool same_head = remembered && remembered->head == head;
  std::optional<zazo::Joined> joined = std::move(known);
  // Carrying over needs the same head and the same, known merge bases, because another merge base
  // would change what both sides are compared with. A fast-forward is left out: it depends on
  // where the base itself stands, so it cannot be assumed for a new one.
  if (!joined && same_head && !std::holds_alternative<zazo::OutcomeFf>(remembered->merge) && !bases.empty() &&
      bases == remembered->bases) {
    auto moved = zazo_store_query(service, repo, mirror,
                                  {"diff", "--name-status", "--no-renames", remembered->onto, base});
    if (moved) {
      const ChangedPaths changes = parse_name_status(*moved);
      const bool untouched = paths_untouched(changes, remembered->paths, remembered->gone);
      const bool conflict = std::holds_alternative<zazo::OutcomeConflict>(remembered->merge);
      // A conflict is held to a stricter test than a clean merge: one path added anywhere in the
      // target is enough to merge again. With `--no-renames` a renamed file is listed as a
      // deletion and an addition, so it counts as well.
      if (untouched && !(conflict && changes.any_added)) {
        zazo::Planned carried = *remembered;
        // Names the base of the step just taken, not the first one: a plan made onto A and carried
        // to B, then to C, ends with `carried` B and `onto` C. The outcome, paths, merge bases and
        // `broke` are copied unchanged.
        carried.carried = remembered->onto;
        carried.onto = base;
        zazo::record_zazo(store, ts, key, mirror, move.from, carried);
        return;
      }
    }
  }
  if (merges_wanted) {
    // A first look: the merge is asked for with the others when the merge
    // bases tell whether the head holds the base already.
    if (!joined && !bases.empty())
      merges_wanted->push_back(zazo::MergeAsk{base, head, bases.size() == 1 && bases.front() == base});
    return;
  }
  if (!joined) {
    auto merged = zazo_trial_merge(service, repo, mirror, base, head, repo.identity);
    // Returning here leaves the earlier plan in the store, so the next pass tries again.
    if (!merged) return;
    joined = std::move(*merged);
  }

  // 4. The paths.
  MovePaths own = move_paths_from_status(move_changes(service, repo, mirror, base, head));
  // The recorded paths join what the head changes with what the merge changes against the base, or
  // with the conflicting files. They decide later whether the plan may be carried over, so a
  // missing path could hide a change that matters.
  if (auto* m = std::get_if<zazo::JoinedMerged>(&*joined)) {
    auto merged_paths = zazo_store_query(service, repo, mirror, {"diff", "--name-only", "--no-renames", base, m->at});
    // Recording without these paths would leave a list that is too short, so no plan is written.
    if (!merged_paths) return;
    for (std::string_view line : core::output_lines(*merged_paths, true)) {
      if (!line.empty()) own.paths.emplace_back(line);
    }
  } else if (auto* c = std::get_if<zazo::JoinedConflict>(&*joined)) {
    own.paths.insert(own.paths.end(), c->at.begin(), c->at.end());
  }

  // 5. Broke.
  zazo::Planned planned;
  planned.head = head;
  planned.onto = base;
  planned.bases = bases;
  planned.merge = zazo::outcome_of(*joined);
  planned.paths = sorted_unique(std::move(own.paths));
  planned.gone = sorted_unique(std::move(own.gone));
  bool broke_now = false;
  // Say head h merged cleanly onto A and conflicts onto B: `broke` becomes A and the fact is
  // noted. If it still conflicts onto C, `broke` stays A and no second fact follows. A new head
  // starts without `broke`, so a head that conflicts at its first plan is not counted as broken by
  // the target.
  if (same_head && std::holds_alternative<zazo::OutcomeConflict>(planned.merge)) {
    if (!std::holds_alternative<zazo::OutcomeConflict>(remembered->merge)) {
      planned.broke = remembered->onto;
      broke_now = true;
    } else {
      planned.broke = remembered->broke;
    }
  }

  // 6.-7.
  zazo::record_zazo(store, ts, key, mirror, move.from, planned);
  // Noted after the plan is recorded: the next pass finds a conflict remembered for this head and
  // does not note it again.
  if (broke_now) note_broke(service, repo, move, planned);
}

}  // namespace detail_planner

// Expects listings made with `--no-renames`: everything after the first tab is taken as one path,
// so a rename line with two paths would be misread. For example, "A", a tab and "src/new.cpp" adds
// the path to `changed`, "src" to `added_dirs` and sets `any_added`.
ChangedPaths parse_name_status(std::string_view text) {
  ChangedPaths out;
  for (std::string_view line : core::output_lines(text, true)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view status = line.substr(0, tab);
    const std::string_view path = line.substr(tab + 1);
    const bool added = status.starts_with('A');
    const bool deleted = status.starts_with('D');
    // Set apart from the directories, since a file added at the top level has no directory to
    // record.
    if (added) out.any_added = true;
    if (added || deleted)
      if (auto dir = path_directory(path)) (added ? out.added_dirs : out.deleted_dirs).insert(std::move(*dir));
    out.changed.emplace(path);
  }
  return out;
}

bool paths_untouched(const ChangedPaths& changes, const std::vector<std::string>& files,
                     const std::vector<std::string>& dirs) {
  using detail_planner::inside;
  // With "src/old.cpp" deleted, "src/a.cpp" counts as touched although it did not change itself,
  // and so does any file deeper under "src".
  for (const std::string& f : files) {
    if (changes.changed.contains(f)) return false;
    for (const std::string& d : changes.deleted_dirs)
      if (inside(f, d)) return false;
  }
  // The test runs downwards only: for the directory "lib", a file added in "lib/x" touches it,
  // whereas for "lib/x" a file added directly in "lib" does not.
  for (const std::string& d : dirs)
    for (const std::string& a : changes.added_dirs)
      if (a == d || inside(a, d)) return false;
  return true;
}

void zazo_move(const PlannerInput& in, size_t position) {
  using namespace detail_planner;
  TenantService& service = *in.service;
  const Repo& repo = *in.repo;
  // 1.
  if (in.progress && pass_progress_flag(*in.progress) != kNoStop) return;
  // `position` must be below the number of moves; it is not checked here.
  const PlannerMove& move = in.moves[position];
  if (move.head.empty()) return;

  // 2. The config branch.
  const std::optional<size_t> parent = stacked_parent(in, move);
  std::string config_branch = repo.config_branch;
  if (repo.config == ConfigSource::target) {
    config_branch = move.to;
    // A stacked move targets its parent's branch, so the parent's target is taken instead: for a
    // move onto "a" whose parent goes from "a" to "main", this gives "main". It climbs one level
    // only.
    if (parent && in.moves[*parent].from == move.to) config_branch = in.moves[*parent].to;
  }

  // 3. The branch file and its target's head.
  auto file = branch_file_for(service, repo, in.mirror, move.from, config_branch);
  if (!file) return;
  // The target is read from the branch file, which need not name the same branch as `move.to`.
  auto to_head = branch_head_sha(service, repo.repo, in.mirror, file->file->to);
  if (!to_head || !*to_head) return;

  // 4.
  const std::optional<std::string>& base = position < in.bases.size() ? in.bases[position] : std::nullopt;
  // A move without a base skips this plan but still gets its look-ahead merge below, as does one
  // whose plan failed.
  if (base) plan_against_base(service, repo, in.mirror, move, *base, in.merges_wanted);
  // A first look ends here, so it makes no look-ahead merge and does not touch the pass's
  // progress.
  if (in.merges_wanted) return;

  // 5. The look-ahead merge, kept by the zazo store for the next pass.
  const std::string ahead = parent ? in.moves[*parent].head : **to_head;
  // When the base is already the commit ahead, the plan above has dealt with that merge. The
  // result is dropped on purpose, as only its being remembered counts.
  if (!ahead.empty() && (!base || *base != ahead))
    (void)zazo_trial_merge(service, repo, in.mirror, ahead, move.head, repo.identity);

  // 6.
  if (in.progress) touch_pass_progress(*in.progress);
}

namespace detail_planner {

// By position: whether the move's plan is remembered for its head onto its
// base, and not carried over from an earlier base: planning it again asks
// nothing of git (the reuse of plan_against_base), so a first look skips it.
std::vector<bool> plans_current(const PlannerInput& in) {
  TenantService& service = *in.service;
  zazo::ZazoStore& store = service.plans.zazo_store;
  const seam::TenantStore ts = service.tenant_store();
  const zazo::PlansRepo key = plans_repo(in.repo->repo);
  // `bases` must have an entry for each move here, while `zazo_move` accepts a shorter list. A
  // move without a base or head stays false.
  std::vector<bool> current(in.moves.size(), false);
  for (size_t i = 0; i < in.moves.size(); ++i) {
    const PlannerMove& move = in.moves[i];
    if (!in.bases[i] || move.head.empty()) continue;
    const std::optional<zazo::Planned> remembered = zazo::lookup_zazo(store, ts, key, in.mirror, move.from);
    current[i] = remembered && remembered->head == move.head && remembered->onto == *in.bases[i] &&
                 !remembered->carried;
  }
  return current;
}

// The files each move's head changes since its one merge base on its base
// (`move_changes`), read for the moves not remembered yet in one git: with
// one merge base, `diff A...B` is the diff from that base to B.
void read_move_changes_together(const PlannerInput& in, const std::vector<bool>& current) {
  TenantService& service = *in.service;
  const Repo& repo = *in.repo;
  zazo::ZazoStore& store = service.plans.zazo_store;
  const seam::TenantStore ts = service.tenant_store();
  const zazo::PlansRepo key = plans_repo(repo.repo);
  const std::shared_ptr<const BasesTable> table = bases_table_of(service, repo.repo);
  if (!table) return;
  std::vector<zazo::OutputKey> keys;
  std::vector<std::pair<std::string, std::string>> pairs;  // (merge base, head)
  std::set<zazo::OutputKey> seen;
  for (size_t i = 0; i < in.moves.size(); ++i) {
    if (!in.bases[i] || in.moves[i].head.empty() || current[i]) continue;
    const std::vector<std::string> bases = known_bases(service, repo.repo, *in.bases[i], in.moves[i].head);
    if (bases.size() != 1) continue;
    std::vector<std::string_view> words;
    std::string range;
    changed_paths_key(table.get(), *in.bases[i], in.moves[i].head, words, range);
    // Copies the words into a key that owns them, because they are only views and `range` ends
    // with this round of the loop.
    zazo::OutputKey output(words.begin(), words.end());
    // Two moves with the same key are read once, and an output already stored is not read again.
    if (!seen.insert(output).second || zazo::lookup_output(store, ts, key, in.mirror, output)) continue;
    keys.push_back(std::move(output));
    pairs.emplace_back(bases.front(), in.moves[i].head);
  }
  // A single diff gains nothing from batching, so it is left to the planning that needs it.
  if (pairs.size() < 2) return;
  const auto diffs = zazo::batched_diffs(in.mirror, {"--name-status", "--no-renames"}, pairs);
  if (!diffs) return;
  // `keys` and `pairs` were filled in step, so the diff at `i` belongs to the key at `i`.
  for (size_t i = 0; i < keys.size(); ++i) zazo::record_output(store, ts, key, in.mirror, keys[i], (*diffs)[i]);
}

}  // namespace detail_planner

void make_plan_merges_together(PlannerInput& in) {
  TenantService& service = *in.service;
  const Repo& repo = *in.repo;
  // A round in which every plan stands looks no further.
  const std::vector<bool> current = detail_planner::plans_current(in);
  // With fewer than two plans to make there is nothing to share, and the normal planning does the
  // work.
  if (std::count(current.begin(), current.end(), false) < 2) return;
  detail_planner::read_move_changes_together(in, current);
  std::vector<zazo::MergeAsk> asks;
  // Points at a local vector and switches `zazo_move` to its first look. Plans that can be carried
  // over are still recorded during it, so they ask for no merge.
  in.merges_wanted = &asks;
  for (size_t i = 0; i < in.moves.size(); ++i)
    if (!current[i]) zazo_move(in, i);
  // Must be cleared before this function returns: the pointer would outlive `asks`, and while it
  // is set `zazo_move` makes no full plan.
  in.merges_wanted = nullptr;
  // One for one is what planning asks anyway.
  if (asks.size() < 2) return;
  zazo::ZazoStore& store = service.plans.zazo_store;
  const seam::TenantStore ts = service.tenant_store();
  const zazo::PlansRepo key = plans_repo(repo.repo);
  zazo::remember_merges(store, ts, key, in.mirror, asks, repo.identity);
  // What each new clean merge changes against its base, as planning reads it.
  std::vector<std::pair<std::string, std::string>> changed;  // (base, merge)
  for (const zazo::MergeAsk& ask : asks) {
    // A head that already holds its base yields no merge commit to compare.
    if (ask.contained) continue;
    if (auto joined = zazo::lookup_merge(store, ts, key, in.mirror, ask.to, ask.from, repo.identity))
      if (auto* m = std::get_if<zazo::JoinedMerged>(&*joined)) changed.emplace_back(ask.to, m->at);
  }
  const std::vector<std::string> flags{"--name-only", "--no-renames"};
  if (changed.size() < 2) return;
  const auto diffs = zazo::batched_diffs(in.mirror, flags, changed);
  if (!diffs) return;
  // The key repeats, word for word and in order, the arguments of the `--name-only` query in
  // `plan_against_base`. Changing the flags in one place alone would leave these outputs unused.
  for (size_t i = 0; i < changed.size(); ++i)
    zazo::record_output(store, ts, key, in.mirror, {"diff", flags[0], flags[1], changed[i].first, changed[i].second},
                        (*diffs)[i]);
}

}  // namespace halvorix::daemon
