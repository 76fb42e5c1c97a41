/*
 * Turns counters under /proc into figures and sentences about the running process. A sampler adds
 * up the threads' times and folds them into one mutex-guarded record; readers take a copy and work
 * from that. Rates come from the difference between two samples at least a second apart, so the
 * first sample yields no figures. Callers that want fresh values sample first and copy afterwards,
 * each step taking the lock by itself. The note builders depend on nothing but their arguments.
 */
#include "exec/daemon_diagnosis.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "exec/load_sample.hpp"

namespace halvorix::exec {

namespace detail_daemon_diagnosis {

std::optional<uint64_t> read_u64(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Record {
  std::mutex lock;
  DaemonCpu cpu;
};

// Allocated once and never freed, so a thread still running while the process exits can lock it
// without meeting a destroyed mutex.
Record& record() {
  static auto* r = new Record();
  return *r;
}

std::string gb(uint64_t bytes) { return fmt::format("{:.1f} GB", double(bytes) / 1e9); }

}  // namespace detail_daemon_diagnosis

std::optional<std::pair<uint64_t, uint64_t>> read_schedstat(std::string_view text) {
  const auto words = base::unicode_words(text, 3);
  if (words.size() < 2) return std::nullopt;
  const auto run = detail_daemon_diagnosis::read_u64(words[0]);
  const auto wait = detail_daemon_diagnosis::read_u64(words[1]);
  if (!run || !wait) return std::nullopt;
  return std::pair(*run, *wait);
}

uint64_t vmhwm_bytes(std::string_view status) {
  while (!status.empty()) {
    const size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (!line.starts_with("VmHWM:")) continue;
    const auto words = base::unicode_words(line.substr(6), 2);
    if (words.empty()) return 0;
    const auto kb = detail_daemon_diagnosis::read_u64(words[0]);
    // The line counts in units of 1024 bytes, so 2048 becomes 2097152; an unreadable number gives
    // 0, the same as no line.
    return kb ? *kb * 1024 : 0;
  }
  return 0;
}

void fold_daemon_sample(DaemonCpu& cpu, std::optional<std::pair<uint64_t, uint64_t>> sums,
                        std::chrono::steady_clock::time_point now) {
  if (cpu.previous_at && now - *cpu.previous_at < std::chrono::seconds(1)) return;
  // A failed reading leaves the earlier baseline in place, so the next good sample measures one
  // longer window instead of starting over.
  if (!sums) return;
  const auto [run, wait] = *sums;
  if (cpu.previous_at) {
    cpu.window_secs = std::chrono::duration<double>(now - *cpu.previous_at).count();
    // A thread that ended takes its counters out of the sums, so a total can be lower than before;
    // unsigned subtraction would then wrap to a huge number, and the window counts 0 instead.
    cpu.window_run_secs = run > cpu.previous_run_ns ? double(run - cpu.previous_run_ns) / 1e9 : 0;
    cpu.window_wait_secs = wait > cpu.previous_wait_ns ? double(wait - cpu.previous_wait_ns) / 1e9 : 0;
    const double cpus = cpu.window_secs > 0 ? cpu.window_run_secs / cpu.window_secs : 0;
    // The first window sets the average outright, later ones move it 30% of the way: 1 s of
    // running in a 2 s window is 0.5 CPUs, which takes an average of 1.0 to 0.85.
    cpu.smoothed_cpus = cpu.smoothed_cpus ? *cpu.smoothed_cpus + 0.3 * (cpus - *cpu.smoothed_cpus) : cpus;
  }
  cpu.previous_at = now;
  cpu.previous_run_ns = run;
  cpu.previous_wait_ns = wait;
}

void sample_daemon_cpu() {
  using namespace detail_daemon_diagnosis;
  Record& r = record();
  std::lock_guard g(r.lock);
  const auto now = std::chrono::steady_clock::now();
  if (r.cpu.previous_at && now - *r.cpu.previous_at < std::chrono::seconds(1)) return;
  std::optional<std::pair<uint64_t, uint64_t>> sums;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const auto text = slurp(it->path() / "schedstat");
    if (!text) continue;
    const auto one = read_schedstat(*text);
    if (!one) continue;
    // Stays empty until one thread has been read, so the fold can tell a failed walk from threads
    // with zero time.
    if (!sums) sums.emplace(0, 0);
    sums->first += one->first;
    sums->second += one->second;
  }
  fold_daemon_sample(r.cpu, sums, now);
}

DaemonCpu daemon_cpu() {
  auto& r = detail_daemon_diagnosis::record();
  std::lock_guard g(r.lock);
  return r.cpu;
}

DaemonFootprint daemon_footprint(uint32_t cpus) {
  DaemonFootprint out;
  out.machine_cpus = double(cpus);
  if (const auto sample = sample_machine_load()) out.machine_memory = sample->mem_total;
  sample_daemon_cpu();
  out.daemon_cpus = daemon_cpu().smoothed_cpus.value_or(0);
  if (const auto status = detail_daemon_diagnosis::slurp("/proc/self/status")) out.daemon_memory = vmhwm_bytes(*status);
  return out;
}

std::optional<std::string> room_short_note(uint64_t machine_memory, uint64_t daemon_memory,
                                           const std::vector<std::pair<double, uint64_t>>& running,
                                           uint64_t need_memory, double machine_cpus, double daemon_cpus,
                                           double need_cpus) {
  using detail_daemon_diagnosis::gb;
  double f = 0;
  uint64_t m = 0;
  for (const auto& [cpus, memory] : running) {
    f += cpus;
    m += memory;
  }
  // An exact fit passes: with 8 CPUs, 0.5 used by the daemon and 6 expected by running checks, a
  // need of 1.5 fits and 2 is refused.
  const bool cpu_short = need_cpus + f > machine_cpus - daemon_cpus;
  const uint64_t memory_left = machine_memory > daemon_memory ? machine_memory - daemon_memory : 0;
  // Memory counts only when both the machine's size and the need are above 0; otherwise CPUs alone
  // decide.
  const bool memory_short = machine_memory > 0 && need_memory > 0 && m + need_memory > memory_left;
  if (!cpu_short && !memory_short) return std::nullopt;
  const std::string_view what = cpu_short && memory_short ? "CPUs and memory" : cpu_short ? "CPUs" : "memory";
  return fmt::format(
      "the machine is short of {}: it has {:.0f} CPUs and {}; the daemon uses {:.1f} CPUs and {} of it (measured); "
      "its {} running checks are expected to use {:.1f} CPUs and {}, and this one {:.1f} CPUs and {}",
      what, machine_cpus, gb(machine_memory), daemon_cpus, gb(daemon_memory), running.size(), f, gb(m), need_cpus,
      gb(need_memory));
}

std::string blocked_on_note(double run_secs, double wait_secs, double window_secs, std::optional<double> io_pressure) {
  if (window_secs <= 0) return "what it is blocked on is unmeasured";
  // Times are summed over threads, so these percentages can pass 100: 4 threads that ran all
  // through a 10 s window give 400.
  const double r = run_secs * 100 / window_secs;
  const double w = wait_secs * 100 / window_secs;
  // CPU wait is tested before I/O, so high I/O pressure goes unmentioned when the threads waited
  // longer than they ran.
  if (wait_secs > run_secs)
    return fmt::format("blocked on CPU: the daemon's threads waited for a CPU {:.0f}% of the last {:.0f} s and ran {:.0f}%",
                       w, window_secs, r);
  if (io_pressure && *io_pressure > r)
    return fmt::format(
        "blocked on I/O: the machine stalled on I/O {:.0f}% of the last 10 s while the daemon's threads ran {:.0f}% "
        "and waited for a CPU {:.0f}% of the last {:.0f} s",
        *io_pressure, r, w, window_secs);
  return fmt::format(
      "blocked on neither CPU nor I/O: the daemon's threads ran {:.0f}% and waited for a CPU {:.0f}% of the last "
      "{:.0f} s, so a lock or a call that has not answered holds it",
      r, w, window_secs);
}

std::string blocked_on_report() {
  sample_daemon_cpu();
  const DaemonCpu cpu = daemon_cpu();
  std::optional<double> io;
  if (const auto text = detail_daemon_diagnosis::slurp("/proc/pressure/io")) io = read_pressure_avg10(*text);
  return blocked_on_note(cpu.window_run_secs, cpu.window_wait_secs, cpu.window_secs, io);
}

}  // namespace halvorix::exec
