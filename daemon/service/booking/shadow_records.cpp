/*
 * Builds the store keys of a repo's shadow records and reads, writes, lists and removes the files
 * under them. The key helpers put a family name and the repo's record directory before the file
 * name, so a writer and its reader meet at the same key, and a listing uses the directory part
 * alone as its prefix. No state is kept between calls; store errors go back to the caller.
 * Listings give each record with its key, which removal and the grouping of replays by directory
 * rely on.
 */
#include "daemon/service/booking/shadow_records.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_shadow_records {

using halvorix::store::repo_record_dir;
using halvorix::store::safe_file_name;

std::string repo_dir_key(std::string_view family, std::string_view repo) {
  return fmt::format("shadow/{}/{}", family, repo_record_dir(repo));
}

// The suffix follows the whole key, giving a name that ends in ".json.at", so the time lies beside
// the verdict without changing the verdict's own format.
std::string theirs_at_key(std::string_view repo, std::string_view head) {
  return shadow_record_key("theirs", repo, head) + ".at";
}

}  // namespace detail_shadow_records

std::string shadow_record_key(std::string_view family, std::string_view repo, std::string_view key) {
  return fmt::format("{}/{}.json", detail_shadow_records::repo_dir_key(family, repo),
                     detail_shadow_records::safe_file_name(key));
}

Status write_agreement(const seam::TenantStore& store, const Agreement& agreement) {
  return halvorix::store::write_record_pretty(store, shadow_record_key("agree", agreement.repo, agreement.head),
                                              agreement);
}

Result<std::optional<Agreement>> read_agreement(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view head) {
  return halvorix::store::read_record<Agreement>(store, shadow_record_key("agree", repo, head));
}

Result<std::vector<Agreement>> list_agreements(const seam::TenantStore& store, std::string_view repo) {
  HX_ASSIGN(auto listed, halvorix::store::list_records<Agreement>(
                             store, detail_shadow_records::repo_dir_key("agree", repo)));
  std::vector<Agreement> out;
  out.reserve(listed.size());
  for (auto& [key, a] : listed) out.push_back(std::move(a));
  // Agreements with equal `at` keep the order the listing gave them.
  std::stable_sort(out.begin(), out.end(), [](const Agreement& a, const Agreement& b) { return a.at < b.at; });
  return out;
}

Result<uint64_t> forget_agreements(const seam::TenantStore& store, std::string_view repo, std::string_view from) {
  HX_ASSIGN(auto listed, halvorix::store::list_records<Agreement>(
                             store, detail_shadow_records::repo_dir_key("agree", repo)));
  uint64_t removed = 0;
  for (const auto& [key, a] : listed) {
    if (a.from != from) continue;
    // The first failure ends the loop and the count is lost, but records already removed stay
    // removed; a repeated call lists afresh and carries on with what is left.
    HX_TRY(halvorix::store::close_record(store, key));
    ++removed;
  }
  return removed;
}

Status write_theirs(const seam::TenantStore& store, std::string_view repo, std::string_view head, bool green,
                    const std::vector<std::string>& red_checks, uint64_t at) {
  // Verdict and time are two separate writes. If the second fails, the new verdict stands with no
  // time, or with the time of an earlier verdict on the same head.
  HX_TRY(seam::store_write(store, shadow_record_key("theirs", repo, head), base::to_json(TheirVerdict{green, red_checks})));
  return seam::store_write(store, detail_shadow_records::theirs_at_key(repo, head), fmt::format("{}", at));
}

Result<std::optional<TheirVerdict>> read_theirs(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view head) {
  return halvorix::store::read_record<TheirVerdict>(store, shadow_record_key("theirs", repo, head));
}

std::optional<uint64_t> parse_theirs_at(std::string_view text) {
  return base::decimal_whole(base::trim_unicode_space(text));
}

Result<std::optional<uint64_t>> read_theirs_at(const seam::TenantStore& store, std::string_view repo,
                                               std::string_view head) {
  HX_ASSIGN(auto bytes, seam::store_read(store, detail_shadow_records::theirs_at_key(repo, head)));
  // Absent and unparsable times both come back as none; only a failed store read is an error.
  if (!bytes) return std::optional<uint64_t>();
  return parse_theirs_at(*bytes);
}

Status write_shadow_status(const seam::TenantStore& store, std::string_view repo, std::string_view key,
                           std::string_view status) {
  // The word is not checked here, yet the reader accepts just three words, so a caller passing
  // another one stores a status that later fails to read.
  return seam::store_write(store, shadow_record_key("status", repo, key),
                           base::json_compact(nlohmann::json(std::string(status))));
}

