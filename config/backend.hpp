#pragma once
// A backend: one place where checks run, declared by name in the backends
// file. This machine (`local`), a machine reached over ssh (`ssh`), the
// Brindlow runner service (`brindlow`), a machine that joined the install
// (`host`), or machines started in an EC2 account (`ec2`).
//
// The record holds the file's 40 keys, plus what binding a copy to a
// tenant sets; the values derived from it (size, prices, cache, API root)
// and the tenant binding are here too.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/record_members.hpp"
#include "config/backend_parts.hpp"
#include "config/ec2_settings.hpp"
#include "config/tuning.hpp"

namespace halvorix::base {
class JsonIn;
class JsonOut;
class YamlNode;
class YamlCtx;
class YamlValue;
}  // namespace halvorix::base

namespace halvorix::config {

enum class Kind : uint8_t { local, ssh, brindlow, host, ec2 };
std::string_view kind_word(Kind k);

// How many checks run at once: 0 when the file does not say (the kind's
// default is then put in by the backends file's reader); a 0 written in the
// file is refused.
struct Capacity {
  uint32_t n = 0;
  constexpr Capacity() = default;
  constexpr Capacity(uint32_t v) : n(v) {}  // NOLINT: a count like any other
  constexpr operator uint32_t() const { return n; }
  // Not named: left out where the entry is written.
  constexpr bool empty() const { return n == 0; }
};

struct Backend {
  HALVORIX_MEMBERS_OUT_OF_LINE(Backend);

  Kind kind = Kind::local;
  bool enabled = true;
  std::optional<std::string> host;
  std::vector<std::string> ssh_command;
  std::vector<std::string> prefix;
  std::optional<std::string> run_as;
  bool unsafe_same_user = false;
  std::string workdir;
  std::optional<std::string> source;
  double price_per_min = 0;
  Capacity capacity;
  double slowness = 1.0;
  double disk_gb = 0;
  double memory_gb = 0;
  uint8_t disk_pause = 80;
  std::map<std::string, Tool> tools;
  std::vector<std::string> path;
  std::map<std::string, std::string> env;
  std::vector<std::string> commands;
  Billing billing = Billing::per_minute;
  uint64_t min_billed_secs = 0;
  std::map<std::string, double> prices;
  std::optional<std::string> size;
  std::optional<Lifecycle> lifecycle;
  std::optional<double> start_latency_secs;
  uint64_t max_job_secs = 0;
  std::optional<Limits> limits;
  double reference_price = 0;
  std::optional<std::string> key_file;
  std::optional<std::string> key_secret;
  std::optional<std::string> cli;
  std::optional<std::string> api_url;
  std::optional<std::string> fetch_token_file;
  std::map<std::string, Binary> binaries;
  std::optional<double> max_cpu_pressure;
  std::optional<Tuning> control;
  std::optional<Cache> cache;
  std::optional<Bundles> bundles;
  std::optional<Settings> provider;
  std::map<std::string, Service> services;

  // Not read from the file: set when a copy is bound to a tenant.
  std::optional<std::string> bound_tenant;
  std::optional<std::string> shared_workdir;   // the configured workdir, trailing '/' cut
  std::optional<std::string> run_as_template;  // the configured run_as
  bool cache_off = false;                      // the cache is off for this copy
  bool one_tenant = false;                     // its machine runs one tenant's work at a time
  std::optional<std::string> api_key;          // the key `key_secret` names, resolved; never written

