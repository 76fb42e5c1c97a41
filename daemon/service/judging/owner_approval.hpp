#pragma once
// The code-owner approval step of move judging: for a change that edits its
// branch files under `.ci/`, a person's approval of the move's head becomes
// the approval recorded for that content of `.ci/` when the person may
// approve it (an owner, by CODEOWNERS at the target, of every concerned
// path, or a holder of rights over the repo); a recorded approval is
// withdrawn when a person's approval of the head does not count. Gives the change's state with its one-line text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/ci_approvals.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct OwnerApprovalView {
  CiChange change;  // as it stands after the step's write
  std::vector<std::string> owners;
  std::optional<std::vector<std::string>> approvers;
  std::string text;  // approval_text
  bool needed = false;   // removed or changed checks or setup wait for it
  bool found = false;    // an approver counts
  bool pending = false;  // none counts, and the change still waits on someone
};

// What the step is given.
struct OwnerApprovalInput {
  std::filesystem::path mirror;
  std::string repo;
  std::string from;
  std::string to;    // the move's target
  std::string base;  // the target's commit
  std::string head;
  std::string judged;  // the commit its checks judge (the merge, or the head)
  LoadedBranchFile rules;  // the branch file in force for the move
  uint64_t now = 0;
};

// None when the change has nothing to approve.
Result<std::optional<OwnerApprovalView>> owner_approval_step(const seam::TenantStore& store,
                                                             const OwnerApprovalInput& in);

// The branch file a move's job judges by, read the way the job reads it: at
// the tip of `governing` (`governing_tip` when the caller knows it, else as
// git resolves the name), then the target's rules at the merge base.
Result<LoadedBranchFile> move_rules_for(const std::filesystem::path& mirror, std::string_view branch,
                                        std::string_view repo, std::string_view governing, std::string_view target,
                                        std::string_view head,
                                        std::optional<std::string> governing_tip = std::nullopt);

}  // namespace halvorix::daemon
