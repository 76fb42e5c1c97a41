#pragma once
// The daemon's own lines in a check run's output about the host it ran on:
// how busy the host was during the run (and, after a failed run of a timing
// check on a host whose hypervisor took much of its processor time, the line
// that makes the failure inconclusive), and configuration problems as
// "halvorix: config: " lines, with their reading back. Also the host's processor samples taken
// before and after a run, from which the load is computed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exec/compute_backend.hpp"
#include "exec/host_link.hpp"
#include "exec/load_sample.hpp"
#include "exec/run_load.hpp"

namespace halvorix::exec {

// The host's processor counters at one instant (read_cpu_times).
using HostCpuSample = CpuTimes;

// The host's load over a run: none when no time passed between the samples. `own_ticks` are the run's
// own processor time, in the samples' clock ticks: the host was busy with
// other work only beyond it.
std::optional<RunLoad> host_load_during_run(const HostCpuSample& before, const HostCpuSample& after,
                                            double own_ticks = 0);

// Appends the host's state during the run to its output: the brief form for
// the install's own compute, the full form for any other backend. The run's
// own processor time (its `usage`, when measured) is not the host's being
// busy, and a run shorter than a second of the host's time says nothing of
// it: no line then. After a
// failed run of a check that measures time (`timing`) with more than a tenth
// of the time stolen, the inconclusive line. Stolen time says nothing about
// any other check's red: a lint that fails on a busy host fails anywhere.
void append_host_state(const std::optional<std::pair<HostCpuSample, HostCpuSample>>& samples, RunResult& run,
                       bool own_compute, bool timing);

// A joined host's load over a run, from the reports it gave at the run's
// start and end (exec/host_link.hpp): its load per processor (the mean of
// the two, at most 1) as the share in use; a host reports no stolen time.
// None when the host did not say how many processors it has.
std::optional<RunLoad> reported_host_load(const HostReport& before, const HostReport& after);
// Appends "halvorix: the host during the run: {summary}" for a run on a
// joined host, when its reports tell the load.
void append_reported_host_state(const std::optional<std::pair<HostReport, HostReport>>& reports, RunResult& run);

// The text, a line feed unless it is empty or ends with one, then
// "halvorix: config: {note}\n".
std::string append_config_note(std::string_view text, std::string_view note);
// The text after "halvorix: config: " on the last line that begins with it.
std::optional<std::string> config_note_of(std::string_view output);

}  // namespace halvorix::exec
