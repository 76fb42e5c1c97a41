#pragma once
// The choices of each first-run setup step put into force: the address, the
// tenants, the compute (this machine, a runner service or an ssh host added
// to the install's backends file, or one removed), the forge token, the
// repos, the webhooks, the update channel, the cloud link and the coding
// agent. Each runs the install's own ops as the caller "setup" and then
// records its step. Called by the console setup wizard (and the web one).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::daemon {

struct Home;

// The address of the hosted cloud relay, and of the signed releases' site.
inline constexpr std::string_view kHostedDomain = "halvorix.dev";
inline constexpr std::string_view kDefaultRelay = "https://halvorix.dev";
inline constexpr std::string_view kDefaultDownloadSite = "https://halvorix.dev";

// What a choice gives back to show: its lines, the agent's token (shown
// once) and the UI address the install now serves.
struct StepOutcome {
  std::vector<std::string> lines;
  std::optional<std::string> token;
  std::optional<std::string> ui_address;
};

// Runs one of the install's ops as the setup: a host op, or a tenant's op
// for the tenant named.
using SetupOpRunner = std::function<Result<nlohmann::json>(const std::optional<std::string>& tenant,
                                                           std::string_view op, const nlohmann::json& args)>;

struct SetupContext {
  std::filesystem::path home;
  SetupOpRunner run;
  std::function<Result<std::vector<std::string>>()> tenants;  // the install's tenant names
};

// The setup's context for a home: its ops go to the running daemon, or run
// here under the daemon lock when none runs.
SetupContext setup_context(const Home& home);

Result<StepOutcome> apply_address_choice(const SetupContext& ctx, const nlohmann::json& address,
                                         const std::optional<std::string>& current);
Result<StepOutcome> apply_tenant_choice(const SetupContext& ctx, std::string_view name);
Result<StepOutcome> apply_forge_choice(const SetupContext& ctx, std::string_view tenant, std::string_view token);
Result<StepOutcome> apply_repo_choice(const SetupContext& ctx, std::string_view tenant, std::string_view repo,
                                      std::string_view forge, std::string_view root, std::string_view config);
Result<StepOutcome> apply_webhooks_choice(const SetupContext& ctx, std::string_view tenant,
                                          const std::optional<std::string>& url);
Result<StepOutcome> apply_updates_choice(const SetupContext& ctx, std::string_view tenant, std::string_view source,
                                         std::string_view pin);
Result<StepOutcome> apply_cloud_choice(const SetupContext& ctx, std::string_view tenant, std::string_view url);
Result<StepOutcome> apply_agent_choice(const SetupContext& ctx, std::string_view tenant, std::string_view who);

// ---- the compute step --------------------------------------------------------

// A kind a "provider" choice may name.
struct SetupProvider {
  std::string_view kind;
  std::string_view title;
  std::string_view about;
  std::string_view sizes;  // empty: no size classes
  uint32_t capacity = 1;   // the default
  bool needs_key = false;
  bool needs_host = false;
};
std::span<const SetupProvider> setup_providers();

Result<StepOutcome> add_this_machine(const SetupContext& ctx, std::string_view name, std::string_view user,
                                     std::string_view workdir);
Result<StepOutcome> add_provider_backend(const SetupContext& ctx, std::string_view kind, std::string_view name,
                                         std::string_view size, std::string_view host, std::string_view capacity,
                                         std::string_view key);
Result<StepOutcome> remove_host_backend(const SetupContext& ctx, std::string_view name);
// The backends the install's backends file declares; none when it is
// missing, unreadable or not a backends file.
std::map<std::string, config::Backend> read_host_backends(const std::filesystem::path& home);

// The home of a user of this machine: /etc/passwd (the file given), else
// `dscl`; none when neither tells.
std::optional<std::string> user_home_of(std::string_view user, const std::filesystem::path& passwd);

}  // namespace halvorix::daemon
