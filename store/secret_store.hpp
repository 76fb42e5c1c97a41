#pragma once
// The sealed secret store: every tenant's secrets on the local disk, sealed so
// that a copy of the files alone reveals nothing.
//
// Three layers of keys: the install's master key (`master.key`, 64 hex
// digits, mode 0600); one data key per tenant, kept in the tenant's file
// `secrets/<tenant>.json` sealed under the master key; and the values, each
// sealed under its tenant's data key. Sealing is ChaCha20-Poly1305 with a
// 12-byte nonce and no associated data: nonce, then ciphertext, then the
// 16-byte tag, kept as lower-case hex.
//
// The store keeps no cache: every operation reads and parses the tenant's
// file, and every change replaces the file whole (temporary file, rename).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/tenant_id.hpp"
#include "store/outcome.hpp"

namespace halvorix::store {

namespace fs = std::filesystem;

using SecretKey = std::array<uint8_t, 32>;

// Who may receive a secret's value. Empty lists mean "every".
struct Scope {
  std::vector<std::string> repos;     // globs over repo names
  std::vector<std::string> branches;  // globs over branch names
  std::vector<std::string> checks;    // check names, compared exactly
  bool untrusted = false;             // runs that are not trusted may receive it
  bool as_file = false;               // the value is meant to be given as a file

  friend bool operator==(const Scope&, const Scope&) = default;
};

namespace secrets {

// One sealed secret of a tenant's file.
struct Entry {
  std::string sealed;  // hex of nonce + ciphertext + tag, under the data key
  Scope scope;
  uint64_t set_at = 0;
  uint64_t uses = 0;
  std::vector<Use> recent;  // oldest first, at most 10

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A tenant's secrets file.
struct File {
  std::string data_key;  // hex of the data key sealed under the master key
  std::map<std::string, Entry> secrets;

  friend bool operator==(const File&, const File&) = default;
};

}  // namespace secrets

// What a listing gives for one secret; never its value.
struct SecretInfo {
  std::string name;
  Scope scope;
  uint64_t set_at = 0;
  uint64_t last_used_at = 0;         // 0: never used
  std::string last_used_at_iso;      // empty: never used
  std::optional<Use> last_used_by;
  uint64_t use_count = 0;
  std::vector<Use> recent_uses;      // newest first
  bool injectable = false;

  friend bool operator==(const SecretInfo&, const SecretInfo&) = default;
};

// The sealed secret store as the daemon's parts call it.
class SecretStore {
 public:
  using ScopeChange = std::function<Scope(const Scope&)>;

  virtual ~SecretStore() = default;
  // Sets or replaces a secret (its use record is kept).
  virtual Status put_secret(const seam::TenantId& tenant, std::string_view name, std::string_view value,
                            const Scope& scope) = 0;
  // (old scope, new scope); nothing when the name is unknown.
  virtual Result<std::optional<std::pair<Scope, Scope>>> rescope_secret(const seam::TenantId& tenant,
                                                                         std::string_view name,
                                                                         const ScopeChange& change) = 0;
  // (value, scope); nothing when the name is unknown. Not a use.
  virtual Result<std::optional<std::pair<std::string, Scope>>> get_secret(const seam::TenantId& tenant,
                                                                          std::string_view name) = 0;
  virtual Status note_secret_use(const seam::TenantId& tenant, std::string_view name, const Use& use) = 0;
  // In name order.
  virtual Result<std::vector<SecretInfo>> list_secrets(const seam::TenantId& tenant) = 0;
  // False when `from` has no such secret.
  virtual Result<bool> copy_secret(const seam::TenantId& from, const seam::TenantId& to, std::string_view name,
                                   const Scope& scope) = 0;
  virtual Status remove_secret(const seam::TenantId& tenant, std::string_view name) = 0;
  // Changes whenever the tenant's file changes; costs one status read.
  virtual Result<std::string> secrets_stamp(const seam::TenantId& tenant) = 0;
};

// The store over a folder of tenant files, under the install's master key.
class FileSecretStore final : public SecretStore {
 public:
  FileSecretStore(fs::path folder, const SecretKey& master_key) : folder_(std::move(folder)), master_key_(master_key) {}
  ~FileSecretStore() override;

  Status put_secret(const seam::TenantId& tenant, std::string_view name, std::string_view value,
                    const Scope& scope) override;
  Result<std::optional<std::pair<Scope, Scope>>> rescope_secret(const seam::TenantId& tenant, std::string_view name,
                                                                 const ScopeChange& change) override;
  Result<std::optional<std::pair<std::string, Scope>>> get_secret(const seam::TenantId& tenant,
                                                                  std::string_view name) override;
  Status note_secret_use(const seam::TenantId& tenant, std::string_view name, const Use& use) override;
  Result<std::vector<SecretInfo>> list_secrets(const seam::TenantId& tenant) override;
  Result<bool> copy_secret(const seam::TenantId& from, const seam::TenantId& to, std::string_view name,
                           const Scope& scope) override;
  Status remove_secret(const seam::TenantId& tenant, std::string_view name) override;
  Result<std::string> secrets_stamp(const seam::TenantId& tenant) override;

  // Backup forms: the tenant's file with its data key re-sealed under a
  // 32-byte backup key (the entries unchanged). The same data key and backup
  // key always give the same bytes. Nothing when the tenant has no file.
  Result<std::optional<std::string>> export_secrets_for_backup(const seam::TenantId& tenant,
                                                               const SecretKey& backup_key);
  // Replaces the tenant's file with the backup's entries, its data key
  // re-sealed under this install's master key.
  Status restore_secrets_from_backup(const seam::TenantId& tenant, const SecretKey& backup_key,
                                     std::string_view bytes);
  // Whether the bytes parse and their data key opens under the backup key.
  static Status check_backup_secrets(const SecretKey& backup_key, std::string_view bytes);

