#pragma once
// The MCP stdio bridge (`halvorix mcp`): one JSON-RPC message a line from
// the agent on standard input, posted to the install's /mcp with the
// checkout's login, each answer written back as one compact line. It answers
// a claim itself in a view-only (--all) session, routes a call naming
// another repo to the saved login that holds it, gives `watch` and `my_work`
// the bound repo, patches the `initialize` answer, and after the first
// initialize starts the work follower. Calls the install client, login
// choice and bridge texts; called by the `mcp` arm.

#include <cstdio>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "cli/client/login.hpp"
#include "cli/client/work_follower.hpp"

namespace halvorix::cli {

// {"error":{"code":-32000,"message":M},"id":I,"jsonrpc":"2.0"}, one line.
std::string rpc_error_answer(const nlohmann::json& id, std::string_view message);

inline constexpr const char* kViewOnlyClaim =
    "halvorix mcp --all is view-only: it does not take work. Start `halvorix mcp` inside the repo to claim its work.";

struct BridgeSetup {
  FollowerSetup follower;  // how the follower calls and waits
  std::FILE* err = stderr;
};

// Relays until `in` ends (success) or a fatal error (reading input that is
// not UTF-8, writing output, making a client).
Status mcp_stdio_bridge(const LoginInUse& login, std::istream& in, std::FILE* out,
                        const BridgeSetup& setup = {});

}  // namespace halvorix::cli
