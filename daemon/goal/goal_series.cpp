/*
 * Reads back a tenant's day-by-day records of queue depth, landings and claims, plus a folder's
 * log of release swaps, and turns such records into percentiles, durations and facts. The store
 * readers share one path: list the keys, keep those of the series and days wanted, sort them, then
 * convert line by line, dropping a line that lacks what a record needs. Bad data therefore shows
 * up as fewer records, not as an error. The lookups, window computations and fact builders work on
 * vectors the caller passes in, and nothing is kept between calls.
 */
#include "daemon/goal/goal_series.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::daemon {

namespace detail_goal_series {

using json = nlohmann::json;

// The keys "goal/<series>-<day>.ndjson" whose day is not before `since`'s,
// sorted.
Result<std::vector<std::string>> series_keys(const seam::TenantStore& store, std::string_view series, uint64_t since) {
  // A failed listing ends the call here, with "list goal" as its context, so the callers can tell
  // it from a series that simply has no files.
  HX_ASSIGN(std::vector<std::string> keys, with_context(seam::store_list(store, "goal/"), "list goal"));
  std::vector<std::string> out = goal_names(std::move(keys), series, core::format_day(since));
  std::sort(out.begin(), out.end());
  return out;
}

// The one line splitter for store files, swap log and plain texts, so they agree on what counts as
// a value.
std::vector<json> lines_of(std::string_view text) { return base::jsonl_values(text); }

// T is the record type and `read` turns one parsed line into an optional T. Records come out in
// key order, then line order within a file, and nothing here sorts them by their own time.
template <class T, class F>
Result<std::vector<T>> read_series(const seam::TenantStore& store, std::string_view series, uint64_t since, F&& read) {
  HX_ASSIGN(std::vector<std::string> keys, series_keys(store, series, since));
  std::vector<T> out;
  for (const std::string& key : keys) {
    // A day file that is gone or does not read leaves out its day alone.
    auto bytes = seam::store_read(store, key);
    // The first test catches a failed read, the second a key that was listed but holds nothing
    // now.
    if (!bytes || !*bytes) continue;
    for (const json& line : lines_of(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size())))
      if (auto record = read(line)) out.push_back(std::move(*record));
  }
  return out;
}

// Negative numbers, fractions and numbers written as text give nothing, the same as a missing key,
// so no caller sees a converted or wrapped value.
std::optional<uint64_t> whole(const json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> text(const json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One entry that is not an unsigned number drops the whole sample, because a sum over the
// remaining repos would look like a real but smaller depth. An empty depth object is still a valid
// sample.
std::optional<DepthSample> depth_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto at = whole(v, "at");
  auto d = v.find("depth");
  if (!at || d == v.end() || !d->is_object()) return std::nullopt;
  DepthSample s;
  s.at = *at;
  for (auto it = d->begin(); it != d->end(); ++it) {
    if (!it->is_number_unsigned()) return std::nullopt;
    s.depth[it.key()] = it->get<uint64_t>();
  }
  return s;
}

// Repo, target, head, commit and both times are required. The remaining texts and `fix_lane` fall
// back to empty or 0 when missing or of another type.
std::optional<LandedGoal> landed_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto repo = text(v, "repo"), to = text(v, "to"), head = text(v, "head"), commit = text(v, "commit");
  auto at = whole(v, "at"), green = whole(v, "green");
  if (!repo || !to || !head || !commit || !at || !green) return std::nullopt;
  LandedGoal g;
  g.repo = *repo;
  g.to = *to;
  g.head = *head;
  g.commit = *commit;
  g.at = *at;
  g.green = *green;
  // A missing or null change means a landing without a number, but one of any other wrong type
  // rejects the whole line.
  if (auto c = v.find("change"); c != v.end() && !c->is_null()) {
    if (!c->is_number_unsigned()) return std::nullopt;
    g.change = c->get<uint64_t>();
  }
  g.before = text(v, "before").value_or("");
  g.title = text(v, "title").value_or("");
  g.intent = text(v, "intent").value_or("");
  g.fix_lane = whole(v, "fix_lane").value_or(0);
  return g;
}

std::optional<LiveSwap> live_swap_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  // Only a boolean true marks a rollback; a missing flag or one of another type lets the swap
  // count.
  if (auto rb = v.find("rolled_back"); rb != v.end() && rb->is_boolean() && rb->get<bool>()) return std::nullopt;
  auto live = whole(v, "live_at");
  if (!live) return std::nullopt;
  LiveSwap s;
  s.commit = text(v, "commit").value_or("");
  // Stays unset when the value has no usable landing time, so a reader can tell unknown from 0.
  s.landed_at = whole(v, "landed_at");
  s.live_at = *live;
  return s;
}

}  // namespace detail_goal_series

