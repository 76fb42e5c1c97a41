#pragma once
// A repo that reads its branch files from a config branch, against its
// targets' own `.ci/`: where the two differ the repo step says so in one
// advice work item ("advice/config-drift"), which it withdraws once they
// agree or the repo reads its targets; and once every branch file of the
// config branch sits unchanged on the target it governs, the config branch
// is retired: the repo reads its targets from then on.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kConfigDriftKey = "advice/config-drift";

// "the branch files Halvorix reads ({} branch) differ from the .ci/ in {}: {}".
std::string config_drift_note(const DriftEntry& drift);
// The advice on the repo's drift items, as its work item and the health
// report say it.
std::string config_drift_text(std::string_view repo, const std::vector<DriftEntry>& items);
// The repo's drift advice as open work from "advice/config-drift", to the
// first item's config branch, its one item naming every differing file once,
// in byte order.
Work config_drift_work(std::string_view repo, const std::vector<DriftEntry>& items, uint64_t now);

// One line of `git ls-tree <commit> .ci/` (without its line end): the path
// of a branch file directly in `.ci/` (".ci/<stem>.yaml") and its object id,
// the third word before the tab; none for any other line.
std::optional<std::pair<std::string, std::string>> ci_listing_entry(std::string_view line);

// The output lines of `git ls-tree <commit> .ci/` run for the repo; none when
// git fails.
std::vector<std::string> ci_dir_listing(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                        std::string_view commit);

// The `.ci` listing of a commit read from its lines: path -> object id, a
// later line of the same path standing.
std::map<std::string, std::string> ci_listing_of(const std::vector<std::string>& lines);

// How `config_drift_entry` reaches the mirror: a branch's head, and the
// `ci_dir_listing` lines of a commit.
struct DriftProbes {
  std::function<std::optional<std::string>(std::string_view branch)> branch_head;
  std::function<std::vector<std::string>(std::string_view commit)> listing;
};

// The branch files that differ between the head of `branch` and the config
// branch's head `config_head`; none when the branch has no head, its head
// has no `.ci/*.yaml` file (the config head is then not listed), or the two
// agree.
std::optional<DriftEntry> config_drift_entry(const DriftProbes& probes, std::string_view config_branch,
                                             std::string_view config_head, std::string_view branch);
// The same through the service's view of the repo's mirror.
std::optional<DriftEntry> config_drift_entry(TenantService& service, const Repo& repo,
                                             const std::filesystem::path& mirror, std::string_view config_head,
                                             std::string_view branch);

// The repo's drift: for each target a branch file of the config branch
// names (once each, in byte order), the `.ci/` files that differ between
// the target's head and the config branch's head. A target whose head or
// `.ci/` cannot be read, or whose `.ci/` holds no branch file, gives none.
std::vector<DriftEntry> drift_items(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                    std::string_view config_head);

// Says, rewrites or withdraws the repo's drift advice and keeps its drift
// items for the health views; a failed write or close is printed.
void say_config_drift(TenantService& service, const Repo& repo, const std::filesystem::path& mirror);

// Switches the repo to `config: target` when every branch file of its config
// branch is on its target with the same content (the heal "config.retired").
void retire_config_branch(TenantService& service, const Repo& repo, const std::filesystem::path& mirror);

}  // namespace halvorix::daemon
