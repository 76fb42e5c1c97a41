#pragma once
// The side threads a tenant's service starts for work beside its passes (a
// round of the backend probe, an attempt of the conflict worker), as
// `health` names them: per thread name how many run now, how many were
// started, and when one last started and ended. Kept for the process, by
// tenant; a mark is taken for the length of the thread's work.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace halvorix::daemon {

struct SideThreadSeen {
  uint64_t running = 0;
  uint64_t started = 0;
  uint64_t last_started = 0;  // unix seconds, 0 when none started
  uint64_t last_ended = 0;    // unix seconds, 0 when none ended
  friend bool operator==(const SideThreadSeen&, const SideThreadSeen&) = default;
};

// Held by the thread while its work runs: counted as started and running
// when made, as ended when dropped.
class SideThreadMark {
 public:
  SideThreadMark(std::string tenant, std::string name);
  ~SideThreadMark();
  SideThreadMark(const SideThreadMark&) = delete;
  SideThreadMark& operator=(const SideThreadMark&) = delete;

 private:
  std::string tenant_, name_;
};

// The tenant's side threads by name; none before the first starts.
std::map<std::string, SideThreadSeen> side_threads_of(std::string_view tenant);

}  // namespace halvorix::daemon
