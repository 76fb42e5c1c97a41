#include "daemon/service/judging/owner_approval.hpp"

#include "config/ci_gate.hpp"
#include "daemon/owners.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/judged_commit.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "zazo/object_names.hpp"

#include <array>
#include <map>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

namespace detail_owner_approval {

// The forge login of the person who approved: the login the holder claimed,
// else the name as it stands.
Result<std::string> approver_login(const seam::TenantStore& store, const std::string& by) {
  HX_ASSIGN(auto claims, read_forge_claims(store));
  auto it = claims.find(by);
  if (it != claims.end() && !it->second.login.empty()) return it->second.login;
  return by;
}

}  // namespace detail_owner_approval

Result<std::optional<OwnerApprovalView>> owner_approval_step(const seam::TenantStore& store,
                                                             const OwnerApprovalInput& in) {
  // 1-2. The change's state; nothing to approve is none. Git is asked once:
  // a write below changes only the approval the change is gated with.
  HX_ASSIGN(std::optional<CiEdit> edit,
            move_ci_edit(in.mirror, in.to, in.base, in.head, in.judged, in.rules, config::Event::move()));
  if (!edit) return std::optional<OwnerApprovalView>{};
  HX_ASSIGN(CiChange change, with_recorded_approval(store, in.repo, *edit));
  if (!config::gate_lists_anything(change.gate)) return std::optional<OwnerApprovalView>{};
  // 3. The owners, by CODEOWNERS at the target's side (never the change's).
  HX_ASSIGN(std::vector<config::CodeownersEntry> rules, load_codeowners(in.mirror, in.base));
  OwnerApprovalView view;
  view.owners = owners_of_paths(rules, change.paths);
  // 4. The person's approval of this head, and whether it counts.
  HX_ASSIGN(std::optional<MoveApproval> approval, read_approval(store, in.repo, in.from, in.head));
  if (approval) {
    HX_ASSIGN(std::string login, detail_owner_approval::approver_login(store, approval->by));
    if (approval->rights.value_or(false) || login_owns_every_path(rules, change.paths, login))
      view.approvers = std::vector<std::string>{login};
  }
  // 5. The record of this content of `.ci/`.
  const std::string key = change.key.value_or("");
  const std::optional<CiApproval> recorded = change.approval;
  // A recorded approval is withdrawn when a person's approval of this head
  // does not count; without one it stands, so a push that leaves `.ci/`
  // alone keeps the approval of its content.
  if (recorded && approval && !view.approvers) {
    HX_TRY(write_ci_approval(store, in.repo, key, std::nullopt));
    change = ci_change_with(*edit, std::nullopt);
  } else if (view.approvers && (!recorded || recorded->by != *view.approvers || recorded->head != in.head)) {
    CiApproval written{*view.approvers, in.head, in.now};
    HX_TRY(write_ci_approval(store, in.repo, key, written));
    change = ci_change_with(*edit, std::move(written));
  }
  // 6. The view.
  // Removed or changed checks and setup wait for the approval; added
  // checks alone run, without the secrets.
  const config::GatedBranchFile& g = change.gate;
  view.needed = !g.removes.empty() || !g.changes.empty() || !g.setup_changes.empty();
  view.found = view.approvers.has_value();
  view.pending = !view.found && config::gate_lists_anything(g);
  view.text = approval_text(change, view.owners, view.approvers);
  view.change = std::move(change);
  return std::optional<OwnerApprovalView>(std::move(view));
}

namespace detail_owner_approval {

// The rules read for a move by the commits they were read at (the governing
// tip, which is the target's, and the head): read again, they are the same.
// Emptied when full.
using RulesKey = std::array<std::string, 7>;
bound::Guarded<std::map<RulesKey, LoadedBranchFile>>& kept_move_rules() {
  static auto* kept = new bound::Guarded<std::map<RulesKey, LoadedBranchFile>>(bound::leaf_lock_level);
  return *kept;
}

}  // namespace detail_owner_approval

Result<LoadedBranchFile> move_rules_for(const std::filesystem::path& mirror, std::string_view branch,
                                        std::string_view repo, std::string_view governing, std::string_view target,
                                        std::string_view head, std::optional<std::string> governing_tip) {
  using detail_owner_approval::kept_move_rules;
  std::optional<detail_owner_approval::RulesKey> key;
  // Kept only when the governing branch is the target: the merge base is
  // then taken from the same tip.
  if (governing_tip && governing == target)
    key = detail_owner_approval::RulesKey{mirror.string(),      std::string(branch), std::string(repo),
                                          std::string(governing), std::string(target), std::string(head),
                                          *governing_tip};
  if (key) {
    auto kept = kept_move_rules().lock();
    if (auto it = kept->find(*key); it != kept->end()) return it->second;
  }
  auto read = [&]() -> Result<LoadedBranchFile> {
  std::optional<std::string> tip = std::move(governing_tip);
  if (!tip)
    if (auto named = zazo::resolve_name(mirror, governing)) tip = std::move(*named);
  std::string rev;
  if (tip) {
    rev = *tip;
  } else {
    HX_ASSIGN(rev, origin_default_branch(mirror, governing));
  }
  const config::Event event = config::Event::move();
  HX_ASSIGN(LoadedBranchFile loaded, load_branch_file_at(mirror, branch, repo, rev, governing, event));
  const std::string to = loaded.file.to;
  return rules_at_merge_base(mirror, std::move(loaded), branch, repo, to, head, governing, event,
                             governing == target ? tip : std::nullopt);
  };
  Result<LoadedBranchFile> rules = read();
  if (key && rules) {
    auto kept = kept_move_rules().lock();
    if (kept->size() >= 10000) kept->clear();
    kept->insert_or_assign(*key, *rules);
  }
  return rules;
}

}  // namespace halvorix::daemon
