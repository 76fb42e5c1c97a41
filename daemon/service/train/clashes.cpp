/*
 * Finds queued changes that cannot merge with ones ahead of them and records a rebase work item
 * for each. find_clashes has pairs of the queue screened, trial-merging a pair only when asked;
 * the conflicting paths go through the merge drivers, and those no driver settles make the clash.
 * Each finding becomes a message, a command and a list of causes, written to the tenant store
 * before it is raised. Positions in `order` and indices into `entries` are different numbers and
 * are converted at each crossing.
 */
#include "daemon/service/train/clashes.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/text_helpers.hpp"
#include "core/train_selection.hpp"
#include "core/work_item.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/move_texts.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/resolve/registry.hpp"
#include "zazo/trial_merge.hpp"

namespace halvorix::daemon {

namespace detail_clashes {

// A file's bytes at a revision; none when it has no such file.
std::optional<std::string> blob_at(const std::filesystem::path& mirror, std::string_view rev, std::string_view path) {
  // Any git failure gives none, so a path missing at the revision and a failed read look the same
  // to the caller.
  auto text = zazo::run_git(mirror, {"cat-file", "blob", fmt::format("{}:{}", rev, path)});
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace detail_clashes

std::vector<std::string> unsettled_paths(const std::filesystem::path& mirror, std::string_view ours,
                                         std::string_view theirs, const std::vector<std::string>& paths,
                                         const zazo::MergeDrivers& drivers) {
  std::optional<std::string> base;
  // The merge base is asked for at most once, on the first path that has a driver. This flag is
  // separate from `base` so that a failed lookup is not repeated for every path.
  bool base_asked = false;
  // Paths no driver takes are unsettled as they stand; a driver that needs
  // the merge base settles nothing without it.
  const std::vector<std::string> no_driver = zazo::unhandled_paths(paths, drivers);
  const std::vector<std::string> wants_base = zazo::driver_flagged_paths(paths, drivers);
  const std::set<std::string> unhandled(no_driver.begin(), no_driver.end());
  const std::set<std::string> needs_base(wants_base.begin(), wants_base.end());
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (unhandled.contains(path)) {
      out.push_back(path);
      continue;
    }
    // Unhandled paths have already left the loop, so a driver is expected to match here; it is
    // dereferenced below without a check.
    const zazo::MergeDriver* driver = zazo::first_dyn_match(drivers, path);
    if (!base_asked) {
      base_asked = true;
      if (auto mb = zazo::run_git(mirror, {"merge-base", std::string(ours), std::string(theirs)})) {
        // Git ends its output with a newline, which would otherwise land inside the
        // "revision:path" name that blob_at builds.
        std::string_view b = *mb;
        while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.remove_suffix(1);
        base = std::string(b);
      }
    }
    auto our_text = detail_clashes::blob_at(mirror, ours, path);
    auto their_text = detail_clashes::blob_at(mirror, theirs, path);
    std::optional<std::string> base_text = base ? detail_clashes::blob_at(mirror, *base, path) : std::nullopt;
    bool settled = false;
    // A file deleted on one side has no text there and stays unsettled. A file added on both sides
    // has no base text, so only a driver that does not need the base may try it.
    if (our_text && their_text && (base_text || !needs_base.contains(path))) {
      zazo::MergeInput input{path, *our_text, *their_text,
                             base_text ? std::optional<std::string_view>(*base_text) : std::nullopt};
      // Only whether the driver settles the file counts here; the text it gives is dropped.
      settled = zazo::settle_with_driver(*driver, input).has_value();
    }
    if (!settled) out.push_back(path);
  }
  return out;
}

std::string clash_message(const std::vector<uint64_t>& ahead, std::string_view target,
                          const std::vector<std::string>& files) {
  // With ahead {12, 15} the text says to rebase onto #12 and land with or after "them"; with {12}
  // alone it says "it". An empty list gives an empty name instead of reading front().
  return fmt::format(
      "It clashes with {} ahead of it in the merge queue for {} in {} (no rule settles it): rebase onto {} now; it "
      "then lands with or after {}.\n",
      change_names(ahead, " "), target, core::joined(files, ", "),
      ahead.empty() ? std::string() : fmt::format("#{}", ahead.front()), ahead.size() == 1 ? "it" : "them");
}

std::string clash_command(std::string_view first_head, const std::vector<uint64_t>& ahead, std::string_view target) {
  // Only the first change's head is merged. What follows the # is a shell comment, so the line can
  // be pasted whole.
  return fmt::format("git fetch origin && git merge {}   # {}, ahead of it in the merge queue for {}", first_head,
                     change_names(ahead, " "), target);
}

std::vector<size_t> find_clashes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                 std::string_view target, const std::vector<TrainEntry>& entries,
                                 const std::vector<size_t>& order, const std::set<size_t>& conflicted,
                                 const RaiseWorkItem& raise, uint64_t now) {
  std::vector<size_t> told;
  if (conflicted.empty()) return told;
  const zazo::MergeDrivers drivers = zazo::builtin_merge_drivers();
  // (earlier entry, later entry) -> the unsettled paths of the merge; none
  // when the merge is clean or fails.
  std::map<std::pair<size_t, size_t>, std::optional<std::vector<std::string>>> merges;
  // Remembers each pair for this call, including merges that failed or came out clean, which stay
  // none. The returned reference holds while more pairs are added, because std::map does not move
  // its entries.
  auto unsettled = [&](size_t earlier, size_t later) -> const std::optional<std::vector<std::string>>& {
    auto [it, fresh] = merges.try_emplace({earlier, later});
    if (!fresh) return it->second;
    const TrainEntry& e = entries[earlier];
    const TrainEntry& l = entries[later];
    auto merged = zazo_trial_merge(service, repo, mirror, e.head, l.head, repo.identity);
    if (merged) {
      if (const auto* conflict = std::get_if<zazo::JoinedConflict>(&*merged)) {
        it->second = unsettled_paths(mirror, e.head, l.head, conflict->at, drivers);
      }
    }
    return it->second;
  };
  auto findings = core::clash_screen(order.size(), [&](size_t earlier, size_t later) {
    const size_t l = order[later];
    // Tested before the trial merge because that is the costly part. With order {4, 1, 7} and
    // conflicted {7}, positions 0 and 1 are answered no without a merge, while 0 and 2 merge
    // entries 4 and 7.
    if (!conflicted.contains(l)) return false;
    const auto& paths = unsettled(order[earlier], l);
    return paths && !paths->empty();
  });
  const seam::TenantStore store = service.tenant_store();
  for (const auto& [position, ahead_positions] : findings) {
    const size_t c = order[position];
    const TrainEntry& change = entries[c];
    auto open = read_open_work(store, repo.repo, change.from);
    // The same head already has rebase work open, so it counts as told without being written or
    // raised again. A new head, or a failed read, goes on to a new record.
    if (open && *open && (*open)->head == change.head && (*open)->kind == core::WorkKind::rebase) {
      told.push_back(c);
      continue;
    }
    std::vector<size_t> ahead;
    std::vector<uint64_t> numbers;
    for (size_t p : ahead_positions) {
      ahead.push_back(order[p]);
      numbers.push_back(entries[order[p]].change.number);
    }
    const TrainEntry& first = entries[ahead.front()];
    // The files named come from the merge with the first change ahead alone, and serve the
    // message, the item and every cause. A pair the screen has asked is answered from `merges`.
    const auto& found = unsettled(ahead.front(), c);
    const std::vector<std::string> files = found ? *found : std::vector<std::string>{};
    core::WorkItem item;
    item.repo = repo.repo;
    item.branch = change.from;
    item.to = std::string(target);
    item.head = change.head;
    item.check = "conflict";
    item.repro = clash_command(first.head, numbers, target);
    item.excerpt = clash_message(numbers, target, files);
    item.changed = files;
    for (size_t a : ahead) {
      core::Cause cause;
      cause.change = entries[a].change.number;
      cause.commit = entries[a].head;
      cause.files = files;
      item.causes.push_back(std::move(cause));
    }
    Work work;
    work.whose = core::Whose::yours;
    work.kind = core::WorkKind::rebase;
    work.repo = repo.repo;
    work.from = change.from;
    work.to = std::string(target);
    work.head = change.head;
    work.items.push_back(std::move(item));
    work.at = now;
    // Work that could not be stored is neither raised nor counted as told, so nothing is announced
    // without a record behind it.
    if (!write_open_work(store, work)) continue;
    if (raise) raise(work, change.change.number);
    told.push_back(c);
  }
  return told;
}

}  // namespace halvorix::daemon
