#pragma once
// Snapshots at a backup target: sealed blobs named by a keyed digest of
// their content and sealed manifests that map each entry to its blob, one
// scope (`install`, `t/<tenant>`) apart from every other under a key derived
// from the install's backup key. The backup and the restore of the daemon
// write and read them; a target is a local directory for now.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"
#include "store/secret_store.hpp"

namespace halvorix::store {

using BackupKey = SecretKey;

// The manifest of one snapshot, compact JSON before sealing.
struct Manifest {
  uint32_t v = 1;
  std::string scope;
  uint64_t at = 0;
  std::string engine;
  std::map<std::string, std::string> files;  // entry name -> blob name
};
std::string write_manifest_json(const Manifest& manifest);

// "a backup key is 32 bytes (64 hex digits)" for anything but 64 hex digits.
Result<BackupKey> backup_key_from_hex(std::string_view text);
std::string backup_key_to_hex(const BackupKey& key);
Result<BackupKey> new_backup_key();
BackupKey backup_scope_key(const BackupKey& key, std::string_view scope);
std::string backup_blob_name(const BackupKey& scope_key, std::string_view content);

// A target as given: a local directory (absolute) or a bucket URL.
struct BackupTarget {
  std::string text;               // as given, trimmed
  std::string scheme;             // "file", "s3" or "r2"
  std::filesystem::path dir;      // for "file"
};
Result<BackupTarget> parse_backup_target(std::string_view text);

// An opened local target: paths relative to its root.
class BackupPlace {
 public:
  explicit BackupPlace(std::filesystem::path root) : root_(std::move(root)) {}
  Status put(std::string_view path, std::string_view bytes) const;
  Result<std::optional<std::string>> get(std::string_view path) const;
  // The names under `path`, sorted; none when it is missing.
  Result<std::vector<std::string>> list(std::string_view path) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};
// Opens (making the directory, mode 0700, when missing); bucket targets are
// refused in this build.
Result<BackupPlace> open_backup_target(const BackupTarget& target);

// `install` and `t/<name>` for each name under `t/`, in name order.
Result<std::vector<std::string>> list_backup_scopes(const BackupPlace& place);
Result<std::vector<std::string>> list_snapshot_ids(const BackupPlace& place, std::string_view scope);

// A snapshot read back: every blob opened and checked against its name.
struct OpenedSnapshot {
  std::string id;
  std::string scope;
  std::map<std::string, std::string> entries;  // entry name -> plain content
};
Result<OpenedSnapshot> open_snapshot(const BackupPlace& place, const BackupKey& key, std::string_view scope,
                                     const std::optional<std::string>& id);

// Every key under `prefix` written from `entries` (rel -> bytes), then the
// keys under it that `entries` lacks removed.
Status replace_store_prefix(seam::Store& store, std::string_view prefix,
                            const std::map<std::string, std::string>& entries);

}  // namespace halvorix::store

template <>
struct halvorix::base::Shape<halvorix::store::Manifest> {
  using M = halvorix::store::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto keys = KeyList{key("v", &M::v, must), key("scope", &M::scope, must), key("at", &M::at, must),
                                       key("engine", &M::engine, must), key("files", &M::files, must)};
};
