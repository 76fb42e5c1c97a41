/*
 * Describes the two sides of a merge commit as their diffs from the merge base, for commits whose
 * subject marks them as a resolution; any other commit gives none.
 */
#include "zazo/pair_text.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "zazo/conflict_report.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::zazo {

// A subject that starts with "Halvorix merged " counts only with " with driver " in it as well.
bool is_resolution_subject(std::string_view subject) {
  return subject.starts_with("Halvorix settled ") || subject.starts_with("Halvorix regenerated ") ||
         (subject.starts_with("Halvorix merged ") && subject.find(" with driver ") != std::string_view::npos);
}

std::optional<std::string> pair_text(const std::filesystem::path& repo_dir, std::string_view commit) {
  const std::string c(commit);
  auto subject = run_git(repo_dir, {"show", "-s", "--format=%s", c});
  if (!subject || !is_resolution_subject(*subject)) return std::nullopt;
  // The first parent is read as the change and the second as the target, the reverse of the merges
  // in zazo/merge.hpp.
  const std::string change = fmt::format("{}^1", c);
  const std::string target = fmt::format("{}^2", c);
  auto found = run_git(repo_dir, {"merge-base", change, target});
  if (!found) return std::nullopt;
  const std::string base(base::trim_unicode_space(*found));
  if (base.empty()) return std::nullopt;
  auto diff_to = [&](const std::string& side) {
    // A diff that fails leaves its section empty, and the rest of the text still stands.
    auto diff = run_git(repo_dir, {"diff", "--stat", "--patch", base, side});
    return diff ? *diff : std::string();
  };
  return cut_text(fmt::format(
      "{}: a red on this commit belongs to the pair (the target and this change, each kept as written).\n"
      "## the target's side ({}), since the merge base {}\n{}\n## this change's side ({})\n{}\n",
      *subject, target, base, diff_to(target), change, diff_to(change)));
}

}  // namespace halvorix::zazo
