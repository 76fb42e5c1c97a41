#pragma once
// The four texts the judging writes about a host's load over a run: a
// summary of the load, the two notes that mark a timing measurement as
// inconclusive when the hypervisor stole too much processor time, and the
// note that says a host is too busy to start a timing check on. Each is a
// pure function of one RunLoad.
//
// Called by the run output notes (host_state_notes.hpp) and by the judging.

#include <cstdint>
#include <string>

namespace halvorix::exec {

// A host's load over one run.
struct RunLoad {
  double busy = 0;    // share of its processor time in use, 0 to 1
  double stolen = 0;  // share the hypervisor took, 0 to 1
  uint64_t cpus = 0;
  friend bool operator==(const RunLoad&, const RunLoad&) = default;
};

// More stolen than this makes a timing measurement say nothing.
inline constexpr double kStolenLimit = 0.1;
// A timing check starts only on a host less busy than this.
inline constexpr double kBusyLimit = 0.5;

// "{}% of its {} CPUs in use, {}% stolen" (whole percentages, rounded).
std::string load_summary(const RunLoad& load);
// With more than a tenth stolen: "\nhalvorix: inconclusive: the hypervisor
// took the host's CPU time during the run; ...\n"; else empty.
std::string hypervisor_note(const RunLoad& load);
// With more than a tenth stolen: the inconclusive line that says how much
// was stolen and the summary; else empty.
std::string steal_note(const RunLoad& load);
// With more than half in use: "the host is busy ({summary}; a timing check
// starts under 50% in use)"; else empty.
std::string busy_host_note(const RunLoad& load);

}  // namespace halvorix::exec
