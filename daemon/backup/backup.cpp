/*
 * Copies a home to a backup target as encrypted snapshots, one for the install and one per tenant,
 * and puts them back. A run, asked for directly or started by the backup thread once the last
 * recorded run is old enough, holds one process-wide lock, gathers store keys, files and secrets
 * as named entries, uploads only content the target does not list yet, then records how it went.
 * The key must exist before a run, and setting a target makes it when it is missing. A restore
 * takes the daemon's lock, opens and checks every snapshot, and only then writes.
 */
#include "daemon/backup/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "core/context_texts.hpp"
#include "daemon/boot/daemon_lock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/boot/threads.hpp"
#include "seam/durable.hpp"
#include "seam/tenant_id.hpp"
#include "store/disk_store.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_backup {

using json = nlohmann::json;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Held for a whole run, so a requested backup and one from the thread go one after the other. The
// mutex is allocated and never destroyed, so a thread still running while the process exits cannot
// meet a dead lock.
bound::CheckedMutex& backup_lock() {
  static auto* lock = new bound::CheckedMutex(100);
  return *lock;
}

std::atomic<uint64_t>& temp_counter() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// The parent folder is set to 0700 on every write, also when it already existed; for a file
// directly in the home, that folder is the home itself.
Status write_private(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("{}: {}", path.parent_path().string(), ec.message());
  ::chmod(path.parent_path().c_str(), 0700);
  return seam::write_file_atomic_mode(path, bytes, 0600);
}

// Three outcomes that callers keep apart: an error for a file that cannot be read or parsed, an
// empty optional when there is no file (backups are off), or the config.
Result<std::optional<BackupConfig>> read_config(const fs::path& home) {
  HX_ASSIGN(auto bytes, base::read_file_if_exists(home / kBackupConfigFile));
  if (!bytes) return std::optional<BackupConfig>();
  auto config = base::from_json<BackupConfig>(*bytes);
  if (!config) return fail(std::move(config).error().context(std::string(kBackupConfigFile)));
  return std::optional<BackupConfig>(std::move(*config));
}

// A missing, unreadable or malformed state counts as no state at all, which makes the next tick
// run a backup at once instead of stopping the schedule.
std::optional<BackupState> read_state(const fs::path& home) {
  auto bytes = base::read_file_if_exists(home / kBackupStateFile);
  if (!bytes || !*bytes) return std::nullopt;
  auto state = base::from_json<BackupState>(**bytes);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// A failed write is only printed, so it does not change the answer of the run being recorded.
void record_state(const fs::path& home, const BackupState& state) {
  if (auto w = write_private(home / kBackupStateFile, base::to_json_pretty(state)); !w)
    fmt::print(stderr, "backup: cannot write {}: {}\n", kBackupStateFile, w.error().to_string());
}

// The key of the home, made once: written to a temporary file and linked
// into place, so two makers cannot both win. (key, made now).
Result<std::pair<store::BackupKey, bool>> key_made_once(const fs::path& home) {
  const fs::path path = home / kBackupKeyFile;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    HX_ASSIGN(auto key, read_backup_key(path));
    return std::pair{key, false};
  }
  HX_ASSIGN(store::BackupKey key, store::new_backup_key());
  // The process id keeps two processes apart and the counter keeps two threads of one process
  // apart, so no two makers share a temporary file.
  const fs::path tmp =
      fs::path(fmt::format("{}.tmp.{}.{}", path.string(), ::getpid(), temp_counter().fetch_add(1) + 1));
  HX_TRY(write_private(tmp, store::backup_key_to_hex(key)));
  // Unlike a rename, a link fails with EEXIST when the path is taken, so an existing key is never
  // overwritten. The temporary file is complete before the link, so a reader never sees half a
  // key.
  const int rc = ::link(tmp.c_str(), path.c_str());
  // Saved before the removal below, which may change errno.
  const int err = errno;
  fs::remove(tmp, ec);
  if (rc != 0) {
    if (err != EEXIST) return fail("{}: {}", path.string(), std::strerror(err));
    // Another maker won between the check and the link: its key is the home's key, and the one
    // made here is dropped.
    HX_ASSIGN(auto theirs, read_backup_key(path));
    return std::pair{theirs, false};
  }
  return std::pair{key, true};
}

