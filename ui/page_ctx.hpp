#pragma once
// What every page renderer receives: the op call (an operation's name and
// JSON arguments in, its JSON answer or an error out), who is signed in, the
// tenant, the program's version, the fleet a hub shows the page for, the
// viewer's scopes and the time now, taken once for the request.
//
// Pages run their operations through the op call one after another on the
// request's thread, read the answers leniently, and build HTML; they keep
// nothing between requests and take no locks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::ui {

using OpCall = std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)>;

struct FleetDaemon {
  std::string name;
  uint64_t alarm_count = 0;
  bool online = true;
};

// Given only for a page shown on behalf of an organisation's fleet on a hub.
struct FleetView {
  std::string org_name;
  std::vector<FleetDaemon> daemons;
  std::string hub_base;
  std::optional<std::string> current_daemon;
};

struct PageCtx {
  OpCall op;
  std::string user_name;
  std::string tenant_id;
  std::string version_text;
  std::optional<FleetView> fleet_view;
  std::vector<std::string> scopes;
  uint64_t now = 0;

  // The op call with arguments; an error when no call is set.
  Result<nlohmann::json> call(std::string_view name, const nlohmann::json& args) const;
  Result<nlohmann::json> call(std::string_view name) const;
};

// Whether this build answers the op (its row is wired).
bool op_answered(std::string_view op);
// Whether the session may call the op and this build answers it: the op's
// row is wired, the session's scopes reach it as the op call path judges
// them, and an op only people call is not offered to an agent's token. A
// page offers an action only when this holds.
bool session_may(const PageCtx& ctx, std::string_view op);

// The text a page shows for a failed operation.
std::string op_error_text(const Error& error);
// Whether the operation failed because this build does not answer it yet.
bool op_not_in_build(const Error& error);
// The one line a page shows where a later build fills it in:
// "<p class="dim later">{text}</p>", the text escaped.
std::string later_line(std::string_view text);

// 3 "admin", 2 "manage", 1 "operate" or "agent", 0 otherwise.
uint8_t role_level(const std::vector<std::string>& scopes);
// "Viewer", "Developer", "Maintainer", "Operator".
std::string_view role_word(uint8_t level);

}  // namespace halvorix::ui
