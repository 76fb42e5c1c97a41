#pragma once
// The daemon's orderly stop, on SIGTERM or SIGINT: no work enters any more
// (so no end of a check it stops is booked as a result), every process
// group it runs (its check jobs' groups recorded under runs/, and the
// commands it waits on) gets TERM, and what is left of them after the grace
// gets KILL; then the process ends. A check it could not end is the next
// daemon's: its start-up sweep takes what is left of an earlier daemon's
// jobs, and its services run the interrupted checks again.
// Called by the boot; calls the job registry and the bounded children.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// The process groups of check jobs this process started (by their entries
// in runs/), those whose leader is still the process recorded.
std::vector<int32_t> own_job_groups(const std::filesystem::path& home);

// Holds work back, then ends every group of this daemon: TERM, KILL after
// 5 s. Gives the number of groups.
size_t stop_daemon_work(const std::filesystem::path& home);

// Starts the thread that runs the stop when the signal comes.
Status stop_daemon_on_signal(const std::filesystem::path& home);

}  // namespace halvorix::daemon
