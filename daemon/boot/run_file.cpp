/*
 * Replaces the credentials for local command line use and publishes them with the daemon's
 * address, and reads such a file back. Publishing takes the daemon lock, turns the listening
 * address into one reachable from this machine, then handles the host and each tenant in turn:
 * check that the token file loads, revoke the old tokens, mint new ones. The run file is written
 * last, so it names only tokens already minted. A token file that fails to load is collected for
 * the caller and does not stop the run, while other errors end it.
 */
#include "daemon/boot/run_file.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "daemon/boot/daemon_lock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/ui_address.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

fs::path run_file_path(const fs::path& home) { return home / "run" / "daemon.json"; }

std::string local_reach_addr(std::string_view address) {
  auto [host, port] = parse_bind_addr(address);
  if (host.empty()) return fmt::format("127.0.0.1:{}", port);
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1)
    return a4.s_addr == 0 ? fmt::format("127.0.0.1:{}", port) : fmt::format("{}:{}", host, port);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return fmt::format("{}:{}", host, port);
  if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return fmt::format("[::1]:{}", port);
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    in_addr inner{};
    std::memcpy(&inner, a6.s6_addr + 12, 4);
    if (inner.s_addr == 0) return fmt::format("127.0.0.1:{}", port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &inner, text, sizeof text);
    return fmt::format("{}:{}", text, port);
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a6, text, sizeof text);
  // The brackets keep the address's own colons apart from the one before the port.
  return fmt::format("[{}]:{}", text, port);
}

Status revoke_local_cli_tokens(const TokenPlace& place, uint64_t now) {
  HX_ASSIGN(std::vector<TokenEntry> tokens, load_tokens(place));
  for (const auto& t : tokens)
    if (t.who == kLocalCliToken && t.live_at(now)) HX_TRY(revoke_token(place, t.id));
  return ok();
}

namespace detail_run_file {

// No tenant means the host's tokens. A tenant name must pass `parse_tenant_id` before a place is
// built from it.
Result<TokenPlace> place_of(const Home& home, const std::optional<std::string>& tenant) {
  if (!tenant) return TokenPlace::host(home.store);
  HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(*tenant));
  return TokenPlace::of(seam::TenantStore{id, home.store});
}

}  // namespace detail_run_file

Result<std::vector<UnreadableTokens>> write_run_file(const Home& home, std::string_view reach,
                                                     const std::vector<std::string>& tenants) {
  const uint64_t now = core::now_unix_secs();
  RunFile run;
  std::vector<UnreadableTokens> unreadable;
  // A file that does not read is neither revoked from nor minted into: a
  // write would put a list of one over the tokens it holds.
  auto reads = [&](const std::optional<std::string>& tenant, const TokenPlace& place) {
    // A failed load goes into `unreadable` with its scope, and the caller skips that scope.
    auto loaded = load_tokens(place);
    if (!loaded) unreadable.push_back(UnreadableTokens{tenant, std::move(loaded.error())});
    return loaded.has_value();
  };
  const TokenPlace host = TokenPlace::host(home.store);
  if (reads(std::nullopt, host)) {
    // Revoking has to come before minting: the new token has the same name, so the opposite order
    // would revoke it too.
    HX_TRY(revoke_local_cli_tokens(host, now));
    HX_ASSIGN(MintedToken host_token, mint_token(host, kLocalCliToken, std::nullopt, std::nullopt, false,
                                                 TokenVia::local, TokenScopes{TokenScope::admin}, 0, now));
    run.host = std::move(host_token.token);
  }
  for (const auto& name : tenants) {
    HX_ASSIGN(TokenPlace place, detail_run_file::place_of(home, name));
    if (!reads(name, place)) continue;
    // One revocation covers both tokens minted below. A second one between them would revoke the
    // manage token just stored in `run.tenants`.
    HX_TRY(revoke_local_cli_tokens(place, now));
    HX_ASSIGN(MintedToken manage, mint_token(place, kLocalCliToken, std::nullopt, std::nullopt, false,
                                             TokenVia::local, TokenScopes{TokenScope::manage}, 0, now));
    run.tenants[name] = std::move(manage.token);
    HX_ASSIGN(MintedToken agent, mint_token(place, kLocalCliToken, std::nullopt, std::nullopt, true, TokenVia::local,
                                            TokenScopes{TokenScope::agent}, 0, now));
    run.agents[name] = std::move(agent.token);
  }
  run.pid = static_cast<uint64_t>(::getpid());
  run.url = fmt::format("http://{}", reach);
  // The file holds the tokens themselves, hence mode 0600.
  HX_TRY(seam::write_file_atomic_mode(run_file_path(home.path), base::to_json(run), 0600));
  return unreadable;
}

Result<std::vector<UnreadableTokens>> publish_run_file(const Home& home, std::string_view listen_address,
                                                       const std::vector<std::string>& tenants) {
  // When the lock cannot be taken, this returns before any token is revoked, so the tokens in
  // force stay valid.
  HX_TRY(take_daemon_lock(home.path));
  return write_run_file(home, local_reach_addr(listen_address), tenants);
}

bool token_file_reads_again(const Home& home, const UnreadableTokens& gap) {
  auto place = detail_run_file::place_of(home, gap.tenant);
  return place && load_tokens(*place).has_value();
}

// Only `url` is required. Another field that is missing or of the wrong type keeps its default: a
// `pid` of -5 is not unsigned and leaves 0.
std::optional<RunFile> parse_run_file(std::string_view text) {
  auto value = base::json_value_from_str(text);
  if (!value || !value->is_object()) return std::nullopt;
  const nlohmann::json& v = *value;
  auto url = v.find("url");
  if (url == v.end() || !url->is_string()) return std::nullopt;
  RunFile run;
  run.url = url->get<std::string>();
  if (auto h = v.find("host"); h != v.end() && h->is_string()) run.host = h->get<std::string>();
  if (auto p = v.find("pid"); p != v.end() && p->is_number_unsigned()) run.pid = p->get<uint64_t>();
  // Entries whose value is not text are skipped one by one, so `{"a": "x", "b": 3}` yields only
  // `a`.
  auto names = [&](const char* key, std::map<std::string, std::string>& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_object()) return;
    for (const auto& [k, t] : it->items())
      if (t.is_string()) out[k] = t.get<std::string>();
  };
  names("tenants", run.tenants);
  names("agents", run.agents);
  return run;
}

}  // namespace halvorix::daemon
