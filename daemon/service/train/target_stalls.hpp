#pragma once
// Stalled target branches: changes wait to merge into a branch and it has
// gone longer than its normal interval without advancing. Says what holds
// each one, in one line. Reads the tips the flow step keeps and the job
// table; called by the flow view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/train/flow_step.hpp"

namespace halvorix::daemon {

struct TenantService;

// A cause that holds waiting moves, the checks it names and the changes it
// holds (each in order of first appearance).
struct StallCause {
  std::string cause;
  std::vector<std::string> checks;
  std::vector<uint64_t> prs;
  friend bool operator==(const StallCause&, const StallCause&) = default;
};

// One stalled target branch.
struct TargetStall {
  std::string branch;
  std::string doing;                // what the branch waits on now
  std::vector<std::string> counts;  // the waiting moves by state, as texts
  std::vector<StallCause> causes;
  std::optional<std::string> first;  // the move that would go first, only without causes
  uint64_t for_secs = 0;
  uint64_t normal_secs = 0;
  friend bool operator==(const TargetStall&, const TargetStall&) = default;
};

// Every tip kept under `flow/tips/`, in key order; a key that does not read
// gives none, a listing that fails gives an empty list.
std::vector<Tip> list_tips(TenantService& service);
// The same for one repo: the tips kept in its own folder of `flow/tips/`
// (a repo's pass reads its own, not every repo's).
std::vector<Tip> list_repo_tips(TenantService& service, std::string_view repo);

// The stalled targets of the repo among `tips`, in their order, at `now`;
// empty when the repo has no moves. Notes in the thread's clock watches when
// the answer turns after `now`: when a target waited on stalls, and at once
// for one stalled.
std::vector<TargetStall> stalled_targets(TenantService& service, std::string_view repo,
                                         const std::vector<MoveView>& moves, const std::vector<Tip>& tips,
                                         uint64_t now);
// The same over every kept tip, now.
std::vector<TargetStall> stalled_targets(TenantService& service, std::string_view repo,
                                         const std::vector<MoveView>& moves);

// "nothing has merged into {branch} for {} min (normal: up to {} min): ..."
std::string stall_text(const TargetStall& stall, std::string_view branch);
// The record's JSON form (without its branch; `first` left out when none).
nlohmann::json stall_json(const TargetStall& stall);

}  // namespace halvorix::daemon
