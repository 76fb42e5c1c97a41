/*
 * Merges a target head into a change head inside a scratch clone and settles each conflicting file
 * by the class the caller's classifier gives it. The change is checked out first, so stage 2 and
 * "ours" mean the change, while stage 3 and "theirs" mean the target. One unresolved file turns
 * the whole trial into a conflict report with nothing pushed. Otherwise the index becomes a
 * two-parent commit pushed to origin, either as a follow-up whose listed files still need a driver
 * or regeneration, or as a finished resolution.
 */
#include "zazo/trial_merge.hpp"

#include <algorithm>
#include <set>

#include "core/train_selection.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/hardened.hpp"
#include "zazo/resolve/adjacent.hpp"
#include "zazo/resolve/line_merge.hpp"
#include "zazo/worktree_files.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_trial_merge {

constexpr std::string_view kAdjacentDescription = "edits both sides made to neighbouring, different lines both applied";

// The work of one trial inside its scratch clone.
struct Trial {
  // Both references borrow from the caller, so the inputs must outlive the trial. The commit
  // environment starts empty and is filled once the clone can be asked for commit times.
  const TrialInputs& in;
  const std::filesystem::path& dir;
  EnvPairs commit_env;

  // For commands whose failure is an answer in itself, such as a merge that conflicts: the caller
  // looks at the outcome's ok flag. Where a failure should end the trial, must() is used instead.
  Result<GitOutcome> git(const std::vector<std::string>& args, const EnvPairs& env = {}) const {
    return hardened_git_command(dir, args, env);
  }
  Result<std::string> must(const std::vector<std::string>& args, const EnvPairs& env = {}) const {
    return hardened_git_text(dir, args, env);
  }

  // A push runs "receive-pack" in the mirror as a fresh git that does not
  // inherit the clone's settings: it is told itself that there are no hooks.
  Status push(const std::string& refspec) const {
    HX_TRY(must({"push", "-q", "origin", refspec}, {{"GIT_CONFIG_COUNT", "1"},
                                                    {"GIT_CONFIG_KEY_0", "remote.origin.receivepack"},
                                                    {"GIT_CONFIG_VALUE_0", "git -c core.hooksPath=/dev/null receive-pack"}}));
    return ok();
  }

  // Fills the path with the target's side; false when git would not.
  Result<bool> take_target_side(const std::string& path) const {
    // Git refuses --theirs when the path has no stage 3, as when the target deleted the file. That
    // comes back as false, so the caller can try another way.
    HX_ASSIGN(GitOutcome checkout, git({"checkout", "--theirs", "--", path}));
    if (!checkout.ok) return false;
    auto add = git({"add", "--", path});
    return add && add->ok;
  }

  Result<StageIds> unmerged_stages(const std::string& path) const {
    HX_ASSIGN(std::string text, must({"ls-files", "-u", "--", path}));
    return parse_unmerged_stages(text);
  }

  // A stage's text for a driver: none when absent, not a regular file, or
  // not UTF-8.
  Result<std::optional<std::string>> read_stage_text(bool regular, const std::optional<std::string>& id) const {
    // Settled before git runs: the caller tells an absent side from a present one by this empty
    // value.
    if (!id || !regular) return std::optional<std::string>();
    std::vector<std::string> args{"cat-file", "blob", *id};
    auto started = spawn_git(dir, args, {}, std::nullopt, foreign_repo_env());
    if (!started) return fail(std::move(started.error()).context("git cat-file blob {}", *id));
    GitExit run = std::move(*started);
    // A failed read is an error and not an empty value, which would pass for a stage that does not
    // exist.
    if (!run.success())
      return git_failed("git cat-file blob {} failed: {}", *id, trim_zazo_text(lossy_text(run.err)));
    if (!valid_utf8(run.out)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(run.out));
  }

  // A blob's text for the union merge: none when not UTF-8 or holding NUL.
  Result<std::optional<std::string>> read_blob_text(const std::string& id) const {
    HX_ASSIGN(GitExit run, spawn_git(dir, {"cat-file", "blob", id}, {}, std::nullopt, foreign_repo_env()));
    if (!valid_utf8(run.out) || run.out.contains('\0')) return std::optional<std::string>();
    return std::optional<std::string>(std::move(run.out));
  }
};

}  // namespace detail_trial_merge

