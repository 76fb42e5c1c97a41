#pragma once
// The install's private certification authority and the web UI's
// certificate, all kept under `tls/` in the home: the CA key and certificate
// made once, and a leaf for the UI's names issued again when the names
// change, a file goes missing or two thirds of its life are gone. With the
// operator's own files (the Ui's `cert` is `files`) nothing is issued and
// the two files are loaded as they are. Called by the UI's TLS server at
// boot and every 30 s, and by the `ui_setup` operation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/web/ui_setup.hpp"

struct x509_st;
struct evp_pkey_st;

namespace halvorix::daemon {

namespace fs = std::filesystem;

// A certificate chain (leaf first) and its private key, as the TLS server
// presents them; shared read-only.
struct CertifiedKey {
  std::vector<std::shared_ptr<x509_st>> chain;
  std::shared_ptr<evp_pkey_st> key;
};

// The install's CA as the UI shows it.
struct UiCa {
  std::string pem;          // the text of tls/ca.crt
  std::string fingerprint;  // ca_fingerprint of its first certificate
};

// What the HTTPS server is given.
struct UiTls {
  CertifiedKey certified;
  // Changes whenever the certificate should be loaded again.
  std::string stamp;
  // The private CA only.
  std::optional<UiCa> ca;
  // The private CA only: leaf.json's compact text, when it reads.
  std::optional<std::string> leaf;
};

// Why a leaf is issued: the sentence and one of the words "first",
// "missing", "names", "renewal".
struct IssueReason {
  std::string why;
  std::string reason;
};

// Leaf lifetimes, in seconds.
inline constexpr int64_t kCertBackdateSecs = 86'400;
inline constexpr int64_t kLeafLifeSecs = 34'300'800;   // 397 days
inline constexpr int64_t kCaLifeSecs = 315'360'000;    // 3,650 days

// Decides, issues when needed and loads; the one entry of the boot step, the
// renewal step and `ui_setup`.
Result<UiTls> ensure_ui_certificate(const fs::path& home, const Ui& ui);

// Makes the CA key and certificate when needed and issues one leaf for the
// names (never empty). `now`: whole unix seconds (the clock when absent).
Status issue_ui_certificates(const fs::path& tls_dir, const std::vector<std::string>& names,
                             const IssueReason& reason, std::optional<int64_t> now = std::nullopt);

// The chain and key of PEM texts: every certificate block of the first, the
// first private key block of the second, which must belong to the first
// certificate.
Result<CertifiedKey> load_cert_and_key(std::string_view cert_pem, std::string_view key_pem);

// leaf.json as a JSON value; null when absent, unreadable or not JSON.
nlohmann::json read_leaf_json(const fs::path& tls_dir);

// SHA-256 of the bytes: 32 upper-case hexadecimal pairs joined by ":".
std::string ca_fingerprint(std::string_view der);

// The fingerprint of tls/ca.crt's first certificate; none with own files or
// when it does not read.
std::optional<std::string> read_ui_ca_fingerprint(const fs::path& home);

// "sha256:" and the lower-case hex SHA-256 of the certificate's
// SubjectPublicKeyInfo (the pin a joining host checks); none when it does
// not read.
std::optional<std::string> ca_pin(std::string_view der);

// The DER of the first certificate block of a PEM text, or the PEM error.
Result<std::string> first_pem_certificate(std::string_view pem);

// Seconds and nanoseconds since the epoch of the file's last change.
std::optional<std::pair<int64_t, int64_t>> file_modified_time(const fs::path& path);

}  // namespace halvorix::daemon