  const fs::path& folder() const { return folder_; }
  fs::path file_of(const seam::TenantId& tenant) const;

 private:
  struct Opened {
    secrets::File file;
    SecretKey data_key{};
  };
  Result<Opened> open_secrets_file(const seam::TenantId& tenant);
  Status save_secrets_file(const seam::TenantId& tenant, const secrets::File& file);

  fs::path folder_;
  SecretKey master_key_;
  std::mutex lock_;
};

// Opens the store over `folder`, reading the master key at `key_path`, or
// making it (under the exclusive lock `key.lock` beside it) when missing.
Result<std::shared_ptr<FileSecretStore>> load_or_create_key_file(const fs::path& folder, const fs::path& key_path);

// The master key file: 64 hex digits, permission bits 0o077 all clear.
Result<SecretKey> read_master_key(const fs::path& path);

// ---- sealing ---------------------------------------------------------------

// nonce + ciphertext + tag.
Result<std::string> seal_value(const SecretKey& key, std::span<const uint8_t, 12> nonce, std::string_view value);
// Draws the nonce from the operating system's random source.
Result<std::string> seal_with_fresh_nonce(const SecretKey& key, std::string_view value);
Result<std::string> open_sealed(const SecretKey& key, std::string_view sealed);

// Bytes from the operating system's random source ("no randomness: {}").
Status fill_random(std::span<uint8_t> out);

// "odd hex" or "invalid digit found in string" at the first bad pair.
Result<std::string> hex_to_bytes(std::string_view text);

// ---- names and scopes --------------------------------------------------------

// A-Z, 0-9 and _, not beginning with a digit.
bool is_secret_name(std::string_view name);
Status check_secret_name(std::string_view name);
// Every pattern of `repos`, then of `branches`, must compile as a glob.
Status check_scope_globs(const Scope& scope);

// Whether a glob (star, question mark, classes, braces, escapes; star and
// question mark also match "/") compiles, and whether it matches a text.
Status check_glob(std::string_view pattern);
// A pattern that does not compile matches nothing.
bool glob_matches(std::string_view pattern, std::string_view text);

// Whether a run of (repo, branch, check, trusted) may receive the secret.
bool scope_allows(const Scope& scope, std::string_view repo, std::string_view branch, std::string_view check,
                  bool trusted);

// Whether the secret is handed to checks as a named value at all.
bool secret_reaches_checks(const Scope& scope, std::string_view name);

// "2026-01-31T09:05:07Z".
std::string format_utc_timestamp(uint64_t secs);

// The longest gap between two neighbouring recent uses (by time) made by
// different moves; none with fewer than two uses or when every neighbouring
// pair shares its move.
std::optional<uint64_t> secret_use_gap(const SecretInfo& info);

struct Staleness {
  uint64_t unused_secs = 0;  // since its last use, or since it was set when never used
  uint64_t gap_secs = 0;     // the yardstick it was measured against
  friend bool operator==(const Staleness&, const Staleness&) = default;
};
// A secret that reaches checks and has gone unused for more than three times
// the longest gap between its uses (between any listed secret's uses, when
// fewer than three moves used it); none otherwise, and none without a gap.
std::optional<Staleness> secret_staleness(const SecretInfo& info, const std::vector<SecretInfo>& listing,
                                          uint64_t now);

// Leaves out of a listing, in place, the daemon's own secrets: those named
// with at least the 9 bytes "HALVORIX_" at their start. The others keep
// their order. Neither the `secrets` answer nor the alarms show them.
void hide_own_secret_names(std::vector<SecretInfo>& listing);

// The listing record of one entry.
SecretInfo secret_info(const std::string& name, const secrets::Entry& entry);

// A secrets file: pretty JSON, no final newline; and back.
std::string encode_secrets_file(const secrets::File& file);
Result<secrets::File> decode_secrets_file(std::string_view bytes);

}  // namespace halvorix::store

namespace halvorix::base {

template <>
struct Shape<store::Scope> {
  using S = store::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr auto keys =
      KeyList{key("repos", &S::repos), key("branches", &S::branches), key("checks", &S::checks),
                 key("untrusted", &S::untrusted), key("as_file", &S::as_file)};
};

template <>
struct Shape<store::secrets::Entry> {
  using E = store::secrets::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto keys = KeyList{key("sealed", &E::sealed, must), key("scope", &E::scope, must),
                                          key("set_at", &E::set_at, must), key("uses", &E::uses),
                                          key("recent", &E::recent)};
};

template <>
struct Shape<store::secrets::File> {
  using F = store::secrets::File;
  static constexpr std::string_view name = "File";
  static constexpr auto keys = KeyList{key("data_key", &F::data_key, must), key("secrets", &F::secrets, must)};
};

template <>
struct Shape<store::SecretInfo> {
  using I = store::SecretInfo;
  static constexpr std::string_view name = "SecretInfo";
  static constexpr auto keys = KeyList{
      key("name", &I::name, must),
      key("scope", &I::scope, must),
      key("set_at", &I::set_at, must),
      key("last_used_at", &I::last_used_at),
      key("last_used_at_iso", &I::last_used_at_iso),
      key("last_used_by", &I::last_used_by),
      key("use_count", &I::use_count),
      key("recent_uses", &I::recent_uses),
      key("injectable", &I::injectable)};
};

}  // namespace halvorix::base