// Reads lines of mode, id, stage and path, split at blanks: "100644 1a2b 2\tsrc/a.cpp" stores
// "1a2b" in ids[2]. The path is not looked at, so the text should cover a single path; with
// several, later ids would overwrite earlier ones. Lines that do not read are skipped, and empty
// text leaves every stage absent.
StageIds parse_unmerged_stages(std::string_view text) {
  StageIds stages;
  for (const auto& line : split_text_lines(text)) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      if (pos >= line.size()) break;
      size_t end = pos;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
      fields.emplace_back(std::string_view(line).substr(pos, end - pos));
      pos = end;
    }
    if (fields.size() < 3) continue;
    std::string_view stage_text = fields[2];
    if (stage_text.starts_with('+')) stage_text.remove_prefix(1);
    // At most three characters keep the sum below at 999 or less, so it cannot overflow.
    if (stage_text.empty() || stage_text.size() > 3) continue;
    size_t stage = 0;
    bool digits = true;
    for (char c : stage_text) {
      if (c < '0' || c > '9') digits = false;
      else stage = stage * 10 + static_cast<size_t>(c - '0');
    }
    // The stage is used as an index into ids, so anything past 3 must be turned away here.
    if (!digits || stage >= 4) continue;
    stages.ids[stage] = std::string(fields[1]);
    // One symlink (120000) or submodule (160000) among the stages clears the flag for the whole
    // path, which keeps line merges away from it.
    if (fields[0] != "100644" && fields[0] != "100755") stages.regular = false;
  }
  return stages;
}

// A conflict in git's default style counts two and one in diff3 style three. Lines of "======="
// are not counted.
size_t conflict_marker_lines(std::string_view text) {
  size_t count = 0;
  for (const auto& line : split_text_lines(text))
    if (line.starts_with("<<<<<<<") || line.starts_with(">>>>>>>") || line.starts_with("|||||||")) ++count;
  return count;
}

// The driver's own merge comes first, and settle_adjacent is tried only when it gives nothing. The
// rule records which way worked: for a driver named "x" it is "x", "x, adjacent" when the driver
// finished after the adjacent edits, or plain "adjacent". An exception from either counts as no
// settlement, so the file goes on as a conflict and the trial continues.
std::optional<DriverSettlement> settle_with_driver(const MergeDriver& driver, const MergeInput& input) {
  try {
    if (auto text = driver.merge(input))
      return DriverSettlement{std::move(*text), std::string(driver.name()), std::string(driver.description()),
                              driver.keeps_both()};
    auto adjacent = settle_adjacent(driver, input);
    if (!adjacent) return std::nullopt;
    if (adjacent->driver_finished)
      return DriverSettlement{std::move(adjacent->text), fmt::format("{}, adjacent", driver.name()),
                              fmt::format("{}; {}", driver.description(), detail_trial_merge::kAdjacentDescription),
                              driver.keeps_both()};
    return DriverSettlement{std::move(adjacent->text), "adjacent",
                            std::string(detail_trial_merge::kAdjacentDescription), false};
  } catch (...) {
    return std::nullopt;
  }
}

// The choice of rules that drop a side is left to core::settled_by_policy_paths. The trial's
// result asks the same function, so the commit message and the result name the same files.
std::set<std::string> policy_dropped_paths(const std::vector<SettledFile>& settled) {
  std::vector<std::pair<std::string, std::string>> notes;
  for (const auto& f : settled) notes.emplace_back(f.path, f.rule);
  const std::vector<std::string> paths = core::settled_by_policy_paths(notes);
  return {paths.begin(), paths.end()};
}