// Every key under the prefix, with one more listing for keys written while
// the first was taken.
Status store_entries(seam::Store& store, std::string_view prefix, Entries& out) {
  std::set<std::string> taken;
  for (int round = 0; round < 2; ++round) {
    HX_ASSIGN(auto keys, store.list(prefix));
    for (const auto& key : keys) {
      if (!key.starts_with(prefix) || taken.contains(key)) continue;
      // Marked before the read, so a key is read at most once over both rounds, and one that
      // vanished after the listing is skipped for good. The prefix is swapped for `store/`: under
      // `host/`, the key `host/a/b` becomes the entry `store/a/b`.
      taken.insert(key);
      HX_ASSIGN(auto bytes, store.read(key));
      if (!bytes) continue;
      out.emplace_back(fmt::format("store/{}", key.substr(prefix.size())), std::move(*bytes));
    }
  }
  return {};
}

// Zero-padded to twelve digits so that ids sort as text in time order: 1700000000 gives
// `001700000000`, which comes after `000999999999`.
std::string snapshot_id(uint64_t at) { return fmt::format("{:012}", at); }

// Expects the caller to hold the backup lock. The install goes first, then the tenants in name
// order, and the first failure ends the run: snapshots already uploaded stay at the target, but
// the answer is only the error.
Result<json> run_locked(const Home& home, uint64_t at) {
  HX_ASSIGN(auto config, read_config(home.path));
  if (!config) return fail("no backup target (halvorix init --backup <url>, or backup_set)");
  HX_ASSIGN(store::BackupTarget target, store::parse_backup_target(config->url));
  HX_ASSIGN(store::BackupPlace place, store::open_backup_target(target));
  HX_ASSIGN(store::BackupKey key, read_backup_key(home.path / kBackupKeyFile));
  std::vector<SnapshotSummary> made;

  Entries install;
  HX_TRY(store_entries(*home.store, "host/", install));
  for (std::string_view name : kInstallFiles) {
    auto bytes = base::read_file_if_exists(home.path / name);
    if (!bytes) return fail(std::move(bytes).error().context(fmt::format("cannot back up {}", name)));
    // An install file that does not exist is left out; one that exists but cannot be read fails
    // the run.
    if (*bytes) install.emplace_back(fmt::format("home/{}", name), std::move(**bytes));
  }
  HX_ASSIGN(auto summary, make_snapshot(place, key, "install", at, install));
  made.push_back(std::move(summary));

  HX_ASSIGN(auto secrets, store::load_or_create_key_file(home.path / "secrets", home.path / "master.key"));
  HX_ASSIGN(auto tenants, list_tenants(*home.store));
  std::sort(tenants.begin(), tenants.end());
  for (const auto& name : tenants) {
    HX_ASSIGN(seam::TenantId tenant, seam::parse_tenant_id(name));
    const std::string scope = "t/" + name;
    Entries entries;
    HX_TRY(store_entries(*home.store, seam::tenant_root(tenant), entries));
    // The secrets are exported under the scope's key, derived from the backup key, and the restore
    // passes the same key to take them in again. A tenant with nothing to export gets no `secrets`
    // entry.
    auto exporting = secrets->export_secrets_for_backup(tenant, store::backup_scope_key(key, scope));
    if (!exporting) return fail(std::move(exporting.error()).context(core::secrets_context(name)));
    if (*exporting) entries.emplace_back("secrets", std::move(**exporting));
    HX_ASSIGN(auto s, make_snapshot(place, key, scope, at, entries));
    made.push_back(std::move(s));
  }
  json said = json::array();
  for (const auto& s : made)
    said.push_back(fmt::format("{}: snapshot {} of {} files ({} new, {} bytes)", s.scope, s.id, s.files, s.uploaded,
                               s.bytes));
  return json{{"at", at}, {"made", base::to_json_value(made)}, {"said", said}};
}

}  // namespace detail_backup

Status write_home_file(const fs::path& path, std::string_view bytes) { return detail_backup::write_private(path, bytes); }

fs::path tenant_secrets_path(const fs::path& home, std::string_view tenant) {
  return home / "secrets" / fmt::format("{}.json", tenant);
}

