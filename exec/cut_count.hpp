#pragma once
// The count of bytes an earlier squeeze cut from a run's log. A squeezed log
// keeps its first 1 MiB, then a marker "\n… halvorix: {n} bytes of output cut
// here (...)", then its newest part; before the next squeeze the runner reads
// n back so the new marker carries the total.

#include <cstdint>
#include <filesystem>

namespace halvorix::exec {

// Where the marker starts in a squeezed log.
inline constexpr uint64_t kLogKeptHead = 1048576;

// The count of the marker at byte 1 MiB of the log, or 0 when there is no
// readable marker. Never fails.
uint64_t read_cut_count(const std::filesystem::path& log);

}  // namespace halvorix::exec
