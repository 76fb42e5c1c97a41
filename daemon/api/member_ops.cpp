// Members, tokens and accounts: who can reach a tenant. A token's text is
// shown once, in the answer that mints it; no answer carries a hash or a
// password.

#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "core/clock.hpp"
#include "daemon/web/web_helpers.hpp"
#include "daemon/accounts.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/list_args.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/owners.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_member_ops {

// Answers the operations on a tenant's tokens and accounts: each arm reads its arguments, applies
// the rules on who may grant what, then calls the token or account store and shapes the reply as
// JSON. The two arms that grant a scope, member_add and account_add, share scope_arg and the same
// ceiling, and they check it before they write. Nothing is kept here between calls; the token arms
// reach their storage through a TokenPlace made from the call's store.
constexpr uint64_t kMaxDays = 3650;

// The `scope` argument: one scope word, `read` when absent.
Result<TokenScope> scope_arg(const nlohmann::json& args) {
  auto word = arg_str(args, "scope");
  if (!word) return TokenScope::read;
  auto scope = parse_scope_word(*word);
  // A word that does not parse is an error, so a misspelt scope never falls back to `read`.
  if (!scope) return fail(op_invalid(scope.error().to_string()));
  return *scope;
}

// Every refusal comes before mint_token, so a denied call leaves no token behind.
Result<nlohmann::json> member_add(const OpCall& call) {
  const auto& args = call.args;
  HX_ASSIGN(std::string who, arg_required_str(args, "who"));
  HX_TRY(check_reserved_prefix(who));
  if (!is_person_token(call.caller)) return fail(op_denied("tokens are minted by a person, never an agent's token"));
  HX_ASSIGN(TokenScope scope, scope_arg(args));
  // The first test refuses admin even to a caller who holds it; the second holds every other scope
  // to what the caller has.
  if (scope == TokenScope::admin || !token_has_scope(call.caller, scope))
    return fail(op_denied(fmt::format("a token may mint at most its own scope, never admin (this one asked for {})",
                                      base::to_word(scope))));
  HX_ASSIGN(auto days, arg_number(args, "days"));
  uint64_t lifetime = 0;
  // Whole days, capped before the cast: 2.9 gives 2 days or 172800 seconds, and 5000 gives 3650
  // days or 315360000. An absent or negative value, or one below 1, leaves 0, which the answer
  // shows as a null `expires`.
  if (days && *days >= 0) lifetime = static_cast<uint64_t>(std::trunc(std::min(*days, double(kMaxDays)))) * 86400;
  const bool from_machine = call.caller.via == TokenVia::shell || call.caller.via == TokenVia::local;
  // From the machine, only the agent scope makes an agent's token, so a `read` token minted there
  // is a human's. Minted any other way, a token is an agent's whatever its scope.
  const bool agent = from_machine ? scope == TokenScope::agent : true;
  // The origin flag: clear ("shell") for a token minted from the machine,
  // set ("token") for one minted over the web or MCP.
  const TokenVia via = from_machine ? TokenVia::shell : TokenVia::token;
  // Read once, so the `expires` in the answer counts from the same moment that was given to
  // mint_token.
  const uint64_t now = core::now_unix_secs();
  const auto place = TokenPlace::of(call.store);
  HX_ASSIGN(MintedToken minted,
            mint_token(place, who, std::nullopt, std::nullopt, agent, via, TokenScopes{scope}, lifetime, now));
  const auto logins = read_logins_arg(args);
  // Linking needs the new token's id, so it can only follow the minting; without logins the step
  // is skipped.
  if (!logins.empty()) HX_TRY(link_token_logins(place, minted.id, logins));
  return nlohmann::json{{"token", minted.token},
                        {"id", minted.id},
                        {"who", who},
                        {"scope", base::to_word(scope)},
                        {"kind", agent ? "agent" : "human"},
                        {"logins", logins},
                        {"expires", lifetime > 0 ? nlohmann::json(now + lifetime) : nlohmann::json(nullptr)}};
}

