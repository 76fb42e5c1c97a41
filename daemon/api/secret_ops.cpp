// Secrets and forge tokens. A secret's value goes in through `value` or
// `token` of a POSTed call and never comes back out: no answer, fact or
// error here carries it.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/fact.hpp"
#include "core/facts_log.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/small_ops.hpp"
#include "daemon/tokens.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

// Keeps a tenant's secrets and forge tokens in its secret store. The general set and delete calls
// refuse names under this prefix, while `set_forge_token` writes such a name itself with a scope
// that matches no repo. Changing only a scope also leaves a fact with the old and new scope, and
// storing a forge token drops the cached forge clients.
inline constexpr std::string_view kDaemonSecretPrefix = "HALVORIX_";
// The tenant-wide token's name begins with the reserved prefix, so `set_secret` and
// `delete_secret` refuse it.
inline constexpr std::string_view kTenantForgeToken = "HALVORIX_FORGE_TOKEN";

// The name of a repo's own forge-token secret: the same for names that
// differ only in letter case.
std::string repo_forge_token_name(std::string_view repo) { return forge_token_secret_name(repo); }

namespace detail_secret_ops {

bool daemons_own(std::string_view name) {
  // The prefix has 9 characters and the size must exceed 8, so the bare prefix already counts as
  // reserved, as does anything longer that begins with it.
  return name.size() > kDaemonSecretPrefix.size() - 1 && name.starts_with(kDaemonSecretPrefix);
}

Status refuse_daemons_own(std::string_view name) {
  if (daemons_own(name)) return fail(op_invalid(fmt::format("names starting {} are the daemon's own", kDaemonSecretPrefix)));
  return {};
}

// No check ever receives a forge token: the one repo glob "-" matches no repo.
store::Scope forge_token_scope() {
  store::Scope s;
  s.repos = {"-"};
  return s;
}

// The pointer is borrowed: the call's context keeps ownership, so it must not be deleted or kept
// past the call.
Result<store::SecretStore*> secrets_of(const OpCall& call) {
  if (!call.ctx.secrets) return fail("the tenant's secrets are not open here");
  return call.ctx.secrets.get();
}

Result<nlohmann::json> secrets(const OpCall& call) {
  HX_ASSIGN(auto* store, secrets_of(call));
  HX_ASSIGN(auto all, store->list_secrets(call.store.tenant));
  // The list is filtered in place before any of it is turned into JSON, so the hidden names never
  // enter the answer.
  store::hide_own_secret_names(all);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : all) out.push_back(base::to_json_value(s));
  return out;
}

// A list argument that is present and not null replaces the old list.
std::vector<std::string> rescoped_list(const nlohmann::json& args, std::string_view key,
                                       const std::vector<std::string>& old) {
  const auto* v = arg_value(args, key);
  // An explicit null counts as not given and keeps the old list.
  if (!v || v->is_null()) return old;
  return arg_list(args, key);
}

