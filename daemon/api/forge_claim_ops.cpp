// `me_update`: the caller names (or drops) its own login on the forge, so
// that changes pushed with git count as the caller's. The login is turned
// into the account's immutable numeric id by the forge of a registered repo,
// so a later rename of the login changes nothing. Naming a login routes work
// to its holder and grants nothing else.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/owners.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "forge/client_factory.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_forge_claim_ops {

using json = nlohmann::json;

// The repo whose forge resolves the login: the one given, else the only
// forge of the tenant's repos (the first repo on it).
Result<Repo> resolving_repo(const OpCall& call) {
  if (arg_str(call.args, "repo")) return resolve_repo_arg(call.store, call.args);
  HX_ASSIGN(std::vector<Repo> repos, load_repos(call.store));
  if (repos.empty()) return fail("no repo is registered: register one first, its forge resolves the login");
  const forge::ForgeSettings first = forge_settings_of(repos.front());
  for (const Repo& r : repos)
    if (!(forge_settings_of(r) == first))
      return fail("this tenant's repos are on more than one forge: give `repo`, whose forge resolves the login");
  return repos.front();
}

Result<json> me_update(const OpCall& call) {
  const std::string& caller = call.caller.who;
  std::string subject = caller;
  if (auto who = arg_str(call.args, "who"); who && !who->empty()) subject = *who;
  if (subject != caller && !token_has_scope(call.caller, TokenScope::operate))
    return fail(op_denied("only a tenant operator removes another member's forge login"));
  if (arg_flag(call.args, "remove")) {
    HX_ASSIGN(const bool removed, remove_forge_claim(call.store, subject));
    return json{{"who", subject}, {"forge", nullptr}, {"removed", removed}};
  }
  if (subject != caller) return fail("`who` is for removing another's forge login (with `remove`); name your own without it");
  const std::optional<std::string> login = arg_str(call.args, "forge_login");
  if (!login || login->empty()) return fail("`{}` is required", "forge_login");
  HX_ASSIGN(Repo repo, resolving_repo(call));
  HX_ASSIGN(ForgeConnection connection, cached_forge_client(*call.ctx.service, repo, false));
  if (!connection.forge) return fail("{}: no forge client", repo.repo);
  HX_ASSIGN(const std::optional<uint64_t> id, connection.forge->user(*login));
  if (!id) return fail("no account `{}` on the forge of {}", *login, repo.repo);

  ForgeClaim claim;
  claim.account = forge_account_text(forge_settings_of(repo), *id);
  claim.login = *login;
  claim.id = *id;
  claim.verified = false;
  claim.at = core::now_unix_secs();
  HX_ASSIGN(ClaimPut put, put_forge_claim(call.store, subject, std::move(claim)));
  if (const auto* held = std::get_if<ClaimHeldBy>(&put)) {
    auto e = core::api_error(core::ApiErrorKind::Conflict, "already_exists",
                             fmt::format("the forge account `{}` (id {}) is named by {}", *login, *id, held->holder));
    e.with_hint(fmt::format("a tenant operator settles it: `halvorix call me_update --who {} --remove true`",
                            held->holder));
    e.with_details(json{{"holder", held->holder}, {"login", *login}, {"id", *id}});
    return fail(core::error_from(std::move(e)));
  }
  const ForgeClaim& stored = std::get<ForgeClaim>(put);
  return json{{"who", subject},
              {"forge", {{"login", stored.login}, {"id", stored.id}, {"account", stored.account}, {"verified", false}}}};
}

constexpr OpArm kArms[] = {{"me_update", me_update}};

}  // namespace detail_forge_claim_ops

std::span<const OpArm> forge_claim_op_arms() { return detail_forge_claim_ops::kArms; }

}  // namespace halvorix::daemon
