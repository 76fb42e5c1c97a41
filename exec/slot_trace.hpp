#pragma once
// A trace of the local machine's slots for the queue's end-to-end bench: when
// HALVORIX_BENCH_SLOT_LOG names a file, each slot taken and given back is
// appended to it as "take|give <unix seconds.micros> <slot dir>". Unset (the
// daemon's every normal run), nothing is written and nothing else is done.

#include <string_view>

namespace halvorix::exec {

void trace_slot(std::string_view what, std::string_view dir);

}  // namespace halvorix::exec