std::string settlement_message(const std::string& change_label, const std::string& target_label,
                               const std::string& target_head, const std::vector<SettledFile>& settled) {
  std::string files;
  // The subject names three files at most: five settled files read "a, b, c and 2 more".
  size_t shown = std::min<size_t>(settled.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i) files += ", ";
    files += settled[i].path;
  }
  if (settled.size() > 3) files = fmt::format("{} and {} more", files, settled.size() - 3);
  auto is_policy = [](const SettledFile& f) { return f.rule.starts_with("merge_policy"); };
  bool any_policy = std::any_of(settled.begin(), settled.end(), is_policy);
  // The files whose hunks a policy dropped (one side taken; a union drops
  // nothing).
  const std::set<std::string> dropped = policy_dropped_paths(settled);
  bool any_keep_both = std::any_of(settled.begin(), settled.end(), [](const SettledFile& f) { return f.keep_both; });
  // A single policy file decides the word for the whole commit, ahead of keep-both. The keep-both
  // paragraph further down looks at its own flag, so it still appears under a merge_policy
  // subject.
  std::string_view kind = any_policy ? "merge_policy" : any_keep_both ? "keep-both" : "mechanical";

  std::string msg = fmt::format(
      "Halvorix settled {} ({})\n\nHalvorix merged {} ({}) into {}: they conflicted only where a fixed rule "
      "settles it. Each file is settled by its rule:\n",
      files, kind, target_label, short_id(target_head), change_label);
  for (const auto& f : settled) msg += fmt::format("- {}: {} ({})\n", f.path, f.rule, f.description);
  if (!dropped.empty()) {
    msg += "\nSettled by merge_policy, so what was dropped is plain:\n";
    for (const auto& f : settled)
      if (dropped.contains(f.path)) msg += fmt::format("- {}: {} ({})\n", f.path, f.description, f.rule);
  }
  if (any_keep_both)
    msg += fmt::format(
        "\nKeep-both: where both sides only added at one place, both are kept, {}'s first. Halvorix writes "
        "nothing of its own. A red on this commit belongs to the pair and goes to {} with both sides' diffs.\n",
        target_label, change_label);
  msg +=
      "\nThe change's own commits are untouched: this commit holds the resolution alone. It is judged in full, "
      "like any push, before anything lands.\n";
  return msg;
}

