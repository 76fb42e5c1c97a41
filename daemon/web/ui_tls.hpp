#pragma once
// The UI's TLS server: its configuration, built once at boot, whose
// certificate is looked up at every handshake (`Keys`), and the state kept
// beside it (the UI's URL, the CA offered at /ca.crt, the last console note,
// the leaf record), renewed every 30 s by the main loop without restarting
// the listener. Lock order: the state's lock (1100) before the keys' (1200).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_setup.hpp"

struct ssl_ctx_st;

namespace halvorix::daemon {

namespace fs = std::filesystem;

inline constexpr bound::LockLevel kUiTlsStateLockLevel = 1100;
inline constexpr bound::LockLevel kUiKeysLockLevel = 1200;

// The certificate in use, read at every handshake; a renewal replaces it.
class Keys {
 public:
  explicit Keys(CertifiedKey first);
  // The current certificate; any server name gets the same.
  std::shared_ptr<const CertifiedKey> resolve() const;
  void replace(CertifiedKey next);

 private:
  mutable bound::CheckedRwLock lock_{kUiKeysLockLevel};
  std::shared_ptr<const CertifiedKey> current_;
};

// The server configuration over a Keys: TLS 1.2 and 1.3, no client
// certificates, ALPN "http/1.1", the certificate chosen per handshake.
Result<std::shared_ptr<ssl_ctx_st>> ui_tls_server_config(std::shared_ptr<Keys> keys);

struct UiTlsState {
  std::shared_ptr<ssl_ctx_st> config;  // never changes
  fs::path home;
  std::string bind;
  std::shared_ptr<Keys> keys;

  // The fields below, under `lock`.
  mutable bound::CheckedRwLock lock{kUiTlsStateLockLevel};
  std::string url;
  std::string stamp;
  Ui ui;
  std::optional<UiCa> ca;
  std::optional<std::string> note;
  std::optional<std::string> leaf;  // leaf.json, compact
};

// At boot: the Ui (setup.json's, else the one for --bind), its certificate
// made or loaded (the operator's own files falling back to the install's CA
// when they do not load), the server configuration.
Result<std::shared_ptr<UiTlsState>> start_ui_tls(const fs::path& home, std::string_view bind);

// Every 30 s: the certificate issued or loaded again as needed and swapped
// in when its stamp changed. Never fails; problems are said once per text.
void renew_ui_tls(UiTlsState& state);

// The listener's own address once bound: a bind that asked for port 0
// (and no recorded Ui) takes the port the system gave, in the UI's URL too.
void note_bound_address(UiTlsState& state, std::string_view local);
std::string current_ui_url(const UiTlsState& state);
std::optional<std::string> current_ca_pem(const UiTlsState& state);
// The fingerprint of the install's CA the UI serves under; none with the
// operator's own files.
std::optional<std::string> current_ca_fingerprint(const UiTlsState& state);

// The `ui` object of the health answer.
nlohmann::json ui_tls_view(const UiTlsState& state);

// What a compute host needs to join: the UI's URL (recorded Ui only) and the
// pin of the install's CA (none with the operator's own files).
struct JoinAddress {
  std::optional<std::string> url;
  std::optional<std::string> ca_pin;
};
JoinAddress ui_url_and_ca_pin(const fs::path& home);

}  // namespace halvorix::daemon
