#pragma once
// The progress watchdog of a running job: from the job's output and the
// processor use of its processes it tells a job that hangs (no output, next
// to no CPU for its quiet window: "stalled") from one the machine starves
// ("starved"), and stops every job of a machine whose shared service failed
// while it ran (a note the services' watcher posts). The process runner asks
// it again and again while a job runs and stops the job on a note. Two
// process-wide tables tie it to the services' watcher: its notes by machine
// key, and the stall marks of each machine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::exec {

using WatchClock = std::chrono::steady_clock;

// One look at a job's processes for the watchdog (times in hundredths of a
// second); the meter has its own sample of a group.
struct WatchSample {
  bool waits_known = false;
  uint64_t wait = 0;
  uint64_t cpu = 0;
  bool runnable = false;
};

// Where the watchdog reads its clock and samples: the machine's own by
// default; tests put theirs in place.
struct WatchSeams {
  std::function<WatchClock::time_point()> now;
  std::function<std::optional<WatchSample>(uint32_t)> sample;
};
// Replaces the process's seams (an empty member keeps the machine's own).
void set_watch_seams(WatchSeams seams);

struct ProgressWatch {
  ProgressWatch(std::optional<std::chrono::nanoseconds> quiet, std::string key, uint64_t started_ms);
  std::string key;
  uint64_t started_ms = 0;
  std::optional<std::chrono::nanoseconds> quiet_window;
  WatchClock::time_point last_progress, next_check, last_check;
  std::chrono::nanoseconds longest{0};
  bool have_sample = false;
  uint64_t cpu = 0;
  bool waits_known = false;
  uint64_t wait = 0;
  uint64_t out_len = 0;
  bool was_runnable = false;
};

// The note that stops the job, or nothing while it makes progress.
std::optional<std::string> check_progress(ProgressWatch& watch, uint32_t pgid, uint64_t out_len);
// The longest stretch without progress so far; none without a quiet window.
std::optional<std::chrono::nanoseconds> longest_quiet(const ProgressWatch& watch);

// The processes of the job led by `pid`: its descendants, its group, and
// every process of the users those run as (not root, not the daemon's own).
std::optional<WatchSample> sample_group(uint32_t pid);
// A ps time "[dd-]hh:mm:ss" (or "mm:ss") in hundredths of a second.
std::optional<uint64_t> read_ps_time(std::string_view text);

uint64_t now_ms();
void post_service_note(const std::string& key, std::string note);
void mark_stall(const std::string& key);
std::optional<uint64_t> first_stall_mark(const std::string& key);
void settle_stall_marks(const std::string& key, uint64_t since_ms);

// Whether a note is the quiet kind of stall: `is_quiet_stall` of
// run_findings.hpp, beside the stall note's reader.

}  // namespace halvorix::exec