  friend bool operator==(const Backend&, const Backend&) = default;
};

// The backends file: one key, `backends`, naming each backend.
struct Backends {
  std::map<std::string, Backend> backends;
};

// Dollars a minute of the runner service, by size.
inline constexpr std::array<std::pair<std::string_view, double>, 4> kBuiltInRunnerPrices{
    {{"small", 0.0025}, {"medium", 0.005}, {"large", 0.01}, {"xlarge", 0.02}}};
// The runner service's API root when a backend names none.
inline constexpr std::string_view kRunnerServiceApiRoot = "https://api.brindlow.io";
// The accounts that tenants' checks run as on a joined host.
inline constexpr std::string_view kCheckUserPrefix = "halvorix-check-";
inline constexpr size_t kUserNameMaxBytes = 32;

// A runner lives for one job: `lifecycle: ephemeral`, or a brindlow backend
// that does not say.
bool is_ephemeral(const Backend& b);
// The capacity a backend takes when the file gives none.
uint32_t default_capacity(const Backend& b);

// `size`, else "small" for brindlow and "large" for the other kinds.
std::string backend_size(const Backend& b);
// `api_url`, else the runner service's root; trailing '/' cut.
std::string backend_api_url(const Backend& b);
// Dollars a minute by size (brindlow: the built-in prices under the file's).
std::map<std::string, double> backend_prices(const Backend& b);
// The price of the backend's size, else `price_per_min`.
double backend_price_per_min(const Backend& b);
// Owned machines are known; rented ones only when priced above 0.
bool backend_price_known(const Backend& b);
// The cache store, unless absent or switched off for this copy.
std::optional<Cache> backend_cache(const Backend& b);

// A copy bound to the tenant: its own workdir and user where the local
// backend runs each tenant as its own user, the tenant's check account on a
// joined host, `{tenant}` filled in `run_as`.
Backend backend_for_tenant(const Backend& b, std::string_view tenant);
// A copy made per tenant, bound again to another tenant; none when the
// backend was not made per tenant.
std::optional<Backend> rebind_backend(const Backend& b, std::string_view tenant);
// "halvorix-check-<tenant>", shortened with a digest when longer than 32 bytes.
std::string check_user_name(std::string_view tenant);
// How the operator makes a user that checks run as, in the words every
// message about one gives: the user with a home of its own, and the sudo
// rule that lets the daemon's user start its job shell as it.
std::string check_user_how(std::string_view user);

std::map<std::string, Backend> enabled_backends(const std::map<std::string, Backend>& backends);
// Local backends that run checks as the daemon's own user, in name order.
std::vector<std::string> local_unsafe_backend_names(const std::map<std::string, Backend>& backends);
// Takes every backend's cache store away; the names of those that had one.
std::vector<std::string> cached_backend_names(std::map<std::string, Backend>& backends);

// 1 to 32 of a-z, 0-9, '_', '-', '.', beginning with a-z or '_'; not "root".
bool is_unprivileged_user_name(std::string_view s);
// https://, or plain http:// to localhost, 127.0.0.1 or ::1.
bool is_https_or_loopback_url(std::string_view s);

}  // namespace halvorix::config

template <>
struct halvorix::base::Codec<halvorix::config::Kind> {
  static halvorix::Result<halvorix::config::Kind> read_yaml(const YamlNode& n, YamlCtx& ctx);
  static halvorix::Result<halvorix::config::Kind> read_yaml_value(const YamlValue& v, YamlCtx& ctx);
  static YamlValue write_yaml(const halvorix::config::Kind& v);
  static halvorix::Result<halvorix::config::Kind> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const halvorix::config::Kind& v);
};

template <>
struct halvorix::base::Codec<halvorix::config::Capacity> {
  static halvorix::Result<halvorix::config::Capacity> read_yaml(const YamlNode& n, YamlCtx& ctx);
  static halvorix::Result<halvorix::config::Capacity> read_yaml_value(const YamlValue& v, YamlCtx& ctx);
  static YamlValue write_yaml(const halvorix::config::Capacity& v);
  static halvorix::Result<halvorix::config::Capacity> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const halvorix::config::Capacity& v);
};

template <>
struct halvorix::base::Shape<halvorix::config::Backend> {
  using T = halvorix::config::Backend;
  static constexpr std::string_view name = "Backend";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("kind", &T::kind, must),
      key("enabled", &T::enabled),
      key("host", &T::host),
      key("ssh_command", &T::ssh_command),
      key("prefix", &T::prefix),
      key("run_as", &T::run_as),
      key("unsafe_same_user", &T::unsafe_same_user),
      key("workdir", &T::workdir),
      key("source", &T::source),
      key("price_per_min", &T::price_per_min),
      key("capacity", &T::capacity, omit_empty),
      key("slowness", &T::slowness),
      key("disk_gb", &T::disk_gb),
      key("memory_gb", &T::memory_gb),
      key("disk_pause", &T::disk_pause),
      key("tools", &T::tools),
      key("path", &T::path),
      key("env", &T::env),
      key("commands", &T::commands),
      key("billing", &T::billing),
      key("min_billed_secs", &T::min_billed_secs),
      key("prices", &T::prices),
      key("size", &T::size),
      key("lifecycle", &T::lifecycle),
      key("start_latency_secs", &T::start_latency_secs),
      key("max_job_secs", &T::max_job_secs),
      key("limits", &T::limits),
      key("reference_price", &T::reference_price),
      key("key_file", &T::key_file),
      key("key_secret", &T::key_secret),
      key("cli", &T::cli),
      key("api_url", &T::api_url),
      key("fetch_token_file", &T::fetch_token_file),
      key("binaries", &T::binaries),
      key("max_cpu_pressure", &T::max_cpu_pressure),
      key("control", &T::control),
      key("cache", &T::cache),
      key("bundles", &T::bundles),
      key("provider", &T::provider),
      key("services", &T::services)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Backends> {
  using T = halvorix::config::Backends;
  static constexpr std::string_view name = "Backends";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("backends", &T::backends, must)};
};
