#pragma once
// Seeded random JSON for the brain's reader tests: values of every kind and
// depth, and a walk to one node of a value.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "brain/seed.hpp"

namespace halvorix::brain::testing {

// A value of any kind, its texts and keys drawn from `keys`; below depth 4
// also arrays and objects of up to four values. With `with_max`, the largest
// unsigned number is one more kind, drawn before the arrays.
inline nlohmann::json random_json(SplitMix& rng, int depth, std::span<const std::string> keys,
                                  bool with_max = false) {
  const uint64_t kinds = (depth > 3 ? 6 : 8) + (with_max ? 1 : 0);
  uint64_t kind = rng.next() % kinds;
  if (!with_max && kind >= 6) ++kind;
  switch (kind) {
    case 0: return nullptr;
    case 1: return rng.next() % 2 == 0;
    case 2: return static_cast<uint64_t>(rng.next() % 300);
    case 3: return -static_cast<int64_t>(rng.next() % 5) - 1;
    case 4: return rng.uniform() * 1e3;
    case 5: return keys[rng.next() % keys.size()];
    case 6: return std::numeric_limits<uint64_t>::max();
    case 7: {
      nlohmann::json a = nlohmann::json::array();
      for (uint64_t i = rng.next() % 5; i > 0; --i) a.push_back(random_json(rng, depth + 1, keys, with_max));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      for (uint64_t i = rng.next() % 5; i > 0; --i)
        o[keys[rng.next() % keys.size()]] = random_json(rng, depth + 1, keys, with_max);
      return o;
    }
  }
}

// A node of `v`: from the root, into a random element or member while the
// node has one, stopping at each step with a chance of 1 in `stop_one_in`.
inline nlohmann::json* random_node(nlohmann::json& v, SplitMix& rng, uint64_t stop_one_in) {
  nlohmann::json* at = &v;
  while ((at->is_object() || at->is_array()) && !at->empty() && rng.next() % stop_one_in != 0) {
    const size_t i = rng.next() % at->size();
    at = at->is_array() ? &(*at)[i] : &std::next(at->begin(), static_cast<ptrdiff_t>(i)).value();
  }
  return at;
}

}  // namespace halvorix::brain::testing
