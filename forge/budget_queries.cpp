/*
 * Keeps a journal of calls with per-pool tallies beside it, so that counts by label and repo can
 * be read without walking the calls. A push adds to both and a pop takes from both, which keeps
 * the tallies equal to the calls held. Expiry only pops from the front and so depends on the order
 * of times, which a flag tracks. The other functions pick out samples, sum demand counters and
 * turn spend tables into JSON rows.
 */
#include "forge/budget_queries.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "forge/budget_records.hpp"

namespace halvorix::forge {

// Adding the window to `time` instead of taking it from `now` keeps a small `now` from wrapping
// below zero.
bool recent_budget_call(uint64_t time, uint64_t now) { return time + budget_window_secs >= now; }

void CallJournal::push_back(RecentCall call) {
  // A call older than its predecessor can sit behind a recent one, where expiry does not reach it.
  if (!calls_.empty() && call.time < calls_.back().time) ordered_ = false;
  PoolTally& t = tallies_[call.pool];
  ++t.calls;
  ++t.labels[call.label];
  ++t.repos[call.repo];
  ++t.label_repos[call.label][call.repo];
  calls_.push_back(std::move(call));
}

void CallJournal::pop_front() {
  const RecentCall& call = calls_.front();
  auto drop = [](auto& counts, std::string_view key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  };
  if (auto pool = tallies_.find(std::string_view(call.pool)); pool != tallies_.end()) {
    PoolTally& t = pool->second;
    drop(t.labels, call.label);
    drop(t.repos, call.repo);
    if (auto by_label = t.label_repos.find(std::string_view(call.label)); by_label != t.label_repos.end()) {
      drop(by_label->second, call.repo);
      if (by_label->second.empty()) t.label_repos.erase(by_label);
    }
    if (--t.calls == 0) tallies_.erase(pool);
  }
  // Popped after the tallies, since `call` refers to this element.
  calls_.pop_front();
  if (calls_.empty()) ordered_ = true;
}

void CallJournal::expire(uint64_t now) {
  while (!calls_.empty() && !recent_budget_call(calls_.front().time, now)) pop_front();
}

const CallJournal::PoolTally* CallJournal::tally(std::string_view pool) const {
  auto it = tallies_.find(pool);
  return it == tallies_.end() ? nullptr : &it->second;
}

std::vector<RecentSpend> pool_samples(const std::deque<RecentSpend>& samples, std::string_view pool) {
  std::vector<RecentSpend> out;
  for (const RecentSpend& s : samples)
    if (s.pool == pool) out.push_back(s);
  return out;
}

std::vector<uint64_t> reserve_sums(const PoolDemand* demand, uint64_t limit, size_t c) {
  std::vector<uint64_t> out;
  if (!demand) return out;
  const size_t upto = std::min<size_t>(c, 4);
  for (const auto& [window, counts] : *demand) {
    if (window >= limit) break;
    uint64_t sum = 0;
    // A wrapped unsigned sum is smaller than before, which is the sign to pin it at the maximum;
    // further counts leave it there.
    for (size_t i = 0; i < upto; ++i) sum = sum + counts[i] < sum ? UINT64_MAX : sum + counts[i];
    out.push_back(sum);
  }
  return out;
}

nlohmann::json spend_rows(const std::vector<std::pair<std::string_view, const Counts*>>& pairs, size_t limit) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < pairs.size() && i < limit; ++i)
    out.push_back(nlohmann::json{{"what", pairs[i].first}, {"count", counts_to_json(*pairs[i].second)}});
  return out;
}

nlohmann::json spend_top_rows(const std::map<std::string, Counts>& table) {
  std::vector<std::pair<std::string_view, const Counts*>> rows;
  rows.reserve(table.size());
  for (const auto& [name, c] : table) rows.emplace_back(name, &c);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return busiest_first_less(a.first, a.second->calls, b.first, b.second->calls);
  });
  return spend_rows(rows, 20);
}

}  // namespace halvorix::forge
