#pragma once
// The registration of each repo's forge webhook: one hook per repo pointing
// at the daemon (its public base URL, or the cloud relay), with a secret of
// the repo's own, repaired when the forge's copy drifts and removed when the
// repo should have none. Runs for every repo on "webhooks-{tenant}" every
// 600 s, for one repo on "webhook-sync", and on demand through the op
// `webhook_sync`. Keeps its outcomes in the tenant's `WebhookState` and in
// "webhooks/{repo key}.json", which never holds the secret.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/webhook/webhook_state.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

// The address the forge should deliver to; none when there is none.
Result<std::optional<std::string>> hook_url_for_tenant(TenantService& service);
// One repo's sync, under the tenant's sync lock.
Result<HookRegistration> sync_repo_webhook(TenantService& service, store::SecretStore& secrets, const Repo& repo);
// Every repo, or the one named exactly; one row {repo, result, error, url}
// per repo synced. Prunes the state of repos no longer registered.
std::vector<nlohmann::json> sync_forge_webhooks(TenantService& service, store::SecretStore& secrets,
                                                const std::optional<std::string>& repo);
// The op `webhook_sync`: `url` stored, then `via`, then the sync.
Result<nlohmann::json> webhook_sync_op(TenantService& service, store::SecretStore& secrets,
                                       const nlohmann::json& args);

// The op `webhook_secret`, for an operator whose forge token cannot make
// hooks and who makes one by hand: the repo's hook URL, and its secret shown
// once (made when there is none); or, with `secret`, the secret set and the
// repo's hook synced at once, so that the forge signs with it from now on
// (`hook`: the sync's result). A secret once shown is not shown again until
// it changes.
Result<nlohmann::json> webhook_secret_op(TenantService& service, store::SecretStore& secrets, const Repo& repo,
                                         const std::optional<std::string>& secret);

// "webhook-sync": one sweep, then the thread ends.
Status start_webhook_sync_thread(std::shared_ptr<TenantService> service, std::shared_ptr<store::SecretStore> secrets,
                                 std::optional<std::string> repo);
// "webhooks-{tenant}": a sweep at once, then one every `every`, for ever.
Status start_webhooks_thread(std::shared_ptr<TenantService> service, std::shared_ptr<store::SecretStore> secrets,
                             std::chrono::milliseconds every = std::chrono::seconds(600));

// One row per repo with a registration or a last delivery, by name.
nlohmann::ordered_json webhook_status_view(WebhookState& state, uint64_t now);

struct WebhookAlarm {
  std::string kind;
  std::string repo;
  std::string text;
};
// "hook.register" for each failed sync, then "hook.silent" for each silent hook.
std::vector<WebhookAlarm> webhook_alarms(WebhookState& state, uint64_t now);

}  // namespace halvorix::daemon