// Works in two ways: with a non-empty string `value` it stores the secret with a scope built from
// this call alone; otherwise it only changes the scope of a secret that exists.
Result<nlohmann::json> set_secret(const OpCall& call) {
  const auto& args = call.args;
  HX_ASSIGN(std::string name, arg_required_str(args, "name"));
  HX_TRY(refuse_daemons_own(name));
  HX_ASSIGN(auto* store, secrets_of(call));
  if (const auto* value = arg_value(args, "value"); value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    // Nothing of an earlier scope is merged in here, so a caller who replaces a value has to give
    // the full scope again.
    store::Scope scope;
    scope.repos = arg_list(args, "repos");
    scope.branches = arg_list(args, "branches");
    scope.checks = arg_list(args, "checks");
    scope.untrusted = arg_flag(args, "untrusted");
    HX_TRY(store->put_secret(call.store.tenant, name, value->get_ref<const std::string&>(), scope));
    return nlohmann::json{{"set", name}};
  }
  // Starts from the old scope and replaces only what was given. With repos "a" and branches "main"
  // stored, a call giving only repos "b" ends with repos "b" and branches "main".
  auto rewrite = [&](const store::Scope& old) {
    store::Scope s = old;
    s.repos = rescoped_list(args, "repos", old.repos);
    s.branches = rescoped_list(args, "branches", old.branches);
    s.checks = rescoped_list(args, "checks", old.checks);
    if (const auto* u = arg_value(args, "untrusted"); u && !u->is_null()) s.untrusted = arg_flag(args, "untrusted");
    return s;
  };
  HX_ASSIGN(auto changed, store->rescope_secret(call.store.tenant, name, rewrite));
  // An empty result means there is no such secret. A scope alone cannot create one, so the error
  // asks for the `value`.
  if (!changed) return fail(op_invalid(fmt::format("no such secret `{}`: give its `value` to create it", name)));
  const auto from = base::to_json_value(changed->first);
  const auto to = base::to_json_value(changed->second);
  auto fact = core::new_fact("secret_scope_changed", core::now_unix_secs());
  fact = core::fact_with_actor(std::move(fact), call.caller.who);
  fact = core::fact_with_provenance(std::move(fact), "operator", "exact");
  // The fact holds the name, the caller and both scopes, enough to trace the change without the
  // secret's value.
  fact = core::fact_with_data(std::move(fact), {{"name", name}, {"who", call.caller.who}, {"from", from}, {"to", to}});
  HX_TRY(core::append_fact(call.store, fact));
  return nlohmann::json{{"set", name}, {"scope_only", true}, {"from", from}, {"to", to}};
}

Result<nlohmann::json> delete_secret(const OpCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  // The reserved names are refused before the store is opened, so this call cannot remove a forge
  // token.
  HX_TRY(refuse_daemons_own(name));
  HX_ASSIGN(auto* store, secrets_of(call));
  HX_TRY(store->remove_secret(call.store.tenant, name));
  return nlohmann::json{{"deleted", name}};
}

Result<nlohmann::json> set_forge_token(const OpCall& call) {
  HX_ASSIGN(auto* store, secrets_of(call));
  if (arg_str(call.args, "repo")) {
    HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
    // The name is built from the resolved record, not from the argument as typed, so it follows
    // the registered repo.
    const std::string name = repo_forge_token_name(repo.repo);
    HX_ASSIGN(std::string token, arg_required_str(call.args, "token"));
    const auto trimmed = base::trim_unicode_space(token);
    // A token made only of white space is refused here, after trimming; the trimmed text is what
    // gets stored.
    if (trimmed.empty()) return fail("`token` is required");
    // The secret is stored before the record names it. If storing fails, the repo keeps its former
    // `forge_token` instead of pointing to one that was not written.
    HX_TRY(store->put_secret(call.store.tenant, name, trimmed, forge_token_scope()));
    repo.forge_token = name;
    HX_TRY(save_repo(call.store, repo, std::nullopt));
    // Cached clients may still hold the old token, so they are dropped once the new one is in
    // place.
    forget_forge_clients(*call.ctx.service);
    return nlohmann::json{{"set", true}, {"repo", repo.repo}};
  }
  HX_ASSIGN(std::string token, arg_required_str(call.args, "token"));
  const auto trimmed = base::trim_unicode_space(token);
  if (trimmed.empty()) return fail("`token` is required");
  HX_TRY(store->put_secret(call.store.tenant, kTenantForgeToken, trimmed, forge_token_scope()));
  forget_forge_clients(*call.ctx.service);
  return nlohmann::json{{"set", true}};
}

constexpr OpArm kArms[] = {
    {"secrets", secrets},
    {"set_secret", set_secret},
    {"delete_secret", delete_secret},
    {"set_forge_token", set_forge_token},
};

}  // namespace detail_secret_ops

std::span<const OpArm> secret_op_arms() { return detail_secret_ops::kArms; }

}  // namespace halvorix::daemon
