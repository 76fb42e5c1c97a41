/*
 * Turns lists of refs into the command text for a single git run. Both public functions only build
 * that text and share run_update_ref, which feeds it to git's standard input and reports git's
 * error output on failure. Git applies the commands as one transaction, so a refused one leaves
 * the other refs as they were.
 */
#include "zazo/ref_updates.hpp"

#include <string_view>
#include <unordered_map>

#include <fmt/core.h>

#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_ref_updates {

Status run_update_ref(const std::filesystem::path& repo, const std::string& input) {
  const std::vector<std::string> args{"update-ref", "--stdin"};
  HX_ASSIGN(GitExit run, git_run_context(spawn_git(repo, args, {}, std::string_view(input)), args));
  if (!run.success()) return git_failed("git update-ref --stdin failed: {}", trim_zazo_text(lossy_text(run.err)));
  return ok();
}

}  // namespace detail_ref_updates

Status update_refs(const std::filesystem::path& repo, const std::vector<std::pair<std::string, std::string>>& updates) {
  if (updates.empty()) return ok();
  // The last update of a ref wins, at the place of its last occurrence.
  std::unordered_map<std::string_view, size_t> last;
  // The keys are views into `updates`, which outlives the map. For a=1, b=2, a=3 the map holds a
  // at 2 and b at 1, giving "update b 2" and then "update a 3".
  for (size_t i = 0; i < updates.size(); ++i) last[updates[i].first] = i;
  std::string input;
  for (size_t i = 0; i < updates.size(); ++i)
    if (last[updates[i].first] == i) input += fmt::format("update {} {}\n", updates[i].first, updates[i].second);
  return detail_ref_updates::run_update_ref(repo, input);
}

Status delete_refs(const std::filesystem::path& repo, const std::vector<std::string>& refs) {
  if (refs.empty()) return ok();
  std::string input;
  for (const std::string& ref : refs) input += fmt::format("delete {}\n", ref);
  return detail_ref_updates::run_update_ref(repo, input);
}

}  // namespace halvorix::zazo
