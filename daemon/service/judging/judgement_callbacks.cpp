/*
 * Binds a repository, commit, store or branch file into callables, so the code that receives them
 * needs to pass just a path, arguments or a key. The lookup runs when the callable is called, not
 * when it is made. The other functions take one part out of a larger answer, or check that judged
 * commits may go to a backend before handing them over.
 */
#include "daemon/service/judging/judgement_callbacks.hpp"

#include <fmt/core.h>

#include "config/branch_queries.hpp"
#include "daemon/service/judging/judged_refs.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

FileAtCommit file_at_commit(std::filesystem::path repo, std::string commit) {
  return [repo = std::move(repo), commit = std::move(commit)](std::string_view path) {
    return zazo::git_show_file(repo, commit, path);
  };
}

GitIn git_in(std::filesystem::path repo) {
  return [repo = std::move(repo)](const std::vector<std::string>& args) { return zazo::run_git(repo, args); };
}

config::DurationLookup median_duration_of(seam::TenantStore store) {
  return [store = std::move(store)](std::string_view key) { return recent_speed_lookup(store, key); };
}

// The callable holds `file` by reference but owns `check`, so the branch file must outlive every
// copy of it.
std::function<std::string(std::string_view run)> script_prologue_of(const config::BranchFile& file,
                                                                    std::string check) {
  return [&file, check = std::move(check)](std::string_view run) {
    return config::check_script_prologue(file, check, run);
  };
}

std::optional<std::string> value_of(const std::map<std::string, std::optional<std::string>, std::less<>>& map,
                                    std::string_view name) {
  auto it = map.find(name);
  if (it == map.end() || !it->second || it->second->empty()) return std::nullopt;
  return *it->second;
}

std::set<std::string> first_of_log_comparison(std::string_view log, std::string_view other) {
  return core::comparable_failure_sets(log, other).first;
}

core::RowValues first_of_row_comparison(std::string_view log, std::string_view other) {
  return core::comparable_row_values(log, other).first;
}

std::vector<std::string> set_to_list(const std::set<std::string, std::less<>>& set) {
  return {set.begin(), set.end()};
}

Status hand_commits_to_source(const CommitHanding& handing) {
  // Without a source the backend works from this host, so even a commit that exists only here
  // passes. This test must stay ahead of the refusal below, which also dereferences the source.
  if (!handing.source) return ok();
  if (handing.under_target_rules && handing.only_here)
    return fail("{} fetches from {}: the change under the target's rules is a commit only this host has",
                handing.backend, *handing.source);
  return hand_judged_commits(handing.repo, *handing.source, handing.commits);
}

}  // namespace halvorix::daemon
