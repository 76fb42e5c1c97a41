#pragma once
// The count of writes to the timing series, for answers kept from them.

#include <cstdint>

namespace halvorix::seam {

// Writes, appends and removals made so far through the store seam, in this
// process and for every tenant, of keys under "durations/" and "cpus/" (the
// timing series), each counted once it is done: an answer drawn from those
// series stands while the count does.
uint64_t timing_series_writes();

}  // namespace halvorix::seam
