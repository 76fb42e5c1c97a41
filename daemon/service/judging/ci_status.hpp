#pragma once
// The `ci` command's road from a checkout: open a change request for the
// pushed branch, judge it through the judging entry, and post the `ci`
// commit status with its state word and one-line description, telling the
// person at the terminal what happened. Without a forge client it only
// judges.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

// The status a judgement posts: (state, description).
std::pair<forge::StatusState, std::string> ci_status_of(const Judgement& judgement);

// The judged move (its `git_dir` the checkout), the configuration branch to
// read rules from when it resolves, and the forge client (none: a local
// judging).
struct CiJudging {
  JudgedMove move;
  std::optional<std::string> config_branch;
  forge::Forge* forge = nullptr;
};

Result<Judgement> judge_and_post_ci_status(TenantService& service, const CiJudging& request,
                                           const JudgeResources& resources, const LogSink& sink);

}  // namespace halvorix::daemon
