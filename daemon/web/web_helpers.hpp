#pragma once
// Small helpers of the web module that other parts of the daemon call:
// links to a change's page, the file of a tenant's fair-share usage, the
// word rule of host labels, the cleaning of short texts a joining host
// sends, the holder kind word and the test for the agent scope; the
// processor pressure a compute host's agent steers by and the callback that
// wakes a tenant's service.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/tokens.hpp"
#include "exec/cpu_grant.hpp"

namespace halvorix::daemon {
struct TenantService;
}

namespace halvorix::daemon {

// "{base}/move?repo={}&from={}&head={}", the base without trailing slashes.
std::string move_url(std::string_view base, std::string_view repo, std::string_view from, std::string_view head);
std::string move_check_url(std::string_view base, std::string_view repo, std::string_view from,
                           std::string_view head, std::string_view check);
// `{dir}/backends-state/fair-{tenant}.json`, every byte of the name other
// than an ASCII letter, digit or `-` as `_`.
std::filesystem::path fair_usage_path(const std::filesystem::path& dir, std::string_view tenant);
// 1 to 63 bytes of ASCII letters, digits and `-_.:/`.
bool is_label_word(std::string_view text);
// "human" or "agent", case-sensitive.
Result<TokenKind> parse_holder_kind(std::string_view word);
// A scope by its exact word; else "no scope `{}` (read, operate, manage,
// agent, admin)".
Result<TokenScope> parse_scope_word(std::string_view word);
// The path itself (a link is not followed) is a directory owned by `uid`
// with permission bits exactly 0700 (set-id and sticky bits unread); else
// "{path} is not its user's own 0700 dir (owner {}, mode {}): refused", or
// "{path}: {error}" when its status does not read.
Status check_private_dir(const std::filesystem::path& path, uint32_t uid);
bool scopes_include_agent(const TokenScopes& scopes);
// Control characters removed, then cut to at most 64 bytes at a character
// boundary.
void clean_short_text(std::string& text);

// This machine's processor pressure in percent, with the load sample's
// second figure (its memory pressure) when there is a sample. From the load
// sample: its CPU pressure figure, else from its one-minute load L over its
// processors N (below 2 counting as 1): 0 when L <= N, else (L - N) / L * 100.
// Without a sample (no /proc): `sysctl -n vm.loadavg` under 5 s, the first
// decimal of its output as L over `cpus`, and no second figure. None when
// neither reads.
struct CpuPressure {
  double percent = 0;
  std::optional<double> second;
};
std::optional<CpuPressure> machine_cpu_pressure(uint32_t cpus, const std::string& proc_root = "/proc",
                                                const std::string& sysctl = "/usr/sbin/sysctl");
// (L - N) / L * 100 above N, else 0; N below 2 counts as 1.
double pressure_from_load(double load, uint32_t cpus);

// The compute host agent's processor-grant controller: the meter for the
// processors this process may use, with the default tuning, and this
// machine's pressure source for the same count.
struct HostGrantController {
  std::shared_ptr<exec::LoadMeter> meter;
  std::function<std::optional<CpuPressure>()> pressure;
};
HostGrantController host_grant_controller();

// A callback that marks a repo of the tenant due for a pass while the
// tenant's service lives; once it is gone the call does nothing. It holds
// the service weakly, so it never keeps a stopped tenant's service alive.
using ServiceWake = std::function<void(std::string_view repo, std::string_view reason)>;
ServiceWake service_wake_callback(const std::shared_ptr<TenantService>& service);

}  // namespace halvorix::daemon
