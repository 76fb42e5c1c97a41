/*
 * Counts side threads in one process-wide map keyed by tenant and thread name. A mark's
 * constructor and destructor update the entry under the map's lock, and `side_threads_of` copies a
 * tenant's entries out under the same lock.
 */
#include "daemon/boot/side_threads.hpp"

#include <utility>

#include "bound/guarded.hpp"
#include "core/clock.hpp"

namespace halvorix::daemon {

namespace detail_side_threads {

using Seen = std::map<std::pair<std::string, std::string>, SideThreadSeen>;

// Never destroyed: a side thread may end while the process exits.
bound::Guarded<Seen>& seen() {
  static auto* all = new bound::Guarded<Seen>(bound::leaf_lock_level);
  return *all;
}

}  // namespace detail_side_threads

SideThreadMark::SideThreadMark(std::string tenant, std::string name) : tenant_(std::move(tenant)), name_(std::move(name)) {
  const uint64_t now = core::now_unix_secs();
  auto all = detail_side_threads::seen().lock();
  // The first mark of a name creates its entry with zero counts; the entry stays when the thread
  // ends, so its totals last.
  SideThreadSeen& s = (*all)[{tenant_, name_}];
  ++s.running;
  ++s.started;
  s.last_started = now;
}

SideThreadMark::~SideThreadMark() {
  const uint64_t now = core::now_unix_secs();
  auto all = detail_side_threads::seen().lock();
  SideThreadSeen& s = (*all)[{tenant_, name_}];
  if (s.running > 0) --s.running;
  s.last_ended = now;
}

std::map<std::string, SideThreadSeen> side_threads_of(std::string_view tenant) {
  std::map<std::string, SideThreadSeen> out;
  auto all = detail_side_threads::seen().lock();
  // The empty name sorts before every other, so the walk starts at the tenant's first entry and
  // stops at the next tenant.
  for (auto it = all->lower_bound({std::string(tenant), std::string()}); it != all->end() && it->first.first == tenant;
       ++it)
    out.emplace(it->first.second, it->second);
  return out;
}

}  // namespace halvorix::daemon
