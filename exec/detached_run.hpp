#pragma once
// Check runs that outlive the daemon that started them. The run's process
// writes its output into `log` in a run directory, the runner records its
// process group (`pgid`) and its leader's start time (`leader`) there, and
// the kept script leaves its exit status in `exit`. `run_detached` starts and
// watches such a run; `follow_detached_run` watches one an earlier daemon
// started, from the directory alone. Both stop a run at its time limit, on a
// cancel or when the stall watch says so, writing why to `stopped` before any
// signal is sent, so a later reader knows the stop was the runner's own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bound/child_process.hpp"
#include "exec/compute_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

// Logs larger than this are offered to the squeeze while a run goes on.
inline constexpr uint64_t kDetachedLogSqueezeBytes = 8u << 20;

// The stall watch of a run: fed the log's size as the run goes on, it gives
// a note (beginning "stalled" or "starved") once the run should be stopped.
class StallWatch {
 public:
  virtual ~StallWatch() = default;
  virtual std::optional<std::string> observe(uint64_t log_bytes) = 0;
};

// When the store volume is short of room, drops bytes out of the middle of a
// large log and gives how many; 0 when it dropped nothing.
using LogSqueeze = std::function<uint64_t(const std::filesystem::path& log)>;

// What watches a run besides its limit and its cancel.
struct DetachedWatch {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<StallWatch> stall;  // none: no stall watch
  LogSqueeze squeeze;                 // none: logs are never squeezed
};

struct DetachedRun {
  bound::Command command;
  std::string script;
  std::chrono::nanoseconds limit{};
  seam::Cancel cancel;
  // The run directory for the run's start instant (seconds since the epoch).
  std::function<std::filesystem::path(uint64_t start_secs)> run_dir;
  // Told the process group once the run started, so that it can be adopted.
  std::function<void(int32_t pgid)> started;
  std::function<std::unique_ptr<RunMeter>(int32_t pgid)> meter;
  std::shared_ptr<StallWatch> stall;
  LogSqueeze squeeze;
};

Result<RunResult> run_detached(const DetachedRun& run);

// A run an earlier daemon started: its result, an error carrying the stop
// message, or nothing when there is no run in the directory.
Result<std::optional<RunResult>> follow_detached_run(const std::filesystem::path& dir, std::chrono::nanoseconds limit,
                                                     const seam::Cancel& cancel, const DetachedWatch& watch);
// The same with a watch whose clocks start now and no stall watch.
Result<std::optional<RunResult>> follow_run(const std::filesystem::path& dir, uint64_t limit_secs,
                                            const seam::Cancel& cancel);

// One small file of a run folder ("pgid", "job", "leader"), trimmed of white
// space at both ends; none when it is missing, unreadable or only white space.
std::optional<std::string> read_run_file(const std::filesystem::path& dir, std::string_view name);

// Writes one small file of a run folder whole, replacing what it held.
Status write_run_file(const std::filesystem::path& path, std::string_view text);

// The status in `exit` when it reads as a signed 32-bit decimal (white space
// trimmed, an optional sign).
std::optional<int32_t> read_exit_status(const std::filesystem::path& dir);

// The log with the note that `dropped` bytes were cut while the run went
// on; unchanged when none were.
std::string log_truncation_note(uint64_t dropped, std::string log);

}  // namespace halvorix::exec