Result<std::optional<std::string>> read_shadow_status(const seam::TenantStore& store, std::string_view repo,
                                                      std::string_view key) {
  const std::string at = shadow_record_key("status", repo, key);
  HX_ASSIGN(auto bytes, seam::store_read(store, at));
  if (!bytes) return std::optional<std::string>();
  auto value = base::json_value_from_bytes(*bytes);
  if (value && value->is_string()) {
    const std::string& word = value->get_ref<const std::string&>();
    // Valid JSON is not enough: a number, or a string such as "Green", falls through to the error
    // below, so the caller can tell a damaged status from an absent one.
    if (word == "pending" || word == "green" || word == "red") return std::optional<std::string>(word);
  }
  return fail("{} does not read", at);
}

std::string shadow_landed_key(std::string_view repo, std::string_view head) {
  return shadow_record_key("landed", repo, head);
}

Result<bool> shadow_landed(const seam::TenantStore& store, std::string_view repo, std::string_view head) {
  return seam::store_exists(store, shadow_landed_key(repo, head));
}

std::string replay_key(std::string_view repo, uint64_t number) {
  // The number is written in plain decimal without padding, so change 12 of "a/b" lies at
  // "shadow/replay/a__b/12.json".
  return fmt::format("{}/{}.json", detail_shadow_records::repo_dir_key("replay", repo), number);
}

Status write_replay(const seam::TenantStore& store, std::string_view repo, const Replay& replay) {
  return halvorix::store::write_record_compact(store, replay_key(repo, replay.number), replay);
}

Status remove_replay(const seam::TenantStore& store, std::string_view repo, uint64_t number) {
  return halvorix::store::close_record(store, replay_key(repo, number));
}

// The directory goes into the key as it stands. It cannot be turned back into a repo name, since
// "a__b" may stand for "a/b" or for itself, so a caller walking all replays must use this form.
Status remove_listed_replay(const seam::TenantStore& store, std::string_view dir, uint64_t number) {
  return halvorix::store::close_record(store, fmt::format("shadow/replay/{}/{}.json", dir, number));
}

Result<std::vector<std::pair<std::string, Replay>>> list_replays(const seam::TenantStore& store) {
  constexpr std::string_view prefix = "shadow/replay/";
  HX_ASSIGN(auto listed, halvorix::store::list_records<Replay>(store, prefix));
  std::vector<std::pair<std::string, Replay>> out;
  out.reserve(listed.size());
  for (auto& [key, r] : listed) {
    // For "shadow/replay/a__b/12.json" the rest is "a__b/12.json" and the directory "a__b". A key
    // with no slash after the prefix belongs to no repo directory and is passed over.
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    out.emplace_back(std::string(rest.substr(0, slash)), std::move(r));
  }
  return out;
}

Result<std::vector<Replay>> list_repo_replays(const seam::TenantStore& store, std::string_view repo) {
  HX_ASSIGN(auto listed, halvorix::store::list_records<Replay>(store, detail_shadow_records::repo_dir_key("replay", repo)));
  std::vector<Replay> out;
  out.reserve(listed.size());
  for (auto& [key, r] : listed) out.push_back(std::move(r));
  // The number settles equal times and is compared as a number, so 9 comes before 10, where file
  // names in text order would put "10.json" first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Replay& a, const Replay& b) { return std::pair(a.at, a.number) < std::pair(b.at, b.number); });
  return out;
}

Status append_shadow_record(const seam::TenantStore& store, std::string_view repo, const nlohmann::json& record) {
  return seam::store_append(store, fmt::format("shadow/{}.ndjson", detail_shadow_records::repo_record_dir(repo)),
                            base::json_compact(record));
}

Result<std::vector<nlohmann::json>> read_shadow_log(const seam::TenantStore& store, std::string_view repo) {
  HX_ASSIGN(auto bytes,
            seam::store_read(store, fmt::format("shadow/{}.ndjson", detail_shadow_records::repo_record_dir(repo))));
  std::vector<nlohmann::json> out;
  if (!bytes) return out;
  // The lines below are views into this string, so it must outlive the loop.
  const std::string text = base::utf8_lossy(*bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // A last line without a newline is still read: `end` is then npos, which takes the whole
    // remainder and leaves `rest` empty, ending the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Parsing without exceptions lets a blank or cut-off line be dropped alone while the lines
    // around it are kept.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace halvorix::daemon
