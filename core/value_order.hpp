#pragma once
// The value order in which work is listed and handed out, for issue items
// and open work alike: urgent first, then what blocks more, then the older,
// then by repo and by the item's number or branch; equal keys keep the
// order the list had. A key is made once per item and sort, never at each
// comparison.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace halvorix::core {

struct ValueKey {
  bool urgent = false;
  uint64_t blocks = 0;  // how many it holds up: more goes first
  uint64_t at = 0;      // earlier goes first
  std::string repo;     // ascending byte order
  uint64_t number = 0;  // an issue's number; 0 for a branch's work
  std::string name;     // a branch; empty for an issue
  size_t place = 0;     // the place in the list: the sort is stable
};

// Whether `a` goes before `b`.
inline bool value_before(const ValueKey& a, const ValueKey& b) {
  if (a.urgent != b.urgent) return a.urgent;
  if (a.blocks != b.blocks) return a.blocks > b.blocks;
  return std::tie(a.at, a.repo, a.number, a.name, a.place) < std::tie(b.at, b.repo, b.number, b.name, b.place);
}

// Puts the items in value order by `key_of(item)` (its `place` is set
// here): lists of up to 20 by insertion, longer ones by a general sort of
// the keys; then each item is moved once into its place, following the
// permutation's cycles, without copying the list.
template <class T, class KeyOf>
void sort_in_value_order(std::vector<T>& items, KeyOf&& key_of) {
  if (items.size() < 2) return;
  std::vector<ValueKey> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    keys.push_back(key_of(std::as_const(items[i])));
    keys.back().place = i;
  }
  if (keys.size() <= 20) {
    for (size_t i = 1; i < keys.size(); ++i)
      for (size_t j = i; j > 0 && value_before(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
  } else {
    std::sort(keys.begin(), keys.end(), value_before);  // the place makes every key distinct
  }
  // Place i takes the item from keys[i].place.
  std::vector<bool> done(items.size(), false);
  for (size_t start = 0; start < items.size(); ++start) {
    if (done[start]) continue;
    T held = std::move(items[start]);
    size_t at = start;
    for (;;) {
      done[at] = true;
      const size_t source = keys[at].place;
      if (source == start) {
        items[at] = std::move(held);
        break;
      }
      items[at] = std::move(items[source]);
      at = source;
    }
  }
}

}  // namespace halvorix::core
