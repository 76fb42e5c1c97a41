// The approval ops: `approve` and `reject`, a person's word on a move at one
// head. They write the records move judging reads on its next pass and mark
// the repo due; an agent's token is refused. And `approval_diff`, what the
// move changes in the files its approval is about, a patch per file.

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/approval_diff.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/move_parts.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_approval_ops {

// The repo, branch and head an approval or a rejection is of.
struct MoveAt {
  Repo repo;
  std::string from;
  std::string head;
};

// The head: given (lower-cased), else the open move's head now; either way
// a full commit id.
Result<std::string> head_of(const OpCall& call, const Repo& repo, std::string_view from, std::string_view verb) {
  std::string head;
  if (auto given = arg_str(call.args, "head")) {
    head = base::ascii_lower(*given);
  } else {
    const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(*call.ctx.service);
    const std::vector<MoveView>& moves = *moves_shown;
    auto it = std::find_if(moves.begin(), moves.end(),
                           [&](const MoveView& m) { return m.repo == repo.repo && m.from == from; });
    if (it == moves.end() || !it->head || it->head->empty())
      return fail(op_invalid(fmt::format("no move from {} in {} to {}: name its `head`", from, repo.repo, verb)));
    head = *it->head;
  }
  const bool full = head.size() == 40 && std::all_of(head.begin(), head.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                    });
  if (!full) return fail(op_invalid("`head` is a full commit id"));
  return head;
}

Result<std::string> branch_arg(const OpCall& call) {
  auto from = arg_required_str(call.args, "from");
  if (!from) return fail(op_invalid("`from` is required"));
  if (auto checked = check_branch_name(*from); !checked) return fail(op_invalid(checked.error().message()));
  return *from;
}

Result<nlohmann::json> approve_op(const OpCall& call) {
  if (op_for_people_only(call.op.name) && !is_person_token(call.caller))
    return fail(op_invalid("approvals come from people, never an agent's token"));
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, branch_arg(call));
  HX_ASSIGN(std::string head, head_of(call, repo, from, "approve"));
  MoveApproval approval;
  approval.repo = repo.repo;
  approval.from = from;
  approval.head = head;
  approval.by = call.caller.who;
  approval.at = core::now_unix_secs();
  approval.rights = call.caller.scopes.has(TokenScope::manage) || call.caller.scopes.has(TokenScope::admin);
  HX_TRY(write_approval(call.store, approval));
  events::mark_repo_due(*call.ctx.service, repo.repo, "mark");
  return base::to_json_value(approval);
}

Result<nlohmann::json> reject_op(const OpCall& call) {
  if (op_for_people_only(call.op.name) && !is_person_token(call.caller))
    return fail(op_invalid("rejections come from people, never an agent's token"));
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, branch_arg(call));
  auto note = arg_required_str(call.args, "note");
  if (!note) return fail(op_invalid("`note` is required"));
  const std::string trimmed(base::trim_unicode_space(*note));
  if (trimmed.empty()) return fail(op_invalid("`note` says what to change"));
  HX_ASSIGN(std::string head, head_of(call, repo, from, "reject"));
  Rejection rejection;
  rejection.repo = repo.repo;
  rejection.from = from;
  rejection.head = head;
  rejection.by = call.caller.who;
  rejection.at = core::now_unix_secs();
  rejection.note = trimmed;
  HX_TRY(write_rejection(call.store, rejection));
  events::mark_repo_due(*call.ctx.service, repo.repo, "mark");
  return base::to_json_value(rejection);
}

// The files an approval is of: its guarded paths, rule files and `.ci/`
// files, each once, in the order first seen.
std::vector<std::string> approval_paths(const Ask& approval) {
  std::vector<std::string> out;
  for (const auto* list : {&approval.guarded, &approval.rules, &approval.ci})
    for (const std::string& path : *list)
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  return out;
}

Result<nlohmann::json> approval_diff_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, branch_arg(call));
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(*call.ctx.service);
  const std::vector<MoveView>& moves = *moves_shown;
  auto it = std::find_if(moves.begin(), moves.end(),
                         [&](const MoveView& m) { return m.repo == repo.repo && m.from == from; });
  if (it == moves.end()) return fail(op_invalid(fmt::format("no move from {} in {}", from, repo.repo)));
  const MoveView& move = *it;
  if (!move.wait || !move.wait->approval)
    return fail(op_invalid(fmt::format("{} in {} waits on no approval", from, repo.repo)));
  const Ask& approval = *move.wait->approval;
  const std::string head = !approval.head.empty() ? approval.head : move.head.value_or("");
  nlohmann::json answer{{"repo", repo.repo}, {"from", from}, {"to", move.to}, {"head", head},
                        {"files", nlohmann::json::array()}};
  const std::vector<std::string> paths = approval_paths(approval);
  if (paths.empty()) return answer;
  // The head and target come from the move's own record; a text git would
  // read as an option is no commit of it.
  if (head.empty() || head.starts_with('-') || !is_safe_ref_name(move.to))
    return fail(op_invalid(fmt::format("{} in {} has no head and target to compare", from, repo.repo)));
  HX_ASSIGN(std::vector<DiffPatch> patches, diff_patches(repo_mirror_path(*call.ctx.service, repo.repo),
                                                         fmt::format("refs/heads/{}", move.to), head, paths));
  for (DiffPatch& p : patches)
    answer["files"].push_back({{"path", std::move(p.path)}, {"patch", std::move(p.patch)}, {"cut", p.cut}});
  return answer;
}

constexpr OpArm kArms[] = {{"approve", approve_op}, {"reject", reject_op}, {"approval_diff", approval_diff_op}};

}  // namespace detail_approval_ops

std::span<const OpArm> approval_op_arms() { return detail_approval_ops::kArms; }

}  // namespace halvorix::daemon
