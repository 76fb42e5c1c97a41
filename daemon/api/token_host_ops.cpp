// The host's token ops: list, mint and revoke tokens of the host's own store
// (admin tokens) or of a tenant's, and name the member behind a tenant's
// token or forge account.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/json_value.hpp"
#include "daemon/api/host_arms.hpp"
#include "daemon/api/list_args.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/owners.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/web_helpers.hpp"

namespace halvorix::daemon {

namespace detail_token_host_ops {

// The store of the call: the tenant's when `tenant` is given (it must exist),
// else the host's.
Result<TokenPlace> token_place(const HostCall& call, const std::optional<std::string>& tenant) {
  // The place without a tenant is the host's own. Callers that later dereference `place.tenant`
  // have to make `tenant` a required argument, as host_member_link_op does.
  if (!tenant) return TokenPlace::host(call.ctx.home.store);
  HX_ASSIGN(seam::TenantId id, read_tenant(*call.ctx.home.store, *tenant));
  return TokenPlace{call.ctx.home.store, id};
}

// `shell` and `local` callers count alike. Any other origin falls under the stricter rules for
// minting in token_mint_op.
bool at_shell(const TokenHolder& caller) {
  return caller.via == TokenVia::shell || caller.via == TokenVia::local;
}


Result<nlohmann::json> tokens_op(const HostCall& call) {
  // One place is listed per call: without `tenant` these are the host's own tokens, not those of
  // every tenant.
  HX_ASSIGN(TokenPlace place, token_place(call, arg_str(call.args, "tenant")));
  HX_ASSIGN(std::vector<TokenShown> shown, list_tokens_where(place, call.now));
  return base::to_json_value(shown);
}

Result<nlohmann::json> token_mint_op(const HostCall& call) {
  // Checked before any argument is read, so an agent's token gets this refusal whatever else it
  // sent.
  if (!is_person_token(call.caller)) return fail("tokens are minted by a person, never an agent's token");
  const std::optional<std::string> tenant = arg_str(call.args, "tenant");
  const std::optional<std::string> scope = arg_str(call.args, "scope");
  // Without `scope`, a tenant's token gets `read` and a host token gets `admin`.
  HX_ASSIGN(TokenScopes scopes, scope_list(scope ? *scope : (tenant ? "read" : "admin")));
  const std::optional<std::string> kind_word = arg_str(call.args, "kind");
  TokenKind kind = TokenKind::human;
  const bool shell = at_shell(call.caller);
  if (shell) {
    if (kind_word) {
      HX_ASSIGN(kind, parse_holder_kind(*kind_word));
    } else {
      // At the shell with no `kind`, the scopes decide: a list that includes the agent scope makes
      // an agent's token, any other a person's. A `kind` given explicitly is taken over this.
      kind = scopes_include_agent(scopes) ? TokenKind::agent : TokenKind::human;
    }
  } else if (!kind_word || *kind_word == "agent") {
    // Away from the shell, an absent `kind` means agent. `human` is refused below instead of being
    // quietly turned into agent, so the caller learns where such a token is minted.
    kind = TokenKind::agent;
  } else if (*kind_word == "human") {
    return fail(
        "a token minted over the web or MCP is an agent's: a person's is minted at the host's shell (halvorix call "
        "token_mint with kind human)");
  } else {
    return fail("no kind `{}` (human, agent)", *kind_word);
  }
  HX_ASSIGN(std::string who, arg_required_str(call.args, "who"));
  HX_ASSIGN(TokenPlace place, token_place(call, tenant));
  const std::optional<std::string> member = arg_str(call.args, "member");
  // The minted token records only two origins, so a `local` caller's token is marked `shell`.
  const TokenVia via = shell ? TokenVia::shell : TokenVia::token;
  HX_ASSIGN(MintedToken minted,
            mint_token(place, who, member, std::nullopt, kind == TokenKind::agent, via, scopes, 0, call.now));
  nlohmann::json scope_names = nlohmann::json::array();
  for (TokenScope s : scopes.list()) scope_names.push_back(base::to_word(s));
  // The answer carries the token's text as well as its id; the id is what `token_revoke` and
  // `host_member_link` take. `scopes` lists the parsed scopes, so a defaulted scope shows up here
  // too.
  return nlohmann::json{{"token", minted.token},
                        {"id", minted.id},
                        {"who", who},
                        {"member", base::json_text_or_null(member)},
                        {"kind", kind == TokenKind::agent ? "agent" : "human"},
                        {"via", shell ? "shell" : "token"},
                        {"scopes", scope_names},
                        {"tenant", base::json_text_or_null(tenant)}};
}

Result<nlohmann::json> token_revoke_op(const HostCall& call) {
  HX_ASSIGN(TokenPlace place, token_place(call, arg_str(call.args, "tenant")));
  HX_ASSIGN(std::string id, arg_required_str(call.args, "id"));
  // The id is looked for in the chosen place alone, so a tenant's token needs its `tenant` named.
  // A false result is answered as `revoked: false` and is not an error.
  HX_ASSIGN(bool revoked, revoke_token(place, id));
  return nlohmann::json{{"revoked", revoked}};
}

// A token link made here stays when the forge link after it is refused.
Result<nlohmann::json> host_member_link_op(const HostCall& call) {
  if (!is_person_token(call.caller)) return fail("members are linked by a person, never an agent's token");
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  // `tenant` is required here, so `place.tenant` is set; the forge link below dereferences it
  // without a check.
  HX_ASSIGN(TokenPlace place, token_place(call, tenant));
  HX_ASSIGN(std::string member, arg_required_str(call.args, "member"));
  const std::optional<std::string> token = arg_str(call.args, "token");
  const std::optional<std::string> forge = arg_str(call.args, "forge");
  // Refused before anything is written, so a call that names neither one changes nothing.
  if (!token && !forge) return fail("give `token` (a token's id) or `forge` (<provider>:<id>), or both");
  if (token) {
    HX_ASSIGN(bool found, set_token_member(place, *token, member));
    // An unknown token id ends the op here, before the forge account is linked.
    if (!found) return fail("no token {} (`tokens` lists them)", *token);
  }
  if (forge) HX_TRY(link_forge_account(seam::TenantStore{*place.tenant, place.store}, *forge, member));
  return nlohmann::json{{"tenant", tenant}, {"member", member}, {"token", base::json_text_or_null(token)}, {"forge", base::json_text_or_null(forge)}};
}

constexpr HostArmRow kTokenArms[] = {
    {"tokens", tokens_op},
    {"token_mint", token_mint_op},
    {"token_revoke", token_revoke_op},
    {"host_member_link", host_member_link_op},
};

}  // namespace detail_token_host_ops

std::span<const HostArmRow> token_host_arms() { return detail_token_host_ops::kTokenArms; }

}  // namespace halvorix::daemon
