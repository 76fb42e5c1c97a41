/*
 * Prunes a tenant's small store records, by age or because the work they belong to is over, and
 * appends the queue-depth samples. Each age prune keeps what lies at or after its cutoff. The
 * mark, touch and goal prunes carry on past a failed removal and count only those that succeed.
 * The test history prune and the work record sweep instead return the first store error, and
 * removals made before it stand.
 */
#include "daemon/service/upkeep/retention.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_retention {

// The keys under a directory; a listing that fails counts as empty.
std::vector<std::string> keys_under(const seam::TenantStore& store, std::string_view dir) {
  auto keys = seam::store_list(store, dir);
  if (!keys) return {};
  std::vector<std::string> out;
  // The slash is part of the test, so a listing of "seen" that also returned "seen-x/1" would not
  // let that key through.
  const std::string prefix = fmt::format("{}/", dir);
  for (std::string& k : *keys)
    if (k.starts_with(prefix)) out.push_back(std::move(k));
  return out;
}

// A whole number of 0 or more in 64 bits; none for anything else.
std::optional<uint64_t> whole(const nlohmann::json& v) {
  // The JSON parser stores a non-negative integer as unsigned; the signed branch serves values
  // built in code. 5.0 is a float and gives none.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<uint64_t> member_at(std::string_view text) {
  auto v = base::json_value_from_str(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("at");
  if (it == v->end()) return std::nullopt;
  return whole(*it);
}

// Removes the marks under `dir` that give no number or one before the
// cutoff; gives how many removals succeeded.
uint64_t prune_number_marks(const seam::TenantStore& store, std::string_view dir, uint64_t cutoff,
                            const seam::UnreadableSink& unreadable) {
  uint64_t removed = 0;
  for (const std::string& key : keys_under(store, dir)) {
    auto bytes = seam::store_read(store, key);
    std::optional<uint64_t> secs;
    if (bytes && *bytes) secs = read_mark_number(**bytes);
    if (secs && *secs >= cutoff) continue;
    // The sink gets the bytes before the removal below, since afterwards the store no longer has
    // them. An empty sink is passed over.
    if (!secs && bytes && *bytes && unreadable) unreadable(key, **bytes, Error("not a time in whole seconds"));
    if (seam::store_remove(store, key)) ++removed;
  }
  return removed;
}

}  // namespace detail_retention

uint64_t prune_old_marks(const seam::TenantStore& store, uint64_t cutoff, const seam::UnreadableSink& unreadable) {
  for (const std::string& key : detail_retention::keys_under(store, "hooked")) {
    auto bytes = seam::store_read(store, key);
    std::optional<uint64_t> at;
    if (bytes && *bytes) at = detail_retention::member_at(**bytes);
    if (at && *at >= cutoff) continue;
    if (!at && bytes && *bytes && unreadable) unreadable(key, **bytes, Error("no `at` in whole seconds"));
    (void)seam::store_remove(store, key);
  }
  (void)detail_retention::prune_number_marks(store, "pushed", cutoff, unreadable);
  return detail_retention::prune_number_marks(store, "seen", cutoff, unreadable);
}

Result<uint64_t> prune_test_history(const seam::TenantStore& store, uint64_t cutoff) {
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, "tests/"));
  uint64_t dropped = 0;
  for (const std::string& key : keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
    if (!bytes) continue;
    std::string kept;
    uint64_t here = 0;
    for (std::string_view line : core::output_lines(*bytes, true)) {
      // Each line is judged by itself: with a cutoff of 100, lines at 90, 100 and 120 leave the
      // last two in `kept` and make `here` 1. A line without a usable `at` is dropped like an old
      // one.
      auto at = detail_retention::member_at(line);
      if (at && *at >= cutoff) {
        kept += line;
        kept += '\n';
      } else {
        ++here;
      }
    }
    if (here == 0) continue;
    // Added before the store call, but a failure there returns the error and the count is never
    // seen.
    dropped += here;
    if (kept.empty()) HX_TRY(seam::store_remove(store, key));
    else HX_TRY(seam::store_write(store, key, kept));
  }
  return dropped;
}

