#pragma once
// Which rule settles each conflicting file (its rule class), how long that
// may take, which files no rule covers; and the texts of a settled merge:
// the settled note, the dropped-hunks warning and the `policy_settled`
// feed event. Also the readings of the table the move judge and the alarms
// make: the resolved commit of a move, stalled attempts, people waited for.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/repo_file.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "zazo/settle_rules.hpp"

namespace halvorix::daemon::conflicts {

// What a classification reads: the repo file on the target, the move's
// one-shot policy, and the target's merge attribute of a path.
struct SettleContext {
  std::shared_ptr<const config::RepoFile> file;
  std::vector<config::MergeRule> one_shot;
  zazo::MergeAttrLookup merge_attr;
};

// `.ci/repo.yaml` at the commit (the defaults when absent or bad).
std::shared_ptr<const config::RepoFile> repo_file_at_commit(const std::filesystem::path& mirror,
                                                            std::string_view commit);
// The `merge` attribute the commit's .gitattributes give each path, asked of
// git in one run: a driver name, or none (unset, unspecified, plainly set).
Result<std::map<std::string, std::optional<std::string>>> merge_attrs_at_commit(
    const std::filesystem::path& mirror, std::string_view commit, const std::vector<std::string>& paths);
// The `merge` attribute the commit's .gitattributes give a path: a driver
// name, or none (unset, unspecified, plainly set, or git cannot say). The
// attributes of `paths` are asked of git in one run when the lookup is made;
// another path is asked on its own when it is looked up.
zazo::MergeAttrLookup merge_attr_at(std::filesystem::path mirror, std::string commit,
                                    const std::vector<std::string>& paths = {});

// 0 no rule, 1 regenerate, 2 target, 3 ours, 4 union, 5 declared driver.
uint8_t rule_class(const SettleContext& ctx, const std::string& path);
// The seconds a declared driver (class 5) or a regenerate entry (class 1)
// may take; none for the other classes.
std::optional<uint64_t> file_allowance(const SettleContext& ctx, const std::string& path);
// 2 × (sum + largest) of the files' allowances; 0 when none has one.
uint64_t regen_allowance(const SettleContext& ctx, const std::vector<std::string>& files);
// The files of class 0 that no built-in driver handles, or that were created
// on both sides; in the files' order.
std::vector<std::string> no_rule_files(const std::vector<std::string>& files, const std::vector<std::string>& created,
                                       const SettleContext& ctx, const zazo::MergeDrivers& drivers);

// The people's text of a merge-policy how; none for any other how.
std::optional<std::string> how_text(std::string_view how, std::string_view target, std::string_view from);
// "Halvorix settled: {}" of the entry at this head, or none.
std::optional<std::string> settled_note(ConflictTable& table, std::string_view repo, std::string_view from,
                                        std::string_view head);
// The paths a `target` or `ours` take settled.
std::vector<std::string> policy_dropped_files(const SettledList& settled);
bool dropped_hunks(ConflictTable& table, std::string_view repo, std::string_view from, std::string_view head);
// Publishes `policy_settled` once per commit while the daemon runs.
void announce_policy_settled(TenantService& service, std::string_view repo, std::string_view from,
                             std::string_view head, std::string_view commit, std::optional<uint64_t> change,
                             std::string_view author, std::string_view note);
// The settled merge of the move at this head and tip, or none.
std::optional<std::string> resolved_commit(ConflictTable& table, std::string_view repo, std::string_view from,
                                           std::string_view head, std::string_view onto);

struct StalledRow {
  std::string repo;
  std::string from;
  std::string text;
};
std::vector<StalledRow> stalled_attempts(ConflictTable& table, uint64_t now);
std::vector<std::pair<BranchKey, std::pair<uint64_t, std::string>>> person_wait_rows(ConflictTable& table);

}  // namespace halvorix::daemon::conflicts
