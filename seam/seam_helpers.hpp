#pragma once
// Small rules several daemon parts share: the processor sample kept after a
// run, the probe a remote host answers before its work, the text about
// machines created in the last hour, and the smallest size that fits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvorix::seam {

// What a run's usage says of its processors (the usage record's `cpu`).
struct CpuReading {
  std::optional<double> used_secs;  // processor seconds used
  uint32_t cpus = 0;                // processors given
};

// The processors a run kept busy on average, at least 0.1; a run that kept
// 90 % of what it was given busy counts as wanting twice as many. None
// without a wall-clock time or processor time above 0.
std::optional<double> cpu_sample(const CpuReading& r, double wall_secs);

// "uname -sm; id -u; <command>".
std::string probe_command(std::string_view command);

struct ProbeReply {
  std::string system;            // `uname -sm`
  std::string rest;              // the command's own output
  std::optional<uint32_t> uid;   // `id -u`, when it reads as a number
  friend bool operator==(const ProbeReply&, const ProbeReply&) = default;
};
// The probe's output read back; none without a system line, a user id line
// and some output of the command.
std::optional<ProbeReply> parse_probe_reply(std::string_view out);

// "3 created in the last hour of 20", or "(no limit seen yet)" for limit 0.
std::string creations_last_hour_text(uint32_t created, uint32_t limit);

struct SizeEntry {
  std::string name;
  uint64_t first = 0;   // first capacity
  uint64_t order = 0;   // the smaller, the better
  uint32_t second = 0;  // second capacity
  bool flag = false;    // carried for the caller
  friend bool operator==(const SizeEntry&, const SizeEntry&) = default;
};
// The entry reaching both floors that is least by order figure, second
// capacity, first capacity, then name; the earlier among equals.
std::optional<SizeEntry> smallest_fitting_size(std::span<const SizeEntry> entries, uint64_t first_floor,
                                               uint32_t second_floor);

}  // namespace halvorix::seam
