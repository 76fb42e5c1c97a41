// `measure` and `artifact`: one check of a branch measured on demand and
// shown, never counted as a check result; and the outputs its measurement
// kept, in base64 pages or, over HTTP, whole.

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "base/json_value.hpp"
#include "core/name_helpers.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/api/op_reach.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/measuring.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_measure_ops {

// Turns the arguments of two operations into calls on the measuring code and its results into
// answers: JSON for both arms, and the archive's own bytes for the raw download. The arms are
// reached through the table that measure_op_arms hands out. fetch_raw_artifact is reached by a
// direct call instead, so it runs its own sequence of scope, reach and argument checks before it
// looks anything up.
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
  // Refused before any lookup, because this arm answers in JSON pages; the whole archive comes
  // from fetch_raw_artifact.
  if (arg_flag(call.args, "raw")) return fail(op_invalid(std::string(kRawRefused)));
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(auto offset_arg, arg_number(call.args, "offset"));
  uint64_t offset = 0;
  // The cap comes before the cast, since converting a double too large for uint64_t is undefined.
  // An offset of 12.7 becomes 12; an absent, negative or NaN one stays 0.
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

Result<RawArtifact> fetch_raw_artifact(const OpContext& ctx, const TokenHolder& token, const nlohmann::json& args) {
  HX_TRY(check_op_scope(token, "artifact"));
  HX_ASSIGN(const OpSpec* op, find_op("artifact"));
  HX_TRY(check_op_wired(*op));
  if (!ctx.service) return fail("`artifact` needs the tenant's service, and none is running here");
  TenantService& service = *ctx.service;
  // A copy, because the reach check and the change resolution below each replace it. From here on
  // read `given`, not `args`, or their results are lost.
  nlohmann::json given = args;
  if (!token.reach.empty()) {
    HX_ASSIGN(ReachSet reach, load_reach_set(service.tenant_store(), token.reach));
    HX_ASSIGN(given, check_op_reach(ctx, *op, given, reach));
  }
  HX_ASSIGN(given, resolve_change_args(service, *op, given));
  // Runs on the resolved form, so the arguments checked are the ones the lookup uses.
  HX_TRY(check_op_args(*op, given));
  HX_ASSIGN(Repo repo, resolve_repo_arg(service.tenant_store(), given));
  HX_ASSIGN(std::string from, arg_required_str(given, "from"));
  HX_ASSIGN(std::string check, arg_required_str(given, "check"));
  HX_ASSIGN(MeasuredArtifact found, find_measurement_artifact(service, repo, from, check, arg_str(given, "onto")));
  RawArtifact out;
  // With a branch `fix`, a check `unit` and a sha starting `0123456789abcdef`, the name is
  // `fix-unit-0123456789ab.tgz`; a sha shorter than 12 characters is used whole.
  out.name = fmt::format("{}-{}-{}.tgz", core::sanitize_name(from), core::sanitize_name(check),
                         found.kept.sha.substr(0, std::min<size_t>(12, found.kept.sha.size())));
  out.bytes = std::move(found.bytes);
  return out;
}

}  // namespace halvorix::daemon
