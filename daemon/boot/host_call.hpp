#pragma once
// Ops on the daemon's own host: the command line on the machine where an
// install lives runs an op without a saved login. When the home's daemon
// runs, the op goes to it with the host's own token from the run file; when
// none runs, the op runs in this process while it holds the daemon lock, so
// that no daemon starts in the middle of it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

struct Home;
struct TokenHolder;

// Sends an op over HTTP to a running daemon: (base url, token, op, args).
using HostCallSender = std::function<Result<nlohmann::json>(std::string_view url, std::string_view token,
                                                            std::string_view op, const nlohmann::json& args)>;

// Runs the op here or at the running daemon. `sender` defaults to a POST of
// "{url}/api/{op}" with the host token.
Result<nlohmann::json> host_call(const Home& home, const std::optional<std::string>& tenant, std::string_view op,
                                 const nlohmann::json& args, const HostCallSender& sender = {});
// Runs the op in this process as the caller `host`.
Result<nlohmann::json> run_host_call_here(const Home& home, const std::optional<std::string>& tenant,
                                          std::string_view op, const nlohmann::json& args);
// The UI's URL: setup.json's `url`, else the running daemon's health answer.
std::optional<std::string> daemon_ui_url(const Home& home);

// The op runner given to the host pages: an error becomes its text with its
// causes. Each call goes through the host-op dispatcher with the page's
// caller, whose scopes it checks (a caller without `admin` is refused).
using HostPageOpRunner = std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)>;
HostPageOpRunner host_page_op_runner(const Home& home, TokenHolder caller);
// The same for a caller known by name alone: the install's signed-in
// operator (admin, by a session), whom the page has already checked.
HostPageOpRunner host_page_op_runner(const Home& home, std::string caller);

}  // namespace halvorix::daemon
