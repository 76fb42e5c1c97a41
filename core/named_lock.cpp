/*
 * Hands out shared mutexes by name from one map, which is read and changed only under the
 * registry's own mutex.
 */
#include "core/named_lock.hpp"

#include <map>

namespace halvorix::core {

namespace detail_named_lock {

struct Registry {
  std::mutex mu;
  std::map<std::string, NamedLock, std::less<>> locks;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the whole process
  return *r;
}

}  // namespace detail_named_lock

NamedLock named_lock(std::string_view name) {
  auto& r = detail_named_lock::registry();
  std::lock_guard guard(r.mu);
  // A count of 1 is the map's own handle, so a caller must keep its handle until it unlocks.
  std::erase_if(r.locks, [](const auto& entry) { return entry.second.use_count() == 1; });
  auto it = r.locks.find(name);
  if (it == r.locks.end())
    it = r.locks.emplace(std::string(name), std::make_shared<std::mutex>()).first;
  return it->second;
}

size_t named_lock_count() {
  auto& r = detail_named_lock::registry();
  std::lock_guard guard(r.mu);
  return r.locks.size();
}

}  // namespace halvorix::core
