#pragma once
// The process-wide record of the job logs cut short while the store volume
// was short of room: one entry per job's log, with the time of its last cut
// and the job's dropped total. The job runners note each cut; the alarms
// report reads the entries of the last day as `log.truncated`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::exec {

struct LogCut {
  std::string log;      // the log's name as the runner gave it
  uint64_t at = 0;      // unix second of the last cut (0: no clock)
  uint64_t dropped = 0;  // the job's dropped total
  friend bool operator==(const LogCut&, const LogCut&) = default;
};

// Records a cut: an entry of the same log whose time is not before the
// job's start (`started`, unix seconds) is the same job cut again and takes
// the new time and total; otherwise a new entry, said once on standard
// error. `now`: the clock when absent (tests pass their own).
void note_log_truncation(std::string_view log, uint64_t started, uint64_t dropped, uint64_t now = 0);

// The entries of the last 86,400 s, in the order they were added; older ones
// leave the record for good.
std::vector<LogCut> recent_log_cuts(uint64_t now = 0);

}  // namespace halvorix::exec
