#pragma once
// One operation of the op table run as this machine's install operator, its
// answer printed as short lines; and the router that sends an operation to
// this machine's install (host mode) or, through a login, to a remote one.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "cli/ci_run.hpp"
#include "cli/outcome.hpp"

namespace halvorix::cli {

// Runs the op on this home's install and prints its lines.
Outcome run_host_op(const std::optional<std::string>& tenant, std::string_view op, const nlohmann::json& args);
// The lines printed for an answer of the op.
std::vector<std::string> host_op_lines(std::string_view op, const nlohmann::json& answer);
// Calls of ops on one install: this home's (host mode) or the login's.
using InstallCaller = OpCall;
// The install ops go to, found once (the home opened, or the login chosen)
// for every call made through it.
Result<InstallCaller> install_caller(bool host_mode, const std::optional<std::string>& tenant);
// The answer of the op, here (host mode) or at the login's install.
Result<nlohmann::json> call_on_install(bool host_mode, const std::optional<std::string>& tenant, std::string_view op,
                                       const nlohmann::json& args);
std::string token_use_hint(const std::optional<std::string>& address);
// Indented two spaces a level, members sorted by key.
std::string pretty_json(const nlohmann::json& value);

// The whole of standard input as UTF-8 text.
Result<std::string> read_stdin_text();

}  // namespace halvorix::cli
