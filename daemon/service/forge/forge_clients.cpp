/*
 * Makes, caches and hands out a tenant's forge clients, and puts forge errors into words. A repo's
 * record becomes a cache key; on a miss the service's factory translates the record into forge
 * settings, builds the client and its git environment, and the pair is stored under that key. The
 * error half keeps the last API error per repo and turns a refusal carried by an error into advice
 * for the tenant.
 */
#include "daemon/service/forge/forge_clients.hpp"

#include "daemon/service/pass/step_memo.hpp"

#include <variant>

#include <fmt/core.h>

#include "base/json_write.hpp"
#include "forge/client_factory.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {

forge::ForgeSettings forge_settings_of(const Repo& repo) {
  forge::ForgeSettings settings;
  if (const auto* gh = std::get_if<GithubForge>(&repo.forge)) {
    settings.kind = "github";
    settings.root = gh->api;
  } else if (const auto* gt = std::get_if<GiteaForge>(&repo.forge)) {
    settings.kind = "gitea";
    settings.root = gt->root;
  }
  return settings;
}

ForgeClientFactory tenant_forge_builder(const std::filesystem::path& home, const seam::TenantId& tenant,
                                        std::shared_ptr<store::SecretStore> secrets) {
  forge::ForgeClientFactory made = forge::forge_client_factory(home, tenant, std::move(secrets));
  // The inner factory is made once and lives in this closure; each call only translates the repo's
  // record and repackages the result.
  return [made = std::move(made)](const Repo& repo, bool guest,
                                  const std::optional<std::string>& own_token) -> Result<ForgeConnection> {
    HX_ASSIGN(forge::ForgeClientBuild build, made(forge_settings_of(repo), guest, own_token));
    return ForgeConnection{std::move(build.client), std::move(build.git_env)};
  };
}

// Repos with equal forge settings, guest flag and token setting get the same key and so share a
// client. A guest client never shares with one that is not a guest when the other parts are equal.
std::string forge_client_key(const Repo& repo, bool guest) {
  std::string key = base::to_json(repo.forge);
  if (guest) key += " guest";
  if (repo.forge_token) {
    key += ' ';
    key += *repo.forge_token;
  }
  return key;
}

Result<ForgeConnection> cached_forge_client(TenantService& service, const Repo& repo, bool guest) {
  const std::string key = forge_client_key(repo, guest);
  {
    auto cache = service.forge_clients.read();
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
  }
  if (!service.forge_factory) return fail("tenant {} has no forge-client factory", service.tenant);
  HX_ASSIGN(ForgeConnection made, service.forge_factory(repo, guest, repo.forge_token));
  // The repo step keeps what it worked out only while nothing but its
  // listing was asked of the forge: the client counts its calls.
  made.forge = counted_forge(std::move(made.forge));
  auto cache = service.forge_clients.lock();
  // Two callers can miss at once and both build a client. emplace keeps the first one stored, and
  // the later caller drops its own and returns that one, so both use the same connection.
  auto [it, inserted] = cache->emplace(key, std::move(made));
  return it->second;
}

void note_forge_api_error(TenantService& service, std::string_view repo, std::optional<std::string> error) {
  {
    auto errors = service.forge_api_errors.read();
    const auto it = errors->find(std::string(repo));
    // Leaves without the write lock when nothing would change: the same error text is already
    // stored, or there is none to store and none to forget. The read guard's block ends before the
    // write lock is taken below.
    if (error ? it != errors->end() && it->second == *error : it == errors->end()) return;
  }
  auto errors = service.forge_api_errors.lock();
  if (error) (*errors)[std::string(repo)] = std::move(*error);
  else errors->erase(std::string(repo));
}

std::string forge_refusal_text(const forge::Refusal& refusal) {
  // A status of 403 with the message `Forbidden` reads `403 Forbidden`; without a message the
  // number stands alone.
  const std::string said = refusal.message.empty() ? fmt::format("{}", refusal.status)
                                                   : fmt::format("{} {}", refusal.status, refusal.message);
  const std::string repo = refusal.repo.empty() ? std::string("the repo") : refusal.repo;
  switch (refusal.status) {
    case 401:
      return fmt::format("the forge does not take the tenant's forge token ({}): give it a working one "
                         "(`halvorix forge-token`)",
                         said);
    case 403:
      return fmt::format("the forge refuses {} to the tenant's forge token ({}): the token needs read access to it",
                         repo, said);
    // Every status other than 401 and 403 gets this wording, which leaves open whether the repo is
    // missing or merely hidden from the token.
    default:
      return fmt::format("the forge has no repo {}, or the tenant's forge token cannot see it ({})", repo, said);
  }
}

std::optional<std::string> forge_refusal_of(const Error& error) {
  if (const auto* refused = error.payload_as<forge::Refusal>()) return forge_refusal_text(*refused);
  return std::nullopt;
}

}  // namespace halvorix::daemon