// Refuses a key file with any group or other permission bit: 0640 & 077 is 040, so it fails, while
// 0600 gives 0 and passes. The mode is checked before the content is read.
Result<store::BackupKey> read_backup_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("{}: {}", path.string(), std::strerror(errno));
  if ((st.st_mode & 077) != 0)
    return fail("{} is readable by others ({:o}); it must be 0600", path.string(), st.st_mode & 0777);
  HX_ASSIGN(auto bytes, base::read_file_if_exists(path));
  if (!bytes) return fail("{}: no such file", path.string());
  auto key = store::backup_key_from_hex(*bytes);
  if (!key) return fail(std::move(key).error().context(path.string()));
  return key;
}

// No url, or one of only spaces, removes the config and so turns backups off; the key file stays,
// and removing a config that is not there is no error. Otherwise the config is written last, after
// the target has opened and the key exists, because its presence is what turns the backups on.
Result<nlohmann::json> set_backup_target(const fs::path& home, const std::optional<std::string>& url,
                                         const std::optional<uint64_t>& every) {
  using json = nlohmann::json;
  const std::string trimmed = url ? std::string(base::trim_unicode_space(*url)) : std::string();
  if (trimmed.empty()) {
    std::error_code ec;
    fs::remove(home / kBackupConfigFile, ec);
    if (ec) return fail("{}: {}", (home / kBackupConfigFile).string(), ec.message());
    return json{{"backup", nullptr}, {"said", json::array({"backups off"})}};
  }
  const uint64_t secs = every.value_or(kBackupEvery);
  if (secs < kBackupEveryMin) return fail("`every` is at least {} seconds", kBackupEveryMin);
  HX_ASSIGN(store::BackupTarget target, store::parse_backup_target(trimmed));
  HX_TRY(store::open_backup_target(target));
  HX_ASSIGN(auto key, detail_backup::key_made_once(home));
  const BackupConfig config{trimmed, secs};
  HX_TRY(detail_backup::write_private(home / kBackupConfigFile, base::to_json_pretty(config)));
  const fs::path key_path = home / kBackupKeyFile;
  return json{{"backup", base::to_json_value(config)},
              {"key", key_path.string()},
              {"said", json::array({fmt::format("backups to {} every {}s, run by the daemon (backup_now: one at once)",
                                                trimmed, secs),
                                    fmt::format("backup key {}{}: keep a copy off this host; no backup restores "
                                                "without it",
                                                key_path.string(), key.second ? " (made now)" : "")})}};
}

// Stores each distinct content once per scope, under a name made from the scope's key and the
// content. Sealing takes a fresh nonce each time, so sealed bytes cannot be compared; the blob
// name is what shows that content is already there. With three entries, two of them equal, and
// nothing at the target, `files` is 3 and `uploaded` is 2.
Result<SnapshotSummary> make_snapshot(const store::BackupPlace& place, const store::BackupKey& key,
                                      std::string_view scope, uint64_t at,
                                      const std::vector<std::pair<std::string, std::string>>& entries) {
  const store::BackupKey scope_key = store::backup_scope_key(key, scope);
  HX_ASSIGN(auto listed, place.list(fmt::format("{}/blobs", scope)));
  std::set<std::string> have(listed.begin(), listed.end());
  SnapshotSummary out{std::string(scope), detail_backup::snapshot_id(at), 0, 0, 0};
  store::Manifest manifest{1, std::string(scope), at, std::string(base::build_version()), {}};
  for (const auto& [name, content] : entries) {
    const std::string blob = store::backup_blob_name(scope_key, content);
    if (!have.contains(blob)) {
      HX_ASSIGN(std::string sealed, store::seal_with_fresh_nonce(scope_key, content));
      HX_TRY(place.put(fmt::format("{}/blobs/{}", scope, blob), sealed));
      // Added at once, so a later entry with the same content is not uploaded again in this run.
      have.insert(blob);
      out.uploaded += 1;
      out.bytes += sealed.size();
    }
    manifest.files[name] = blob;
  }
  // The manifest goes up after all its blobs, so a run that fails halfway leaves no snapshot
  // naming a blob that was never stored. Its size counts in `bytes` but not in `uploaded`.
  HX_ASSIGN(std::string sealed, store::seal_with_fresh_nonce(scope_key, store::write_manifest_json(manifest)));
  HX_TRY(place.put(fmt::format("{}/snapshots/{}", scope, out.id), sealed));
  out.bytes += sealed.size();
  out.files = manifest.files.size();
  return out;
}

