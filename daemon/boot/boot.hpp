#pragma once
// The body of `halvorix daemon`: an opened home becomes a running daemon. The
// boot takes the home's lock, starts every tenant (its service and loop
// thread), the watchdog, the UI's TLS state, the listening socket and the
// run file, prints the serving banner, and then keeps the main thread in a
// loop of 5-second rounds that starts tenants added since and, every sixth
// round, renews the UI's certificate, delivers the host's alarms and moves
// the listener when the UI's address changed. The process installs no signal
// handler: it ends when its service manager or supervisor stops it, and the
// next daemon adopts the work.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/boot/health_listener.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/web/listener.hpp"

namespace halvorix::daemon {

struct DaemonOptions {
  // Where to listen when setup has placed the UI nowhere.
  std::string bind = "127.0.0.1:7171";
  // Hosts `<tenant>.<domain>` name their tenant.
  std::optional<std::string> domain;
  // The running release.
  std::string version;
};

// What `HALVORIX_ROLES` asks this process to serve.
struct Roles {
  bool engine = false;
  bool web = false;
  bool hub = false;
  friend bool operator==(const Roles&, const Roles&) = default;
};

// A comma-separated list of engine, web and hub (white space around items
// ignored, a role named twice counted once); blank: engine and web. A list
// without web is refused.
Result<Roles> parse_roles(std::string_view text);
// `HALVORIX_ROLES`, unset or not valid text counting as empty.
Result<Roles> roles_from_env();

// The public site's path prefix: empty for a hub with a domain, "/site"
// under `HALVORIX_SITE_PREVIEW`, else none.
std::optional<std::string> site_base_path(bool hub, bool has_domain, bool preview);

// The lines the start prints for tokens minted before kinds (each given its
// kind on the way): "access host: {}" for the host's, then "access {}: {}"
// for each tenant's in the tenants' order. A token store that does not read
// ends the gathering with its error.
Result<std::vector<std::string>> token_notice_lines(const Home& home);

// The tenant's service, its boot handle on the secret store given.
Result<LiveTenant> build_tenant_service(const Home& home, std::string_view tenant);

// Starts every tenant of the home that is not live yet; gives how many. Each
// new tenant knows the UI's address (`ui_url`) before its threads start, so
// its first statuses link to the UI as every later one does.
Result<size_t> boot_daemon(const Home& home, LiveTenants& live, LoopServices& loops,
                           const std::optional<std::string>& domain, const std::string& ui_url);

// The listening socket and where it is reached.
struct Listening {
  ListenerHandle listener;
  std::string bind;   // the address asked for
  std::string reach;  // the run file's address
  // The token files the run file went without at its last write.
  std::vector<UnreadableTokens> unreadable_tokens;
};

// Says each token file the run file went without, once while the same
// failure lasts; `said` keeps what was said.
void say_unreadable_tokens(const std::vector<UnreadableTokens>& unreadable, std::set<std::string>& said);

// Publishes the run file for a bound socket and starts answering on it.
Result<Listening> serve_on(const Home& home, ListenSocket socket, std::string bind,
                           const std::vector<std::string>& tenants,
                           const std::shared_ptr<const ListenerContext>& context);

// The main loop's re-bind: when the UI's address is no longer the one bound
// (and not the last that failed), the listener moves there; when that fails
// it says so, remembers the address and binds the old one again. Fails only
// when no socket can be had or served.
Status follow_ui_address(const Home& home, Listening& listening, std::string& last_failed, const std::string& wanted,
                         const std::vector<std::string>& tenants,
                         const std::shared_ptr<const ListenerContext>& context);

// Tells every live tenant the UI's URL.
void tell_ui_base(const LiveTenants& live, const std::string& url);

// One part this build does not have yet, in the words the start-up line and
// the README's "What it does not do" say it, with the ops that would do its
// work (each answers 501 until the part lands, and the row goes with it).
struct NotInBuild {
  std::string_view words;
  std::span<const std::string_view> ops;
};
// The parts, in the order they are said.
std::span<const NotInBuild> not_in_build();

// What this build does not start yet, said once after the banner: the parts
// above, and host alarms to the host's hooks while nothing delivers them.
std::string not_started_line();

// Runs the daemon; returns only with the error that ended it.
Status serve_daemon(const Home& home, const DaemonOptions& options);

}  // namespace halvorix::daemon