Result<DepthSample> goal_sample_from_json(std::string_view line) { return base::from_json<DepthSample>(line); }
Result<GoalClaim> goal_claim_from_json(std::string_view line) { return base::from_json<GoalClaim>(line); }
Result<LandedGoal> goal_landing_from_json(std::string_view line) { return base::from_json<LandedGoal>(line); }

using namespace detail_goal_series;

std::vector<std::string> goal_names(std::vector<std::string> keys, std::string_view series,
                                    std::string_view first_day) {
  constexpr std::string_view prefix = "goal/", suffix = ".ndjson";
  std::erase_if(keys, [&](const std::string& key) {
    // The size test comes first so that the length computed for the name below cannot wrap around
    // on a short key.
    if (key.size() < prefix.size() + suffix.size() || !key.starts_with(prefix) || !key.ends_with(suffix)) return true;
    const std::string_view name = std::string_view(key).substr(prefix.size(), key.size() - prefix.size() - suffix.size());
    // Cutting at the first dash leaves later dashes to the day: "goal/depth-2024-05-01.ndjson"
    // gives series "depth" and day "2024-05-01". A series name with a dash of its own would never
    // match.
    const size_t dash = name.find('-');
    return dash == std::string_view::npos || name.substr(0, dash) != series || name.substr(dash + 1) < first_day;
  });
  return keys;
}

Result<std::vector<DepthSample>> read_depth_samples(const seam::TenantStore& store, uint64_t since) {
  return read_series<DepthSample>(store, "depth", since, depth_of);
}

Result<std::vector<LandedGoal>> read_landed_records(const seam::TenantStore& store, uint64_t since) {
  return read_series<LandedGoal>(store, "landed", since, landed_of);
}

std::vector<nlohmann::json> read_claimed_records(const seam::TenantStore& store, uint64_t since) {
  auto keys = series_keys(store, "claimed", since);
  // Unlike the other two store readers, a failed listing gives an empty result here, so the caller
  // cannot tell it from having no claims. The lines are checked for being objects and nothing
  // more; their fields are the caller's to check.
  if (!keys) return {};
  std::vector<json> out;
  for (const std::string& key : *keys) {
    auto bytes = seam::store_read(store, key);
    if (!bytes || !*bytes) continue;
    for (json& line : lines_of(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size())))
      if (line.is_object()) out.push_back(std::move(line));
  }
  return out;
}

std::vector<DepthSample> read_queue_samples(std::string_view text) {
  std::vector<DepthSample> out;
  for (const json& v : lines_of(text))
    if (auto s = depth_of(v)) out.push_back(std::move(*s));
  return out;
}

std::vector<LandedGoal> read_landings(std::string_view text) {
  std::vector<LandedGoal> out;
  for (const json& v : lines_of(text))
    if (auto g = landed_of(v)) out.push_back(std::move(*g));
  return out;
}

