#include "exec/waiting_work.hpp"

#include <map>
#include <string>

#include "bound/guarded.hpp"

namespace halvorix::exec {

namespace detail_waiting_work {

using Time = std::chrono::steady_clock::time_point;

struct Waiting {
  Time since;  // the first note of this stretch of waiting
  Time last;   // the latest note
};

bound::Guarded<std::map<std::string, Waiting, std::less<>>>& registry() {
  static auto* r = new bound::Guarded<std::map<std::string, Waiting, std::less<>>>(bound::leaf_lock_level);
  return *r;
}

}  // namespace detail_waiting_work

void note_waiter(std::string_view key, const JobNeed& need, std::chrono::steady_clock::time_point at) {
  if (need.background) return;
  auto r = detail_waiting_work::registry().lock();
  auto it = r->find(key);
  if (it == r->end()) {
    r->emplace(std::string(key), detail_waiting_work::Waiting{at, at});
    return;
  }
  auto& w = it->second;
  if (at - w.last >= kWaiterNoteLife) {
    w = {at, at};
    return;
  }
  w.since = std::min(w.since, at);
  w.last = std::max(w.last, at);
}

std::optional<std::chrono::steady_clock::time_point> waited_since(std::string_view key,
                                                                  std::chrono::steady_clock::time_point now) {
  auto r = detail_waiting_work::registry().lock();
  auto it = r->find(key);
  if (it == r->end()) return std::nullopt;
  if (now - it->second.last >= kWaiterNoteLife) {
    r->erase(it);
    return std::nullopt;
  }
  return it->second.since;
}

}  // namespace halvorix::exec
