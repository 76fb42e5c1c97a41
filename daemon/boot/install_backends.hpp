#pragma once
// The install's own backends (`backends.yaml` in the home) as the tenant
// operations need them, and the check that a backend whose `run_as` names
// `{tenant}` gives every tenant an unprivileged user of its own.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

fs::path install_backends_path(const fs::path& home);

// The install's backends by name; none when the home has no backends file.
// A file that does not read or check is an error. (Joined hosts add their
// backends here once this build has them.)
Result<std::map<std::string, config::Backend>> load_backends(const fs::path& home);

// For each backend (in name order) whose `run_as` holds "{tenant}", the name
// it gives each tenant (in the order given) must be an unprivileged user
// name; the first that is not fails: "backend `{}`: run_as `{}` is `{}` for
// tenant `{}`, which is not an unprivileged user name (...)".
Status check_run_as_for_tenants(const std::map<std::string, config::Backend>& backends,
                                const std::vector<std::string>& tenants);
Status check_run_as_for_tenant(const std::map<std::string, config::Backend>& backends, std::string_view tenant);

}  // namespace halvorix::daemon
