/*
 * Stores each on-demand run under two keys built from its id, a JSON record and a text log. The
 * functions that take an id or a run check the id first and only then build a key from it. Listing
 * goes the other way, from the stored keys back to ids, and pruning works from that listing, so it
 * removes only runs whose record still decodes.
 */
#include "daemon/service/jobs/run_records.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"

namespace halvorix::daemon {

namespace detail_run_records {

std::string record_key(std::string_view id) { return fmt::format("runs/{}.json", id); }
std::string log_key(std::string_view id) { return fmt::format("runs/{}.log", id); }

// The record the bytes hold; none when they do not read as one.
std::optional<OnDemandRun> decode_run(const seam::Bytes& bytes) {
  auto run = base::from_json_bytes<OnDemandRun>(bytes);
  if (!run) return std::nullopt;
  return std::move(*run);
}

}  // namespace detail_run_records

Status check_run_id(std::string_view id) {
  // The length test stands first because `front()` on an empty string is undefined. "r1f" passes;
  // "r" is too short and "R1f" has the wrong first letter.
  const bool valid = id.size() >= 2 && id.size() <= 32 && id.front() == 'r' &&
                     id.substr(1).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!valid) return fail("`{}` is not a run id", id);
  return ok();
}

// A state not named here, even an unknown word, counts as not ended, so pruning leaves such a run
// alone.
bool run_state_ended(std::string_view state) {
  return state == "green" || state == "red" || state == "error" || state == "cancelled";
}

// The result is a view into `text`, so the caller's buffer must outlive it.
std::string_view kept_run_log(std::string_view text) {
  if (text.size() <= kRunLogKeptBytes) return text;
  // A text 10 bytes over the limit starts at offset 10. The loop then steps over UTF-8
  // continuation bytes (10xxxxxx), so the kept part never begins inside a character.
  size_t at = text.size() - kRunLogKeptBytes;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  if (const size_t line = text.find('\n', at); line != std::string_view::npos) at = line + 1;
  return text.substr(at);
}

Result<std::vector<OnDemandRun>> list_stored_runs(const seam::TenantStore& store) {
  using namespace detail_run_records;
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, "runs"));
  std::vector<OnDemandRun> out;
  for (const std::string& key : keys) {
    // The prefix and the suffix take 5 characters each: "runs/r1f.json" has 13, which leaves the 3
    // of "r1f". The size test keeps `key.size() - 10` from wrapping, and the suffix test passes
    // over the logs.
    if (key.size() < 10 || !key.starts_with("runs/") || !key.ends_with(".json")) continue;
    const std::string_view id = std::string_view(key).substr(5, key.size() - 10);
    if (!check_run_id(id)) continue;
    auto bytes = seam::store_read(store, key);
    // A record that fails to read, or is gone since the keys were listed, is skipped and does not
    // end the listing.
    if (!bytes || !*bytes) continue;
    if (auto run = decode_run(**bytes)) out.push_back(std::move(*run));
  }
  // Ids compare as text, not as numbers: "r10" comes before "r9".
  std::sort(out.begin(), out.end(), [](const OnDemandRun& a, const OnDemandRun& b) { return a.id < b.id; });
  return out;
}

Result<std::optional<OnDemandRun>> read_run(const seam::TenantStore& store, std::string_view id) {
  using namespace detail_run_records;
  HX_TRY(check_run_id(id));
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, record_key(id)));
  if (!bytes) return std::optional<OnDemandRun>{};
  return decode_run(*bytes);
}

Result<std::string> read_on_demand_log(const seam::TenantStore& store, std::string_view id) {
  using namespace detail_run_records;
  HX_TRY(check_run_id(id));
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, log_key(id)));
  if (!bytes) return std::string();
  return base::utf8_lossy(*bytes);
}

Status write_run(const seam::TenantStore& store, const OnDemandRun& run) {
  HX_TRY(check_run_id(run.id));
  return seam::store_write(store, detail_run_records::record_key(run.id), base::to_json(run));
}

Status write_run_log(const seam::TenantStore& store, std::string_view id, std::string_view text) {
  HX_TRY(check_run_id(id));
  return seam::store_write(store, detail_run_records::log_key(id), kept_run_log(text));
}

Result<uint64_t> prune_runs(const seam::TenantStore& store, uint64_t cutoff) {
  using namespace detail_run_records;
  HX_ASSIGN(std::vector<OnDemandRun> runs, list_stored_runs(store));
  uint64_t removed = 0;
  for (const OnDemandRun& run : runs) {
    // `ended` is 0 until it is set, so the later of the two times falls back to `queued`. With a
    // cutoff of 150, an ended run queued at 100 with `ended` 0 goes, while one with `ended` 150
    // stays.
    if (!run_state_ended(run.state) || std::max(run.queued, run.ended) >= cutoff) continue;
    HX_TRY(seam::store_remove(store, record_key(run.id)));
    HX_TRY(seam::store_remove(store, log_key(run.id)));
    ++removed;
  }
  return removed;
}

}  // namespace halvorix::daemon
