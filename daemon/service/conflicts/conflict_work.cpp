/*
 * Turns a conflict that rules did not clear, or one that may not be pushed, into open work on the
 * branch. raise_conflict_work writes a new rebase work with the conflict as its item and stores
 * the tip it is for; note_held adds a conflict item to work already open; refresh_held_causes
 * updates the causes on such items. All three get the causes from moved_on, which keeps them in
 * the context, and hold the open_work lock from reading the work to writing it back. moved_on is
 * called before that lock is taken, as it may have to ask git.
 */
#include "daemon/service/conflicts/conflict_work.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/conflicts/target_history.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/dismissals.hpp"
#include "daemon/service/work/raise.hpp"
#include "store/record_files.hpp"
#include "zazo/conflict_report.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::conflicts {

std::string work_onto_key(std::string_view repo, std::string_view from) {
  return fmt::format("work-onto/{}/{}.json", halvorix::store::repo_record_dir(repo), halvorix::store::escape_name(from));
}

// Gives the stored head and tip, in that order, or none when nothing is stored. Both a two-string
// array and an object with head and tip are accepted; anything else, malformed JSON included, is
// an error naming the key, so damage is not mistaken for absence.
Result<std::optional<std::pair<std::string, std::string>>> read_work_onto(const seam::TenantStore& store,
                                                                          std::string_view repo,
                                                                          std::string_view from) {
  const std::string key = work_onto_key(repo, from);
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  if (!bytes) return std::optional<std::pair<std::string, std::string>>{};
  const nlohmann::json v = nlohmann::json::parse(*bytes, nullptr, false);
  if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string())
    return std::optional<std::pair<std::string, std::string>>{std::pair{v[0].get<std::string>(), v[1].get<std::string>()}};
  if (v.is_object() && v.contains("head") && v.contains("tip") && v["head"].is_string() && v["tip"].is_string())
    return std::optional<std::pair<std::string, std::string>>{
        std::pair{v["head"].get<std::string>(), v["tip"].get<std::string>()}};
  return fail(Error("expected a head and the base it is onto").context(fmt::format("{} does not read", key)));
}

Result<std::optional<std::string>> read_rebase_target(const seam::TenantStore& store, std::string_view repo,
                                                      std::string_view from, std::string_view head) {
  HX_ASSIGN(auto pair, read_work_onto(store, repo, from));
  // A pair stored for another head is treated as none, so a target recorded before a push is not
  // applied to the new head.
  if (!pair || pair->first != head) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(pair->second));
}

Status write_rebase_target(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                           std::string_view head, std::string_view onto) {
  // Writes the array form, head first; read_work_onto depends on that order.
  const nlohmann::json pair = nlohmann::json::array({std::string(head), std::string(onto)});
  return seam::store_write(store, work_onto_key(repo, from), pair.dump());
}

// Builds the item from the entry alone, without git or the store. With no explanation it falls
// back to the entry's reason and file list and carries no diff.
core::WorkItem conflict_work_item(const ConflictEntry& entry, std::string_view repo, std::string_view from,
                                  std::string_view to, std::string_view head, std::string_view onto) {
  core::WorkItem item;
  item.repo = std::string(repo);
  item.branch = std::string(from);
  item.to = std::string(to);
  item.head = std::string(head);
  item.check = "conflict";
  item.repro = fmt::format("git fetch origin && git merge {0}   # {1} at {0}", onto, to);
  if (!entry.explanation) {
    item.excerpt = entry.why + "\n";
    item.changed = entry.files;
  } else {
    const Explanation& ex = *entry.explanation;
    item.excerpt = ex.summary;
    if (!ex.mechanical.empty())
      item.excerpt += fmt::format("\n(Halvorix settles these mechanical files by rule once the rest is resolved: {})\n",
                                  core::joined(ex.mechanical, ", "));
    // Only the files no rule settles are listed as changed; the mechanical ones are named in the
    // excerpt.
    item.changed = ex.files;
    item.diff = fmt::format("## {} side ({}), since the merge base {}\n{}\n## {} side ({})\n{}\n", to, onto,
                            ex.merge_base, ex.target_diff, from, head, ex.change_diff);
  }
  return item;
}

