#pragma once
// Whether this process is the operator of this machine's own install (host
// mode) or a tenant's client, and the login a client command uses.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/client/login.hpp"

namespace halvorix::cli {

bool is_host_mode();
// The login for a command run in `dir`, with the pinned-CA environment
// applied to a login taken from HALVORIX_URL / HALVORIX_TOKEN.
Result<LoginInUse> resolve_login(const std::optional<std::string>& tenant, const std::filesystem::path& dir);
// resolve_login in the working directory ("." when it cannot be read).
Result<LoginInUse> login_here(const std::optional<std::string>& tenant);

}  // namespace halvorix::cli
