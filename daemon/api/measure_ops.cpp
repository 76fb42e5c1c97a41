// `measure` and `artifact`: one check of a branch measured on demand and
// shown, never counted as a check result; and the outputs its measurement
// kept, in base64 pages.

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/measuring.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_measure_ops {

constexpr std::string_view kRawRefused =
    "`raw` is the .tgz itself: `GET /api/artifact?…&raw=true`, or `halvorix call artifact … --raw > out.tgz`; "
    "without it the bytes come in base64 pages";

Result<nlohmann::json> measure_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  HX_ASSIGN(std::string check, arg_required_str(call.args, "check"));
  const std::optional<std::string> onto = arg_str(call.args, "onto");
  HX_ASSIGN(Measured m, measure_check(*call.ctx.service, repo, from, check, onto, arg_flag(call.args, "again"),
                                      call.caller.who));
  return base::to_json_value(m);
}

Result<nlohmann::json> artifact_op(const OpCall& call) {
  if (arg_flag(call.args, "raw")) return fail(op_invalid(std::string(kRawRefused)));
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(auto offset_arg, arg_number(call.args, "offset"));
  uint64_t offset = 0;
  if (offset_arg && *offset_arg > 0) offset = static_cast<uint64_t>(std::trunc(std::min(*offset_arg, 1e18)));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  const std::optional<std::string> onto = arg_str(call.args, "onto");
  HX_ASSIGN(std::string check, arg_required_str(call.args, "check"));
  return measurement_page(*call.ctx.service, repo, from, check, onto, offset);
}

constexpr OpArm kArms[] = {
    {"measure", measure_op},
    {"artifact", artifact_op},
};

}  // namespace detail_measure_ops

std::span<const OpArm> measure_op_arms() { return detail_measure_ops::kArms; }

}  // namespace halvorix::daemon
