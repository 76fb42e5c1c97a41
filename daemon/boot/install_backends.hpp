#pragma once
// The check that an install backend whose `run_as` names `{tenant}` gives
// every tenant an unprivileged user of its own. The install's backends
// themselves are read by exec/install_backends.hpp.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::daemon {

// For each backend (in name order) whose `run_as` holds "{tenant}", the name
// it gives each tenant (in the order given) must be an unprivileged user
// name; the first that is not fails: "backend `{}`: run_as `{}` is `{}` for
// tenant `{}`, which is not an unprivileged user name (...)".
Status check_run_as_for_tenants(const std::map<std::string, config::Backend>& backends,
                                const std::vector<std::string>& tenants);
Status check_run_as_for_tenant(const std::map<std::string, config::Backend>& backends, std::string_view tenant);

}  // namespace halvorix::daemon
