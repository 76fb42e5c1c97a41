#pragma once
// The small texts and JSON edits of the agent bridge (`halvorix mcp`): the
// sentence that says what a session is bound to, the patch of the install's
// `initialize` answer, the bound repo given to `watch` and `my_work` calls,
// and the meta object of a pushed notification. Called by mcp_bridge and
// work_follower.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/client/login.hpp"

namespace halvorix::cli {

// The one sentence telling which tenant, address, holder and repo a bridge
// session is bound to.
std::string binding_text(const LoginInUse& login);

// Adds the channel and logging capabilities and the bridge's instructions to
// the `result` of an `initialize` answer (in place).
void patch_initialize_answer(nlohmann::json& result, std::string_view binding);

// Gives a `tools/call` of `watch` or `my_work` the bound repo when its
// arguments name none (or null); whether the message changed.
bool scope_call_to_repo(nlohmann::json& message, std::string_view bound_repo);

// Whether the op is known, needs the read or agent scope and takes `repo`.
bool op_takes_repo(std::string_view op);

// The arguments with `repo` set when one is given.
nlohmann::json with_repo_arg(nlohmann::json args, const std::optional<std::string>& repo);

// {kind, and repo/from/state/change copied from the source when they have
// the right type}; `change` as decimal text.
nlohmann::json channel_meta(std::string_view kind, const nlohmann::json& source);

// Waits at most 5 s (20 sleeps of 250 ms), returning as soon as `flag` is set.
void wait_for_flag(const std::atomic<bool>& flag);

}  // namespace halvorix::cli
