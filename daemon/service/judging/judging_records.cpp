/*
 * Makes the store keys of a change's open work and logs, and reads, writes and closes the work
 * record. A record may lie under the escaped key or the older file-safe one: reading tries the
 * escaped key first, writing uses only that one, and closing deals with both. Different changes
 * can share a file-safe key, so a legacy record is accepted only when the repo and `from` inside
 * it match. The codec near the end gives the record its JSON form.
 */
#include "daemon/service/judging/judging_records.hpp"

#include <charconv>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/yaml_json.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/booking/seen_marks.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string open_work_key(std::string_view repo, std::string_view key) {
  // Read for every move each round: joined in one buffer, of its size when
  // the name needs no escape.
  const std::string dir = halvorix::store::repo_record_dir(repo);
  const std::string name = halvorix::store::escape_name(key);
  std::string out;
  // 10 is the length of "open-work/", 1 the slash and 5 ".json"; a change to those texts needs
  // these numbers changed too.
  out.reserve(10 + dir.size() + 1 + name.size() + 5);
  out.append("open-work/").append(dir).push_back('/');
  out.append(name).append(".json");
  return out;
}

std::string legacy_work_path(std::string_view repo, std::string_view key) {
  return fmt::format("work/{}/{}.json", halvorix::store::repo_record_dir(repo), halvorix::store::safe_file_name(key));
}

std::string red_log_dir(std::string_view repo, std::string_view key) {
  return fmt::format("red-logs/{}/{}", halvorix::store::repo_record_dir(repo), halvorix::store::escape_name(key));
}

std::string kept_log_dir(std::string_view repo, std::string_view key) {
  return fmt::format("kept/{}/{}", halvorix::store::repo_record_dir(repo), halvorix::store::safe_file_name(key));
}

Result<std::optional<Work>> read_open_work(const seam::TenantStore& store, std::string_view repo,
                                           std::string_view key) {
  HX_ASSIGN(std::optional<Work> found, halvorix::store::read_closable_record<Work>(store, open_work_key(repo, key)));
  // A closed record also comes back as none and so leads to the legacy lookup. A read error has
  // already returned above, so it is not hidden by an older record.
  if (found) return found;
  return read_legacy_work(store, repo, key);
}

Result<std::optional<Work>> read_legacy_work(const seam::TenantStore& store, std::string_view repo,
                                             std::string_view key) {
  HX_ASSIGN(std::optional<Work> found, halvorix::store::read_closable_record<Work>(store, legacy_work_path(repo, key)));
  // A record of another change under the same file-safe name is told as none, not as an error.
  if (found && found->repo == repo && found->from == key) return found;
  return std::optional<Work>{};
}

bool kept_dir_is_own(const seam::TenantStore& store, std::string_view repo, std::string_view key) {
  // Without an underscore nothing was replaced, so no legacy record is needed as proof and the
  // store is not read. An underscore may stem from a replacement, so then the legacy record must
  // settle it.
  if (halvorix::store::safe_file_name(key).find('_') == std::string::npos) return true;
  auto legacy = read_legacy_work(store, repo, key);
  return legacy && *legacy;
}

Status remove_work_logs(const seam::TenantStore& store, std::string_view repo, std::string_view key, bool kept) {
  // The red logs go first, so a store error among them leaves the kept logs untouched.
  std::vector<std::string> dirs{red_log_dir(repo, key)};
  if (kept) dirs.push_back(kept_log_dir(repo, key));
  for (const std::string& dir : dirs) {
    HX_ASSIGN(std::vector<std::string> keys, halvorix::store::list_record_keys(store, dir));
    for (const std::string& k : keys) HX_TRY(seam::store_remove(store, k));
  }
  return ok();
}

Result<Work> work_from_value(const nlohmann::json& value) { return base::from_json_value<Work>(value); }

Status write_open_work(const seam::TenantStore& store, const Work& work) {
  return seam::store_write(store, open_work_key(work.repo, work.from), base::to_json_pretty(work));
}

Status close_open_work(const seam::TenantStore& store, std::string_view repo, std::string_view key) {
  // Must be asked before anything is closed: the legacy record may be the only proof that the kept
  // logs belong to this change, and it is closed below. Asked later, the answer would be no and
  // those logs would stay.
  const bool kept = kept_dir_is_own(store, repo, key);
  HX_TRY(halvorix::store::close_record(store, open_work_key(repo, key)));
  // A legacy record that does not read is passed over here, and the close goes on to the logs.
  if (auto legacy = read_legacy_work(store, repo, key); legacy && *legacy)
    HX_TRY(halvorix::store::close_record(store, legacy_work_path(repo, key)));
  // The logs go last, so when closing a record fails they are still there beside it.
  return remove_work_logs(store, repo, key, kept);
}

Result<uint64_t> first_seen_at(const seam::TenantStore& store, std::string_view repo, std::string_view head,
                               uint64_t now, const seam::UnreadableSink& unreadable) {
  // An earlier mark wins: with 100 stored and `now` 200, the answer is 100 and nothing is written.
  if (auto at = read_first_seen(store, repo, head)) return *at;
  // The raw bytes are fetched only when someone wants to hear of them. An absent mark yields no
  // bytes and so no report.
  if (unreadable)
    if (auto bytes = seam::store_read(store, first_seen_key(repo, head)); bytes && *bytes)
      unreadable(first_seen_key(repo, head), **bytes, Error("not a time in whole seconds"));
  return record_first_seen(store, repo, head, now);
}

}  // namespace halvorix::daemon

namespace halvorix::base {

// Entries are written in the order of the keys in Shape<Work>; a new field needs a place in both,
// or it is written but not read back, or the reverse.
void Codec<daemon::Work>::write_json(JsonOut& out, const daemon::Work& w) {
  out.begin_object();
  json_write_entry(out, "whose", w.whose);
  json_write_entry(out, "kind", w.kind);
  json_write_entry_str(out, "repo", w.repo);
  json_write_entry_str(out, "from", w.from);
  json_write_entry_str(out, "to", w.to);
  json_write_entry_str(out, "head", w.head);
  json_write_entry(out, "items", w.items);
  json_write_entry_opt_str(out, "claimed_by", w.claimed_by);
  json_write_entry_opt_u64(out, "claimed_at", w.claimed_at);
  // This tests presence, not value, so a lease of 0 is still written. `held` and `handed_back` are
  // left out at 0, which is also their default in the struct.
  if (w.lease) json_write_entry_u64(out, "lease", *w.lease);
  if (w.held != 0) json_write_entry_u64(out, "held", w.held);
  json_write_entry(out, "attempts", w.attempts);
  json_write_entry_bool(out, "pushed", w.pushed);
  json_write_entry_u64(out, "at", w.at);
  if (w.handed_back != 0) json_write_entry_u64(out, "handed_back", w.handed_back);
  out.end_object();
}

}  // namespace halvorix::base

namespace halvorix::daemon {

HALVORIX_MEMBERS_DEFAULTED(Work)

}  // namespace halvorix::daemon