namespace detail_trial_merge {

// The steps depend on each other: clone, check out the change, merge, settle each conflict in the
// index, then write the tree and commit it. An error at any step returns at once, and the push
// comes last, so origin gets no ref from a trial that failed earlier.
Result<TrialOutcome> run_trial(const TrialInputs& in, const MergeDrivers& drivers, const SettleClassifier& classify) {
  const auto& dir = in.scratch_dir;
  HX_ASSIGN(std::string source, clone_source(in.repo_dir));
  HX_TRY(clone_shared(dir, source));
  Trial t{in, dir, {}};
  HX_TRY(t.must({"checkout", "-q", "--detach", in.change_head}));
  HX_ASSIGN(uint64_t change_time, commit_time(dir, in.change_head));
  HX_ASSIGN(uint64_t target_time, commit_time(dir, in.target_head));
  t.commit_env = commit_environment(in.identity, change_time, target_time);

  std::vector<std::string> conflicted;
  // With --no-commit the result stays in the index, where conflicts can be settled before
  // commit-tree runs. With --no-ff a change that is an ancestor of the target is not simply
  // fast-forwarded.
  HX_ASSIGN(GitOutcome merge, t.git({"merge", "--no-ff", "--no-commit", "-q", in.target_head}, t.commit_env));
  if (!merge.ok) {
    // There is one record per stage, so a path in conflict can appear up to three times; the set
    // keeps the first and preserves the order. With -z the paths come unquoted.
    HX_ASSIGN(std::string listing, t.must({"ls-files", "-u", "-z"}));
    std::set<std::string> seen;
    size_t pos = 0;
    // The last NUL leaves an empty piece at the end, which has no tab and is skipped.
    while (pos <= listing.size()) {
      size_t nul = listing.find('\0', pos);
      if (nul == std::string::npos) nul = listing.size();
      std::string_view piece = std::string_view(listing).substr(pos, nul - pos);
      pos = nul + 1;
      auto tab = piece.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string path(piece.substr(tab + 1));
      if (!path.empty() && seen.insert(path).second) conflicted.push_back(path);
    }
    // A merge can also fail for reasons other than conflicts, such as unrelated histories. No file
    // could settle that, so it is an error.
    if (conflicted.empty())
      return git_failed("git merge {} failed with no conflicting file: {}", in.target_head, merge.text);
  }

  std::vector<SettledFile> settled;
  std::vector<std::string> unresolved, regenerate_files, driver_files, touched;

  auto write_and_add = [&](const std::string& path, std::string_view text) -> Status {
    HX_TRY(write_worktree_file(dir, path, text));
    // Adding the file replaces its stages 1 to 3 with a single entry. Until then write-tree would
    // refuse the index.
    HX_TRY(t.must({"add", "--", path}));
    return ok();
  };

  // A built-in driver for the path; gives whether it settled the file.
  auto settle_by_builtin = [&](const std::string& path) -> Result<bool> {
    const MergeDriver* driver = first_dyn_match(drivers, path);
    if (!driver) return false;
    // The stages have to be read before anything is added for this path, since adding removes
    // them.
    HX_ASSIGN(StageIds stages, t.unmerged_stages(path));
    HX_ASSIGN(auto base, t.read_stage_text(stages.regular, stages.ids[1]));
    HX_ASSIGN(auto change, t.read_stage_text(stages.regular, stages.ids[2]));
    HX_ASSIGN(auto target, t.read_stage_text(stages.regular, stages.ids[3]));
    // A missing base is fine, as when both sides added the file, but a side that is deleted or
    // unreadable as text leaves the driver nothing to merge.
    if (!stages.regular || !change || !target) return false;
    MergeInput input{path, *target, *change, base ? std::optional<std::string_view>(*base) : std::nullopt};
    auto settlement = settle_with_driver(*driver, input);
    if (!settlement) return false;
    // Markers are measured against the sides, since a file may hold some as ordinary text. If the
    // target has 2 and the change 0, a result with 2 passes and one with 3 is refused; if neither
    // side has any, a single marker line is enough to refuse. Nothing has been written yet, so the
    // path is still unmerged.
    if (conflict_marker_lines(settlement->text) >
        std::max(conflict_marker_lines(*target), conflict_marker_lines(*change)))
      return false;
    HX_TRY(write_and_add(path, settlement->text));
    settled.push_back({path, std::move(settlement->rule), std::move(settlement->description), settlement->keep_both});
    touched.push_back(path);
    return true;
  };

  for (const auto& path : conflicted) {
    SettleClass cls = classify(path);
    switch (cls) {
      case SettleClass::RegenerateRule:
      case SettleClass::DeclaredDriver: {
        // The target's side only stands in here so that the tree can be written; the path is
        // listed for the follow-up, where the real content is made. If the target has no side to
        // take, a built-in driver gets its chance.
        HX_ASSIGN(bool taken, t.take_target_side(path));
        if (taken) {
          (cls == SettleClass::RegenerateRule ? regenerate_files : driver_files).push_back(path);
          touched.push_back(path);
          break;
        }
        HX_ASSIGN(bool by_builtin, settle_by_builtin(path));
        if (by_builtin) break;
        HX_ASSIGN(bool second, t.take_target_side(path));
        if (second) {
          regenerate_files.push_back(path);
          touched.push_back(path);
        } else {
          unresolved.push_back(path);
        }
        break;
      }
      case SettleClass::PolicyTarget:
      case SettleClass::PolicyOurs: {
        bool target = cls == SettleClass::PolicyTarget;
        HX_ASSIGN(StageIds stages, t.unmerged_stages(path));
        // The side the policy keeps has no stage when it deleted the file. Keeping that side means
        // deleting the path, from the index and from the work tree; a checkout of the side would
        // fail.
        if (!stages.ids[target ? 3 : 2]) {
          HX_TRY(t.must({"rm", "-q", "--cached", "--", path}));
          remove_worktree_file(dir, path);
        } else {
          HX_TRY(t.must({"checkout", target ? "--theirs" : "--ours", "--", path}));
          HX_TRY(t.must({"add", "--", path}));
        }
        const std::string& kept = target ? in.target_label : in.change_label;
        const std::string& dropped = target ? in.change_label : in.target_label;
        // The rule must keep its "merge_policy" prefix, which settlement_message tests to choose
        // the kind in the subject.
        settled.push_back({path, target ? "merge_policy target" : "merge_policy ours",
                           fmt::format("took {}'s side; {}'s hunks in it dropped", kept, dropped), false});
        touched.push_back(path);
        break;
      }
      case SettleClass::PolicyUnion: {
        HX_ASSIGN(StageIds stages, t.unmerged_stages(path));
        if (!stages.ids[2] || !stages.ids[3] || !stages.regular) {
          unresolved.push_back(path);
          break;
        }
        // Two cases stay apart here: with no stage 1, both sides added the file and the union runs
        // against an empty base, while a base that exists but is not usable text becomes none and
        // leaves the path unresolved.
        std::optional<std::string> base = std::string();
        if (stages.ids[1]) {
          HX_ASSIGN(base, t.read_blob_text(*stages.ids[1]));
        }
        HX_ASSIGN(auto change, t.read_blob_text(*stages.ids[2]));
        HX_ASSIGN(auto target, t.read_blob_text(*stages.ids[3]));
        if (!base || !change || !target) {
          unresolved.push_back(path);
          break;
        }
        // With --union the lines of both sides are kept where they clash, instead of being wrapped
        // in conflict markers; -p prints the result rather than writing it over an input file.
        auto merged = run_git_merge_file({"-p", "--union"}, *base, *target, *change);
        if (!merged) return fail("union merge");
        HX_TRY(write_and_add(path, *merged));
        settled.push_back({path, "merge_policy union",
                           fmt::format("kept both {}'s and {}'s lines", in.target_label, in.change_label), false});
        touched.push_back(path);
        break;
      }
      case SettleClass::Unruled:
      default: {
        HX_ASSIGN(bool by_builtin, settle_by_builtin(path));
        if (!by_builtin) unresolved.push_back(path);
        break;
      }
    }
  }

  // The report reads the scratch work tree, so it has to be made here, before the caller discards
  // the directory. Files already settled are passed along as touched.
  if (!unresolved.empty())
    return TrialConflicted{conflict_report(dir, work_tree_reader(dir), in.change_head, in.target_head,
                                           std::move(unresolved), std::move(touched))};

  // By now each conflicting path has been added or removed, so the index has no unmerged entries
  // left and can be written as a tree.
  HX_ASSIGN(std::string tree, t.must({"write-tree"}));
  if (!regenerate_files.empty() || !driver_files.empty()) {
    std::vector<std::string> listed = driver_files;
    listed.insert(listed.end(), regenerate_files.begin(), regenerate_files.end());
    std::string paths;
    for (size_t i = 0; i < listed.size(); ++i) paths += (i ? ", " : "") + listed[i];
    std::string message = fmt::format("Halvorix: {} merged with {}, the target's side of {}, to merge by driver or "
                                      "regenerate\n",
                                      in.change_label, in.target_label, paths);
    // The change is the first parent and the target the second. commit-tree moves no branch, so
    // only the push below makes the commit reachable in origin.
    HX_ASSIGN(std::string commit,
              t.must({"commit-tree", tree, "-p", in.change_head, "-p", in.target_head, "-m", message}, t.commit_env));
    // The commit's own id is part of the ref name, so two different commits do not compete for one
    // ref.
    HX_TRY(t.push(fmt::format("{}:refs/halvorix/c/{}", commit, commit)));
    return TrialFollowUp{commit, std::move(regenerate_files), std::move(driver_files), std::move(settled)};
  }

  std::string message = settlement_message(in.change_label, in.target_label, in.target_head, settled);
  auto message_file = dir / ".git" / "HALVORIX_RESOLUTION";
  // Under .git the message is no part of the work tree, and -F lets it grow with the number of
  // files without being passed as an argument.
  HX_TRY(write_worktree_file(dir, ".git/HALVORIX_RESOLUTION", message));
  HX_ASSIGN(std::string commit, t.must({"commit-tree", tree, "-p", in.change_head, "-p", in.target_head, "-F",
                                        message_file.string()},
                                       t.commit_env));
  HX_TRY(t.push(fmt::format("{}:refs/halvorix/resolved/{}", commit, commit)));
  TrialResolved resolved{commit, {}, std::nullopt};
  // Only path and rule go into the result; the descriptions are kept in the commit message.
  for (const auto& f : settled) resolved.settled.emplace_back(f.path, f.rule);
  if (const auto dropped = core::settled_by_policy_paths(resolved.settled); !dropped.empty())
    resolved.dropped = core::settled_by_policy_text(dropped);
  return resolved;
}

}  // namespace detail_trial_merge

Result<TrialOutcome> trial_merge_settle(const TrialInputs& in, const MergeDrivers& builtin_drivers,
                                        const SettleClassifier& classify) {
  HX_TRY(prepare_scratch(in.scratch_dir));
  // The outcome is held instead of being returned at once, so the scratch directory is discarded
  // after an error as well as after a success.
  auto outcome = detail_trial_merge::run_trial(in, builtin_drivers, classify);
  discard_scratch(in.scratch_dir);
  return outcome;
}

}  // namespace halvorix::zazo