Result<nlohmann::json> run_backup(const Home& home, uint64_t now) {
  auto guard = detail_backup::backup_lock().lock();
  // Read after the lock is held, so a run that waited gets the time it really starts. A `now`
  // behind the clock is raised to it; one ahead is kept.
  const uint64_t at = std::max(now, core::now_unix_secs());
  auto answer = detail_backup::run_locked(home, at);
  // A failed run is recorded too, with its error and an empty `made`; `backup_tick` reads `ok` and
  // `at` from here to choose the next run.
  BackupState state{at, bool(answer), std::nullopt, {}};
  if (!answer) state.error = answer.error().to_string();
  else state.made = base::from_json<std::vector<SnapshotSummary>>((*answer)["made"].dump()).value_or(
           std::vector<SnapshotSummary>{});
  detail_backup::record_state(home.path, state);
  return answer;
}

// One look at the schedule. The config is read anew each time, so a changed target or interval
// takes effect without a restart; with no config nothing is run or recorded.
void backup_tick(const Home& home) {
  auto config = detail_backup::read_config(home.path);
  const uint64_t now = core::now_unix_secs();
  if (!config) {
    const std::string error = config.error().to_string();
    fmt::print(stderr, "backup: {}: {}; no backups until it is fixed\n", kBackupConfigFile, error);
    detail_backup::record_state(home.path, BackupState{now, false, error, {}});
    return;
  }
  if (!*config) return;
  if (auto last = detail_backup::read_state(home.path)) {
    // After a failure the wait is at most 300 seconds: with `every` at 3600, a run that failed at
    // 1000 is due again at 1300, a good one at 4600. The sum below stops at the largest value
    // instead of wrapping round to an early time.
    const uint64_t wait = last->ok ? (*config)->every : std::min<uint64_t>((*config)->every, 300);
    const uint64_t due = last->at > std::numeric_limits<uint64_t>::max() - wait ? std::numeric_limits<uint64_t>::max()
                                                                                : last->at + wait;
    if (now < due) return;
  }
  auto ran = run_backup(home, now);
  if (!ran) fmt::print(stderr, "backup: to {}: {}\n", (*config)->url, ran.error().to_string());
  else fmt::print(stderr, "backup: {} snapshot(s) to {}\n", (*ran)["made"].size(), (*config)->url);
}

// Later calls in the same process return success without starting a second thread. The thread
// works on its own copy of the home, since it outlives the caller's reference, and its loop never
// ends.
Status start_backup_thread(const Home& home) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return {};
  return spawn_named_thread("backup", [home] {
    for (;;) {
      backup_tick(home);
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
  });
}

namespace detail_backup {

// The home's daemon lock, taken without waiting for the restore's run.
Result<DaemonLockFile> take_restore_lock(const fs::path& home) {
  std::error_code ec;
  fs::create_directories(home / "run", ec);
  const fs::path path = home / "run" / "daemon.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::from_errno(errno).context("the daemon lock"));
  DaemonLockFile file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail("a daemon is running on this home: stop it first (halvorix service uninstall, or stop the "
                  "process), then restore");
    return std::unexpected(Error::from_errno(errno).context("the daemon lock"));
  }
  return file;
}

// Only an exact match counts, so an entry name can lead a restore to no path in the home but those
// listed.
bool is_install_file(std::string_view name) {
  for (std::string_view f : kInstallFiles)
    if (f == name) return true;
  return false;
}

// Checks each entry under the full name the restore will write: in the install's snapshot
// `store/a` is checked as `host/a`, in a tenant's below that tenant's root. Secrets are tried with
// the scope's key. Names that fit no branch are not refused, but the restore does not write them
// either.
Status check_opened(const store::OpenedSnapshot& snap, const store::BackupKey& key) {
  const bool install = snap.scope == "install";
  std::string root = "host/";
  if (!install) {
    // Skips the `t/` in front: scope `t/acme` gives the tenant `acme`.
    auto tenant = seam::parse_tenant_id(std::string_view(snap.scope).substr(2));
    if (!tenant) return fail(std::move(tenant).error().context(fmt::format("snapshot scope `{}`", snap.scope)));
    root = seam::tenant_root(*tenant);
  }
  for (const auto& [name, bytes] : snap.entries) {
    if (name.starts_with("store/")) {
      if (auto c = seam::check_store_key(root + name.substr(6)); !c)
        return fail(std::move(c).error().context(fmt::format("{}: {}", snap.scope, name)));
    } else if (install && name.starts_with("home/")) {
      if (!is_install_file(name.substr(5))) return fail("`{}` is not an install file", name.substr(5));
    } else if (!install && name == "secrets") {
      if (auto checked = store::FileSecretStore::check_backup_secrets(store::backup_scope_key(key, snap.scope), bytes);
          !checked)
        return fail(std::move(checked.error()).context(core::secrets_context(snap.scope.substr(2))));
    }
  }
  return {};
}

}  // namespace detail_backup

