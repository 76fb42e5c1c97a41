#pragma once
// One script run as a child process of the daemon (bash, sudo in front of
// it, or ssh carrying it): started in a process group of its own, fed its
// script on standard input, its two outputs pumped by threads into capped
// buffers, stopped at its time limit or on a cancel, and nothing of its
// group left behind. Also the small process routines the runner shares.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "bound/child_process.hpp"
#include "exec/compute_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

// A job whose leftovers the runner reaps: its directory, its mark, and what
// its cleanup failures are booked as.
struct JobRecord {
  std::string dir;
  std::string mark;
  std::string label;
};

using MeterStart = std::function<std::unique_ptr<RunMeter>(int32_t pgid)>;

struct ProcessRun {
  bound::Command command;
  std::string input;
  std::chrono::nanoseconds limit{};
  seam::Cancel cancel;
  // Set exactly when the input is the job script wrapper, whose watcher
  // stops the job once standard input closes.
  bool keep_stdin_open = false;
  std::optional<JobRecord> job;
  MeterStart meter;
  // Told the process group once the process started.
  std::function<void(int32_t pgid)> started;
  OutputSink sink;
  // The progress watchdog's quiet window (none: only a shared-service note
  // stops the job) and the machine key its notes are posted under; without
  // a key the job is not watched.
  std::optional<std::chrono::nanoseconds> quiet;
  std::string watch_key;
};

Result<RunResult> run_process(const ProcessRun& run);

// TERM to the group, KILL 5 s later if anything of it is left; reaps `child`.
void stop_group(int32_t pgid, int32_t child);
// The same for a group known only by its id (a run an earlier daemon started).
void stop_group_by_id(int32_t pgid);
// Whether a process group still runs (its leader not a zombie).
bool group_alive(int32_t pgid);
// A text naming the process's start, equal for the same process only; none
// when it is gone.
std::optional<std::string> process_start_time(int32_t pid);

// Reaps what the job left on this machine; the note for the run's output
// (empty when nothing was reaped).
std::string cleanup_after_run(const JobRecord& job);

// Once per process: removes the temporary pack directories of processes
// that are gone.
void sweep_stale_temp_dirs_once();

}  // namespace halvorix::exec
