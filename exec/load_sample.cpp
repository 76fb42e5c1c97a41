#include "exec/load_sample.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/cpu_grant.hpp"
#include "exec/decimal.hpp"

namespace halvorix::exec {

namespace detail_load_sample {

std::optional<std::string> read_text(const std::string& path) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace detail_load_sample

std::optional<double> read_pressure_avg10(std::string_view text) {
  for (std::string_view line : core::output_lines(text, true)) {
    if (line.size() <= 4 || !line.starts_with("some ")) continue;
    for (std::string_view word : base::unicode_words(line))
      if (word.starts_with("avg10=")) return core::read_real(word.substr(6));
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
    if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

std::optional<MachineLoadSample> sample_machine_load(const std::string& proc_root) {
  using detail_load_sample::read_text;
  auto loadavg = read_text(proc_root + "/loadavg");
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
  if (need == 0 || sample.mem_available == 0 || sample.mem_available >= need) return std::nullopt;
  return fmt::format("short of memory: {:.1f} GB available, the check needs {:.1f} GB",
                     static_cast<double>(sample.mem_available) / 1e9, static_cast<double>(need) / 1e9);
}

std::optional<std::string> busy_reason(const MachineLoadSample& sample) {
  const uint32_t cpus = std::max<uint32_t>(sample.cpus, 1);
  if (sample.load1 > static_cast<double>(cpus)) return fmt::format("its load is {:.1f} on {} CPUs", sample.load1, cpus);
  if (sample.cpu_pressure && *sample.cpu_pressure > 10) return fmt::format("CPU pressure {:.0f}%", *sample.cpu_pressure);
  if (sample.mem_total > 0 && sample.mem_available > 0 &&
      static_cast<double>(sample.mem_available) < static_cast<double>(sample.mem_total) * 0.1)
    return fmt::format("{:.1f} GB of its {:.1f} GB of memory available", static_cast<double>(sample.mem_available) / 1e9,
                       static_cast<double>(sample.mem_total) / 1e9);
  return std::nullopt;
}

bool host_is_quiet(const std::optional<MachineLoadSample>& sample) { return !sample || !busy_reason(*sample); }

}  // namespace halvorix::exec
