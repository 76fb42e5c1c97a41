#pragma once
// The forge-client factory of a tenant: it turns a repo's forge settings into
// the Forge client and the environment that lets git reach the same forge with
// the same token. The factory is where the tenant's forge token leaves the
// sealed secret store: once into the client's HTTP layer and once into git's
// environment as an extra HTTP header (GIT_CONFIG_COUNT / GIT_CONFIG_KEY_0 /
// GIT_CONFIG_VALUE_0), so the token never stands in a command line, a URL or
// a git configuration file. Git gets the client's trust with it.
//
// Each client keeps its API budget in a directory of its own under
// <home>/etags/<tenant>: per own token secret, per API root, per guest.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "forge/call_budget.hpp"
#include "forge/forge.hpp"
#include "forge/forge_root.hpp"
#include "forge/transport.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::forge {

namespace fs = std::filesystem;

// A repo's forge: "github" (root optional: GitHub's own) or "gitea".
struct ForgeSettings {
  std::string kind = "github";
  std::optional<std::string> root;

  friend bool operator==(const ForgeSettings&, const ForgeSettings&) = default;
};

// (name, value) pairs to set on git's environment, in order.
using GitEnv = std::vector<std::pair<std::string, std::string>>;

struct ForgeClientBuild {
  GitEnv git_env;
  ForgeHandle client;
};

// The factory: settings, guest flag and the repo's own token secret (none:
// the tenant's HALVORIX_FORGE_TOKEN) in; the git environment and the client out.
using ForgeClientFactory = std::function<Result<ForgeClientBuild>(
    const ForgeSettings& settings, bool guest, const std::optional<std::string>& own_secret)>;

// The secret a repo without a token of its own uses.
inline constexpr std::string_view default_forge_token_secret = "HALVORIX_FORGE_TOKEN";

// GIT_CONFIG_COUNT "1", GIT_CONFIG_KEY_0 "http.extraHeader", GIT_CONFIG_VALUE_0
// "Authorization: Basic <base64 of x-access-token:TOKEN>", GIT_TERMINAL_PROMPT "0".
GitEnv git_token_env(std::string_view token);

// The trust git needs to reach the forge the client reaches: the client
// trusts the authorities of SSL_CERT_FILE, which git's TLS library may not
// read, so git is handed the same file as GIT_SSL_CAINFO. Nothing when
// SSL_CERT_FILE is unset or empty, or when the operator set GIT_SSL_CAINFO
// for git already.
GitEnv git_trust_env();

// Where a client of the tenant keeps its budget, and what it needs to seed
// it from the directory the same client used before per-root directories.
struct BudgetPlace {
  fs::path dir;
  fs::path old_dir;
  fs::path budget_root;  // <home>/etags/<tenant>
  bool guest = false;
  bool migrate = false;
  std::optional<std::string> api_root;
  std::string tenant;
};

// The budget directory of a call: the budget root, or the root joined with
// the own secret's name in lower case; then "api-<16 hex of SHA-256 of the
// API root as configured>"; then "guest".
BudgetPlace budget_place(const fs::path& budget_root, const std::optional<std::string>& own_secret,
                         const std::optional<std::string>& api_root, bool guest, bool migrate, std::string tenant);

// Opens a budget over a place (5,000 calls an hour; a guest's share 0.5),
// labelled with the tenant, attached to the pools of (API root, token).
using BudgetOpener = std::function<Result<CallBudgetHandle>(const BudgetPlace& place, std::string_view api_root,
                                                            std::string_view token)>;

// Seeds a per-root directory from the old one when asked (and writes the
// `.per-link` marker), then opens the budget with `open`. Seeding failures
// are printed and never fail the call.
Result<CallBudgetHandle> forge_budget_for_client(const BudgetPlace& place, std::string_view api_root,
                                                 std::string_view token, const BudgetOpener& open);

// What a factory may be given in place of the defaults (tests pin the fake
// forge's authority and resolve its name).
struct FactoryOptions {
  // A fresh HTTP transport per client; default: DirectTransport. A Gitea
  // client gets it wrapped in a BackoffTransport.
  std::function<TransportHandle()> transport;
  // Name resolution of the forge root check; default: under `connect`.
  RootResolver resolve;
  // Default: the forge API budget over the place's directory.
  BudgetOpener open_budget;
};

ForgeClientFactory forge_client_factory(fs::path home, seam::TenantId tenant,
                                        std::shared_ptr<store::SecretStore> secrets, FactoryOptions options = {});

// The command line's road for a token read from standard input: trims it
// ("no token on stdin" when nothing is left) and hands it to the
// set_forge_token operation.
Status forge_token_from_stdin(std::string_view text, const std::function<Status(std::string_view token)>& set_forge_token);

}  // namespace halvorix::forge
