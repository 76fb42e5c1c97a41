#pragma once
// The work follower of the agent bridge: asks the install for the token's
// open work (`my_work`) until it gives a cursor, then long-polls `watch`
// with `mine` for ever, and pushes each work item and each event about the
// token's own changes to the agent as two notification lines. Started once
// by mcp_bridge; calls the install through the op client.

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "cli/client/login.hpp"

namespace halvorix::cli {

// Standard output of the bridge, shared by the input loop and the follower:
// every line (or notification pair) is written and flushed under the lock.
struct BridgeOutput {
  std::FILE* out = stdout;
  std::mutex lock;
  // Writes the lines, each ended by "\n", and flushes, under the lock.
  Status write_lines(std::initializer_list<std::string_view> lines);
};

// Runs one operation of the install with the login (call_install_op).
using OpCaller = std::function<Result<nlohmann::json>(const Login&, std::string_view, const nlohmann::json&)>;
// The pause between calls that gave nothing to go on: wait_for_flag.
using FlagWait = std::function<void(const std::atomic<bool>&)>;

struct FollowerSetup {
  OpCaller call;  // none: call_install_op
  FlagWait wait;  // none: wait_for_flag
  std::FILE* err = stderr;
};

// The channel notification and the log message of one event, as written.
std::string channel_line(std::string_view text, const nlohmann::json& meta);
std::string log_line(std::string_view text, std::string_view level, const nlohmann::json& meta);

// Writes the two lines of one event; write failures are ignored.
void notify_agent(BridgeOutput& out, std::string_view kind, std::string_view text, std::string_view level,
                  const nlohmann::json& source);

// Returns when it sees `stop` set.
void follow_my_work(const LoginInUse& login, const std::optional<std::string>& repo, BridgeOutput& out,
                    const std::atomic<bool>& stop, const FollowerSetup& setup = {});

}  // namespace halvorix::cli
