#pragma once
// Sign-in sessions of the install's own pages, and the web server's cookies.
//
// A person who signs in at /login with a host token gets an install session:
// its id lives only in the `__Host-hvx_install` cookie and, for the
// operator's console, the `hvx_host` cookie (never the host token itself,
// so signing out ends it), the store keeps the session under the SHA-256 of
// the id, in memory only, for eight hours from sign-in. Each session carries a one-time form token that every changing
// form of the install pages sends back; a match renews it. The store's lock
// is a leaf, held for a lookup, an insert or a removal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bound/guarded.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/http.hpp"

namespace halvorix::daemon {

// ---- the cookies ------------------------------------------------------------------

inline constexpr std::string_view kInstallCookie = "__Host-hvx_install";
inline constexpr std::string_view kSignInCookie = "hvx";
inline constexpr std::string_view kSessionMarkCookie = "hvx_session";
inline constexpr std::string_view kHostCookie = "hvx_host";
inline constexpr std::string_view kProjectCookie = "hvx_project";
inline constexpr std::string_view kThemeCookie = "hvx_theme";

inline constexpr uint64_t kInstallSessionSecs = 28800;
inline constexpr uint64_t kPasswordSessionSecs = 43200;
// The holder of the setup wizard's own token: it never signs anybody in.
inline constexpr std::string_view kSetupTicket = "setup-ticket";

// "{name}={value}; Path=/; HttpOnly; SameSite=Strict; Secure".
std::string strict_cookie(std::string_view name, std::string_view value);
// "{name}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure".
std::string cleared_cookie(std::string_view name);
// "{name}={value}; Path=/; Max-Age=31536000; SameSite=Lax": the project and
// theme cookies, which pages' scripts may read.
std::string year_lax_cookie(std::string_view name, std::string_view value);

// ---- install sessions ---------------------------------------------------------------

struct InstallSession {
  TokenHolder entry;     // the host token's record as it was at sign-in
  std::string token_id;  // that token's id in the host token store
  std::string form_token;  // 64 hex digits
  uint64_t expires = 0;  // valid while now is below it
};

class InstallSessions {
 public:
  // Opens a session for the host token and adds its cookie to `answer`:
  // the session's id. A token that does not authenticate, the setup ticket
  // or a failing random source leave the answer as it was.
  std::optional<std::string> start_install_session(const TokenPlace& host, std::string_view token,
                                                   HttpResponse& answer, uint64_t now);
  // The session of the request's `__Host-hvx_install` cookie, ended at once
  // when its token is gone from the host store.
  std::optional<InstallSession> find_install_session(const TokenPlace& host, const HttpHeaders& headers,
                                                     uint64_t now) const;
  // The same for a session id however it came.
  std::optional<InstallSession> find_session(const TokenPlace& host, std::string_view id, uint64_t now) const;
  // Checks the posted form token and renews it: the session with its new
  // token, or none.
  std::optional<InstallSession> check_form_token(std::string_view session_id, std::string_view form_token,
                                                 uint64_t now);
  void end_install_session(std::string_view session_id);
  size_t size() const;

 private:
  mutable bound::Guarded<std::unordered_map<std::string, InstallSession>> sessions_{bound::leaf_lock_level};
};

// False for the setup wizard's ticket.
bool not_setup_ticket(const TokenHolder& entry);
// 32 random bytes as 64 lower-case hex digits; none when the source fails.
std::optional<std::string> random_hex32();

}  // namespace halvorix::daemon
