/*
 * Turns the text of files under a /proc root into load figures and judges them. One path samples
 * the load average, pressure and memory into a single struct, and `busy_reason` and
 * `memory_short_note` then turn that struct into a refusal text or none. The other path reads the
 * CPU counters twice and works on the differences, since a single reading only gives sums. The
 * parsers take text and the readers take a root directory, so both work on any copy of these
 * files. A figure that does not read becomes none or zero, and the judgements treat that as
 * unknown rather than as bad.
 */
#include "exec/load_sample.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/cpu_grant.hpp"
#include "exec/decimal.hpp"
#include "exec/list_builders.hpp"

namespace halvorix::exec {

namespace detail_load_sample {

// The reader's result wraps an optional text, so there are two layers to test: a failed read and
// an absent file both become none here.
std::optional<std::string> read_text(const std::string& path) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// The CPU figures from reading a to reading b.
std::optional<CpuBusy> busy_between(const std::optional<CpuTimes>& a, const std::optional<CpuTimes>& b) {
  // Counters that stood still or went backwards give none, which also keeps `dt` above zero for
  // the divisions below.
  if (!a || !b || b->total <= a->total) return std::nullopt;
  const double dt = static_cast<double>(b->total - a->total);
  // Idle and steal are each held at zero when they went backwards, because the unsigned
  // subtraction would otherwise wrap to a huge number.
  const double di = b->idle > a->idle ? static_cast<double>(b->idle - a->idle) : 0.0;
  const double ds = b->steal > a->steal ? static_cast<double>(b->steal - a->steal) : 0.0;
  CpuBusy busy;
  // With 1000 ticks passed, 600 of them idle and 100 stolen, busy is (1000 - 600 - 100) / 1000 =
  // 0.3 and steal is 0.1.
  busy.busy = std::clamp((dt - di - ds) / dt, 0.0, 1.0);
  busy.steal = std::min(ds / dt, 1.0);
  busy.cpus = b->cpus;
  return busy;
}

// The whole processors of one "cpu.max" text ("{quota} {period}"), none for
// "max" or a text that does not read.
std::optional<uint32_t> quota_cpus(std::string_view text) {
  const auto words = base::unicode_words(text);
  if (words.size() < 2) return std::nullopt;
  const auto quota = read_u64(words[0]);
  const auto period = read_u64(words[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  // The division rounds down and the clamp lifts a part of a processor to one: "150000 100000"
  // gives 1, and so does "50000 100000". "max" has already left above, as it is not a number.
  return static_cast<uint32_t>(std::clamp<uint64_t>(*quota / *period, 1, UINT32_MAX));
}

}  // namespace detail_load_sample

std::optional<double> read_pressure_avg10(std::string_view text) {
  for (std::string_view line : core::output_lines(text, true)) {
    // The trailing space in the prefix is part of the match, and the "full" line is passed over.
    if (line.size() <= 4 || !line.starts_with("some ")) continue;
    for (std::string_view word : base::unicode_words(line))
      if (word.starts_with("avg10=")) return core::read_real(word.substr(6));
    // The first "some" line decides: without an avg10 word in it the search ends here.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  for (std::string_view line : core::output_lines(text, true)) {
    if (!line.starts_with(key)) continue;
    auto words = base::unicode_words(line, 2);
    if (words.size() < 2) return std::nullopt;
    auto kb = read_u64(words[1]);
    // Refuses a value whose product with 1024 would overflow; 16384 kB gives 16777216 bytes.
    if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

std::optional<MachineLoadSample> sample_machine_load(const std::string& proc_root) {
  using detail_load_sample::read_text;
  auto loadavg = read_text(proc_root + "/loadavg");
  // The load average is the one figure a sample cannot do without. Pressure and memory may be
  // missing, for example on a kernel without pressure files, and then stay none or 0.
  if (!loadavg) return std::nullopt;
  auto words = base::unicode_words(*loadavg, 1);
  if (words.empty()) return std::nullopt;
  auto load1 = core::read_real(words.front());
  if (!load1) return std::nullopt;
  MachineLoadSample sample;
  sample.load1 = *load1;
  sample.cpus = usable_cpus();
  if (auto cpu = read_text(proc_root + "/pressure/cpu")) sample.cpu_pressure = read_pressure_avg10(*cpu);
  if (auto memory = read_text(proc_root + "/pressure/memory")) sample.memory_pressure = read_pressure_avg10(*memory);
  if (auto meminfo = read_text(proc_root + "/meminfo")) {
    sample.mem_available = meminfo_bytes(*meminfo, "MemAvailable:").value_or(0);
    sample.mem_total = meminfo_bytes(*meminfo, "MemTotal:").value_or(0);
  }
  return sample;
}

std::optional<std::string> memory_short_note(const MachineLoadSample& sample, uint64_t need) {
  // A need of 0 asks for nothing, and 0 available means unknown, so neither produces a note.
  // Having exactly the needed amount is enough.
  if (need == 0 || sample.mem_available == 0 || sample.mem_available >= need) return std::nullopt;
  return fmt::format("short of memory: {:.1f} GB available, the check needs {:.1f} GB",
                     static_cast<double>(sample.mem_available) / 1e9, static_cast<double>(need) / 1e9);
}

std::optional<uint32_t> cgroup_cpu_limit(std::string_view self_cgroup, const std::string& cgroup_root) {
  std::optional<std::string_view> path;
  for (std::string_view line : core::output_lines(self_cgroup, true))
    if (line.starts_with("0::")) {
      path = line.substr(3);
      break;
    }
  if (!path) return std::nullopt;
  // Trailing slashes go first, so the root cgroup "/" becomes an empty `dir` and the paths below
  // get no double slash.
  std::string dir(*path);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::optional<uint32_t> limit;
  // The cgroup itself, then each ancestor up to the root.
  while (true) {
    // A level without a readable quota leaves `limit` as it was. For "/a/b" the loop reads the
    // cpu.max of "/a/b", "/a" and the root, and the smallest quota wins because each ancestor's
    // limit binds its descendants too.
    if (auto text = detail_load_sample::read_text(cgroup_root + dir + "/cpu.max"))
      if (auto cpus = detail_load_sample::quota_cpus(*text)) limit = limit ? std::min(*limit, *cpus) : *cpus;
    if (dir.empty()) break;
    const size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash);
  }
  return limit;
}

std::optional<CpuTimes> parse_cpu_times(std::string_view text) {
  const auto lines = core::output_lines(text, true);
  if (lines.empty() || !lines.front().starts_with("cpu ")) return std::nullopt;
  auto fields = cpu_fields(lines.front().substr(4));
  if (!fields || fields->size() < 8) return std::nullopt;
  const std::vector<uint64_t>& numbers = *fields;
  CpuTimes times;
  // Only the first eight fields are summed. Linux already counts the guest times that follow them
  // within user and nice, so adding those would count them twice.
  for (size_t i = 0; i < 8; ++i) times.total += numbers[i];
  times.idle = numbers[3] + numbers[4];
  times.steal = numbers[7];
  uint32_t cpus = 0;
  // The digit after "cpu" tells the lines of single processors from the summary line, which has a
  // space there.
  for (std::string_view line : lines)
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++cpus;
  times.cpus = std::max<uint32_t>(cpus, 1);
  return times;
}

std::optional<CpuTimes> read_cpu_times(const std::string& proc_root) {
  auto text = detail_load_sample::read_text(proc_root + "/stat");
  if (!text) return std::nullopt;
  return parse_cpu_times(*text);
}

std::optional<CpuBusy> cpu_busy_since(const std::optional<CpuTimes>& earlier, const std::string& proc_root) {
  if (!earlier) return std::nullopt;
  return detail_load_sample::busy_between(earlier, read_cpu_times(proc_root));
}

std::optional<CpuBusy> cpu_busy_over(std::chrono::milliseconds interval, const std::string& proc_root) {
  const auto before = read_cpu_times(proc_root);
  // Blocks the calling thread for the whole interval.
  std::this_thread::sleep_for(interval);
  return detail_load_sample::busy_between(before, read_cpu_times(proc_root));
}

std::optional<std::string> busy_reason(const MachineLoadSample& sample) {
  const uint32_t cpus = std::max<uint32_t>(sample.cpus, 1);
  // The comparisons are strict: a load of 4.0 on 4 CPUs and a pressure of exactly 10 both count as
  // quiet.
  if (sample.load1 > static_cast<double>(cpus)) return fmt::format("its load is {:.1f} on {} CPUs", sample.load1, cpus);
  if (sample.cpu_pressure && *sample.cpu_pressure > 10) return fmt::format("CPU pressure {:.0f}%", *sample.cpu_pressure);
  // Both memory figures must be known. With 16 GB in total the limit is 1.6 GB, so 1.5 GB
  // available is busy and 2 GB is not.
  if (sample.mem_total > 0 && sample.mem_available > 0 &&
      static_cast<double>(sample.mem_available) < static_cast<double>(sample.mem_total) * 0.1)
    return fmt::format("{:.1f} GB of its {:.1f} GB of memory available", static_cast<double>(sample.mem_available) / 1e9,
                       static_cast<double>(sample.mem_total) / 1e9);
  return std::nullopt;
}

bool host_is_quiet(const std::optional<MachineLoadSample>& sample) { return !sample || !busy_reason(*sample); }

}  // namespace halvorix::exec
