/*
 * Builds the web server's cookie texts and keeps sign-in sessions in a locked map. A sign-in turns
 * a host token into a random id for the browser and an entry holding that token's record. Each
 * lookup of an id checks the entry's expiry and then reads the host token store again, so the
 * entry alone is not enough to stay signed in. A changing form also goes through the form token
 * check, which swaps the token under the same lock.
 */
#include "daemon/web/session.hpp"

#include <openssl/rand.h>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "daemon/web/request_helpers.hpp"

namespace halvorix::daemon {

std::string strict_cookie(std::string_view name, std::string_view value) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Secure", name, value);
}

// A browser replaces a cookie only when name and path agree, so Path=/ has to stay the same as in
// strict_cookie.
std::string cleared_cookie(std::string_view name) {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure", name);
}

std::string year_lax_cookie(std::string_view name, std::string_view value) {
  return fmt::format("{}={}; Path=/; Max-Age=31536000; SameSite=Lax", name, value);
}

bool not_setup_ticket(const TokenHolder& entry) { return entry.who != kSetupTicket; }

std::optional<std::string> random_hex32() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  return base::lower_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::optional<std::string> InstallSessions::start_install_session(const TokenPlace& host, std::string_view token,
                                                                  HttpResponse& answer, uint64_t now) {
  auto entry = authenticate_token(host, token, now);
  if (!entry || !not_setup_ticket(*entry)) return std::nullopt;
  auto id = random_hex32();
  auto form = random_hex32();
  // Both values are drawn before the map is touched, so a failing random source leaves no
  // half-made session.
  if (!id || !form) return std::nullopt;
  InstallSession session{*entry, entry->id, std::move(*form), now + kInstallSessionSecs};
  {
    auto map = sessions_.lock();
    // An abandoned session is never looked up again, so each sign-in sweeps out the expired ones.
    std::erase_if(*map, [&](const auto& kv) { return kv.second.expires <= now; });
    (*map)[base::sha256_hex(*id)] = std::move(session);
  }
  answer.headers.emplace_back(
      "Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict; Secure", kInstallCookie, *id,
                                kInstallSessionSecs));
  return id;
}

std::optional<InstallSession> InstallSessions::find_install_session(const TokenPlace& host, const HttpHeaders& headers,
                                                                    uint64_t now) const {
  auto cookie = cookie_value(headers, kInstallCookie);
  if (!cookie) return std::nullopt;
  return find_session(host, *cookie, now);
}

std::optional<InstallSession> InstallSessions::find_session(const TokenPlace& host, std::string_view id,
                                                            uint64_t now) const {
  const std::string key = base::sha256_hex(id);
  std::optional<InstallSession> found;
  {
    auto map = sessions_.lock();
    auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    if (now >= it->second.expires) {
      map->erase(it);
      return std::nullopt;
    }
    // Copied out so that the lock is free while the token store is read.
    found = it->second;
  }
  // A revoked or expired host token ends every session it opened.
  bool live = false;
  // A store that can't be loaded leaves `live` false and ends the session too.
  if (auto tokens = load_tokens(host))
    for (const auto& t : *tokens)
      if (t.id == found->token_id && t.live_at(now)) live = true;
  if (!live) {
    sessions_.lock()->erase(key);
    return std::nullopt;
  }
  return found;
}

std::optional<InstallSession> InstallSessions::check_form_token(std::string_view session_id,
                                                                std::string_view form_token, uint64_t now) {
  auto next = random_hex32();
  if (!next) return std::nullopt;
  // The lock is held from lookup to swap, so of two posts with the same form token only the first
  // matches.
  auto map = sessions_.lock();
  auto it = map->find(base::sha256_hex(session_id));
  if (it == map->end() || now >= it->second.expires) return std::nullopt;
  if (!same_text_constant_time(form_token, it->second.form_token)) return std::nullopt;
  it->second.form_token = std::move(*next);
  return it->second;
}

void InstallSessions::end_install_session(std::string_view session_id) {
  sessions_.lock()->erase(base::sha256_hex(session_id));
}

size_t InstallSessions::size() const { return sessions_.lock()->size(); }

}  // namespace halvorix::daemon
