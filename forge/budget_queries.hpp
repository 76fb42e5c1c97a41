#pragma once
// The read-only questions the forge budget asks of its own state while it
// decides: which calls went out in the last ten minutes and by whom, which
// stored answers may be dropped, which samples a pool has, sums and ratios
// over counted windows, and the rows of a spend table. Each is a pure
// function of what it is handed (the budget holds its lock while it asks).

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "forge/budget.hpp"

namespace halvorix::forge {

// Each key's part before its first tab (the whole key without one), in key
// order; equal heads come out side by side.
template <class V>
std::vector<std::string> key_heads(const std::map<std::string, V>& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& [key, _] : map) out.emplace_back(key.substr(0, key.find('\t')));
  return out;
}

// Whether a call made at `time` is recent at `now` (within the last 600 s).
bool recent_budget_call(uint64_t time, uint64_t now);

// (stamp, key) of every stored key but the one in use, in key order; a key
// never stamped has stamp 0.
template <class V>
std::vector<std::pair<uint64_t, std::string>> eviction_candidates(const std::map<std::string, V>& store,
                                                                  const std::map<std::string, uint64_t>& stamps,
                                                                  std::string_view in_use) {
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(store.size());
  for (const auto& [key, _] : store) {
    if (key == in_use) continue;
    auto it = stamps.find(key);
    out.emplace_back(it == stamps.end() ? 0 : it->second, key);
  }
  return out;
}

// The pool's noted spends, oldest first.
std::vector<RecentSpend> pool_samples(const std::deque<RecentSpend>& samples, std::string_view pool);

// For each entry (in key order) whose key the counter map has: its first
// counter over the larger of its fourth and 1.
template <class V>
std::vector<double> window_ratios(const std::map<std::string, V>& entries,
                                  const std::map<std::string, SlotCounts>& counters) {
  std::vector<double> out;
  for (const auto& [key, _] : entries) {
    auto it = counters.find(key);
    if (it == counters.end()) continue;
    out.push_back(static_cast<double>(it->second[0]) / static_cast<double>(std::max<uint64_t>(it->second[3], 1)));
  }
  return out;
}

// For each window below the limit, in order, the sum of its first `c`
// counters (c at most 4; a sum too large for 64 bits stays at the largest).
std::vector<uint64_t> reserve_sums(const PoolDemand* demand, uint64_t limit, size_t c);

// One row {"what", "count"} for each of the first `limit` pairs, in the
// order given.
nlohmann::json spend_rows(const std::vector<std::pair<std::string_view, const Counts*>>& pairs, size_t limit);
// The table's rows, busiest first (equal calls by key), at most twenty.
nlohmann::json spend_top_rows(const std::map<std::string, Counts>& table);

}  // namespace halvorix::forge
