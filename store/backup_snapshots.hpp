#pragma once
// Snapshots at a backup destination: sealed blobs named by a keyed digest of
// their content and sealed manifests that map each file of a scope to its
// blob, one scope (`install`, `t/<tenant>`) apart from every other under a
// key derived from the install's backup key. The destination learns neither
// contents nor file names. The backup and the restore of the daemon
// (daemon/backup) write and read them; a destination is a local directory
// for now.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"
#include "seam/tenant_id.hpp"
#include "store/secret_store.hpp"

namespace halvorix::store {

using BackupKey = SecretKey;

// The manifest of one snapshot, compact JSON before sealing.
struct Manifest {
  uint32_t v = 1;
  std::string scope;
  uint64_t at = 0;
  std::string engine;
  std::map<std::string, std::string> files;  // path within the scope -> blob name
};
std::string write_manifest_json(const Manifest& manifest);

// A destination setting as parsed: a local folder, or a bucket that this
// build can name but not reach.
struct LocalDestination {
  std::filesystem::path dir;
  bool operator==(const LocalDestination&) const = default;
};
struct RemoteDestination {
  std::string scheme;  // "s3" or "r2"
  std::string bucket;
  std::string prefix;
  bool operator==(const RemoteDestination&) const = default;
};
using BackupDestination = std::variant<LocalDestination, RemoteDestination>;
Result<BackupDestination> parse_backup_destination(std::string_view text);

// Where snapshots are written and read; keys as in the data store.
class BackupTarget {
 public:
  virtual ~BackupTarget() = default;
  // Replaces what was under the key.
  virtual Status put(std::string_view key, std::string_view bytes) = 0;
  // Nothing when the key is absent.
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // The keys under the prefix, ascending by bytes.
  virtual Result<std::vector<std::string>> list(std::string_view prefix) = 0;
};
// A local destination: its folder is made (mode 0700 when new); the remote
// forms are refused in this build.
Result<std::unique_ptr<BackupTarget>> open_backup_target(const BackupDestination& destination);

Result<BackupKey> new_backup_key();
// 64 lower-case hex digits.
std::string backup_key_text(const BackupKey& key);
Result<BackupKey> parse_backup_key(std::string_view text);

// "t/<tenant>".
std::string tenant_backup_scope(const seam::TenantId& tenant);
BackupKey scope_key(const BackupKey& key, std::string_view scope);
// The scope key of backups written before the key's parts were kept apart by
// separators: only read, so those snapshots still restore.
BackupKey earlier_scope_key(const BackupKey& key, std::string_view scope);
std::string blob_name(const BackupKey& scope_key, std::string_view bytes);

// The id of a snapshot taken at `at`: its seconds, 12 digits.
std::string snapshot_id(uint64_t at);

// What writing one snapshot did.
struct SnapshotWritten {
  std::string id;
  uint64_t files = 0;
  uint64_t new_blobs = 0;
  uint64_t new_bytes = 0;  // sealed sizes of the new blobs
};
// One snapshot of `scope`: the blobs not yet at the target, then the
// manifest. A failed write leaves no manifest.
Result<SnapshotWritten> write_snapshot(BackupTarget& target, const BackupKey& key, std::string_view scope,
                                       uint64_t at, const std::vector<std::pair<std::string, std::string>>& files);

Result<std::vector<std::string>> list_snapshots(BackupTarget& target, std::string_view scope);
// `install` first, then the tenant scopes in byte order: each scope that
// holds a snapshot.
Result<std::vector<std::string>> list_backup_scopes(BackupTarget& target);

// A snapshot read back whole: every blob opened and checked against its name.
struct ReadSnapshot {
  std::string id;
  std::map<std::string, std::string> files;  // path -> bytes
  BackupKey scope_key{};                      // the key that opened it: its secrets open with it too
};
// The newest snapshot when no id is given.
Result<ReadSnapshot> read_snapshot(BackupTarget& target, const BackupKey& key, std::string_view scope,
                                   const std::optional<std::string>& id);

// Writes every file under `prefix` (joined as given), then removes the keys
// under it that the map lacks: the store then holds exactly the files.
Status restore_into_store(seam::Store& store, std::string_view prefix,
                          const std::map<std::string, std::string>& files);

// The files of a store under a prefix, one at a time: (path without the
// prefix, bytes). Keys added while the walk runs are taken by a second
// listing at its end; keys removed meanwhile are skipped.
class StoreFiles {
 public:
  StoreFiles(seam::Store& store, std::string prefix) : store_(store), prefix_(std::move(prefix)) {}
  // Nothing once the walk has ended; a listing or reading error is an item.
  std::optional<Result<std::pair<std::string, std::string>>> next();

 private:
  seam::Store& store_;
  std::string prefix_;
  int listings_ = 0;
  bool failed_ = false;
  std::vector<std::string> keys_;
  size_t at_ = 0;
  std::set<std::string> seen_;
};
StoreFiles store_files_under(seam::Store& store, std::string_view prefix);

}  // namespace halvorix::store

template <>
struct halvorix::base::Shape<halvorix::store::Manifest> {
  using M = halvorix::store::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto keys = KeyList{key("v", &M::v, must), key("scope", &M::scope, must), key("at", &M::at, must),
                                       key("engine", &M::engine, must), key("files", &M::files, must)};
};
