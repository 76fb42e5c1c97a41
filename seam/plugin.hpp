#pragma once
// The plugin seam: an executable on the daemon's host that does one outside
// effect for the install (today the notify seam, which delivers a notice
// wherever the operator's program sends it). Each call runs the program once
// with the seam's name as its only argument and only PATH in its
// environment, hands it one JSON request {"args", "verb"} on standard input
// and reads one JSON reply {"ok"} or {"error"} from standard output, under a
// deadline. Called by the notification channels for a hook whose target is a
// plugin.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "seam/notice.hpp"

namespace halvorix::seam {

struct Plugin {
  std::string path;  // the executable
  std::string name;  // the seam's name, its only argument ("notify")
  std::chrono::nanoseconds deadline = std::chrono::seconds(600);
  nlohmann::json config = nlohmann::json::object();  // given with every notify call
};

// The reply's `ok` value, or the error: the run's own (it could not start,
// overran its deadline, held its output open) under "plugin {path} `{verb}`",
// a reply that is not JSON, a reply's `error`, or a reply with neither.
Result<nlohmann::json> call_plugin(const Plugin& plugin, std::string_view verb, const nlohmann::json& args);

// Calls the plugin with the verb "send" and {"config", "notice"}; the `ok`
// value is dropped.
Status send_notice(const Plugin& plugin, const Notice& notice);

}  // namespace halvorix::seam