// Finds what landed on the target since the merge base and touched the conflicting files. The
// first call stores the list in the context, and later calls return that, even when it is empty.
// The reference points into the context and lasts as long as the value there.
const std::vector<core::Cause>& moved_on(ConflictContext& ctx) {
  if (ctx.moved_on) return *ctx.moved_on;
  std::vector<core::Cause> list;
  std::string base;
  // The move judging has usually asked git for this very pair already.
  if (auto found = cached_merge_base(ctx.mirror, ctx.onto, ctx.head)) base = std::string(base::trim_unicode_space(*found));
  // A merge base equal to the tip means the target has nothing the change lacks. That case and a
  // failed lookup both give an empty list.
  if (!base.empty() && base != ctx.onto)
    list = target_history(*ctx.service, ctx.repo->repo, ctx.mirror, ctx.to, base, ctx.onto, ctx.files);
  {
    auto entries = ctx.service->conflict_table->entries.lock();
    auto it = entries->find({ctx.repo->repo, ctx.from});
    // The lock was not held during the git work, so the entry may have moved to another head or
    // tip; the list is copied in only if both still match.
    if (it != entries->end() && it->second.head == ctx.head && it->second.onto == ctx.onto) it->second.moved_on = list;
  }
  ctx.moved_on = std::move(list);
  return *ctx.moved_on;
}

Status refresh_held_causes(ConflictContext& ctx) {
  const std::vector<core::Cause> list = moved_on(ctx);
  auto held = ctx.service->open_work.lock();
  HX_ASSIGN(std::optional<Work> work, read_open_work(*ctx.store, ctx.repo->repo, ctx.from));
  if (!work) return ok();
  bool changed = false;
  // Writes only when a conflict item's causes differ, so a repeated call with the same causes
  // leaves the store alone.
  for (core::WorkItem& item : work->items)
    if (item.check == "conflict" && item.causes != list) {
      item.causes = list;
      changed = true;
    }
  if (changed) HX_TRY(write_open_work(*ctx.store, *work));
  return ok();
}

