#pragma once
// The host-op dispatcher: the ops of scope `admin`, which belong to the
// install rather than to one tenant (the tenants themselves, the host's
// tokens, updates, backends, machines, the host's files, tasks, cloud links,
// backups, the UI and first-run setup). A call is checked (the row, its
// scope, the caller's `admin`, the arguments), `now` is read once, and the
// arm of the op's name runs; a row without an arm answers that it is not
// available in this build.
//
// Called by the op layer's target switch (API, MCP and `halvorix call` on
// the host), the host pages' op runner and the in-process runner of host
// calls (daemon/boot/host_call.hpp). The arms live one file a family
// (host_arms.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

struct Home;
struct OpSpec;
struct TokenHolder;
struct HostAlarmFeed;

// What every host op is given: the install's home (its store, from which a
// tenant's view is made, and its secret store) and the host feed.
struct HostOpCtx {
  const Home& home;
  std::shared_ptr<HostAlarmFeed> feed;
};
// The context of the home, with this process's feed of it.
HostOpCtx host_op_ctx(const Home& home);

// What an arm receives.
struct HostCall {
  const HostOpCtx& ctx;
  const TokenHolder& caller;
  const OpSpec& op;
  const nlohmann::json& args;
  uint64_t now = 0;  // whole seconds, read once after the checks
};
using HostArm = Result<nlohmann::json> (*)(const HostCall& call);

// Runs one host op for the caller.
Result<nlohmann::json> dispatch_host_op(const HostOpCtx& ctx, const TokenHolder& caller, std::string_view op,
                                        const nlohmann::json& args);
Result<nlohmann::json> dispatch_host_op(const Home& home, const TokenHolder& caller, std::string_view op,
                                        const nlohmann::json& args);

// The op error of a host op whose arm, or a part it needs, is not in this
// build: "`{op}` is listed but not wired: it is not available in this build".
Error host_op_not_wired(std::string_view op);
// Whether this build carries an arm for the host op.
bool host_op_wired(std::string_view op);

// The engine text of the daemon now answering on this host (its /healthz
// `engine` at the local address of the UI setup); this program's own version
// when there is no address, no answer or no such text.
std::string running_engine_text(const std::filesystem::path& home);

}  // namespace halvorix::daemon
