#pragma once
// `host join` with an agent's login: the agent host's work configuration
// from the join options, the install reached through its MCP tools, and the
// work loop run in the foreground for ever. Calls the install client and
// daemon/host; called by the host arm.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "cli/client/login.hpp"
#include "cli/command_line.hpp"
#include "daemon/host/host_work.hpp"

namespace halvorix::cli {

// One tool of the install through its MCP endpoint: the result's
// `structuredContent`, "{op}: {message}" when the result is an error, or
// "calling {op}: {cause}" when the call could not be made.
Result<nlohmann::json> call_install_tool(const Login& login, std::string_view op, const nlohmann::json& args);

// The agent host's configuration from the join options, the login's
// (address, token, CA), the commit identity and the user's HOME. The work
// dir is `--workdir`, else "work" under the state directory.
Result<daemon::HostWorkConfig> agent_host_config(const cmd::HostJoin& join, const Login& login,
                                                 std::pair<std::string, std::string> identity,
                                                 const std::filesystem::path& user_home,
                                                 const std::filesystem::path& state_dir);

}  // namespace halvorix::cli