// An empty list of logins is passed on too, unlike in member_add. A false `linked` is a normal
// answer, not an error.
Result<nlohmann::json> member_link(const OpCall& call) {
  HX_ASSIGN(std::string id, arg_required_str(call.args, "id"));
  const auto logins = read_logins_arg(call.args);
  HX_ASSIGN(bool linked, link_token_logins(TokenPlace::of(call.store), id, logins));
  return nlohmann::json{{"linked", linked}, {"logins", logins}};
}

Result<nlohmann::json> member_remove(const OpCall& call) {
  HX_ASSIGN(std::string id, arg_required_str(call.args, "id"));
  // False comes back as `revoked`: false; only a failure of the call itself makes the operation
  // fail.
  HX_ASSIGN(bool revoked, revoke_token(TokenPlace::of(call.store), id));
  return nlohmann::json{{"revoked", revoked}};
}

Result<nlohmann::json> tenant_tokens(const OpCall& call) {
  HX_ASSIGN(auto claims, read_forge_claims(call.store));
  HX_ASSIGN(auto tokens, list_tokens_where(TokenPlace::of(call.store), core::now_unix_secs()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tokens) {
    nlohmann::json view = base::to_json_value(t);
    // Claims are found by the token's `who`, so several tokens of one holder show the same claim,
    // and a token without one has no `forge` key at all.
    if (auto it = claims.find(t.who); it != claims.end())
      view["forge"] = {{"login", it->second.login}, {"id", it->second.id}, {"verified", it->second.verified}};
    out.push_back(std::move(view));
  }
  return out;
}

Result<nlohmann::json> accounts(const OpCall& call) {
  HX_ASSIGN(auto list, list_accounts(call.store));
  return base::to_json_value(list);
}

Result<nlohmann::json> account_add(const OpCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  HX_TRY(check_reserved_prefix(name));
  HX_ASSIGN(TokenScope scope, scope_arg(call.args));
  // The same ceiling as in member_add, applied before the password is read: a caller with only
  // `read` cannot create an account that can manage.
  if (scope == TokenScope::admin || !token_has_scope(call.caller, scope))
    return fail(op_denied(fmt::format("an account may hold at most the caller's own scope, never admin (asked for {})",
                                      base::to_word(scope))));
  HX_ASSIGN(std::string password, arg_required_str(call.args, "password"));
  HX_TRY(add_account(call.store, name, password, TokenScopes{scope}, core::now_unix_secs()));
  return nlohmann::json{{"added", name}, {"scope", base::to_word(scope)}};
}

Result<nlohmann::json> account_remove(const OpCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  HX_ASSIGN(bool removed, remove_account(call.store, name));
  return nlohmann::json{{"removed", removed}};
}

Result<nlohmann::json> account_password(const OpCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  HX_ASSIGN(std::string password, arg_required_str(call.args, "password"));
  // A caller whose token carries no account is never its own, so it needs the manage scope even
  // when its `who` equals the name.
  const bool own = call.caller.account && *call.caller.account == name;
  if (!own && !token_has_scope(call.caller, TokenScope::manage))
    return fail(op_denied("only the account itself, or a token that can manage, sets a password"));
  HX_TRY(account_password_op(call.store, name, password));
  return nlohmann::json{{"changed", name}};
}

constexpr OpArm kArms[] = {
    {"member_add", member_add},         {"member_link", member_link}, {"member_remove", member_remove},
    {"tenant_tokens", tenant_tokens},   {"accounts", accounts},       {"account_add", account_add},
    {"account_remove", account_remove}, {"account_password", account_password},
};

}  // namespace detail_member_ops

// The span points into a constexpr array with static storage, so it stays valid for the whole run.
std::span<const OpArm> member_op_arms() { return detail_member_ops::kArms; }

}  // namespace halvorix::daemon
