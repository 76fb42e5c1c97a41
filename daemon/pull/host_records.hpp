#pragma once
// The install's records of joined compute hosts, in `hosts/` of its home
// (mode 0700): one `h_<12 hex>.json` per host, `settings.json` (trusted
// proxies and per-tenant quotas), `tokens.json` (join_tokens.hpp) and the
// `.lock` of the hosts lock that every writer holds (a process-wide lock,
// then an exclusive file lock, so commands on the same home are kept out
// too). Also the views the API shows, removal, the update when a host
// connects, and the client address judged through trusted proxies. Files
// are pretty JSON with two-space indents, written whole with mode 0600.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/pull/host_links.hpp"
#include "daemon/pull/net_address.hpp"
#include "daemon/web/http.hpp"
#include "exec/remote/host_wire.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

struct Host {
  std::string id;
  std::string name;
  std::string key;  // standard base64 of the Ed25519 public key
  std::optional<std::string> tenant;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> reported;
  uint64_t joined = 0;
  std::string token;
  HostState state = HostState::active;
  std::string workdir;
  std::string address;
  exec::Report facts;
  uint64_t last_seen = 0;
  // Checks at once, as the operator set it for this machine; none or 0:
  // its own headroom decides. Left out of the file when none.
  std::optional<uint32_t> capacity;
};

// The install-wide settings of joined hosts (`hosts/settings.json`).
struct HostsConfig {
  std::vector<std::string> proxies;
  std::map<std::string, uint32_t> quota;
};

// How many of the hosts serve the tenant (a host without a tenant never
// counts).
size_t count_tenant_hosts(const std::vector<Host>& hosts, std::string_view tenant);

// What a request is judged to come from; none: a trusted proxy did not say.
using PeerAddress = std::optional<IpAddress>;

Result<fs::path> hosts_dir(const fs::path& home);

// The hosts lock, held while its guard lives.
class HostsLock {
 public:
  HostsLock(HostsLock&& o) noexcept;
  HostsLock& operator=(HostsLock&&) = delete;
  ~HostsLock();

 private:
  friend Result<HostsLock> lock_hosts(const fs::path& home);
  HostsLock(fs::path home, bound::CheckedGuard guard, int fd);
  fs::path home_;
  bound::CheckedGuard guard_;
  int fd_ = -1;
};
Result<HostsLock> lock_hosts(const fs::path& home);
void forget_hosts_cache(const fs::path& home);

std::string host_json_text(const Host& h);
Result<Host> read_host_json(std::string_view text);

// Every host, by name; a file that does not read is left out with a line.
std::vector<Host> list_hosts(const fs::path& home);
// None for an unknown host or an id not of the form "h_" and hex digits.
Result<std::optional<Host>> load_host(const fs::path& home, std::string_view id);
Status save_host(const fs::path& home, const Host& host);
Result<Host> set_host_state(const fs::path& home, std::string_view id, HostState state,
                            const std::optional<std::string>& tenant);
Result<Host> remove_host(const fs::path& home, std::string_view id, const std::optional<std::string>& tenant);
Result<std::vector<Host>> remove_token_hosts(const fs::path& home, std::string_view token_id,
                                             const std::optional<std::string>& tenant);
Status note_host_connect(const fs::path& home, std::string_view id, const exec::Report& facts, uint64_t now);
exec::Report clean_host_facts(exec::Report facts);

nlohmann::json host_view(const Host& host);
nlohmann::json hosts_list_view(const fs::path& home, const std::optional<std::string>& tenant,
                               const std::optional<std::string>& token_id);

HostsConfig load_hosts_config(const fs::path& home);
Result<HostsConfig> set_hosts_config(const fs::path& home, const std::optional<std::vector<std::string>>& proxies,
                                     const std::optional<std::pair<std::string, uint32_t>>& quota);
PeerAddress client_address(const fs::path& home, const IpAddress& peer, const HttpHeaders& headers);

// How long a link may be silent before its host counts as lost (the links'
// own limit, 45 s unless the host service was made with another). Set when
// this process serves host links: a process that does not knows of no link
// and so counts no host lost.
void set_host_loss_time(std::chrono::seconds loss);
std::chrono::seconds host_loss_time();
// The hosts that take work (active or draining) with no live link and not
// heard from for the loss time or longer; `silent_secs` since they were.
// None in a process that serves no host links.
struct LostHost {
  Host host;
  uint64_t silent_secs = 0;
};
std::vector<LostHost> lost_hosts(const fs::path& home, uint64_t now);

// Gives placement the joined hosts as backends of kind host ("host-{name}").
void install_joined_hosts_reader();

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Host> {
  using R = daemon::Host;
  static constexpr std::string_view name = "Host";
  static constexpr auto keys = KeyList{
      key("id", &R::id, must),           key("name", &R::name, must),       key("key", &R::key, must),
      key("tenant", &R::tenant, omit_empty), key("labels", &R::labels),     key("reported", &R::reported),
      key("joined", &R::joined, must),   key("token", &R::token, must),     key("state", &R::state),
      key("workdir", &R::workdir, must), key("address", &R::address),       key("facts", &R::facts),
      key("last_seen", &R::last_seen),   key("capacity", &R::capacity, omit_empty)};
};

template <>
struct Shape<daemon::HostsConfig> {
  using R = daemon::HostsConfig;
  static constexpr std::string_view name = "Settings";
  static constexpr auto keys = KeyList{key("proxies", &R::proxies), key("quota", &R::quota)};
};

}  // namespace halvorix::base
