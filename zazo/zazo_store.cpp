/*
 * Remembers, per repo, what git answered about merges, ancestry and command output, along with the
 * changes' plans and views, in memory and in a journal of one line per answer. A question first
 * brings the journal in and looks in the record; on a miss the lock is let go while git runs, then
 * taken again to keep the answer and append its line. Marks of use gathered between compactions
 * decide which answers compact_zazo_journal keeps. Views follow their own path: an open ViewBatch
 * holds their lines back, and the last batch to close appends them together.
 */
#include "zazo/zazo_store.hpp"
#include "core/context_texts.hpp"

#include "zazo/commit_reach.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <span>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/text_helpers.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/merge.hpp"
#include "zazo/object_names.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_zazo_store {

using Repos = std::unordered_map<std::string, RepoPlans>;
using ReposAccess = bound::Guarded<Repos>::Access;
using ReposRead = bound::Guarded<Repos>::ReadAccess;

// The repo's record with its journal read in, and the `repos` lock held for
// what follows.
struct Held {
  // The pointer below leads into the map this access keeps locked, so it must not be used after
  // the Held is gone.
  ReposAccess access;
  RepoPlans* plans;
  RepoPlans& operator*() const { return *plans; }
  RepoPlans* operator->() const { return plans; }
};

// Applies the events in file order, so for one key a later line replaces an earlier one. The
// strings are moved out of `events`, which is of no use afterwards. Nothing is added to the use
// sets: a replayed merge that nobody asks for before the next compaction is dropped there.
void replay(RepoPlans& plans, std::vector<FactEvent>& events, const std::set<std::string>& live_merges,
            const std::function<bool(const RawJson&)>& readable) {
  for (FactEvent& e : events) {
    if (auto* m = std::get_if<MergeEvent>(&e)) {
      // A merge commit that is no longer in the mirror would be an answer nobody can use, so its
      // line is passed over and the merge is made again when next asked for. Fast-forwards and
      // conflicts name no new commit and need no such check.
      if (auto* merged = std::get_if<JoinedMerged>(&m->m); merged && !live_merges.contains(merged->at)) continue;
      plans.merges[MergeKey{std::move(m->to), std::move(m->from), std::move(m->who)}] = std::move(m->m);
    } else if (auto* a = std::get_if<AncEvent>(&e)) {
      plans.ancestry[{std::move(a->a), std::move(a->b)}] = a->yes;
    } else if (auto* o = std::get_if<OutEvent>(&e)) {
      plans.outputs[std::move(o->args)].text = std::move(o->out);
    } else if (auto* v = std::get_if<ViewEvent>(&e)) {
      // With exceptions turned off, text that does not parse gives a discarded value, which is no
      // object, so the view is skipped. The `from` inside the view is its key; an unset `readable`
      // accepts any view that has one.
      auto parsed = nlohmann::json::parse(v->v.text, nullptr, false);
      if (parsed.is_object() && parsed.contains("from") && parsed["from"].is_string() &&
          (!readable || readable(v->v)))
        plans.views[parsed["from"].get<std::string>()] = std::move(v->v);
    } else if (auto* z = std::get_if<ZazoEvent>(&e)) {
      plans.plans[std::move(z->from)] = std::move(z->p);
    }
  }
}

// The repo's record with its journal read in, for reading and for the
// journal's bookkeeping (the use marks), with the `repos` lock held for what
// follows: a write only while the journal is still to be read in.
struct Seen {
  ReposRead access;
  const RepoPlans* plans;
  const RepoPlans& operator*() const { return *plans; }
  const RepoPlans* operator->() const { return plans; }
};

// The view lines a batch held back, appended to the journal now (the
// caller holds the store's lock).
void write_held_views(const seam::TenantStore& ts, const PlansRepo& repo, const RepoPlans& plans) {
  // The held text has newlines between its lines but none at its end, the same form as the single
  // line append_line passes on.
  if (plans.held_views.empty()) return;
  (void)seam::store_append(ts, zazo_journal_key(repo.file_key), plans.held_views);
  plans.held_views.clear();
}

