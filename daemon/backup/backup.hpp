#pragma once
// Backups of the install and their restore. The daemon copies the install's
// configuration (scope `install`: the store under `host/` and the install's
// own files of the home) and every tenant (scope `t/<tenant>`: its store and
// its sealed secrets) to one backup target as incremental sealed snapshots
// (store/backup_snapshots.hpp), under keys derived from `backup.key`.
// Called by the host ops `backup_set` and `backup_now`, the `backup` thread
// and `halvorix restore`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/boot/heal_log.hpp"
#include "store/backup_snapshots.hpp"

namespace halvorix::daemon {

struct Home;
namespace fs = std::filesystem;

inline constexpr uint64_t kBackupEvery = 3600;
inline constexpr uint64_t kBackupEveryMin = 60;
inline constexpr std::string_view kBackupConfigFile = "backup.json";
inline constexpr std::string_view kBackupStateFile = "backup-state.json";
inline constexpr std::string_view kBackupKeyFile = "backup.key";
// The install's own files of the home, in this order; the key is never one.
inline constexpr std::string_view kInstallFiles[] = {
    "backends.yaml", "compute.json", "compute-ids.json", "seams.yaml", "channel.yaml",
    "update-mode.json", "setup.json", "tls/ca.key", "tls/ca.crt", "backup.json"};

struct SnapshotSummary {
  std::string scope;
  std::string id;
  uint64_t files = 0;
  uint64_t uploaded = 0;
  uint64_t bytes = 0;
};

// `backup-state.json`: the last run; `made` holds what each snapshot made
// (SnapshotSummary objects), read back as the values written.
struct BackupState {
  uint64_t at = 0;
  bool ok = false;
  std::optional<std::string> error;
  std::vector<nlohmann::json> made;
};
// The record of a whole document.
Result<BackupState> backup_state_from_json(std::string_view bytes);

// The 32-byte key of a key file that gives nothing to group or others.
Result<store::BackupKey> read_backup_key(const fs::path& path);

// `backup_set`: names the target (or, without one, stops backing up).
Result<nlohmann::json> set_backup_target(const fs::path& home, const std::optional<std::string>& url,
                                         const std::optional<uint64_t>& every);
// `backup_now` and a scheduled run: one snapshot of every scope.
Result<nlohmann::json> run_backup(const Home& home, uint64_t now);
// One look at the schedule; runs a backup when one is due.
void backup_tick(const Home& home);
// The thread `backup`: a tick a minute.
Status start_backup_thread(const Home& home);

// Writes one snapshot of a scope: only blobs not yet at the target, then
// its manifest.
Result<SnapshotSummary> make_snapshot(store::BackupTarget& target, const store::BackupKey& key,
                                      std::string_view scope, uint64_t at,
                                      const std::vector<std::pair<std::string, std::string>>& entries);

// `halvorix restore`, with no daemon on the home: reads, opens and checks
// every chosen snapshot, then puts them back. The lines to print.
Result<std::vector<std::string>> restore_backup(const fs::path& home, std::string_view target,
                                                const std::optional<fs::path>& key_file,
                                                const std::optional<std::string>& tenant,
                                                const std::optional<std::string>& at);

// Makes the file's directory (mode 0700) and writes it whole, mode 0600.
Status write_home_file(const fs::path& path, std::string_view bytes);
fs::path tenant_secrets_path(const fs::path& home, std::string_view tenant);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::SnapshotSummary> {
  using S = daemon::SnapshotSummary;
  static constexpr std::string_view name = "SnapshotSummary";
  static constexpr auto keys = KeyList{key("scope", &S::scope), key("id", &S::id), key("files", &S::files),
                                       key("uploaded", &S::uploaded), key("bytes", &S::bytes)};
};

template <>
struct Shape<daemon::BackupState> {
  using S = daemon::BackupState;
  static constexpr std::string_view name = "State";
  static constexpr auto keys = KeyList{key("at", &S::at, must), key("ok", &S::ok, must),
                                       key("error", &S::error, omit_empty), key("made", &S::made)};
};

}  // namespace halvorix::base
