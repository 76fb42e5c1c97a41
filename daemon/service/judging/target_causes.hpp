#pragma once
// The causes of a red on the target's side: when a head that was green on
// an older target commit is red on a newer one, the changes that landed on
// the target in between are given to its red items as their causes. Job
// judging calls `attach_target_causes` before it books the verdict.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/work_item.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/move_judge.hpp"

namespace halvorix::daemon {

struct TenantService;

// Whether a work item of a judged move takes the causes the judging found
// for a red: all but an item whose one failed check is named right after
// "config: " at the start of its excerpt.
bool gets_found_causes(const core::WorkItem& item);

// The commits on the target's first-parent history after `old_commit` up to
// `new_commit` that touched the paths (every one when no paths are given),
// newest first, each as a cause "commit {short} by {author}: {subject}".
Result<std::vector<core::Cause>> target_causes_between(const std::filesystem::path& mirror, std::string_view to,
                                                       std::string_view old_commit, std::string_view new_commit,
                                                       const std::vector<std::string>& paths);

// The newest green verdict of the same move and head at another, non-empty
// target commit (on equal times the later listed); none without one.
const MoveVerdict* base_verdict(const std::vector<MoveVerdict>& verdicts, std::string_view from,
                                const Judgement& judgement);

// Gives every red item but config items the target's changes since the
// base verdict's target commit as causes, when that commit is an ancestor
// of the judged one and any change is found. Never fails: whatever cannot
// be read leaves the items as they are.
using VerdictLister = std::function<Result<std::vector<MoveVerdict>>()>;
void attach_target_causes(const std::filesystem::path& mirror, std::string_view from, Judgement& judgement,
                          const VerdictLister& list_verdicts);

}  // namespace halvorix::daemon
