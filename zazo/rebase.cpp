/*
 * Builds the rebased chain from git plumbing calls alone. rebase_onto_target first settles the
 * cases that need no replay, then walks the commits oldest first; `tip` carries the state between
 * passes, as the side merged into and then as the parent of the commit just made. The helpers in
 * detail_rebase step in only when git rejects the preferred merge-tree option. A conflict or
 * failure ends the walk and leaves the commits already made unreferenced.
 */
#include "zazo/rebase.hpp"

#include <optional>

#include <fmt/core.h>

#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_rebase {

// Wraps a bare tree in a commit, because git searches for a merge base among commits. The date is
// fixed at 0 instead of read from the clock; without `parent` the result is a root commit.
Result<std::string> stand_in_commit(const std::filesystem::path& repo, const std::string& tree,
                                    const std::optional<std::string>& parent) {
  std::vector<std::string> args = {"commit-tree", tree};
  if (parent) {
    args.push_back("-p");
    args.push_back(*parent);
  }
  args.push_back("-m");
  args.push_back("stand-in");
  const EnvPairs env = identity_env(own_git_identity(), git_raw_date(0));
  HX_ASSIGN(GitExit made, git_run_context(spawn_git(repo, args, env), args));
  if (!made.success()) return git_failed("git commit-tree failed: {}", trim_zazo_text(lossy_text(made.err)));
  return std::string(trim_zazo_text(lossy_text(made.out)));
}

// merge-tree of `tip` and `commit` with the tree of commit's first parent as
// the merge base, through stand-in commits (none is referenced afterwards).
Result<GitExit> merge_on_parent_tree(const std::filesystem::path& repo, const std::string& tip,
                                     const std::string& commit) {
  HX_ASSIGN(std::string base_tree, run_git(repo, {"rev-parse", commit + "^^{tree}"}));
  HX_ASSIGN(std::string tip_tree, run_git(repo, {"rev-parse", tip + "^{tree}"}));
  HX_ASSIGN(std::string own_tree, run_git(repo, {"rev-parse", commit + "^{tree}"}));
  // The base has no parent and is the sole parent of the other two, so it is the one merge base
  // git can find. Using the real commits as parents would bring in their own history.
  HX_ASSIGN(std::string base, stand_in_commit(repo, base_tree, std::nullopt));
  HX_ASSIGN(std::string ours, stand_in_commit(repo, tip_tree, base));
  HX_ASSIGN(std::string theirs, stand_in_commit(repo, own_tree, base));
  const std::vector<std::string> args = {"merge-tree", "--write-tree", "--name-only", "--no-messages", ours, theirs};
  return git_run_context(spawn_git(repo, args), args);
}

}  // namespace detail_rebase

Result<MergeOutcome> rebase_onto_target(const std::filesystem::path& repo, const std::string& target,
                                        const std::string& change, const Identity& identity) {
  // A failed call falls through just like a plain "no"; an id git cannot resolve then fails in
  // rev-list.
  if (run_git(repo, {"merge-base", "--is-ancestor", target, change})) return MergeContained{change};
  const std::string range = fmt::format("{}..{}", target, change);
  HX_ASSIGN(std::string merges, run_git(repo, {"rev-list", "--merges", range}));
  if (!trim_zazo_text(merges).empty())
    return MergeConflicts{{fmt::format("merge commits in {}: a rebase cannot keep them", short_id(change))}};
  // With merges ruled out the range is a single chain, and --reverse puts each parent before its
  // child.
  HX_ASSIGN(std::string listed, run_git(repo, {"rev-list", "--reverse", "--topo-order", range}));

  std::string tip = target;
  for (const std::string& commit : split_text_lines(listed)) {
    if (commit.empty()) continue;
    // The commit's own parent as base applies just that commit's change. For A, B on target T: A
    // with base A^ onto T gives A', then B with base A onto A' gives B'.
    const std::vector<std::string> tree_args = {"merge-tree", "--write-tree", "--name-only", "--no-messages",
                                                fmt::format("--merge-base={}^", commit), tip, commit};
    HX_ASSIGN(GitExit tree_run, git_run_context(spawn_git(repo, tree_args), tree_args));
    if (tree_run.exited() && tree_run.exit_code() == 129) {
      // A git older than 2.40 knows no --merge-base: the same three-way merge
      // runs on stand-in commits whose only common ancestor holds the tree of
      // the commit's parent.
      HX_ASSIGN(tree_run, detail_rebase::merge_on_parent_tree(repo, tip, commit));
    }
    const std::vector<std::string> lines = split_text_lines(lossy_text(tree_run.out));
    // Exit 0 is a clean merge and 1 a conflicted one; a signal or another code leaves no usable
    // output.
    if (!tree_run.exited() || (tree_run.exit_code() != 0 && tree_run.exit_code() != 1))
      return git_failed("git merge-tree failed: {}", trim_zazo_text(lossy_text(tree_run.err)));
    if (tree_run.exit_code() == 1) {
      MergeConflicts conflicts;
      for (size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty()) conflicts.paths.push_back(lines[i]);
      return conflicts;
    }
    const std::string tree = lines.empty() ? std::string() : lines.front();

    // NUL cannot occur in a name or e-mail, so it splits the four fields unambiguously.
    HX_ASSIGN(std::string facts, run_git(repo, {"show", "-s", "--format=%an%x00%ae%x00%at%x00%ct", commit}));
    std::vector<std::string> parts;
    for (size_t pos = 0;;) {
      const size_t nul = facts.find('\0', pos);
      parts.push_back(facts.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos));
      if (nul == std::string::npos) break;
      pos = nul + 1;
    }
    if (parts.size() != 4) return fail("reading commit {}: {}", commit, facts);
    HX_ASSIGN(std::string message, run_git(repo, {"show", "-s", "--format=%B", commit}));

    // Both times are Unix seconds written with offset +0000: the instant is kept, the original
    // zone offset is not.
    const EnvPairs env = {{"GIT_AUTHOR_NAME", parts[0]},
                          {"GIT_AUTHOR_EMAIL", parts[1]},
                          {"GIT_AUTHOR_DATE", fmt::format("@{} +0000", parts[2])},
                          {"GIT_COMMITTER_NAME", identity.name},
                          {"GIT_COMMITTER_EMAIL", identity.email},
                          {"GIT_COMMITTER_DATE", fmt::format("@{} +0000", parts[3])}};
    // Trees are not compared, so a commit whose change the tip already holds becomes an empty
    // commit and is not dropped.
    const std::vector<std::string> args = {"commit-tree", tree, "-p", tip, "-m", message};
    HX_ASSIGN(GitExit made, git_run_context(spawn_git(repo, args, env), args));
    if (!made.success()) return git_failed("git commit-tree failed: {}", trim_zazo_text(lossy_text(made.err)));
    tip = std::string(trim_zazo_text(lossy_text(made.out)));
  }
  return MergeMerged{tip};
}

}  // namespace halvorix::zazo
