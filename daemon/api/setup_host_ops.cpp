// The host ops of the install's first run that read and mark its setup
// steps: `setup_status` and `setup_step`.

#include <nlohmann/json.hpp>

#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/web/ui_setup.hpp"

namespace halvorix::daemon {

namespace detail_setup_host_ops {

Result<nlohmann::json> setup_status_op(const HostCall& call) {
  nlohmann::json out = setup_status_view(call.ctx.home.path);
  const std::optional<Ui> ui = read_ui_setup(call.ctx.home.path);
  out["ui"] = ui ? ui_json(*ui) : nlohmann::json(nullptr);
  HX_ASSIGN(std::vector<std::string> tenants, list_tenants(call.ctx.home));
  out["tenants"] = std::move(tenants);
  return out;
}

Result<nlohmann::json> setup_step_op(const HostCall& call) {
  const std::optional<std::string> step = arg_str(call.args, "step");
  if (!step) return fail("`step` is required");
  const std::string state = arg_str(call.args, "state").value_or("done");
  const std::string note = arg_str(call.args, "note").value_or("");
  HX_TRY(mark_setup_step(call.ctx.home.path, *step, state, note));
  return setup_status_view(call.ctx.home.path);
}

constexpr HostArmRow kArms[] = {
    {"setup_status", setup_status_op},
    {"setup_step", setup_step_op},
};

}  // namespace detail_setup_host_ops

std::span<const HostArmRow> setup_host_arms() { return detail_setup_host_ops::kArms; }

}  // namespace halvorix::daemon
