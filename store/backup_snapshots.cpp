/*
 * Writes sealed snapshots of files to a backup target and reads them back. A snapshot is a
 * manifest under "<scope>/snapshots/" that maps each path to a blob under "<scope>/blobs/", both
 * sealed with a key derived from the backup key and the scope. write_snapshot puts missing blobs
 * first and the manifest last; read_snapshot follows the manifest back and checks each blob.
 * Around them stand the parsing of destinations and keys, the opening of a local target, and the
 * walk and restore of a store's files.
 */
#include "store/backup_snapshots.hpp"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "base/build_version.hpp"
#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "store/disk_store.hpp"

namespace halvorix::store {

namespace fs = std::filesystem;

namespace detail_backup_snapshots {

// Names the backup form and its version: every scope key is drawn under it.
constexpr std::string_view kLabel = "halvorix-backup-1";
// The label goes into each derived key, so a changed label would leave the snapshots already
// written unable to open.
static_assert(kLabel.size() == 17);

// Gives a view of the key's own bytes, not a copy, so it is good only while the key lives.
std::string_view chars(const BackupKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

std::string_view trim_space(std::string_view t) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

// The local destination: a data store on the destination folder, with its
// key rules, whole-file writes and background syncing.
class LocalTarget final : public BackupTarget {
 public:
  explicit LocalTarget(fs::path dir) : disk_(std::move(dir)) {}
  Status put(std::string_view key, std::string_view bytes) override { return disk_.write(key, bytes); }
  Result<std::optional<std::string>> get(std::string_view key) override { return disk_.read(key); }
  Result<std::vector<std::string>> list(std::string_view prefix) override { return disk_.list(prefix); }

 private:
  DiskStore disk_;
};

}  // namespace detail_backup_snapshots

std::string write_manifest_json(const Manifest& manifest) { return base::to_json(manifest); }

Result<BackupDestination> parse_backup_destination(std::string_view text) {
  const std::string t(detail_backup_snapshots::trim_space(text));
  if (t.starts_with("file://")) {
    const std::string rest = t.substr(7);
    if (!rest.starts_with('/')) return fail("`{}`: a backup directory is an absolute path", rest);
    return BackupDestination{LocalDestination{fs::path(rest)}};
  }
  for (std::string_view scheme : {"s3", "r2"}) {
    const std::string lead = fmt::format("{}://", scheme);
    if (!t.starts_with(lead)) continue;
    const std::string_view rest = std::string_view(t).substr(lead.size());
    const size_t slash = rest.find('/');
    const std::string bucket(rest.substr(0, slash));
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    while (prefix.starts_with('/')) prefix.remove_prefix(1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    if (bucket.empty()) return fail("`{}` names no bucket ({}://<bucket>/<prefix>)", t, scheme);
    return BackupDestination{RemoteDestination{std::string(scheme), bucket, std::string(prefix)}};
  }
  if (t.find("://") != std::string::npos) return fail("`{}`: a backup goes to s3://, r2:// or a local path", t);
  if (!t.starts_with('/')) return fail("`{}`: a backup directory is an absolute path", t);
  return BackupDestination{LocalDestination{fs::path(t)}};
}

Result<std::unique_ptr<BackupTarget>> open_backup_target(const BackupDestination& destination) {
  if (const auto* remote = std::get_if<RemoteDestination>(&destination))
    return fail("the {}:// transport is not built yet (docs/design/backups.md): back up to a local path for now",
                remote->scheme);
  const fs::path& dir = std::get<LocalDestination>(destination).dir;
  std::error_code ec;
  // Has to be asked before the folder is made: only a folder created here is set to 0700, and one
  // that was already there keeps its mode.
  const bool existed = fs::is_directory(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context(dir.string()));
  if (!existed && ::chmod(dir.c_str(), 0700) != 0) return fail(Error::from_errno(errno).context(dir.string()));
  return std::unique_ptr<BackupTarget>(std::make_unique<detail_backup_snapshots::LocalTarget>(dir));
}

Result<BackupKey> new_backup_key() {
  BackupKey key{};
  if (auto r = fill_random(key); !r) return fail("no randomness: {}", r.error().to_string());
  return key;
}

std::string backup_key_text(const BackupKey& key) { return base::lower_hex(detail_backup_snapshots::chars(key)); }

Result<BackupKey> parse_backup_key(std::string_view text) {
  HX_ASSIGN(std::string bytes, hex_to_bytes(detail_backup_snapshots::trim_space(text)));
  BackupKey key{};
  // The size is checked before the copy, since a longer input would run past the end of the key
  // array. The decoded bytes are wiped whether or not the size was right.
  const bool right = bytes.size() == key.size();
  if (right) std::copy(bytes.begin(), bytes.end(), key.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!right) return fail("a backup key is 32 bytes (64 hex digits)");
  return key;
}

std::string tenant_backup_scope(const seam::TenantId& tenant) { return fmt::format("t/{}", tenant.str()); }

namespace detail_backup_snapshots {
// Hashes label, key and scope joined in that order, with a zero byte after the label and after the
// key when separated is set. For "t/acme" that is 17 + 1 + 32 + 1 + 6 = 57 bytes, or 55 without
// the separators, so the two forms give different keys.
BackupKey derived_scope_key(const BackupKey& key, std::string_view scope, bool separated) {
  std::string bytes(kLabel);
  if (separated) bytes += '\0';
  bytes += chars(key);
  if (separated) bytes += '\0';
  bytes += scope;
  BackupKey out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}
}  // namespace detail_backup_snapshots

BackupKey scope_key(const BackupKey& key, std::string_view scope) {
  return detail_backup_snapshots::derived_scope_key(key, scope, true);
}

// Serves only as the second try in read_snapshot; new snapshots are written under scope_key.
BackupKey earlier_scope_key(const BackupKey& key, std::string_view scope) {
  return detail_backup_snapshots::derived_scope_key(key, scope, false);
}

// Hashes the scope key followed by the plain bytes. Equal bytes in one scope share a name and so
// one blob, while another scope gives them another name.
std::string blob_name(const BackupKey& scope_key, std::string_view bytes) {
  std::string input(detail_backup_snapshots::chars(scope_key));
  input += bytes;
  std::string name = base::sha256_hex(input);
  OPENSSL_cleanse(input.data(), input.size());
  return name;
}

// The zeros make text order match time order: 999 becomes "000000000999", which sorts before
// "000000001000". This holds up to 12 digits.
std::string snapshot_id(uint64_t at) { return fmt::format("{:012}", at); }

Result<SnapshotWritten> write_snapshot(BackupTarget& target, const BackupKey& key, std::string_view scope,
                                       uint64_t at, const std::vector<std::pair<std::string, std::string>>& files) {
  const BackupKey k = scope_key(key, scope);
  HX_ASSIGN(auto listed, target.list(fmt::format("{}/blobs", scope)));
  std::set<std::string> known(listed.begin(), listed.end());
  SnapshotWritten out{snapshot_id(at), 0, 0, 0};
  Manifest manifest{1, std::string(scope), at, std::string(base::build_version()), {}};
  for (const auto& [path, bytes] : files) {
    const std::string name = blob_name(k, bytes);
    const std::string blob_key = fmt::format("{}/blobs/{}", scope, name);
    // The insert succeeds only for a blob that neither the target nor an earlier file of this run
    // has, so two files with equal bytes are put once.
    if (known.insert(blob_key).second) {
      // The nonce is new each time, so sealing the same bytes twice gives different output; that
      // is why the name is drawn from the plain bytes.
      HX_ASSIGN(std::string sealed, seal_with_fresh_nonce(k, bytes));
      HX_TRY(target.put(blob_key, sealed));
      out.new_blobs += 1;
      out.new_bytes += sealed.size();
    }
    manifest.files[path] = name;
  }
  HX_ASSIGN(std::string sealed, seal_with_fresh_nonce(k, write_manifest_json(manifest)));
  // The manifest goes last, so a run that fails on the way leaves spare blobs but no snapshot
  // naming a blob that was not put.
  HX_TRY(target.put(fmt::format("{}/snapshots/{}", scope, out.id), sealed));
  // Counts distinct paths: if a path comes twice in the input, the later bytes take its place in
  // the manifest.
  out.files = manifest.files.size();
  return out;
}

Result<std::vector<std::string>> list_snapshots(BackupTarget& target, std::string_view scope) {
  const std::string prefix = fmt::format("{}/snapshots/", scope);
  HX_ASSIGN(auto keys, target.list(prefix));
  std::vector<std::string> ids;
  for (const auto& key : keys)
    if (key.starts_with(prefix)) ids.push_back(key.substr(prefix.size()));
  return ids;
}

Result<std::vector<std::string>> list_backup_scopes(BackupTarget& target) {
  std::set<std::string> scopes;
  for (std::string_view top : {"install", "t"}) {
    HX_ASSIGN(auto keys, target.list(top));
    // Takes the part before "/snapshots/", so "t/acme/snapshots/000000000999" gives "t/acme". A
    // scope that has blobs but no snapshot is not listed.
    for (const auto& key : keys)
      if (const size_t at = key.find("/snapshots/"); at != std::string::npos) scopes.insert(key.substr(0, at));
  }
  std::vector<std::string> out;
  // Taken out of the set and put first; the tenant scopes follow in sorted order.
  if (scopes.erase("install")) out.push_back("install");
  out.insert(out.end(), scopes.begin(), scopes.end());
  return out;
}

// Reads the named snapshot, or the last one listed when no id is given. It returns files only when
// all of them pass; one missing or altered blob fails the whole read.
Result<ReadSnapshot> read_snapshot(BackupTarget& target, const BackupKey& key, std::string_view scope,
                                   const std::optional<std::string>& id) {
  std::string chosen;
  if (id) {
    chosen = *id;
  } else {
    HX_ASSIGN(auto ids, list_snapshots(target, scope));
    if (ids.empty()) return fail("no snapshot of {} there", scope);
    // Taking the last id as the newest relies on the target listing its keys in ascending order.
    chosen = ids.back();
  }
  BackupKey k = scope_key(key, scope);
  HX_ASSIGN(auto sealed, target.get(fmt::format("{}/snapshots/{}", scope, chosen)));
  if (!sealed) return fail("no snapshot {} of {}", chosen, scope);
  auto plain = open_sealed(k, *sealed);
  if (!plain) {
    // A snapshot an earlier release wrote opens with the key's earlier form.
    k = earlier_scope_key(key, scope);
    plain = open_sealed(k, *sealed);
  }
  if (!plain) return fail("snapshot {} of {} does not open: another backup key, or altered", chosen, scope);
  HX_ASSIGN(Manifest manifest, base::from_json<Manifest>(*plain));
  // Guards against a manifest that opens but belongs to another scope than the one asked for.
  if (manifest.scope != scope) return fail("snapshot {} of {} says it is of {}", chosen, scope, manifest.scope);
  ReadSnapshot out{chosen, {}, k};
  for (const auto& [path, name] : manifest.files) {
    HX_ASSIGN(auto blob, target.get(fmt::format("{}/blobs/{}", scope, name)));
    if (!blob) return fail("{}: {}'s blob is missing", scope, path);
    auto bytes = open_sealed(k, *blob);
    if (!bytes) return fail("{}: {}'s blob is altered", scope, path);
    // A blob can open under the right key and still be another file's, put under this name;
    // drawing the name again from its bytes shows that.
    if (blob_name(k, *bytes) != name) return fail("{}: {}'s blob is not what the snapshot names", scope, path);
    out.files.emplace(path, std::move(*bytes));
  }
  return out;
}

// Makes the store's content under prefix equal to files. The prefix is joined to each path as it
// stands, so it needs its own closing slash: "t/acme/" and "k" give "t/acme/k". An empty map
// removes everything listed under the prefix.
Status restore_into_store(seam::Store& store, std::string_view prefix,
                          const std::map<std::string, std::string>& files) {
  for (const auto& [path, bytes] : files) HX_TRY(store.write(fmt::format("{}{}", prefix, path), bytes));
  // Removal starts only after all writes have succeeded, so a failed write leaves the store's
  // extra files in place.
  HX_ASSIGN(auto keys, store.list(prefix));
  for (const auto& key : keys) {
    if (!key.starts_with(prefix) || files.contains(key.substr(prefix.size()))) continue;
    HX_TRY(store.remove(key));
  }
  return {};
}

// Gives one file at a call and nullopt at the end. The store is listed a second time once the
// first listing is used up, which picks up keys that were added during the walk.
std::optional<Result<std::pair<std::string, std::string>>> StoreFiles::next() {
  using Item = Result<std::pair<std::string, std::string>>;
  for (;;) {
    if (failed_) return std::nullopt;
    if (at_ >= keys_.size()) {
      if (listings_ == 2) return std::nullopt;
      auto listed = store_.list(prefix_);
      ++listings_;
      if (!listed) {
        // A failed listing gives its error once and ends the walk, whereas a failed read gives its
        // error and the next call goes on with the following key.
        failed_ = true;
        return Item(std::unexpected(std::move(listed.error())));
      }
      keys_ = std::move(*listed);
      at_ = 0;
      continue;
    }
    std::string key = std::move(keys_[at_++]);
    // Keys are marked before they are read, so the second listing neither repeats a file nor tries
    // a failed one again.
    if (!seen_.insert(key).second) continue;
    if (!key.starts_with(prefix_)) continue;
    auto bytes = store_.read(key);
    if (!bytes) return Item(std::unexpected(std::move(bytes.error())));
    // The key was removed between the listing and the read, so it is passed over without an error.
    if (!*bytes) continue;
    return Item(std::pair{key.substr(prefix_.size()), std::move(**bytes)});
  }
}

// The prefix is copied, but the store is used on each call of next, so it has to outlive the
// returned object.
StoreFiles store_files_under(seam::Store& store, std::string_view prefix) {
  return StoreFiles(store, std::string(prefix));
}

}  // namespace halvorix::store
