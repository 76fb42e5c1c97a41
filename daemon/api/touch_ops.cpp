// The touch ops: `changes_touching`, which open changes touch what the
// caller touches (advice only).

#include <nlohmann/json.hpp>

#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/moves/touches.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_touch_ops {

Result<nlohmann::json> changes_touching_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  TouchQuery query;
  query.repo = repo.repo;
  query.from = arg_str(call.args, "from");
  query.paths = arg_str(call.args, "paths");
  query.lines = arg_str(call.args, "lines");
  query.target = arg_str(call.args, "target");
  // Its refusals are all about the arguments.
  auto answer = changes_touching(*call.ctx.service, query, *shown_moves(*call.ctx.service));
  if (!answer) return fail(op_invalid(answer.error().message()));
  return answer;
}

constexpr OpArm kArms[] = {{"changes_touching", changes_touching_op}};

}  // namespace detail_touch_ops

std::span<const OpArm> touch_op_arms() { return detail_touch_ops::kArms; }

}  // namespace halvorix::daemon
