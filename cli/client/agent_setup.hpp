#pragma once
// Registering the stdio bridge with an agent's tool: `halvorix mcp setup`
// asks Claude Code's command line whether the server is registered and, when
// not, registers it for this user; then it tells how to start a session that
// hears the tenant's changes. Runs `claude` as a child (an argument vector).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::cli {

// The lines to print: whether `name` was registered now or already, then the
// channel session lines. `program` is the tool's command line ("claude").
Result<std::vector<std::string>> mcp_setup(std::string_view program, std::string_view exe, std::string_view name);

// How to start a session that hears the server's notifications.
std::vector<std::string> channel_session_lines(std::string_view name);

}  // namespace halvorix::cli
