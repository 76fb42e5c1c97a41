#include "core/train_order.hpp"

#include <algorithm>
#include <bit>
#include <string_view>
#include <unordered_map>

namespace halvorix::core {

namespace detail_train_order {

// The IEEE 754 totalOrder of 64-bit reals as a signed integer: negative
// values have every bit but the sign flipped, so -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN, and distinct bit patterns never compare equal.
inline int64_t total_order_key(double x) {
  auto bits = std::bit_cast<int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

inline bool settled(const TrainCandidate& c, uint64_t now) {
  uint64_t age = c.since > now ? 0 : now - c.since;
  return age > kRecentCandidateSecs;
}

}  // namespace detail_train_order

std::strong_ordering candidate_order(const TrainCandidate& a, const TrainCandidate& b, uint64_t now) {
  using detail_train_order::settled;
  using detail_train_order::total_order_key;
  // A true flag stands first.
  if (a.put_first != b.put_first) return a.put_first ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.passed_alone != b.passed_alone)
    return a.passed_alone ? std::strong_ordering::less : std::strong_ordering::greater;
  bool sa = settled(a, now), sb = settled(b, now);
  if (sa != sb) return sa ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = total_order_key(a.expected_secs) <=> total_order_key(b.expected_secs); c != 0) return c;
  if (auto c = a.lines_changed <=> b.lines_changed; c != 0) return c;
  if (auto c = a.since <=> b.since; c != 0) return c;
  // Byte order (char_traits compares as unsigned char); a proper prefix first.
  int c = a.name.compare(b.name);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::vector<size_t> train_order(std::span<const TrainCandidate> candidates, std::span<const std::string> asked,
                                uint64_t now) {
  const size_t n = candidates.size();
  std::vector<size_t> result;
  if (n == 0) return result;

  // Every distinct name gets an id, once; `after` lists become ids, a name
  // no candidate bears being left out (it holds nothing back).
  std::unordered_map<std::string_view, size_t> ids;
  ids.reserve(n);
  std::vector<size_t> id_of(n);
  for (size_t i = 0; i < n; ++i) id_of[i] = ids.emplace(candidates[i].name, ids.size()).first->second;
  std::vector<std::vector<size_t>> after(n);
  for (size_t i = 0; i < n; ++i)
    for (const std::string& name : candidates[i].after)
      if (auto it = ids.find(name); it != ids.end()) after[i].push_back(it->second);

  // Names borne by an asked or placed candidate hold nothing back.
  std::vector<bool> taken(ids.size(), false);
  std::vector<bool> is_asked(n, false);
  for (const std::string& name : asked) {
    auto it = ids.find(name);
    if (it == ids.end()) continue;
    for (size_t i = 0; i < n; ++i) {
      if (id_of[i] != it->second) continue;
      result.push_back(i);
      is_asked[i] = true;
      taken[it->second] = true;
      break;
    }
  }

  std::vector<size_t> waiting;
  waiting.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (!is_asked[i]) waiting.push_back(i);
  std::stable_sort(waiting.begin(), waiting.end(), [&](size_t a, size_t b) {
    return candidate_order(candidates[a], candidates[b], now) < 0;
  });

  // How many waiting candidates bear each name.
  std::vector<size_t> waiting_names(ids.size(), 0);
  for (size_t i : waiting) ++waiting_names[id_of[i]];
  auto clear = [&](size_t id) { return waiting_names[id] == 0 || taken[id]; };

  std::vector<size_t> placed;
  placed.reserve(waiting.size());
  while (!waiting.empty()) {
    auto ready = std::find_if(waiting.begin(), waiting.end(),
                              [&](size_t i) { return std::all_of(after[i].begin(), after[i].end(), clear); });
    if (ready == waiting.end()) ready = waiting.begin();
    const size_t pos = *ready;
    waiting.erase(ready);
    --waiting_names[id_of[pos]];
    taken[id_of[pos]] = true;
    placed.push_back(pos);
  }
  result.insert(result.end(), placed.begin(), placed.end());
  return result;
}

}  // namespace halvorix::core
