#pragma once
// The stale-work watch of the repo pass: which of the repo's work items no
// longer hold (their head merged, their change closed, their branch moved
// past them) and since when, kept in the service for the alarms; when an
// item stops being stale, how long it had been is appended to
// `watch/stale_work.json` (the 50 newest, oldest first).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kStaleWorkKey = "watch/stale_work.json";

// The commit "refs/heads/<branch>" names in the mirror; none when it does
// not resolve.
std::optional<std::string> branch_head(const std::filesystem::path& mirror, std::string_view branch);
// Whether `commit` is an ancestor of the head of `target` in the mirror
// (`git merge-base --is-ancestor`); false when the target does not resolve
// or git says no or fails.
bool is_merged_into(const std::filesystem::path& mirror, std::string_view commit, std::string_view target);

using BranchHeadFn = std::function<std::optional<std::string>(std::string_view branch)>;
using MergedIntoFn = std::function<bool(std::string_view commit, std::string_view target)>;

// Why the record is stale, or none: its head merged into its target, its
// change closed (with no move, or a move that is gone, landed or
// superseded), or its branch moved to another commit while the worker had
// not pushed. The change's head is the listed one, else the mirror's.
std::optional<std::string> stale_work_reason(const Work& work, const std::vector<OpenChange>& listed,
                                             const std::vector<MoveView>& moves, const BranchHeadFn& branch_head,
                                             const MergedIntoFn& is_merged_into);

// `stale_work_reason` asked through the service's view of the mirror.
std::optional<std::string> stale_reason(TenantService& service, const Work& work, const std::vector<OpenChange>& listed,
                                        const std::vector<MoveView>& moves, const std::filesystem::path& mirror);

// The pass's step: renews the repo's entries of `stale_work` and notes the
// durations of the items that stopped being stale.
void watch_stale_work(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

// The durations kept in `watch/stale_work.json` with `more` appended, only
// the 50 newest kept; a missing or unparsable file counts as empty.
std::vector<uint64_t> appended_stale_durations(std::optional<std::string_view> file, const std::vector<uint64_t>& more);

}  // namespace halvorix::daemon
