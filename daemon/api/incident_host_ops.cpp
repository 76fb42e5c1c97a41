// The host ops of the tripwire's incidents: `incidents` lists them (open
// ones, and cleared ones whose affected changes are still to be judged
// again), `incident_clear` lifts an open one by hand.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/text_helpers.hpp"
#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tripwire.hpp"

namespace halvorix::daemon {

namespace detail_incident_host_ops {

Result<nlohmann::json> incidents_op(const HostCall& call) {
  nlohmann::json out = nlohmann::json::array();
  for (const tripwire::Incident& inc : tripwire::list_incidents(call.ctx.home.path))
    out.push_back(nlohmann::json::parse(base::to_json(inc)));
  return out;
}

// The incident key a name means: the key itself, else the one open incident
// whose backend goes by that name (a tenant's backend is keyed
// "{tenant}/{name}").
Result<std::optional<std::string>> incident_key_for(const std::vector<tripwire::Incident>& incidents,
                                                    std::string_view backend) {
  std::vector<std::string> named;
  for (const tripwire::Incident& inc : incidents) {
    if (inc.backend == backend) return std::optional<std::string>(inc.backend);
    const bool tenant_key = inc.backend.size() > backend.size() && inc.backend.ends_with(backend) &&
                            inc.backend[inc.backend.size() - backend.size() - 1] == '/';
    if (inc.open() && (inc.display == backend || tenant_key)) named.push_back(inc.backend);
  }
  if (named.size() > 1)
    return fail(op_invalid(fmt::format("`{}` names incidents of several tenants ({}): name one by its key", backend,
                                       core::joined(named, ", "))));
  if (named.empty()) return std::optional<std::string>();
  return std::optional<std::string>(named.front());
}

Result<nlohmann::json> incident_clear_op(const HostCall& call) {
  HX_ASSIGN(std::string backend, arg_required_str(call.args, "backend"));
  HX_ASSIGN(std::optional<std::string> key, incident_key_for(tripwire::list_incidents(call.ctx.home.path), backend));
  const bool cleared = key && tripwire::clear_incident(call.ctx.home.path, *key, call.now);
  return nlohmann::json{{"backend", backend}, {"cleared", cleared}};
}

constexpr HostArmRow kArms[] = {
    {"incidents", incidents_op},
    {"incident_clear", incident_clear_op},
};

}  // namespace detail_incident_host_ops

std::span<const HostArmRow> incident_host_arms() { return detail_incident_host_ops::kArms; }

}  // namespace halvorix::daemon
