#include "store/backup_snapshots.hpp"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "seam/durable.hpp"

namespace halvorix::store {

namespace fs = std::filesystem;

namespace detail_backup_snapshots {

// Names the format and its version; every scope, run and restore uses it.
constexpr std::string_view kLabel = "halvorix-backup-1";
static_assert(kLabel.size() == 17);

std::string_view chars(const BackupKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(std::string(path)))
    if (part == ".." || part == ".") return false;
  return true;
}

}  // namespace detail_backup_snapshots

std::string write_manifest_json(const Manifest& manifest) { return base::to_json(manifest); }

Result<BackupKey> backup_key_from_hex(std::string_view text) {
  const std::string_view t = base::trim_unicode_space(text);
  BackupKey key{};
  if (t.size() != 64) return fail("a backup key is 32 bytes (64 hex digits)");
  auto bytes = hex_to_bytes(t);
  if (!bytes || bytes->size() != 32) return fail("a backup key is 32 bytes (64 hex digits)");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string backup_key_to_hex(const BackupKey& key) { return base::lower_hex(detail_backup_snapshots::chars(key)); }

Result<BackupKey> new_backup_key() {
  BackupKey key{};
  if (auto r = fill_random(key); !r) return fail("no randomness: {}", r.error().to_string());
  return key;
}

BackupKey backup_scope_key(const BackupKey& key, std::string_view scope) {
  std::string bytes(detail_backup_snapshots::kLabel);
  bytes += detail_backup_snapshots::chars(key);
  bytes += scope;
  BackupKey out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::string backup_blob_name(const BackupKey& scope_key, std::string_view content) {
  std::string bytes(detail_backup_snapshots::chars(scope_key));
  bytes += content;
  return base::sha256_hex(bytes);
}

Result<BackupTarget> parse_backup_target(std::string_view text) {
  const std::string t(base::trim_unicode_space(text));
  if (t.starts_with("s3://")) return BackupTarget{t, "s3", {}};
  if (t.starts_with("r2://")) return BackupTarget{t, "r2", {}};
  std::string path = t;
  if (t.starts_with("file://")) path = t.substr(7);
  else if (t.find("://") != std::string::npos) return fail("`{}`: a backup goes to s3://, r2:// or a local path", t);
  if (path.empty() || path.front() != '/') return fail("`{}`: a backup directory is an absolute path", t);
  return BackupTarget{t, "file", fs::path(path)};
}

Result<BackupPlace> open_backup_target(const BackupTarget& target) {
  if (target.scheme != "file")
    return fail("the {}:// transport is not built yet (docs/design/backups.md): back up to a local path for now",
                target.scheme);
  std::error_code ec;
  if (!fs::is_directory(target.dir, ec)) {
    fs::create_directories(target.dir, ec);
    if (ec) return fail("{}: {}", target.dir.string(), ec.message());
    ::chmod(target.dir.c_str(), 0700);
  }
  return BackupPlace(target.dir);
}

Status BackupPlace::put(std::string_view path, std::string_view bytes) const {
  if (!detail_backup_snapshots::safe_relative(path)) return fail("`{}` is no path at a backup target", path);
  const fs::path file = root_ / std::string(path);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("{}: {}", file.parent_path().string(), ec.message());
  return seam::write_file_atomic_mode(file, bytes, 0600);
}

Result<std::optional<std::string>> BackupPlace::get(std::string_view path) const {
  if (!detail_backup_snapshots::safe_relative(path)) return fail("`{}` is no path at a backup target", path);
  HX_ASSIGN(auto bytes, base::read_file_if_exists(root_ / std::string(path)));
  return bytes;
}

Result<std::vector<std::string>> BackupPlace::list(std::string_view path) const {
  if (!detail_backup_snapshots::safe_relative(path)) return fail("`{}` is no path at a backup target", path);
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path dir = root_ / std::string(path);
  if (!fs::is_directory(dir, ec)) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp") == std::string::npos) out.push_back(name);
  }
  if (ec) return fail("{}: {}", dir.string(), ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> list_backup_scopes(const BackupPlace& place) {
  std::vector<std::string> out;
  HX_ASSIGN(auto install, place.list("install/snapshots"));
  if (!install.empty()) out.push_back("install");
  HX_ASSIGN(auto tenants, place.list("t"));
  for (const auto& name : tenants) out.push_back("t/" + name);
  return out;
}

Result<std::vector<std::string>> list_snapshot_ids(const BackupPlace& place, std::string_view scope) {
  return place.list(std::string(scope) + "/snapshots");
}

Result<OpenedSnapshot> open_snapshot(const BackupPlace& place, const BackupKey& key, std::string_view scope,
                                     const std::optional<std::string>& id) {
  const BackupKey scope_key = backup_scope_key(key, scope);
  std::string chosen;
  if (id) {
    chosen = *id;
  } else {
    HX_ASSIGN(auto ids, list_snapshot_ids(place, scope));
    if (ids.empty()) return fail("no snapshot of {} there", scope);
    chosen = ids.back();
  }
  if (!detail_backup_snapshots::safe_relative(chosen) || chosen.find('/') != std::string::npos)
    return fail("no snapshot {} of {}", chosen, scope);
  HX_ASSIGN(auto sealed, place.get(fmt::format("{}/snapshots/{}", scope, chosen)));
  if (!sealed) return fail("no snapshot {} of {}", chosen, scope);
  auto plain = open_sealed(scope_key, *sealed);
  if (!plain) return fail("snapshot {} of {} does not open: another backup key, or altered", chosen, scope);
  auto manifest = base::from_json<Manifest>(*plain);
  if (!manifest) return fail("snapshot {} of {} does not open: another backup key, or altered", chosen, scope);
  if (manifest->scope != scope) return fail("snapshot {} of {} says it is of {}", chosen, scope, manifest->scope);
  OpenedSnapshot out{chosen, std::string(scope), {}};
  for (const auto& [entry, blob] : manifest->files) {
    auto bytes = place.get(fmt::format("{}/blobs/{}", scope, blob));
    if (!bytes || !*bytes) return fail("{}: {}'s blob is missing", scope, entry);
    auto content = open_sealed(scope_key, **bytes);
    if (!content) return fail("{}: {}'s blob is altered", scope, entry);
    if (backup_blob_name(scope_key, *content) != blob) return fail("{}: {}'s blob is not what the snapshot names", scope, entry);
    out.entries.emplace(entry, std::move(*content));
  }
  return out;
}

Status replace_store_prefix(seam::Store& store, std::string_view prefix,
                            const std::map<std::string, std::string>& entries) {
  for (const auto& [rel, bytes] : entries) HX_TRY(store.write(std::string(prefix) + rel, bytes));
  HX_ASSIGN(auto keys, store.list(prefix));
  for (const auto& key : keys) {
    const std::string_view rest = std::string_view(key).substr(std::min(prefix.size(), key.size()));
    if (!key.starts_with(prefix) || entries.contains(std::string(rest))) continue;
    HX_TRY(store.remove(key));
  }
  return {};
}

}  // namespace halvorix::store
