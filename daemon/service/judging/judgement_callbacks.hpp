#pragma once
// The small callbacks a judgement hands to the parts it calls: a file's text
// at a commit, git run in a repository, the recorded speed of a key, a
// check's script prologue, and the few adapters that take one part of an
// answer (a value of a map, the first of two lists or comparisons, a set as
// a list); and the handing of the judged commits to a backend's source.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "config/check_speed_order.hpp"
#include "core/output_compare.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The text of a path at the commit of the repository; none when it has none.
using FileAtCommit = std::function<std::optional<std::string>(std::string_view path)>;
FileAtCommit file_at_commit(std::filesystem::path repo, std::string commit);

// Git run with the arguments in the repository: its output, or the failure
// (one to start it included) as an error.
using GitIn = std::function<Result<std::string>(const std::vector<std::string>& args)>;
GitIn git_in(std::filesystem::path repo);

// The median of the last 20 durations recorded for a key.
config::DurationLookup median_duration_of(seam::TenantStore store);

// The script the runner hands the shell for the check with a given text.
std::function<std::string(std::string_view run)> script_prologue_of(const config::BranchFile& file,
                                                                    std::string check);

// A copy of the text the map holds for the name; none when absent or empty.
std::optional<std::string> value_of(const std::map<std::string, std::optional<std::string>, std::less<>>& map,
                                    std::string_view name);

// The first log's failing tests, made comparable with the other log's.
std::set<std::string> first_of_log_comparison(std::string_view log, std::string_view other);
// The first log's row values, made comparable with the other log's.
core::RowValues first_of_row_comparison(std::string_view log, std::string_view other);

// The first of two lists that is present.
template <class T>
std::optional<std::vector<T>> first_of(std::optional<std::vector<T>> a, std::optional<std::vector<T>> b) {
  return a ? std::move(a) : std::move(b);
}

// The members of the set, in order.
std::vector<std::string> set_to_list(const std::set<std::string, std::less<>>& set);

// What the handing of the judged commits knows of the judgement.
struct CommitHanding {
  std::filesystem::path repo;  // where the judged commits are
  std::string backend;
  std::optional<std::string> source;  // where the backend fetches; none: this host
  bool under_target_rules = false;    // judged under the target's rules
  bool only_here = false;             // on a commit only this host has
  std::vector<std::string> commits;   // the three judged commits
};
// A change judged under the target's rules on a commit only this host has
// cannot go to a backend that fetches elsewhere: "{backend} fetches from
// {source}: the change under the target's rules is a commit only this host
// has". Otherwise the commits are handed to the backend's source.
Status hand_commits_to_source(const CommitHanding& handing);

}  // namespace halvorix::daemon