Result<uint64_t> sweep_work_records(const seam::TenantStore& store) {
  uint64_t removed = 0;
  // Each pair is a log directory and the directory of the records that keep its logs alive.
  const std::pair<std::string_view, std::string_view> pairs[] = {{"red-logs", "open-work"}, {"kept", "work"}};
  for (const auto& [logs, records] : pairs) {
    HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, logs));
    for (const std::string& key : keys) {
      // A listed key may merely begin with the same letters, so the character after the directory
      // name must be a slash. The size test has to come before the index.
      if (!key.starts_with(logs) || key.size() <= logs.size() || key[logs.size()] != '/') continue;
      const std::string_view rest = std::string_view(key).substr(logs.size() + 1);
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      std::string_view change = rest.substr(slash + 1);
      // With no further slash, find gives npos and the whole rest is the change. "red-logs/r/c/1"
      // looks up "open-work/r/c.json"; "red-logs/r/c" looks up the same record.
      change = change.substr(0, change.find('/'));
      const std::string record = fmt::format("{}/{}/{}.json", records, rest.substr(0, slash), change);
      HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, record));
      // A record that holds only JSON null, with or without space around it, counts as closed,
      // just like an absent one.
      if (bytes && base::trim_unicode_space(*bytes) != "null") continue;
      HX_TRY(seam::store_remove(store, key));
      ++removed;
    }
  }
  return removed;
}

Result<Touch> read_touch_record(std::string_view text) { return base::from_json_bytes<Touch>(text); }

uint64_t sweep_stored_touches(const seam::TenantStore& store, const std::set<std::string>& in_use, uint64_t cutoff) {
  uint64_t removed = 0;
  for (const std::string& key : detail_retention::keys_under(store, "touch")) {
    // `in_use` holds whole store keys, "touch/" included, because they are compared with the
    // listed keys as they are.
    if (in_use.contains(key)) continue;
    auto bytes = seam::store_read(store, key);
    if (bytes && *bytes) {
      auto touch = read_touch_record(**bytes);
      if (touch && touch->at >= cutoff) continue;
    }
    if (seam::store_remove(store, key)) ++removed;
  }
  return removed;
}

Status record_queue_sample(const seam::TenantStore& store, const DepthSample& sample) {
  nlohmann::json depth = nlohmann::json::object();
  for (const auto& [repo, n] : sample.depth) depth[repo] = n;
  nlohmann::json line = nlohmann::json::object();
  line["at"] = sample.at;
  line["depth"] = std::move(depth);
  // dump() without an indent puts no line break in the text, which keeps a sample to one NDJSON
  // line. The day file follows the sample's own time, not the clock at writing.
  return seam::store_append(store, fmt::format("goal/depth-{}.ndjson", core::format_day(sample.at)), line.dump());
}

uint64_t prune_goals(const seam::TenantStore& store, uint64_t cutoff) {
  const std::string first_day = core::format_day(cutoff);
  uint64_t removed = 0;
  for (const std::string& key : detail_retention::keys_under(store, "goal")) {
    std::string_view name = key;
    // Cuts "goal/", which keys_under has already checked for; the 7 below is the length of
    // ".ndjson".
    name.remove_prefix(5);
    if (!name.ends_with(".ndjson")) continue;
    name.remove_suffix(7);
    // The first dash ends the series name, so "depth-2024-05-01" gives "2024-05-01". A series name
    // with a dash of its own would be split too early.
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos || name.find('/') != std::string_view::npos) continue;
    // Days are compared as text, which relies on format_day giving days that sort in date order.
    // The cutoff's own day is kept whole, even the samples taken before the cutoff.
    if (name.substr(dash + 1) >= first_day) continue;
    if (seam::store_remove(store, key)) ++removed;
  }
  return removed;
}

}  // namespace halvorix::daemon