std::vector<LiveSwap> swap_landings(std::span<const nlohmann::json> values) {
  std::vector<LiveSwap> out;
  for (const json& v : values) {
    if (v.is_object())
      if (auto rb = v.find("rolled_back"); rb != v.end() && rb->is_boolean() && rb->get<bool>()) continue;
    if (auto s = live_swap_of(v)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<LiveSwap> read_live_swaps(const std::filesystem::path& dir) {
  std::vector<json> values;
  if (auto bytes = base::read_file_if_exists(dir / "swaps.ndjson"); bytes && *bytes) values = lines_of(**bytes);
  if (auto bytes = base::read_file_if_exists(dir / "update.json"); bytes && *bytes) {
    // Parsing without exceptions turns a malformed file into a discarded value, which is then left
    // out while the log's swaps still count.
    json v = json::parse(**bytes, nullptr, false);
    if (!v.is_discarded()) values.push_back(std::move(v));
  }
  std::vector<LiveSwap> swaps = swap_landings(values);
  // The sort must be stable: update.json was appended last, so at an equal live time the log's
  // record stays ahead and is the one kept below.
  std::stable_sort(swaps.begin(), swaps.end(), [](const LiveSwap& a, const LiveSwap& b) { return a.live_at < b.live_at; });
  std::vector<LiveSwap> out;
  // Comparing with the last kept swap is enough because equal times are now neighbours: 100, 100,
  // 160 leaves 100 and 160.
  for (LiveSwap& s : swaps)
    if (out.empty() || out.back().live_at != s.live_at) out.push_back(std::move(s));
  return out;
}

std::optional<LandedGoal> latest_landed_entry(const std::vector<LandedGoal>& entries, std::string_view repo,
                                              std::string_view to, std::optional<uint64_t> change,
                                              const std::vector<std::string>& heads) {
  const LandedGoal* found = nullptr;
  for (const LandedGoal& g : entries) {
    if (g.repo != repo || (!to.empty() && g.to != to)) continue;
    // Both sides need a number for this match; a landing recorded without one can still match by
    // its head.
    const bool by_change = change && g.change && *g.change == *change;
    if (!by_change && std::find(heads.begin(), heads.end(), g.head) == heads.end()) continue;
    // The `<=` lets a later entry replace an earlier one of the same time.
    if (!found || found->at <= g.at) found = &g;
  }
  if (!found) return std::nullopt;
  return *found;
}

std::vector<LandedGoal> first_parent_landings(std::vector<LandedGoal> entries, std::string_view repo,
                                              std::string_view target, const std::vector<std::string>& commits) {
  std::erase_if(entries, [&](const LandedGoal& g) {
    return g.repo != repo || g.to != target || std::find(commits.begin(), commits.end(), g.commit) == commits.end();
  });
  return entries;
}

void landed_facts(std::vector<LandedGoal> entries, std::vector<core::Fact>& out) {
  for (LandedGoal& g : entries) {
    core::Fact f = core::new_fact("landed", g.at);
    // The id is built before the fields are moved out further down. It leaves out the time, so the
    // same head landing again in the same target gets the same id.
    f.id = fmt::format("landed:{}:{}:{}", g.repo, g.head, g.to);
    f = core::fact_with_repo(std::move(f), g.repo);
    f = core::fact_with_change(std::move(f), g.head);
    f = core::fact_with_actor(std::move(f), "engine");
    f = core::fact_with_provenance(std::move(f), "goal", "recorded");
    out.push_back(core::fact_with_data(
        std::move(f), json{{"to", std::move(g.to)},
                           {"commit", std::move(g.commit)},
                           {"change", g.change ? json(*g.change) : json(nullptr)},
                           {"green", g.green}}));
  }
}

void queue_sample_facts(std::vector<DepthSample> samples, std::vector<core::Fact>& out) {
  for (DepthSample& s : samples) {
    uint64_t total = 0;
    // Starts as an object so that a sample without entries yields {} and not null.
    json repos = json::object();
    for (const auto& [repo, depth] : s.depth) {
      total += depth;
      repos[repo] = depth;
    }
    core::Fact f = core::new_fact("queue_sample", s.at);
    f.id = fmt::format("goal-depth:{}", s.at);
    f = core::fact_with_actor(std::move(f), "engine");
    f = core::fact_with_provenance(std::move(f), "goal", "recorded");
    out.push_back(core::fact_with_data(std::move(f), json{{"depth", total}, {"repos", std::move(repos)}}));
  }
}

Percentiles percentiles(std::vector<uint64_t> values) {
  Percentiles p;
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  const uint64_t n = values.size();
  auto at = [&](uint64_t pct) {
    // Integer form of rounding up. With 10 values, p50 takes rank 599 / 100 = 5, p90 rank 999 /
    // 100 = 9 and p95 rank 1049 / 100 = 10. Results are always values from the input, never
    // interpolated.
    uint64_t rank = (n * pct + 99) / 100;
    rank = std::clamp<uint64_t>(rank, 1, n);
    return values[rank - 1];
  };
  p.count = n;
  p.p50 = at(50);
  p.p90 = at(90);
  p.p95 = at(95);
  return p;
}

std::vector<uint64_t> first_times_in_window(const std::vector<KeyedTime>& records, uint64_t from, uint64_t until) {
  // The start is part of the key, so the same two texts with another start count as a separate
  // record.
  std::map<std::tuple<std::string, std::string, uint64_t>, uint64_t> first;
  for (const KeyedTime& r : records) {
    auto [it, fresh] = first.try_emplace({r.a, r.b, r.start}, r.at);
    if (!fresh) it->second = std::min(it->second, r.at);
  }
  std::vector<uint64_t> out;
  // The window is tested after the earliest time is settled, so a key first seen before `from`
  // does not count again for a repeat inside it. With start 100 and times 160 and 130, the window
  // [120, 200) gives 30 and [140, 200) gives nothing.
  for (const auto& [key, at] : first)
    if (at >= from && at < until) out.push_back(at > std::get<2>(key) ? at - std::get<2>(key) : 0);
  return out;
}

std::vector<uint64_t> durations_in_window(const std::vector<StartEnd>& records, uint64_t from, uint64_t until) {
  // Points into `records`, which stays unchanged for the whole call, so no record is copied.
  std::map<std::pair<std::string, std::string>, const StartEnd*> first;
  for (const StartEnd& r : records) {
    // A start of 0 stands for unknown; subtracting it would report the end time itself as a
    // duration.
    if (r.start == 0) continue;
    auto [it, fresh] = first.try_emplace({r.repo, r.other}, &r);
    // The start travels with the chosen record: of 100 to 500 and 250 to 400, the second wins and
    // gives 150. On equal ends the earlier record in the input stays.
    if (!fresh && r.end < it->second->end) it->second = &r;
  }
  std::vector<uint64_t> out;
  for (const auto& [key, r] : first)
    if (r->end >= from && r->end < until) out.push_back(r->end > r->start ? r->end - r->start : 0);
  return out;
}

}  // namespace halvorix::daemon
