#pragma once
// Small record files of a tenant's state: how keys are formed from names, how
// a record is written, closed (removed, or the tombstone "null" when removal
// fails) and read back, the once-per-file warning for a record that does not
// read, listing a directory of records, and recognising a repo's records.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "seam/store.hpp"

namespace halvorix::store {

using seam::TenantStore;

// Every character but ASCII letters, digits, -, . and _ becomes one _; then
// the leading dots go. Lossy and possibly empty.
std::string safe_file_name(std::string_view name);
// `safe_file_name(name)` added to `out`: the name as it is when it is its own.
void append_safe_file_name(std::string& out, std::string_view name);
// Every `from` character replaced by `to` ("/" by "__" for a repo's name; a
// quote or backslash by its escaped pair for a quoted value).
std::string replace_slashes(std::string_view text, char from, std::string_view to);
// "owner/name" as one key part: / becomes __, then the file-safe name.
std::string repo_record_dir(std::string_view repo);
// Injective: bytes other than letters, digits, - (and . after the first byte)
// become _ and two lower-case hex digits.
std::string escape_name(std::string_view name);

// What a reader found.
enum class RecordState { present, absent, closed, unreadable };

// Removes the record; when removal fails, writes the tombstone "null".
Status close_record(const TenantStore& s, std::string_view key);

// Prints "halvorix: {path} does not read, so it is skipped where it is
// listed: {error}" once per file per process. Gives whether it printed.
bool warn_unreadable_once(const TenantStore& s, std::string_view key, const Error& error);

// Every key below the directory at any depth, tenant-relative, sorted.
Result<std::vector<std::string>> list_record_keys(const TenantStore& s, std::string_view dir);

// Whether the bytes are the tombstone (JSON white space around "null").
bool is_tombstone(std::string_view bytes);

// What a look at a record file found, without acting on it.
template <class T>
struct RecordRead {
  RecordState state = RecordState::absent;
  std::optional<T> record;      // when present
  std::optional<Error> error;   // the decoding error, when unreadable
};

template <class T>
Result<RecordRead<T>> probe_record(const TenantStore& s, std::string_view key) {
  HX_ASSIGN(auto bytes, seam::store_read(s, key));
  RecordRead<T> out;
  if (!bytes) return out;
  if (is_tombstone(*bytes)) {
    out.state = RecordState::closed;
    return out;
  }
  auto r = base::from_json_bytes<T>(*bytes);
  if (!r) {
    out.state = RecordState::unreadable;
    out.error = std::move(r).error();
    return out;
  }
  out.state = RecordState::present;
  out.record = std::move(*r);
  return out;
}

namespace detail_record_files {
// The record the bytes decode to, or "{key} does not read".
template <class T>
Result<std::optional<T>> decode_record(std::string_view key, const seam::Bytes& bytes) {
  auto r = base::from_json_bytes<T>(bytes);
  if (!r) return fail(std::move(r).error().context(fmt::format("{} does not read", key)));
  return std::optional<T>(std::move(*r));
}
}  // namespace detail_record_files

// The strict reader: no file is nothing; bytes that do not decode (the
// tombstone included, for a record that is an object) are an error whose
// context reads "{key} does not read".
template <class T>
Result<std::optional<T>> read_record(const TenantStore& s, std::string_view key) {
  HX_ASSIGN(auto bytes, seam::store_read(s, key));
  if (!bytes) return std::optional<T>{};
  return detail_record_files::decode_record<T>(key, *bytes);
}

// The strict reader of a record that may be closed: no file and the tombstone
// are nothing; other bytes that do not decode are an error whose context
// reads "{key} does not read".
template <class T>
Result<std::optional<T>> read_closable_record(const TenantStore& s, std::string_view key) {
  HX_ASSIGN(auto bytes, seam::store_read(s, key));
  if (!bytes || is_tombstone(*bytes)) return std::optional<T>{};
  return detail_record_files::decode_record<T>(key, *bytes);
}

// The tolerant reader: a tombstone is removed on the way and is nothing; a
// record that does not decode is warned about once and is nothing.
template <class T>
Result<std::optional<T>> read_record_tolerant(const TenantStore& s, std::string_view key) {
  HX_ASSIGN(auto look, probe_record<T>(s, key));
  switch (look.state) {
    case RecordState::present:
      return std::move(look.record);
    case RecordState::closed:
      (void)seam::store_remove(s, key);
      break;
    case RecordState::unreadable:
      warn_unreadable_once(s, key, *look.error);
      break;
    case RecordState::absent:
      break;
  }
  return std::optional<T>{};
}

// A record written whole: pretty (two-space indentation) or compact JSON.
template <class T>
Status write_record_pretty(const TenantStore& s, std::string_view key, const T& record) {
  return seam::store_write(s, key, base::to_json_pretty(record));
}
template <class T>
Status write_record_compact(const TenantStore& s, std::string_view key, const T& record) {
  return seam::store_write(s, key, base::to_json(record));
}

// The records of a directory, read tolerantly, in key order; absent, closed
// and unreadable files are skipped, a store error ends the listing.
template <class T>
Result<std::vector<std::pair<std::string, T>>> list_records(const TenantStore& s, std::string_view dir) {
  HX_ASSIGN(auto keys, list_record_keys(s, dir));
  std::vector<std::pair<std::string, T>> out;
  for (auto& k : keys) {
    HX_ASSIGN(auto r, read_record_tolerant<T>(s, k));
    if (r) out.emplace_back(std::move(k), std::move(*r));
  }
  return out;
}

// A repo's current name and the names it had before a rename or move.
struct RepoNames {
  std::string current;
  std::vector<std::string> former;
};

bool json_names_repo(const RepoNames& names, const nlohmann::json& value);
bool text_names_repo(const RepoNames& names, std::string_view text);
// dirs: the folder names under which the repo's records may be stored.
bool key_names_repo(const RepoNames& names, std::string_view key, std::span<const std::string> dirs);

}  // namespace halvorix::store
