#pragma once
// upkeep/: the tenant's housekeeping: the pass's periodic steps (daily
// retention, the job watchdog, retiring the work of repos gone, loop health,
// periodic facts), the start-up migrations and record key moves, the old
// watch files, the kept tallies written under `state/kept/` and read back at
// start, and the one way a stored file that does not read is kept aside
// under `state/unreadable/` and reported (unreadable_files.hpp).
// Calls: the store, the facts log, moves/, judging/'s records and forge/'s
// clients. Called by: the pass, jobs/ (clearing a stop saves the kept
// tallies), the service's start-up, the home's opening (record keys) and
// every owner of a stored file that may not read.
//
// The upkeep's state is `UpkeepState`, held once by the tenant service.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

// When the pass last did its periodic work (seconds since the epoch; 0 never).
struct SampleTimes {
  uint64_t retention_at = 0;
  uint64_t queue_try_at = 0;
  uint64_t queue_write_at = 0;
  std::map<std::string, uint64_t> queue_counts;  // last written
  uint64_t facts_at = 0;
  uint64_t budget_at = 0;
};

struct UpkeepState {
  // kind -> the last text of state/kept/<kind>.json; held around the whole
  // loading and writing of the kept files.
  bound::Guarded<std::map<std::string, std::string>> kept_files{1050};
  bound::Guarded<SampleTimes> sample_times{65535};
  bound::Guarded<std::deque<uint64_t>> pass_gaps{65535};  // last 32 gaps between pass ends
};

}  // namespace halvorix::daemon