// Works in stages so that the slow part runs without the lock: check whether the record is loaded,
// read the journal and ask the mirror which merge commits exist, then lock and replay. Two callers
// may both read the journal, but the one that locks second finds `loaded` set and discards what it
// read.
Held bring_in(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
              const std::filesystem::path& mirror) {
  bool loaded = false;
  {
    auto seen = store.repos.read();
    auto it = seen->find(repo.name);
    loaded = it != seen->end() && it->second.loaded;
  }
  if (!loaded) {
    // A record that was never read in can already hold views put there by record_view. The replay
    // below overwrites views with the journal's, so the held lines have to reach the journal
    // first, or an older view would win.
    auto repos = store.repos.lock();
    auto it = repos->find(repo.name);
    // The journal read below holds what was recorded before it.
    if (it != repos->end() && !it->second.loaded) write_held_views(ts, repo, it->second);
  }
  std::optional<std::vector<FactEvent>> events;
  std::set<std::string> live_merges;
  if (!loaded) {
    auto bytes = seam::store_read(ts, zazo_journal_key(repo.file_key));
    // A missing, empty or unreadable journal gives an empty list, not none: `events` being set is
    // what tells the code below that this call did the reading, so the record still becomes
    // loaded.
    events = (bytes && *bytes) ? read_journal_text(**bytes) : std::vector<FactEvent>{};
    std::set<std::string> merged;
    for (const FactEvent& e : *events)
      if (auto* m = std::get_if<MergeEvent>(&e))
        if (auto* j = std::get_if<JoinedMerged>(&m->m)) merged.insert(j->at);
    // One question to the mirror covers the whole journal, in place of one for each merge line.
    live_merges = existing_commits(mirror, merged);
  }
  auto repos = store.repos.lock();
  RepoPlans& plans = (*repos)[repo.name];
  if (events && !plans.loaded) {
    plans.loaded = true;
    // Makes the next compaction rewrite the journal even when no answer is dropped, since the file
    // may hold lines that were replaced or passed over in the replay.
    plans.journal_as_kept = false;
    replay(plans, *events, live_merges, store.view_readable);
  }
  // The lock moves into the result along with the pointer. Elements of an unordered_map keep their
  // address when others are added, so the pointer stays good while the access is held.
  return Held{std::move(repos), &plans};
}

Seen bring_in_to_read(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                      const std::filesystem::path& mirror) {
  // bring_in returns with the exclusive access, which is dropped at once; the record is then
  // looked up afresh under read access. It can vanish between the two, hence a loop and not a
  // single retry.
  for (;;) {
    {
      auto seen = store.repos.read();
      auto it = seen->find(repo.name);
      if (it != seen->end() && it->second.loaded) return Seen{std::move(seen), &it->second};
    }
    // Read in (or dropped with its registration meanwhile: read in again).
    (void)bring_in(store, ts, repo, mirror);
  }
}

// The journal is a cache: a failed append is ignored, the answer stays in
// memory, and the pass's rewrite of the journal (whose failure is reported
// as the failed heal "zazo.journal") writes it when it was asked for.
void append_line(const seam::TenantStore& ts, const PlansRepo& repo, const FactEvent& event) {
  (void)seam::store_append(ts, zazo_journal_key(repo.file_key), write_fact_event(event));
}

void note_run(ZazoStore& store, std::string text) {
  auto runs = store.recent_zazo_runs.lock();
  // When the list is full its older half goes in one step, so the shifting is not paid on each
  // call. With a cap of 100, the 101st run erases 50 entries and leaves 51 after the push.
  if (runs->size() >= kRecentZazoRunsCap) runs->erase(runs->begin(), runs->begin() + kRecentZazoRunsCap / 2);
  runs->push_back(std::move(text));
}

// An output memo: the remembered text under `key`, else the computed one;
// a failed computation keeps nothing and is the answer.
Result<std::string> output_memo(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                const std::filesystem::path& mirror, const OutputKey& key,
                                const std::function<Result<std::string>()>& compute) {
  {
    // This scope ends before `compute` runs, so git never runs under the lock here. Two callers
    // that miss the same key together both compute it, and the later one's answer stays.
    Seen seen = bring_in_to_read(store, ts, repo, mirror);
    if (auto it = seen->outputs.find(key); it != seen->outputs.end()) {
      it->second.used = true;
      return it->second.text;
    }
  }
  HX_ASSIGN(std::string answer, compute());
  note_run(store, join_args(key));
  // The record is fetched again, not kept from the lookup above, because it may have been dropped
  // with its repo while the computation ran.
  Held held = bring_in(store, ts, repo, mirror);
  held->outputs[key] = KeptOutput{answer, true};
  held->journal_as_kept = false;
  // `held` still has the lock, so two answers for one key reach the journal in the order they
  // reached the map, and a replay ends with the same one.
  append_line(ts, repo, OutEvent{key, answer});
  return answer;
}