Result<std::vector<std::string>> restore_backup(const fs::path& home, std::string_view target,
                                                const std::optional<fs::path>& key_file,
                                                const std::optional<std::string>& tenant,
                                                const std::optional<std::string>& at) {
  namespace d = detail_backup;
  // Taken first and kept in a local until the function returns, so it covers the reads, the checks
  // and all the writes.
  HX_ASSIGN(DaemonLockFile lock, d::take_restore_lock(home));
  HX_ASSIGN(store::BackupKey key, read_backup_key(key_file ? *key_file : home / kBackupKeyFile));
  HX_ASSIGN(store::BackupTarget parsed, store::parse_backup_target(target));
  HX_ASSIGN(store::BackupPlace place, store::open_backup_target(parsed));
  std::vector<std::string> scopes;
  if (tenant) {
    HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(*tenant));
    scopes.push_back("t/" + std::string(id.str()));
  } else {
    HX_ASSIGN(scopes, store::list_backup_scopes(place));
    if (scopes.empty()) return fail("no snapshots at {}", target);
  }
  std::vector<store::OpenedSnapshot> opened;
  // Every snapshot is opened before one is applied, so a missing or unreadable scope stops the
  // restore while the home's data is still as it was.
  for (const auto& scope : scopes) {
    HX_ASSIGN(auto snap, store::open_snapshot(place, key, scope, at));
    opened.push_back(std::move(snap));
  }
  for (const auto& snap : opened) HX_TRY(d::check_opened(snap, key));

  // Nothing was written before this point.
  std::error_code ec;
  // A new home gets the key that opened the snapshots, so its later backups use the same one; a
  // key already in the home is kept.
  if (!fs::exists(home / kBackupKeyFile, ec)) HX_TRY(write_home_file(home / kBackupKeyFile, store::backup_key_to_hex(key)));
  HX_ASSIGN(auto secrets, store::load_or_create_key_file(home / "secrets", home / "master.key"));
  store::DiskStore disk(home / "store");
  std::vector<std::string> lines;
  for (const auto& snap : opened) {
    // Store entries without the `store/` part, since `replace_store_prefix` is given the prefix
    // separately. This is the reverse of the naming in `store_entries`.
    std::map<std::string, std::string> rel;
    for (const auto& [name, bytes] : snap.entries)
      if (name.starts_with("store/")) rel.emplace(name.substr(6), bytes);
    if (snap.scope == "install") {
      HX_TRY(store::replace_store_prefix(disk, "host/", rel));
      for (const auto& [name, bytes] : snap.entries)
        if (name.starts_with("home/")) HX_TRY(write_home_file(home / name.substr(5), bytes));
    } else {
      const std::string name = snap.scope.substr(2);
      HX_ASSIGN(seam::TenantId id, seam::parse_tenant_id(name));
      HX_TRY(store::replace_store_prefix(disk, seam::tenant_root(id), rel));
      auto it = snap.entries.find("secrets");
      if (it != snap.entries.end()) {
        if (auto restored = secrets->restore_secrets_from_backup(id, store::backup_scope_key(key, snap.scope), it->second);
            !restored)
          return fail(std::move(restored.error()).context(core::secrets_context(name)));
      } else {
        // A snapshot without secrets means the tenant had none to export, so the current file goes
        // too; otherwise newer secrets would stay beside older data. A file that is already absent
        // is no error.
        fs::remove(tenant_secrets_path(home, name), ec);
        if (ec) return fail("{}: {}", tenant_secrets_path(home, name).string(), ec.message());
      }
    }
    lines.push_back(fmt::format("{}: restored snapshot {} ({} files)", snap.scope, snap.id, snap.entries.size()));
  }
  return lines;
}

}  // namespace halvorix::daemon