Status raise_conflict_work(ConflictContext& ctx) {
  // When the forge lists a different head, the conflict was found on an outdated one and no work
  // is raised for it. An empty head means unknown and does not stop it.
  if (!ctx.change.head.empty() && ctx.change.head != ctx.head) return ok();
  HX_ASSIGN(const bool dismissed, head_dismissed(*ctx.store, ctx.repo->repo, ctx.from, ctx.head));
  if (dismissed) return ok();
  TenantService& service = *ctx.service;
  // This is a copy, so the explanation found below is set on it for the item and separately on the
  // table's entry.
  std::optional<ConflictEntry> entry = conflict_of(service, ctx.repo->repo, ctx.from);
  if (!entry) return ok();
  // No attempt has explained the conflict yet, so a probe merge does. The files are first split
  // into those without a rule and the remaining, mechanical ones. If the probe fails, the item is
  // built from the entry's reason instead.
  if (!entry->explanation && !ctx.no_rule.empty()) {
    std::vector<std::string> mechanical;
    for (const std::string& f : ctx.files)
      if (std::find(ctx.no_rule.begin(), ctx.no_rule.end(), f) == ctx.no_rule.end()) mechanical.push_back(f);
    if (auto probe = zazo::merge_tree_probe(ctx.mirror, ctx.head, ctx.onto, ctx.no_rule, mechanical)) {
      Explanation ex{probe->conflicted, probe->excerpts,   probe->touched,
                     probe->target_diff, probe->change_diff, probe->merge_base};
      entry->explanation = ex;
      // Locked only after the probe, so git does not run under the entries lock.
      auto entries = service.conflict_table->entries.lock();
      auto it = entries->find({ctx.repo->repo, ctx.from});
      if (it != entries->end() && it->second.head == ctx.head) it->second.explanation = std::move(ex);
    }
  }
  core::WorkItem item = conflict_work_item(*entry, ctx.repo->repo, ctx.from, ctx.to, ctx.head, ctx.onto);
  item.causes = moved_on(ctx);

  Work fresh;
  {
    auto held = service.open_work.lock();
    HX_ASSIGN(std::optional<Work> old, read_open_work(*ctx.store, ctx.repo->repo, ctx.from));
    bool other_tip = false;
    if (old && old->kind == core::WorkKind::rebase) {
      HX_ASSIGN(auto onto, read_work_onto(*ctx.store, ctx.repo->repo, ctx.from));
      // Compares the tip of the earlier rebase work with the present one. Work of another kind has
      // no such tip and leaves other_tip false.
      other_tip = onto && onto->second != ctx.onto;
    }
    fresh.kind = core::WorkKind::rebase;
    fresh.whose = core::Whose::yours;
    fresh.repo = ctx.repo->repo;
    fresh.from = ctx.from;
    fresh.to = ctx.to;
    fresh.head = ctx.head;
    fresh.items = {std::move(item)};
    // The new record replaces the old one whole, so a claim and its lease must be carried over or
    // the person holding the branch would lose them.
    if (old) {
      fresh.claimed_by = old->claimed_by;
      fresh.claimed_at = old->claimed_at;
      fresh.lease = old->lease;
      // Work handed for another tip starts its ladder afresh; otherwise a
      // new head still in conflict takes the ladder's next step.
      if (!other_tip) fresh.attempts = attempts_after_push(service, old, true, ctx.head);
      // Capped so that it never exceeds the attempts kept. An old count of 2 becomes 0 when
      // another tip has emptied the list.
      fresh.handed_back = std::min<uint64_t>(old->handed_back, fresh.attempts.size());
    }
    fresh.pushed = false;
    fresh.at = core::now_unix_secs();
    HX_TRY(write_open_work(*ctx.store, fresh));
    // Written under the same lock as the work, so the next raise compares against the tip this
    // work was made for.
    HX_TRY(write_rebase_target(*ctx.store, ctx.repo->repo, ctx.from, ctx.head, ctx.onto));
  }
  std::optional<std::string> author;
  if (!ctx.change.author.empty()) author = ctx.change.author;
  // Runs after the block above has released the open_work lock and both records are stored. An
  // empty author is passed as none.
  raise_work_item(service, ctx.repo->repo, ctx.from, ctx.head, ctx.change.number, author, ctx.change.author_id);
  return ok();
}

// For a conflict settled by rule on a branch someone is working on: the work already open gets the
// conflict as an extra item, and its other items stay. Without an entry or open work there is
// nothing to do.
Status note_held(ConflictContext& ctx) {
  TenantService& service = *ctx.service;
  std::optional<ConflictEntry> entry = conflict_of(service, ctx.repo->repo, ctx.from);
  if (!entry) return ok();
  const std::vector<core::Cause> causes = moved_on(ctx);
  auto held = service.open_work.lock();
  HX_ASSIGN(std::optional<Work> work, read_open_work(*ctx.store, ctx.repo->repo, ctx.from));
  if (!work) return ok();
  // One conflict item is enough, so repeated calls do not pile up copies.
  for (const core::WorkItem& i : work->items)
    if (i.check == "conflict") return ok();
  core::WorkItem item = conflict_work_item(*entry, ctx.repo->repo, ctx.from, ctx.to, ctx.head, ctx.onto);
  item.causes = causes;
  std::vector<std::string> settled;
  for (const auto& [path, how] : entry->settled) settled.push_back(fmt::format("{}: {}", path, how));
  // The new text takes the old excerpt in as its last argument, so what the item said before
  // follows the notice.
  item.excerpt = fmt::format(
      "{0} moved on ({1}) and now conflicts with {2}. Halvorix settled it by rule ({3}) but does not push while you "
      "work on the branch: merge {0} into {2} as part of this work.\n{4}",
      ctx.to, ctx.onto.substr(0, 12), ctx.from, core::joined(settled, ", "), item.excerpt);
  work->items.push_back(std::move(item));
  return write_open_work(*ctx.store, *work);
}

}  // namespace halvorix::daemon::conflicts
