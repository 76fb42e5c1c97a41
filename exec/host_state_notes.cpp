/*
 * Turns two readings taken around a run, either processor counters or a joined host's reports,
 * into a load, and appends it to the run's output as text. The counter path also subtracts the
 * run's own processor time and may add a note on stolen time after a failure. Configuration notes
 * are separate lines, written and read back through one shared prefix.
 */
#include "exec/host_state_notes.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace halvorix::exec {

// Shares are of the ticks passed on all processors together. With 1000 passed, 300 idle, 100
// stolen and 400 of the run's own, `stolen` is 0.1 and `busy` is 0.2.
std::optional<RunLoad> host_load_during_run(const HostCpuSample& before, const HostCpuSample& after,
                                            double own_ticks) {
  if (after.total <= before.total) return std::nullopt;
  const double total = double(after.total - before.total);
  // A counter that went backwards counts as no change.
  const double idle = after.idle >= before.idle ? double(after.idle - before.idle) : 0;
  const double steal = after.steal >= before.steal ? double(after.steal - before.steal) : 0;
  RunLoad load;
  load.stolen = std::min(1.0, steal / total);
  load.busy = std::clamp((total - idle - steal - std::max(own_ticks, 0.0)) / total, 0.0, 1.0);
  load.cpus = after.cpus;
  return load;
}

void append_host_state(const std::optional<std::pair<HostCpuSample, HostCpuSample>>& samples, RunResult& run,
                       bool own_compute, bool timing) {
  if (!samples) return;
  // The samples count in the kernel's clock ticks, a second of one
  // processor being that many.
  const long hz = ::sysconf(_SC_CLK_TCK);
  const double tick = hz > 0 ? double(hz) : 100.0;
  const auto& [before, after] = *samples;
  // The total adds up all processors, so one second on 8 of them at 100 ticks is 800 ticks.
  if (after.total <= before.total || double(after.total - before.total) < tick * after.cpus) return;
  // When the run's usage was not measured, its own work stays counted in `busy`.
  const double own = run.usage && run.usage->cpu_secs ? *run.usage->cpu_secs * tick : 0.0;
  const auto load = host_load_during_run(before, after, own);
  if (!load) return;
  if (own_compute)
    run.output += fmt::format("\nhalvorix: during the run {}\n",
                              load->busy > kBusyLimit ? "the host was busy" : "the host was quiet");
  else
    run.output += fmt::format("\nhalvorix: the host during the run: {}\n", load_summary(*load));
  // A run that did not exit normally counts as failed here, whatever its code.
  if (run.exited && run.code == 0) return;
  if (!timing) return;
  // The install's own compute does not tell tenants how much was stolen.
  run.output += own_compute ? hypervisor_note(*load) : steal_note(*load);
}

// Only the later report must give a processor count. Loads of 0.4 and 1.8 average 1.1, which is
// held to 1.0.
std::optional<RunLoad> reported_host_load(const HostReport& before, const HostReport& after) {
  if (after.cpus == 0) return std::nullopt;
  RunLoad load;
  load.busy = std::clamp((before.load_per_cpu + after.load_per_cpu) / 2, 0.0, 1.0);
  load.cpus = after.cpus;
  return load;
}

void append_reported_host_state(const std::optional<std::pair<HostReport, HostReport>>& reports, RunResult& run) {
  if (!reports) return;
  if (auto load = reported_host_load(reports->first, reports->second))
    run.output += fmt::format("\nhalvorix: the host during the run: {}\n", load_summary(*load));
}

std::string append_config_note(std::string_view text, std::string_view note) {
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += fmt::format("halvorix: config: {}\n", note);
  return out;
}

// Each match overwrites the one before, so the note appended last is the one returned. The prefix
// must open the line; a final line without a line feed counts too, and a carriage return at a
// line's end is left out of the note.
std::optional<std::string> config_note_of(std::string_view output) {
  constexpr std::string_view prefix = "halvorix: config: ";
  std::optional<std::string> found;
  size_t start = 0;
  while (start < output.size()) {
    const size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) found = std::string(line.substr(prefix.size()));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return found;
}

}  // namespace halvorix::exec
