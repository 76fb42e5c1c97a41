#pragma once
// The filters with which the work listings narrow their records: the `work`
// operation (open work by repo and kind, entries by `claimable`, the brief
// form), the backlog's entries by repo, issue work by repo, a change's
// verdicts by branch, and the unshipped view's repos and work by branch.
// Each takes the list, keeps the records it matches in input order and
// gives them back; an option not given keeps everything. Texts compare
// byte for byte, and a key that is missing or of another JSON type never
// equals a given option.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/issue_work.hpp"
#include "core/move_verdict.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"

namespace halvorix::daemon {

std::vector<Work> filter_open_work(std::vector<Work> work, const std::optional<std::string>& repo,
                                   const std::optional<core::WorkKind>& kind);
// The entries whose `claimable` is a boolean equal to the option.
std::vector<nlohmann::json> keep_claimable(std::vector<nlohmann::json> entries, const std::optional<bool>& claimable);
// The same rule, one at a time: the first entry from `at` on that passes
// (`at` is left just past it), or null.
const nlohmann::json* next_claimable(std::span<const nlohmann::json> entries, size_t& at,
                                     const std::optional<bool>& claimable);
// With `brief`, each entry in its brief form (no diff, log excerpt or
// attempts).
std::vector<nlohmann::json> brief_entries(std::vector<nlohmann::json> entries, bool brief);
// The entries whose `repo` is a text equal to the option.
std::vector<nlohmann::json> keep_repo_entries(std::vector<nlohmann::json> entries, const std::optional<std::string>& repo);
std::vector<core::IssueWork> issue_work_in(std::vector<core::IssueWork> issue_work,
                                           const std::optional<std::string_view>& repo);
std::vector<core::IssueWork> issue_work_of(std::vector<core::IssueWork> issue_work, const Repo& repo);
std::vector<core::MoveVerdict> verdicts_of_branch(std::vector<core::MoveVerdict> verdicts, std::string_view from);
std::vector<Repo> repos_matching(std::vector<Repo> repos, const std::optional<std::string>& repo);
// Every record with its (repo, from) key, ready for a map by branch (where a
// later record of a key replaces an earlier one).
std::vector<std::pair<std::pair<std::string, std::string>, Work>> work_by_branch(std::vector<Work> work);

}  // namespace halvorix::daemon