// The error's text is lost here; a caller that needs to report why git failed has to use the
// variant that returns a Result.
std::optional<std::string> answer_or_none(Result<std::string> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace detail_zazo_store

// This text is part of the merge key, so the same two commits merged under another name or mail
// are a separate entry with a merge of its own.
std::string identity_text(const Identity& identity) { return fmt::format("{} <{}>", identity.name, identity.email); }

std::optional<std::string> cached_git_output(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                             const std::filesystem::path& mirror, const OutputKey& args) {
  return detail_zazo_store::answer_or_none(remembered_git_output(store, ts, repo, mirror, args));
}

// The arguments are both the command and the key, and a kept answer is given without asking git
// again. They should therefore name things that do not move, such as full commit ids; with a
// branch name the first answer would be given even after the branch moved.
Result<std::string> remembered_git_output(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                          const std::filesystem::path& mirror, const OutputKey& args) {
  return detail_zazo_store::output_memo(store, ts, repo, mirror, args, [&] { return run_git(mirror, args); });
}

// The key is given apart from the range, and a hit never looks at `range`. The caller has to build
// the key so that it settles the range, or one range's numbers are given for another.
std::optional<std::string> cached_shortstat(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                            const std::filesystem::path& mirror, const OutputKey& key,
                                            std::string_view range) {
  return detail_zazo_store::answer_or_none(detail_zazo_store::output_memo(
      store, ts, repo, mirror, key, [&] { return run_git(mirror, {"diff", "--shortstat", std::string(range)}); }));
}

std::optional<std::string> cached_name_status(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                              const std::filesystem::path& mirror, const OutputKey& key,
                                              std::string_view onto, std::string_view head) {
  // Three dots compare the head with its merge base on `onto`, so changes made on the target alone
  // do not show. With --no-renames a moved file is listed as one deletion and one addition. The
  // counter rises inside the lambda, so answers from memory are not counted.
  return detail_zazo_store::answer_or_none(detail_zazo_store::output_memo(store, ts, repo, mirror, key, [&] {
    store.zazo_git_runs.fetch_add(1);
    return run_git(mirror, {"diff", "--name-status", "--no-renames", fmt::format("{}...{}", onto, head)});
  }));
}

// Reads back the text cached_bases makes, one head per line followed by its bases: "h1 b1 b2"
// gives head h1 with two bases, and "h2 " gives head h2 with none. A blank line gives no row.
std::vector<HeadBases> read_bases_answer(std::string_view answer) {
  std::vector<HeadBases> out;
  for (const std::string& line : split_text_lines(answer)) {
    // Words parted by single spaces; an empty piece between two is no word.
    std::optional<HeadBases> row;
    for (std::string_view word : base::split_at(line, ' ')) {
      if (word.empty()) continue;
      if (!row) row.emplace(HeadBases{std::string(word), {}});
      else row->bases.emplace_back(word);
    }
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

// Finds the merge bases of many heads on one target with a single walk of the history, then
// settles by a further git call just the heads that are left with several candidates. A failure of
// any of these calls fails the whole answer, and nothing is kept.
std::optional<std::string> cached_bases(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                        const std::filesystem::path& mirror, const OutputKey& key,
                                        std::string_view target, const std::vector<std::string>& heads) {
  return detail_zazo_store::answer_or_none(detail_zazo_store::output_memo(store, ts, repo, mirror, key,
                                                                         [&]() -> Result<std::string> {
    // --boundary also lists the commits at which the walk stops because the target already has
    // them, and --parents gives the links by which boundary_commits_per_head can assign them to
    // heads.
    std::vector<std::string> args = {"rev-list", "--parents", "--boundary", "--topo-order", "--reverse"};
    args.insert(args.end(), heads.begin(), heads.end());
    args.push_back("--not");
    args.emplace_back(target);
    HX_ASSIGN(std::string listed, run_git(mirror, args));
    auto bases = boundary_commits_per_head(heads, listed);
    std::vector<std::string> lines;
    for (const std::string& head : heads) {
      // A head that has no entry gets an empty one here, so it still has its line in the answer.
      std::vector<std::string>& own = bases[head];
      if (own.size() > 1) {
        // Boundary commits that lie below another one are no merge base.
        std::vector<std::string> independent = {"merge-base", "--independent"};
        independent.insert(independent.end(), own.begin(), own.end());
        HX_ASSIGN(std::string best, run_git(mirror, independent));
        own = split_text_lines(best);
        // Empty pieces would otherwise become bases without a name; the sort makes the answer's
        // text independent of the order in which git lists the commits.
        std::erase(own, std::string());
        std::sort(own.begin(), own.end());
      }
      lines.push_back(head + " " + core::joined(own, " "));
    }
    return join_driver_lines(lines, false);
  }));
}

// Tells whether `a` already carries what `b` would bring: the two are merged without a work tree
// and the resulting tree is compared with that of `a`. If `a` has tree T and the merge gives T
// again the answer is "true"; a merge that gives another tree is "false".
std::optional<std::string> cached_carries(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                          const std::filesystem::path& mirror, const OutputKey& key,
                                          std::string_view a, std::string_view b) {
  return detail_zazo_store::answer_or_none(detail_zazo_store::output_memo(store, ts, repo, mirror, key,
                                                                         [&]() -> Result<std::string> {
    // Both commands are started before either result is looked at, so the count of two holds even
    // when the first one fails.
    store.zazo_git_runs.fetch_add(2);
    auto merged = spawn_git(mirror, {"merge-tree", "--write-tree", "--no-messages", std::string(a), std::string(b)});
    auto tree = run_git(mirror, {"rev-parse", fmt::format("{}^{{tree}}", a)});
    if (!merged) return fail(std::move(merged.error()));
    if (!tree) return fail(std::move(tree.error()));
    // git merge-tree ends with 1 when the merge has conflicts, which is a proper answer and is
    // kept. Other non-zero endings are failures and keep nothing, so a later call tries again.
    if (merged->exited() && merged->exit_code() == 1) return std::string("false");
    if (!merged->success()) return git_failed("git merge-tree ended with status {}", merged->status);
    // The first line of merge-tree's output is the id of the tree it wrote; what may follow it
    // does not matter here.
    const std::vector<std::string> lines = split_text_lines(lossy_text(merged->out));
    const std::string first = lines.empty() ? std::string() : lines.front();
    return std::string(first == trim_zazo_text(*tree) ? "true" : "false");
  }));
}

Result<Joined> cached_merge(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                            const std::filesystem::path& mirror, std::string_view to, std::string_view from,
                            const Identity& identity, FastForward ff) {
  using namespace detail_zazo_store;
  MergeKey key{std::string(to), std::string(from), identity_text(identity)};
  {
    Seen seen = bring_in_to_read(store, ts, repo, mirror);
    // The mark is set before the lookup, so it covers both a merge found here and the one made
    // below, which would otherwise be dropped at the next compaction.
    seen->used_merges.insert(key);
    if (auto it = seen->merges.find(key); it != seen->merges.end()) return it->second;
  }
  // git runs with no access held. A failure returns from here, before anything is remembered or
  // journaled.
  HX_ASSIGN(MergeOutcome merged, merge_without_checkout(mirror, key.to, key.from, identity, ff));
  Joined joined;
  if (auto* c = std::get_if<MergeContained>(&merged)) joined = JoinedFf{c->commit};
  else if (auto* m = std::get_if<MergeMerged>(&merged)) joined = JoinedMerged{m->commit};
  else joined = JoinedConflict{std::get<MergeConflicts>(merged).paths};
  note_run(store, fmt::format("merge {} onto {}", from, to));
  Held held = bring_in(store, ts, repo, mirror);
  held->merges[key] = joined;
  held->journal_as_kept = false;
  append_line(ts, repo, MergeEvent{key.to, key.from, key.who, joined});
  return joined;
}

// Fills the record ahead of later calls to cached_merge: the asks it lacks are collected under
// read access, made in one call without any lock, then put in together. It reports nothing; a
// merge that gave no answer is simply not remembered.
void remember_merges(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                     const std::filesystem::path& mirror, const std::vector<MergeAsk>& asks,
                     const Identity& identity) {
  using namespace detail_zazo_store;
  const std::string who = identity_text(identity);
  std::vector<std::pair<MergeKey, Joined>> made;
  std::vector<std::pair<std::string, std::string>> to_merge;  // (to, from)
  {
    Seen held = bring_in_to_read(store, ts, repo, mirror);
    std::set<MergeKey> seen;
    for (const MergeAsk& ask : asks) {
      MergeKey key{ask.to, ask.from, who};
      // Skips what is already kept and what the same list asks for twice. A kept merge gets no use
      // mark here; it gets one when cached_merge or lookup_merge asks for it.
      if (held->merges.contains(key) || !seen.insert(key).second) continue;
      // When the change already holds the target there is nothing to merge: the answer is the
      // change's own commit and git is not asked.
      if (ask.contained) made.emplace_back(std::move(key), JoinedFf{ask.from});
      else to_merge.emplace_back(ask.to, ask.from);
    }
  }
  const std::vector<std::optional<MergeOutcome>> merged = merges_without_checkout(mirror, to_merge, identity);
  for (size_t i = 0; i < to_merge.size(); ++i) {
    // The outcomes are matched to `to_merge` by position, so the two lists must stay in the same
    // order.
    if (!merged[i]) continue;
    Joined joined;
    if (auto* m = std::get_if<MergeMerged>(&*merged[i])) joined = JoinedMerged{m->commit};
    else if (auto* c = std::get_if<MergeConflicts>(&*merged[i])) joined = JoinedConflict{c->paths};
    else continue;
    made.emplace_back(MergeKey{to_merge[i].first, to_merge[i].second, who}, std::move(joined));
  }
  std::vector<MergeEvent> fresh;
  if (!made.empty()) {
    Held held = bring_in(store, ts, repo, mirror);
    // Another caller may have kept one of these merges while git ran. emplace then leaves the
    // earlier answer in place, and this one is neither marked nor journaled.
    for (auto& [key, joined] : made)
      if (held->merges.emplace(key, joined).second) {
        held->used_merges.insert(key);
        held->journal_as_kept = false;
        fresh.push_back(MergeEvent{key.to, key.from, key.who, std::move(joined)});
      }
  }
  // The lock is released by now. That is fine for the journal's order, as an event gets here only
  // when its key was new to the record.
  for (const MergeEvent& event : fresh) {
    note_run(store, fmt::format("merge {} onto {}", event.from, event.to));
    append_line(ts, repo, event);
  }
}

bool cached_is_ancestor(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                        const std::filesystem::path& mirror, std::string_view a, std::string_view b) {
  using namespace detail_zazo_store;
  std::pair<std::string, std::string> key{std::string(a), std::string(b)};
  {
    Seen seen = bring_in_to_read(store, ts, repo, mirror);
    seen->used_ancestry.insert(key);
    if (auto it = seen->ancestry.find(key); it != seen->ancestry.end()) return it->second;
  }
  auto run = spawn_git(mirror, {"merge-base", "--is-ancestor", key.first, key.second});
  // git ends with 0 for yes and 1 for no. Anything else, such as an unknown commit, is answered
  // with false but not remembered, so the next call asks git again.
  if (!run || !run->exited() || (run->exit_code() != 0 && run->exit_code() != 1)) return false;
  const bool yes = run->exit_code() == 0;
  note_run(store, fmt::format("ancestor {} of {}", a, b));
  Held held = bring_in(store, ts, repo, mirror);
  held->ancestry[key] = yes;
  held->journal_as_kept = false;
  append_line(ts, repo, AncEvent{key.first, key.second, yes});
  return yes;
}

// Takes in ancestry answers the caller already has, without running git. The first pass needs no
// exclusive access, which is enough when the whole list is known; otherwise the second pass adds
// what is missing.
void record_ancestry(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                     const std::filesystem::path& mirror, const std::vector<AncestryAnswer>& answers) {
  using namespace detail_zazo_store;
  if (answers.empty()) return;
  {
    // Answers all kept already: only their use is marked.
    Seen seen = bring_in_to_read(store, ts, repo, mirror);
    bool all_kept = true;
    for (const AncestryAnswer& answer : answers) {
      std::pair<std::string, std::string> key{answer.a, answer.b};
      all_kept = all_kept && seen->ancestry.contains(key);
      seen->used_ancestry.insert(std::move(key));
    }
    if (all_kept) return;
  }
  std::vector<AncEvent> fresh;
  {
    Held held = bring_in(store, ts, repo, mirror);
    for (const AncestryAnswer& answer : answers) {
      std::pair<std::string, std::string> key{answer.a, answer.b};
      // Marked a second time, since a compaction between the two passes may have taken the first
      // marks away.
      held->used_ancestry.insert(key);
      // An answer already kept stands, even if the new one differs; just the keys added here get a
      // journal line.
      if (held->ancestry.emplace(key, answer.yes).second) {
        held->journal_as_kept = false;
        fresh.push_back(AncEvent{answer.a, answer.b, answer.yes});
      }
    }
  }
  for (const AncEvent& event : fresh) append_line(ts, repo, event);
}

// Looks in memory and the journal only and never computes: a miss gives none, and the caller
// decides whether to run git.
std::optional<std::string> lookup_output(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                         const std::filesystem::path& mirror, const OutputKey& key) {
  auto seen = detail_zazo_store::bring_in_to_read(store, ts, repo, mirror);
  auto it = seen->outputs.find(key);
  if (it == seen->outputs.end()) return std::nullopt;
  it->second.used = true;
  return it->second.text;
}

// Looks up `count` outputs under one access, which spares a lock and a string key for each. Both
// callbacks run with that access held, so they should not call functions of this store that take
// the lock. The pointer given to `take` leads into the record and must not be kept after the call;
// it is null when nothing is remembered.
void read_outputs(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                  const std::filesystem::path& mirror, size_t count,
                  const std::function<void(size_t, std::vector<std::string_view>&)>& words_of,
                  const std::function<void(size_t, const std::string*)>& take) {
  std::vector<std::string_view> words;
  auto held = detail_zazo_store::bring_in_to_read(store, ts, repo, mirror);
  for (size_t i = 0; i < count; ++i) {
    // One vector serves the whole loop. The words are views, so what they refer to must stay alive
    // until the lookup of that index is done.
    words.clear();
    words_of(i, words);
    const base::HashedWords key{std::span<const std::string_view>(words)};
    // The output found is marked in place: the key is not made again.
    auto it = held->outputs.find(key);
    if (it != held->outputs.end()) it->second.used = true;
    take(i, it == held->outputs.end() ? nullptr : &it->second.text);
  }
}

std::optional<Joined> lookup_merge(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                   const std::filesystem::path& mirror, std::string_view to, std::string_view from,
                                   const Identity& identity) {
  MergeKey key{std::string(to), std::string(from), identity_text(identity)};
  auto held = detail_zazo_store::bring_in_to_read(store, ts, repo, mirror);
  // Set even when nothing is found, so a merge that is recorded before the next compaction already
  // counts as used.
  held->used_merges.insert(key);
  auto it = held->merges.find(key);
  if (it == held->merges.end()) return std::nullopt;
  return it->second;
}

std::optional<Planned> lookup_zazo(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                                   const std::filesystem::path& mirror, std::string_view from) {
  auto held = detail_zazo_store::bring_in_to_read(store, ts, repo, mirror);
  std::string key(from);
  held->used_plans.insert(key);
  auto it = held->plans.find(key);
  if (it == held->plans.end()) return std::nullopt;
  return it->second;
}

// Keeps an output that was computed elsewhere. The usual case, the same text again, is settled
// under read access; the check is repeated under the lock because another caller may have put the
// text in between. A different text replaces the old one and gets a journal line, which wins in a
// replay as the later one.
void record_output(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                   const std::filesystem::path& mirror, const OutputKey& key, std::string_view text) {
  {
    auto seen = detail_zazo_store::bring_in_to_read(store, ts, repo, mirror);
    auto it = seen->outputs.find(key);
    if (it != seen->outputs.end() && it->second.text == text) {
      it->second.used = true;
      return;
    }
  }
  auto held = detail_zazo_store::bring_in(store, ts, repo, mirror);
  if (auto it = held->outputs.find(key); it != held->outputs.end() && it->second.text == text) {
    it->second.used = true;
    return;
  }
  held->outputs[key] = KeptOutput{std::string(text), true};
  held->journal_as_kept = false;
  detail_zazo_store::append_line(ts, repo, OutEvent{key, std::string(text)});
}

// Keeps the latest plan of a source branch. An equal plan causes no journal line, so planning
// again with the same result does not make the journal grow.
void record_zazo(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo,
                 const std::filesystem::path& mirror, std::string_view from, const Planned& planned) {
  std::string key(from);
  {
    auto seen = detail_zazo_store::bring_in_to_read(store, ts, repo, mirror);
    seen->used_plans.insert(key);
    if (auto it = seen->plans.find(key); it != seen->plans.end() && it->second == planned) return;
  }
  auto held = detail_zazo_store::bring_in(store, ts, repo, mirror);
  // Marked again, as a compaction between the two accesses may have taken the first mark away.
  held->used_plans.insert(key);
  if (auto it = held->plans.find(key); it != held->plans.end() && it->second == planned) return;
  held->plans[key] = planned;
  held->journal_as_kept = false;
  detail_zazo_store::append_line(ts, repo, ZazoEvent{key, planned});
}

namespace detail_zazo_store {

// Keeps a move's latest view in the repo's record (all of it bookkeeping:
// a read access of the record will do).
void keep_view(const seam::TenantStore& ts, const PlansRepo& repo, const RepoPlans& plans, std::string_view from,
               RawJson view) {
  // The move's place among the journal's views, found once.
  std::string key(from);
  // lower_bound gives either the move's own entry or the place where it belongs, so the insertion
  // at the end can use it as a hint without a second search.
  const auto at = plans.views.lower_bound(key);
  const bool held = at != plans.views.end() && at->first == key;
  // The journal's latest view of the move is this one already, or the
  // journal holds none and the moves file was saved with this one.
  if (held) {
    if (at->second == view) return;
  } else if (auto saved = plans.saved_views.find(key); saved != plans.saved_views.end() && saved->second == view) {
    return;
  }
  plans.journal_as_kept = false;
  // While a batch is open the line joins the held text, and the journal is touched once for the
  // whole batch. The newline goes before a line, not after it, so the text ends without one.
  if (plans.view_batches > 0) {
    if (!plans.held_views.empty()) plans.held_views += '\n';
    append_view_event(plans.held_views, view);
  } else {
    // The view is moved into the event for writing and taken back afterwards, which avoids copying
    // its text.
    FactEvent event{ViewEvent{std::move(view)}};
    append_line(ts, repo, event);
    view = std::move(std::get<ViewEvent>(event).v);
  }
  if (held) at->second = std::move(view);
  else plans.views.emplace_hint(at, std::move(key), std::move(view));
}

// Whether a compaction now would drop an answer: one not used since the
// last one.
bool drops_answers(const RepoPlans& plans) {
  // Stops at the first unused answer. Views are not looked at: letting them go is part of the
  // bookkeeping that compact_record does without a writable record.
  for (const auto& kv : plans.merges)
    if (!plans.used_merges.contains(kv.first)) return true;
  for (const auto& kv : plans.ancestry)
    if (!plans.used_ancestry.contains(kv.first)) return true;
  for (const auto& kv : plans.outputs)
    if (!kv.second.used) return true;
  for (const auto& kv : plans.plans)
    if (!plans.used_plans.contains(kv.first)) return true;
  return false;
}

// The compaction of one record; `answers` is the same record, writable,
// when it drops answers (none when nothing is to be dropped from them).
Status compact_record(const seam::TenantStore& ts, const PlansRepo& repo, const RepoPlans& plans,
                      RepoPlans* answers, bool drop_views) {
  // A record only a view batch opened, never read in and holding nothing, is
  // as none: the journal is left as it is.
  if (!plans.loaded && plans.merges.empty() && plans.ancestry.empty() && plans.outputs.empty() &&
      plans.plans.empty() && plans.views.empty() && plans.saved_views.empty() && plans.held_views.empty())
    return ok();
  // Taking the marks out starts a new period of use. An answer asked for before one compaction
  // survives it; if nobody asks again, the following compaction drops it.
  const auto used_merges = std::exchange(plans.used_merges, {});
  const auto used_ancestry = std::exchange(plans.used_ancestry, {});
  const auto used_plans = std::exchange(plans.used_plans, {});
  size_t dropped = 0;
  if (answers) {
    dropped += std::erase_if(answers->merges, [&](const auto& kv) { return !used_merges.contains(kv.first); });
    dropped += std::erase_if(answers->ancestry, [&](const auto& kv) { return !used_ancestry.contains(kv.first); });
    dropped += std::erase_if(answers->outputs, [](const auto& kv) { return !kv.second.used; });
    dropped += std::erase_if(answers->plans, [&](const auto& kv) { return !used_plans.contains(kv.first); });
  }
  // Outputs carry their mark in the entry itself, not in a set, so the survivors are reset here by
  // hand.
  for (const auto& kv : plans.outputs) kv.second.used = false;
  if (drop_views) {
    dropped += plans.views.size();
    // The dropped views move to `saved_views`, where keep_view finds them: the same view recorded
    // again is then recognised and not journaled.
    for (auto& [from, v] : plans.views) plans.saved_views.insert_or_assign(from, std::move(v));
    plans.views.clear();
  }
  // Nothing kept or dropped since the journal was last written as it would
  // be now: it stands.
  if (plans.journal_as_kept && dropped == 0 && plans.held_views.empty()) return ok();
  // Cleared before the write and set again only after it succeeds, so a failed rewrite is tried
  // again at the next compaction.
  plans.journal_as_kept = false;

  std::string text;
  auto add = [&](const FactEvent& e) {
    text += write_fact_event(e);
    text += '\n';
  };
  for (const auto& [k, j] : plans.merges) add(MergeEvent{k.to, k.from, k.who, j});
  for (const auto& [k, yes] : plans.ancestry) add(AncEvent{k.first, k.second, yes});
  {
    // The outputs in key order, as an ordered map would give them.
    std::vector<const OutputMap::value_type*> outputs;
    outputs.reserve(plans.outputs.size());
    for (const auto& kv : plans.outputs) outputs.push_back(&kv);
    // The outputs' own map has no order to rely on; sorting pointers gives the same bytes for the
    // same record without copying the texts.
    std::sort(outputs.begin(), outputs.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* kv : outputs) add(OutEvent{kv->first, kv->second.text});
  }
  for (const auto& [from, v] : plans.views) add(ViewEvent{v});
  for (const auto& [from, p] : plans.plans) add(ZazoEvent{from, p});
  const std::string key = zazo_journal_key(repo.file_key);
  if (auto written = seam::store_write(ts, key, text); !written) {
    // The journal as it was keeps the views held back.
    write_held_views(ts, repo, plans);
    return fail(std::move(written.error()).context(core::rewriting_context(repo.file_key)));
  }
  // The text written holds the views held back (or, dropped, the moves file).
  plans.held_views.clear();
  plans.journal_as_kept = true;
  return ok();
}

}  // namespace detail_zazo_store

// Keeps a view without reading the journal in, so it needs no mirror. An existing record is served
// under read access, and the lock is taken just to create one.
void record_view(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo, std::string_view from,
                 RawJson view) {
  {
    auto seen = store.repos.read();
    if (auto it = seen->find(repo.name); it != seen->end()) {
      detail_zazo_store::keep_view(ts, repo, it->second, from, std::move(view));
      return;
    }
  }
  // The record may have been created since the read access ended; operator[] then finds it and
  // makes no second one.
  auto repos = store.repos.lock();
  detail_zazo_store::keep_view(ts, repo, (*repos)[repo.name], from, std::move(view));
}

// Batches are counted in the repo's record, so they may overlap: with two open, closing the first
// writes nothing and closing the second appends the lines of both.
ViewBatch::ViewBatch(ZazoStore& store, const seam::TenantStore& ts, PlansRepo repo)
    : store_(store), ts_(ts), repo_(std::move(repo)) {
  {
    auto seen = store_.repos.read();
    if (auto it = seen->find(repo_.name); it != seen->end()) {
      ++it->second.view_batches;
      return;
    }
  }
  ++(*store_.repos.lock())[repo_.name].view_batches;
}

ViewBatch::~ViewBatch() {
  auto seen = store_.repos.read();
  auto it = seen->find(repo_.name);
  // The record went with its repo's registration.
  if (it == seen->end()) return;
  // The record may have been dropped and made anew while this batch was open, with a count that
  // does not include it; the test keeps the count from going below zero.
  if (it->second.view_batches > 0 && --it->second.view_batches == 0)
    detail_zazo_store::write_held_views(ts_, repo_, it->second);
}

// Drops the answers not used since the last compaction and rewrites the journal from what is left.
// With `drop_views` the views leave it too. A repo without a record is left alone and counts as
// success.
Status compact_zazo_journal(ZazoStore& store, const seam::TenantStore& ts, const PlansRepo& repo, bool drop_views) {
  using namespace detail_zazo_store;
  {
    // With every answer used since the last compaction, nothing of the
    // answers changes: the journal's bookkeeping alone is kept.
    auto seen = store.repos.read();
    auto found = seen->find(repo.name);
    if (found == seen->end()) return ok();
    if (!drops_answers(found->second)) return compact_record(ts, repo, found->second, nullptr, drop_views);
  }
  auto repos = store.repos.lock();
  // Looked up again, since the record can go while no access is held. Marks added in that gap
  // count as well, because compact_record tests them anew.
  auto found = repos->find(repo.name);
  if (found == repos->end()) return ok();
  return compact_record(ts, repo, found->second, &found->second, drop_views);
}

// Drops the records and the journals of repos that are not in `registered`. Records go by name and
// journals by file key, hence two sets. An empty list removes them all, so it must not be passed
// when the registrations merely could not be read.
void forget_unregistered_plans(ZazoStore& store, const seam::TenantStore& ts,
                               const std::vector<PlansRepo>& registered) {
  std::set<std::string> names, keys;
  for (const PlansRepo& r : registered) {
    names.insert(r.name);
    keys.insert(zazo_journal_key(r.file_key));
  }
  {
    auto repos = store.repos.lock();
    std::erase_if(*repos, [&](const auto& kv) { return !names.contains(kv.first); });
  }
  auto listed = seam::store_list(ts, "zazo/");
  // Without a listing no journal is removed; the records in memory are already gone by then.
  if (!listed) return;
  for (const std::string& key : *listed)
    if (!keys.contains(key)) (void)seam::store_remove(ts, key);
}

// Gathers the views from the stored journals, grouped by repo and then by source branch, without
// touching the records in memory. Lines that an open batch still holds back are therefore not
// seen. Within a journal the later line for a branch wins.
std::map<std::string, std::map<std::string, RawJson>> collect_journal_views(
    const seam::TenantStore& ts, const std::function<bool(const RawJson&)>& readable) {
  std::map<std::string, std::map<std::string, RawJson>> out;
  auto listed = seam::store_list(ts, "zazo/");
  if (!listed) return out;
  for (const std::string& key : *listed) {
    auto bytes = seam::store_read(ts, key);
    if (!bytes || !*bytes) continue;
    for (FactEvent& e : read_journal_text(**bytes)) {
      auto* v = std::get_if<ViewEvent>(&e);
      if (!v) continue;
      auto parsed = nlohmann::json::parse(v->v.text, nullptr, false);
      if (!parsed.is_object()) continue;
      // The repo is taken from the view itself, not from the journal's key, so a view that lacks
      // either name as a string cannot be placed and is skipped.
      auto repo = parsed.find("repo");
      auto from = parsed.find("from");
      if (repo == parsed.end() || from == parsed.end() || !repo->is_string() || !from->is_string()) continue;
      if (readable && !readable(v->v)) continue;
      out[repo->get<std::string>()][from->get<std::string>()] = std::move(v->v);
    }
  }
  return out;
}

// The temporary access lives until the copy is made, so the caller gets a list that later runs do
// not change.
std::vector<std::string> recent_zazo_runs(ZazoStore& store) { return *store.recent_zazo_runs.lock(); }

}  // namespace halvorix::zazo
