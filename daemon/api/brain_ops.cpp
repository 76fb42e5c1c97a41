// The brain's ops: `brain` (the tenant's brain, with a check's estimate) and
// `rate` (a rating of a placement); and the host's `brain_all`, `brain_pin`,
// `brain_unpin` and `brain_slice`.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/brain/brain_pins.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/brain_step.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_brain_ops {

using json = nlohmann::json;

// `repo` and `check` are both optional and go on as none when not given.
Result<json> brain_op(const OpCall& call) {
  return brain_view(*call.ctx.service, arg_str(call.args, "repo"), arg_str(call.args, "check"));
}

Result<json> rate_op(const OpCall& call) {
  HX_ASSIGN(std::string target, arg_required_str(call.args, "target"));
  HX_ASSIGN(std::string rating, arg_required_str(call.args, "rating"));
  // The match is exact, so "Up" or an empty text is refused. Past this line anything but "up"
  // means "down", which is why the comparison below can stand for the rating.
  if (rating != "up" && rating != "down") return fail(op_invalid(fmt::format("`rating` is `up` or `down`, not `{}`", rating)));
  // The rating is booked under the caller's name, together with whether the token has the agent
  // scope.
  auto answer = events::rate(*call.ctx.service, target, rating == "up", arg_str(call.args, "note"), call.caller.who,
                             call.caller.scopes.has(TokenScope::agent));
  if (!answer) {
    // The kind of answer hangs on the wording of the error: a message beginning with `target` in
    // backticks becomes an invalid-argument refusal, any other error is passed on unchanged.
    // Rewording such a message in `events::rate` changes what the caller gets.
    if (answer.error().message().starts_with("`target`")) return fail(op_invalid(answer.error().message()));
    return std::unexpected(answer.error());
  }
  return json{{"target", answer->target}, {"up", answer->up},      {"by", answer->by},
              {"agent", answer->agent},   {"fact", answer->fact}, {"learned", answer->learned}};
}

constexpr OpArm kArms[] = {{"brain", brain_op}, {"rate", rate_op}};

// No pins give an empty array, never null.
json pins_json(const std::vector<brain::Pin>& pins) {
  json out = json::array();
  for (const brain::Pin& p : pins) out.push_back(brain::pin_to_value(p));
  return out;
}

// Every tenant's brain, in name order, with the install's pins and slice.
Result<json> brain_all_op(const HostCall& call) {
  HX_ASSIGN(std::vector<std::string> names, list_tenants(call.ctx.home));
  std::sort(names.begin(), names.end());
  // The driver can be absent. Each tenant then still gets a row, with a note in place of a status,
  // and the pins and slice are read from the home's store either way. Holding the shared pointer
  // keeps the driver alive through the loop.
  std::shared_ptr<BrainDriver> brain = current_brain_driver();
  json tenants = json::array();
  for (const std::string& name : names)
    tenants.push_back(brain ? brain->status(name) : json{{"tenant", name}, {"note", "no brain runs in this process"}});
  json out = json::object();
  out["tenants"] = std::move(tenants);
  out["pins"] = pins_json(read_pins_file(*call.ctx.home.store));
  out["slice"] = slice_view(*call.ctx.home.store);
  return out;
}

// Turns an error into an invalid-argument refusal, keeping only its message; a good result passes
// through untouched.
Result<json> refused(Result<json> r) {
  if (r) return r;
  return fail(op_invalid(r.error().message()));
}

// The tenant names are listed afresh on each call and handed to `brain_pin` with the request.
// `why` is optional and becomes an empty text when not given.
Result<json> brain_pin_op(const HostCall& call) {
  HX_ASSIGN(std::string question, arg_required_str(call.args, "question"));
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  HX_ASSIGN(std::vector<std::string> names, list_tenants(call.ctx.home));
  const std::string why = arg_str(call.args, "why").value_or("");
  auto pins = brain_pin(call.ctx.home.store, names, question, tenant, why, call.caller.who, call.now);
  // `pins` holds a vector and not JSON, so its error is wrapped anew to fit `refused`.
  if (!pins) return refused(std::unexpected(pins.error()));
  return json{{"pins", pins_json(*pins)}};
}

// Works like `brain_pin_op` but takes no `why`. The answer lists the pins that `brain_unpin` hands
// back.
Result<json> brain_unpin_op(const HostCall& call) {
  HX_ASSIGN(std::string question, arg_required_str(call.args, "question"));
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  HX_ASSIGN(std::vector<std::string> names, list_tenants(call.ctx.home));
  auto pins = brain_unpin(call.ctx.home.store, names, question, tenant, call.caller.who, call.now);
  if (!pins) return refused(std::unexpected(pins.error()));
  return json{{"pins", pins_json(*pins)}};
}

Result<json> brain_slice_op(const HostCall& call) {
  HX_ASSIGN(std::optional<double> share, arg_number(call.args, "share"));
  // `share` can be none here, and that is passed on as it is. Only errors of `brain_slice` go
  // through `refused`; one from reading the argument has already been returned as it came.
  return refused(brain_slice(call.ctx.home.store, share, arg_str(call.args, "why").value_or(""), call.caller.who,
                             call.now));
}

// These arms take a `HostCall`, which carries the home and the time, and so need a table apart
// from the tenant ops in `kArms`.
constexpr HostArmRow kHostArms[] = {{"brain_all", brain_all_op},
                                    {"brain_pin", brain_pin_op},
                                    {"brain_unpin", brain_unpin_op},
                                    {"brain_slice", brain_slice_op}};

}  // namespace detail_brain_ops

std::span<const OpArm> brain_op_arms() { return detail_brain_ops::kArms; }
std::span<const HostArmRow> brain_host_arms() { return detail_brain_ops::kHostArms; }

}  // namespace halvorix::daemon
