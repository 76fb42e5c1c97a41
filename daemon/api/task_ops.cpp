// The task and run ops: the tenant's forms run on the calling tenant's task
// scope, the "_host" forms on the install's own.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/tasks/task_jobs.hpp"
#include "daemon/tokens.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_task_op_arms {

Result<nlohmann::json> tenant_task_op(const OpCall& call) {
  HX_ASSIGN(TaskScope scope, tenant_task_scope(call.ctx.service, call.ctx.secrets));
  // The scheduler keeps an unread roster and refuses each room by it; an op
  // fails at once with what could not be read.
  if (const auto* unread = std::get_if<std::string>(&scope.roster)) return fail("{}", *unread);
  return task_op(scope, call.op.name, call.args, call.caller.who);
}

Result<nlohmann::json> host_task_op(const HostCall& call) {
  HX_ASSIGN(TaskScope scope, install_task_scope(call.ctx.home.path, call.ctx.home.store, call.ctx.home.secrets));
  std::string_view op = call.op.name;
  op.remove_suffix(std::string_view("_host").size());
  return task_op(scope, op, call.args, call.caller.who);
}

constexpr OpArm kTenantArms[] = {
    {"tasks_list", tenant_task_op}, {"tasks_set", tenant_task_op},  {"tasks_save", tenant_task_op},
    {"tasks_pause", tenant_task_op}, {"runs_add", tenant_task_op},  {"runs_list", tenant_task_op},
    {"runs_log", tenant_task_op},   {"runs_show", tenant_task_op}, {"runs_cancel", tenant_task_op},
};

constexpr HostArmRow kHostArms[] = {
    {"tasks_list_host", host_task_op}, {"tasks_set_host", host_task_op},  {"tasks_save_host", host_task_op},
    {"tasks_pause_host", host_task_op}, {"runs_add_host", host_task_op},  {"runs_list_host", host_task_op},
    {"runs_log_host", host_task_op},   {"runs_show_host", host_task_op}, {"runs_cancel_host", host_task_op},
};

}  // namespace detail_task_op_arms

std::span<const OpArm> task_op_arms() { return detail_task_op_arms::kTenantArms; }
std::span<const HostArmRow> task_host_arms() { return detail_task_op_arms::kHostArms; }

}  // namespace halvorix::daemon
