/*
 * Merges commits inside a repository without a work tree: git merge-tree computes the merged tree,
 * and git commit-tree wraps a clean one in a commit with two parents. merge_without_checkout
 * handles one pair and reports failures, while merges_without_checkout sends many pairs to one git
 * and leaves a place empty where it has no answer. Both end in write_merge_commit, which dates the
 * commit by the change's committer time. Those times are shared through a locked map, which the
 * batch fills beforehand to save one git run per commit.
 */
#include "zazo/merge.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "bound/guarded.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_merge {

// Committer times of commits read before, by commit id (a commit's time is
// part of what its id names); emptied when full. The merge train makes the
// merge of the same head onto a new base each time its chain moves.
constexpr size_t kCommitTimesKept = 4096;
// Allocated once and never freed, so the map stays usable while other static objects are destroyed
// at exit.
bound::Guarded<std::map<std::string, std::string, std::less<>>>& kept_commit_times() {
  static auto* kept = new bound::Guarded<std::map<std::string, std::string, std::less<>>>(bound::leaf_lock_level);
  return *kept;
}

// The committer time of the commit, in seconds, as git shows it.
Result<std::string> commit_time_text(const std::filesystem::path& repo, const std::string& commit) {
  // Only a full id names one fixed commit; the time behind a branch name can change, so it is
  // asked anew each time.
  const bool keep = base::is_full_hex_id(commit);
  if (keep) {
    auto kept = kept_commit_times().lock();
    if (auto it = kept->find(commit); it != kept->end()) return it->second;
  }
  HX_ASSIGN(std::string shown, run_git(repo, {"show", "-s", "--format=%ct", commit}));
  std::string time(trim_zazo_text(shown));
  if (keep && !time.empty()) {
    // The lock is not held while git runs, so two callers may both ask for the same commit; they
    // store the same time, and the second write does no harm.
    auto kept = kept_commit_times().lock();
    if (kept->size() >= kCommitTimesKept) kept->clear();
    kept->insert_or_assign(commit, time);
  }
  return time;
}

// The commits' committer times kept from one `log` over them all, for
// `commit_time_text` to find.
void keep_commit_times(const std::filesystem::path& repo, const std::vector<std::string>& commits) {
  std::vector<std::string> args{"log", "--no-walk=unsorted", "--format=%H %ct"};
  {
    // This block ends the lock before git runs. The search from the fourth argument on skips the
    // three options and keeps a repeated commit from being asked twice.
    auto kept = kept_commit_times().lock();
    for (const std::string& c : commits)
      if (base::is_full_hex_id(c) && !kept->contains(c) && std::find(args.begin() + 3, args.end(), c) == args.end())
        args.push_back(c);
  }
  if (args.size() <= 3) return;
  auto shown = run_git(repo, args);
  // A failure is dropped because this only saves work: commit_time_text asks git itself for a time
  // it does not find.
  if (!shown) return;
  auto kept = kept_commit_times().lock();
  // The count includes the three options, so 4000 kept times and 93 asked commits (4000 + 96)
  // already empty the map. Times found above can be lost this way and are then read again one by
  // one.
  if (kept->size() + args.size() >= kCommitTimesKept) kept->clear();
  for (std::string_view line : split_text_lines(*shown)) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, space), time = trim_zazo_text(line.substr(space + 1));
    if (!base::is_full_hex_id(id) || time.empty()) continue;
    kept->insert_or_assign(std::string(id), std::string(time));
  }
}

// The merge commit of `tree`: first parent the target, second the change,
// dated by the change.
Result<MergeOutcome> write_merge_commit(const std::filesystem::path& repo, const std::string& target,
                                        const std::string& change, const std::string& tree,
                                        const Identity& identity) {
  // Message and dates come from commit_merge and not from the clock, so repeating the merge with
  // the same inputs can give the same commit id.
  HX_ASSIGN(MergeCommitSpec spec, commit_merge(repo, target, change, identity));
  HX_ASSIGN(GitExit commit,
            spawn_git(repo, {"commit-tree", tree, "-p", target, "-p", change, "-m", spec.message}, spec.env));
  if (!commit.success()) return git_failed("git commit-tree failed: {}", trim_zazo_text(lossy_text(commit.err)));
  return MergeMerged{std::string(trim_zazo_text(lossy_text(commit.out)))};
}

}  // namespace detail_merge

// The leading "@" makes git read the number as seconds since the epoch even when it is small, as
// in "@0 +0000".
std::string git_raw_date(uint64_t seconds) { return fmt::format("@{} +0000", seconds); }

// Author and committer are both set in full, so git takes neither from its configuration nor the
// date from the clock.
EnvPairs identity_env(const Identity& identity, const std::string& date) {
  return {{"GIT_AUTHOR_NAME", identity.name},     {"GIT_AUTHOR_EMAIL", identity.email},
          {"GIT_AUTHOR_DATE", date},              {"GIT_COMMITTER_NAME", identity.name},
          {"GIT_COMMITTER_EMAIL", identity.email}, {"GIT_COMMITTER_DATE", date}};
}

Result<MergeCommitSpec> commit_merge(const std::filesystem::path& repo, const std::string& target,
                                     const std::string& change, const Identity& identity) {
  // The time stays text as git printed it: 1700000000 becomes "@1700000000 +0000".
  HX_ASSIGN(std::string time, detail_merge::commit_time_text(repo, change));
  std::string date = fmt::format("@{} +0000", time);
  return MergeCommitSpec{identity_env(identity, date),
                         fmt::format("Merge {} into {}", short_id(change), short_id(target))};
}

