// `run`, `runs`, `run_log` and `run_cancel`: runs of a repo's steps or of a
// shell command asked for beside what is pushed, followed while they run.

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/runs/run_args.hpp"
#include "daemon/service/jobs/asked_runs.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_run_ops {

// Checks the arguments and callers of the run ops and hands the work to the tenant's service. The
// handlers first go through `service_of`, which turns a missing service into a failure that names
// the op. The pointer it returns is borrowed from the call's context, so it is used only within
// the call.
Result<TenantService*> service_of(const OpCall& call) {
  if (!call.ctx.service) return fail("`{}` needs the tenant's service, and none is running here", call.op.name);
  return call.ctx.service.get();
}

Result<nlohmann::json> run_op(const OpCall& call) {
  HX_ASSIGN(TenantService * service, service_of(call));
  auto args = read_run_args(call.args);
  // A failure to read the arguments is wrapped as an invalid call, which sets it apart from a
  // failure while queueing.
  if (!args) return fail(op_invalid(args.error().to_string()));
  HX_ASSIGN(OnDemandRun run, queue_run(*service, *args, call.caller.who));
  nlohmann::json out = nlohmann::json::object();
  out["id"] = run.id;
  out["run"] = run_summary_json(run);
  return out;
}

Result<nlohmann::json> runs_op(const OpCall& call) {
  HX_ASSIGN(TenantService * service, service_of(call));
  HX_ASSIGN(std::optional<uint64_t> limit, arg_count(call.args, "limit"));
  // Without `limit` 50 is asked for, and a `limit` of 0 is raised to 1.
  return list_runs(*service, arg_str(call.args, "repo"), arg_str(call.args, "state"),
                   std::max<uint64_t>(limit.value_or(50), 1));
}

Result<nlohmann::json> run_log_op(const OpCall& call) {
  HX_ASSIGN(TenantService * service, service_of(call));
  HX_ASSIGN(std::string id, arg_required_str(call.args, "id"));
  HX_ASSIGN(std::optional<uint64_t> after, arg_count(call.args, "after"));
  HX_ASSIGN(std::optional<uint64_t> wait, arg_count(call.args, "wait"));
  HX_ASSIGN(std::optional<uint64_t> lines, arg_count(call.args, "lines"));
  // `lines` defaults to 100 and is at least 1; `wait` defaults to 0. `after` stays optional, so a
  // missing value remains distinct from 0.
  return follow_run(*service, id, after, std::max<uint64_t>(lines.value_or(100), 1), wait.value_or(0));
}

Result<nlohmann::json> run_cancel_op(const OpCall& call) {
  HX_ASSIGN(TenantService * service, service_of(call));
  HX_ASSIGN(std::string id, arg_required_str(call.args, "id"));
  HX_ASSIGN(auto found, load_run(*service, id));
  // Callers may cancel their own runs without the Operate scope. When no run is found there is no
  // owner to compare, and the id goes on to `cancel_run`, which gives the answer.
  if (found && found->first.by != call.caller.who && !token_has_scope(call.caller, TokenScope::operate))
    return fail(op_denied(fmt::format("run {} is {}'s: cancelling another's run needs the Operate scope", id,
                                       found->first.by)));
  return cancel_run(*service, id, call.caller.who);
}

constexpr OpArm kArms[] = {
    {"run", run_op},
    {"runs", runs_op},
    {"run_log", run_log_op},
    {"run_cancel", run_cancel_op},
};

}  // namespace detail_run_ops

std::span<const OpArm> run_op_arms() { return detail_run_ops::kArms; }

}  // namespace halvorix::daemon
