#pragma once
// The plans step of the repo step: the merge bases of the repo's changes on
// the heads of their stack roots, put to the zazo store once per root; the
// files each change touches, read through it; each change planned onto its
// base (jobs/planner.hpp); and, for a repo that reads its branch files from
// its config branch, the branches on its wanted list warmed too. The
// changes and branches are worked in width-bounded fan-outs on the
// process-wide pool, each stamping the pass's progress.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

struct PassProgress;

// The branch a stack finally lands on, walking from `start` (a change's
// target) through the changes whose head branch it is, until a branch of
// `targets` or a branch no change has as its head; at most as many steps as
// there are changes (a cycle ends where the walk stands).
std::string stack_root_branch(std::string_view start, const std::vector<OpenChange>& changes,
                              const std::set<std::string>& targets);
// The branch a change finally merges into: the root of its base's stack
// when it is marked stacked, else its own base branch.
std::string stack_target_branch(const OpenChange& change, const std::vector<OpenChange>& changes,
                                const std::set<std::string>& targets);

// The key under which the merge bases of a stack's heads are remembered:
// "bases", the root's head and the SHA-256 of the sorted heads joined with
// single spaces.
std::vector<std::string> bases_key(std::string_view root_head, const std::vector<std::string>& heads);

// Brings the plans of the repo's own changes up to date (a repo in shadow
// is left alone). `parent_of` maps a change to the change it is stacked on;
// `targets` is the step's target set.
void plan_repo_changes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const std::vector<OpenChange>& own, const std::map<uint64_t, OpenChange>& parent_of,
                       const std::set<std::string>& targets, const std::shared_ptr<PassProgress>& progress);

}  // namespace halvorix::daemon