Result<MergeOutcome> merge_without_checkout(const std::filesystem::path& repo, const std::string& target,
                                            const std::string& change, const Identity& identity, FastForward ff) {
  if (ff == FastForward::ask) {
    // Exit 0 means the change already contains the target, and the change itself is the outcome
    // with no new commit. Any other ending, an error included, goes on to merge-tree, which
    // reports its own failure.
    HX_ASSIGN(GitExit ancestor, spawn_git(repo, {"merge-base", "--is-ancestor", target, change}));
    if (ancestor.success()) return MergeContained{change};
  }

  HX_ASSIGN(GitExit tree_run, spawn_git(repo, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z",
                                               target, change}));
  std::string out = lossy_text(tree_run.out);
  std::vector<std::string> pieces;
  size_t pos = 0;
  // Splits at each NUL and keeps the rest after the last one: "T NUL a NUL b NUL" gives T, a, b
  // and an empty piece. Empty output still gives one piece, so front() below is valid.
  while (true) {
    size_t nul = out.find('\0', pos);
    pieces.push_back(out.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos));
    if (nul == std::string::npos) break;
    pos = nul + 1;
  }
  std::string tree(trim_zazo_text(pieces.front()));
  // Some git versions exit 1, as for a conflict, when a commit is unknown;
  // without a tree on the first line that is a failure, not a conflict.
  if (!tree_run.exited() || (tree_run.exit_code() != 0 && tree_run.exit_code() != 1) || tree.empty())
    return git_failed("git merge-tree failed: {}", trim_zazo_text(lossy_text(tree_run.err)));
  if (tree_run.exit_code() == 1) {
    MergeConflicts conflicts;
    // Starts after the tree and skips the empty piece left by the final NUL.
    for (size_t i = 1; i < pieces.size(); ++i)
      if (!pieces[i].empty()) conflicts.paths.push_back(pieces[i]);
    return conflicts;
  }

  return detail_merge::write_merge_commit(repo, target, change, tree, identity);
}

// A place stays empty when its ids are not full, the batch could not be read, or its commit could
// not be written. No ancestor check is made, so a change that already contains its target still
// gets a merge commit.
std::vector<std::optional<MergeOutcome>> merges_without_checkout(
    const std::filesystem::path& repo, const std::vector<std::pair<std::string, std::string>>& pairs,
    const Identity& identity) {
  std::vector<std::optional<MergeOutcome>> out(pairs.size());
  std::string input;
  std::vector<size_t> asked;  // the places of the pairs on the input's lines, in order
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [target, change] = pairs[i];
    if (!base::is_full_hex_id(target) || !base::is_full_hex_id(change)) continue;
    input += target + " " + change + "\n";
    asked.push_back(i);
  }
  if (asked.empty()) return out;
  // One record a merge: its status ("1" clean, "0" conflicts), its tree,
  // the conflicting paths, and an empty piece.
  auto run = spawn_git(repo, {"merge-tree", "--write-tree", "--stdin", "-z", "--name-only", "--no-messages"}, {},
                       std::string_view(input));
  // With --stdin git exits 0 for conflicts too, so any other status means the batch itself failed.
  if (!run || !run->success()) return out;
  const std::string& text = run->out;
  size_t pos = 0;
  // Gives the next piece as a view into the run's output and moves past its NUL; text without a
  // closing NUL counts as cut off and gives none.
  const auto piece = [&]() -> std::optional<std::string_view> {
    const size_t nul = text.find('\0', pos);
    if (nul == std::string::npos) return std::nullopt;
    std::string_view p(text.data() + pos, nul - pos);
    pos = nul + 1;
    return p;
  };
  struct Read {
    // The index into pairs and out, which differs from the record's own position once a pair was
    // passed over.
    size_t at;
    bool clean;
    std::string tree;
    std::vector<std::string> paths;
  };
  std::vector<Read> records;
  // A clean record reads "1 NUL tree NUL NUL", one with conflicts "0 NUL tree NUL a NUL b NUL
  // NUL". All records are read before any commit is written, so a misread one returns with every
  // place still empty.
  for (size_t at : asked) {
    const auto status = piece();
    const auto tree = piece();
    if (!status || !tree || (*status != "0" && *status != "1") || !base::is_full_hex_id(*tree)) return out;
    Read r{at, *status == "1", std::string(*tree), {}};
    while (true) {
      const auto path = piece();
      if (!path) return out;
      if (path->empty()) break;
      r.paths.emplace_back(*path);
    }
    // A clean merge lists no path.
    if (r.clean && !r.paths.empty()) return out;
    records.push_back(std::move(r));
  }
  // Bytes left over mean the records do not match the pairs asked, so none of them is used.
  if (pos != text.size()) return out;
  std::vector<std::string> changes;
  for (const Read& r : records)
    if (r.clean) changes.push_back(pairs[r.at].second);
  // Reads the times of all clean changes in one git run, before the loop below needs them one at a
  // time.
  detail_merge::keep_commit_times(repo, changes);
  for (Read& r : records) {
    if (!r.clean) {
      out[r.at] = MergeConflicts{std::move(r.paths)};
      continue;
    }
    // A failed commit leaves only its own place empty; the other outcomes stand.
    if (auto made = detail_merge::write_merge_commit(repo, pairs[r.at].first, pairs[r.at].second, r.tree, identity))
      out[r.at] = std::move(*made);
  }
  return out;
}

Result<MergeOutcome> merge_with_own_identity(const std::filesystem::path& repo, const std::string& target,
                                             const std::string& change) {
  return merge_without_checkout(repo, target, change, own_git_identity());
}

}  // namespace halvorix::zazo
