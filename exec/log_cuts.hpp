#pragma once
// The process-wide record of the job logs cut short while the store volume
// was short of room: one entry per job's log, with the time of its last cut
// and the job's dropped total. The job runners note each cut; the alarms
// report reads the entries of the last day as `log.truncated`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// A log larger than this is cut while its volume is short of room: its
// first 1 MiB and its last 7 MiB less 512 bytes are kept.
inline constexpr uint64_t kLogCutAbove = 8u << 20;
inline constexpr uint64_t kLogCutHead = 1u << 20;
inline constexpr uint64_t kLogCutTail = (7u << 20) - 512;
// The store volume's used share (percent) from which a running job's large
// log is cut.
inline constexpr uint8_t kLogCutVolumePercent = 95;

// The used share in `df -P` output: the fifth field of its second line,
// "%" signs at its end removed, a whole number of 0 to 255; none otherwise.
std::optional<uint8_t> df_use_percent(std::string_view output);
// The used share of the file system holding `path`, by `df -P` under the
// cli deadline; none when df cannot tell.
std::optional<uint8_t> store_volume_use(const std::filesystem::path& path);

// Cuts the middle out of a log larger than 8 MiB: its head, a marker line
// with the running total, then its tail. Gives the job's new dropped total
// (`dropped` plus this cut's), or none when the log is not that large or a
// step failed.
std::optional<uint64_t> cut_job_log(const std::filesystem::path& path, uint64_t dropped);

// The cutter a running job's watch calls with its log while the log is
// larger than 8 MiB: at most once a second it asks `use` for the volume's
// used share and, from `threshold` on, cuts the log and notes the cut under
// `log_name` (the job started at `started`, unix seconds). Gives the bytes
// this call dropped (0 for none).
std::function<uint64_t(const std::filesystem::path&)> store_volume_log_cutter(
    std::string log_name, uint64_t started, uint8_t threshold = kLogCutVolumePercent,
    std::function<std::optional<uint8_t>(const std::filesystem::path&)> use = store_volume_use);

// Records a cut: an entry of the same log whose time is not before the
// job's start (`started`, unix seconds) is the same job cut again and takes
// the new time and total; otherwise a new entry, said once on standard
// error. `now`: the clock when absent (tests pass their own).
void note_log_truncation(std::string_view log, uint64_t started, uint64_t dropped, uint64_t now = 0);

// The entries of the last 86,400 s, in the order they were added; older ones
// leave the record for good.
std::vector<LogCut> recent_log_cuts(uint64_t now = 0);

}  // namespace halvorix::exec
