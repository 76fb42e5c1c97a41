#pragma once
// A repo that reads its branch files from a config branch, against its
// targets' own `.ci/`: where the two differ the repo step says so in one
// advice work item ("advice/config-drift"), which it withdraws once they
// agree or the repo reads its targets; and once every branch file of the
// config branch sits unchanged on the target it governs, the config branch
// is retired: the repo reads its targets from then on.

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kConfigDriftKey = "advice/config-drift";

// "the branch files Halvorix reads ({} branch) differ from the .ci/ in {}: {}".
std::string config_drift_note(const DriftEntry& drift);
// The advice on the repo's drift items, as its work item and the health
// report say it.
std::string config_drift_advice(std::string_view repo, const std::vector<DriftEntry>& items);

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
