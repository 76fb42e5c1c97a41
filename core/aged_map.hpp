#pragma once
// A map that remembers the order in which its keys were last written and,
// once it holds more than its cap, forgets the oldest of them: a cache of the
// service object that grows with traffic loses only what it saw longest ago,
// not everything at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace halvorix::core {

template <class Key, class Value>
class AgedMap {
 public:
  explicit AgedMap(size_t cap = 10000) : cap_(cap) {}

  size_t size() const { return items_.size(); }
  size_t cap() const { return cap_; }
  bool contains(const Key& key) const { return items_.contains(key); }

  const Value* find(const Key& key) const {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second.value;
  }

  // The value under `key`, inserting `value` when the key is missing (it is
  // then the youngest); a key already there keeps its value and its age.
  // True when it was inserted.
  std::pair<const Value&, bool> try_emplace(const Key& key, Value value) {
    if (auto it = items_.find(key); it != items_.end()) return {it->second.value, false};
    auto it = items_.emplace(key, Slot{std::move(value), next_}).first;
    order_.emplace(next_++, key);
    forget_past_cap(key);
    return {it->second.value, true};
  }

  // Writes `value` under `key`; the key becomes the youngest.
  void assign(const Key& key, Value value) {
    if (auto it = items_.find(key); it != items_.end()) {
      order_.erase(it->second.age);
      it->second.value = std::move(value);
      it->second.age = next_;
    } else {
      items_.emplace(key, Slot{std::move(value), next_});
    }
    order_.emplace(next_++, key);
    forget_past_cap(key);
  }

  void erase(const Key& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return;
    order_.erase(it->second.age);
    items_.erase(it);
  }

  void clear() {
    items_.clear();
    order_.clear();
  }

 private:
  struct Slot {
    Value value;
    uint64_t age = 0;
  };

  // Past the cap, the oldest keys go (never the one just written).
  void forget_past_cap(const Key& written) {
    while (items_.size() > cap_ && !order_.empty()) {
      auto oldest = order_.begin();
      if (oldest->second == written) break;
      items_.erase(oldest->second);
      order_.erase(oldest);
    }
  }

  size_t cap_;
  uint64_t next_ = 0;
  std::map<Key, Slot> items_;
  std::map<uint64_t, Key> order_;  // age -> key, oldest first
};

}  // namespace halvorix::core
