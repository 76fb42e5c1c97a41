/*
 * Measures what a job used in CPU time, memory, processes and I/O. A meter is created at the
 * start, ticked while the job runs and finished once: ticks sample the process group from /proc
 * and take CPU time from the cgroup when there is one, and finishing adds the cgroup's closing
 * counters. A reading can also arrive as a line in a job's output, which read_res_line cuts out
 * and uses to fill gaps in a local reading. Values that could not be read mostly stay empty, so
 * that unknown and zero remain distinct.
 */
#include "exec/job_meter.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

namespace detail_job_meter {

// Turns /proc stat ticks into seconds: 250 ticks are 2.5 seconds.
constexpr double kClockTicks = 100.0;
constexpr auto kTickSpacing = std::chrono::seconds(2);

std::optional<std::string> read_text(const std::string& path) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// "key value" lines: the value of the first line with that key.
std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key) {
  // The space after the key is checked so that a key does not match a longer one: "usage" does not
  // match "usage_usec 5".
  for (std::string_view line : core::output_lines(text, true)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
      return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> keyed_u64(std::string_view text, std::string_view key) {
  auto value = keyed_value(text, key);
  if (!value) return std::nullopt;
  return read_u64(*value);
}

struct CpuStat {
  double usage = 0;
  double user = 0;
  double system = 0;
};

// Gives all three times or nothing, converted from microseconds: 1500000 becomes 1.5 seconds.
std::optional<CpuStat> read_cpu_stat(const std::string& cgroup) {
  auto text = read_text(cgroup + "/cpu.stat");
  if (!text) return std::nullopt;
  auto usage = keyed_u64(*text, "usage_usec");
  auto user = keyed_u64(*text, "user_usec");
  auto system = keyed_u64(*text, "system_usec");
  if (!usage || !user || !system) return std::nullopt;
  return CpuStat{static_cast<double>(*usage) / 1e6, static_cast<double>(*user) / 1e6,
                 static_cast<double>(*system) / 1e6};
}

// Takes the total from the "some" line of a pressure file and ignores the "full" line: "some
// avg10=0.00 total=2500000" gives 2.5 seconds.
std::optional<double> some_total_secs(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  for (std::string_view line : core::output_lines(*text, true)) {
    if (!line.starts_with("some ")) continue;
    for (std::string_view token : base::unicode_words(line)) {
      if (!token.starts_with("total=")) continue;
      auto usec = read_u64(token.substr(6));
      if (!usec) return std::nullopt;
      return static_cast<double>(*usec) / 1e6;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
void keep_own(std::optional<T>& own, const std::optional<T>& line) {
  if (!own) own = line;
}

}  // namespace detail_job_meter

MeterState new_meter(int32_t pgid, std::optional<std::string> cgroup, JobMeterClock::time_point now) {
  MeterState meter;
  meter.started = now;
  // Due at once, so the first tick takes a sample without waiting for the spacing.
  meter.next_due = now;
  meter.cgroup = std::move(cgroup);
  meter.pgid = pgid;
  return meter;
}

// Sums over the processes alive at this moment. One that exits between the listing and the read is
// skipped, and finding none gives no sample rather than a sample of zeros.
std::optional<GroupSample> sample_process_group(const std::string& proc_root, int32_t pgid) {
  using detail_job_meter::read_text;
  std::error_code ec;
  fs::directory_iterator entries(proc_root, ec);
  if (ec) return std::nullopt;
  GroupSample sample;
  bool found = false;
  for (const auto& entry : entries) {
    const std::string pid = entry.path().filename().string();
    if (!detail_job_meter::all_digits(pid)) continue;
    auto stat = read_text(proc_root + "/" + pid + "/stat");
    if (!stat) continue;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. Index 0 is then the state, 2 the group, 3 the session, and 11
    // to 14 the CPU times.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = base::unicode_words(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 15) continue;
    auto group = read_u64(fields[2]);
    auto session = read_u64(fields[3]);
    auto utime = read_u64(fields[11]);
    auto stime = read_u64(fields[12]);
    auto cutime = read_u64(fields[13]);
    auto cstime = read_u64(fields[14]);
    if (!group || !session || !utime || !stime || !cutime || !cstime) continue;
    // A run that leads a session of its own keeps its job in a group of its
    // own inside it: the session counts too.
    if (pgid < 0 || (*group != static_cast<uint64_t>(pgid) && *session != static_cast<uint64_t>(pgid))) continue;
    // The times of children already waited for are included, so their work is not lost when they
    // exit. With 120, 30, 50 and 0 ticks this adds 2.0 seconds.
    sample.cpu_secs += static_cast<double>(*utime + *stime + *cutime + *cstime) / detail_job_meter::kClockTicks;
    if (auto status = read_text(proc_root + "/" + pid + "/status")) {
      for (std::string_view line : core::output_lines(*status, true)) {
        if (!line.starts_with("VmRSS:")) continue;
        // The value is in units of 1024 bytes: "VmRSS: 2048 kB" adds 2097152. A process without
        // this line still counts, with no memory.
        auto words = base::unicode_words(line.substr(6), 1);
        if (!words.empty())
          if (auto kb = read_u64(words.front())) sample.memory += *kb * 1024;
        break;
      }
    }
    sample.procs += 1;
    found = true;
  }
  if (!found) return std::nullopt;
  return sample;
}

void meter_tick(MeterState& meter, JobMeterClock::time_point now) {
  if (now < meter.next_due) return;
  // Counted from now, not from the previous due time, so a late tick is not followed by a burst.
  // It is set before sampling, so a tick that finds no process waits its turn too.
  meter.next_due = now + detail_job_meter::kTickSpacing;
  std::optional<double> cgroup_secs;
  if (meter.cgroup)
    if (auto stat = detail_job_meter::read_cpu_stat(*meter.cgroup)) cgroup_secs = stat->usage;
  auto group = sample_process_group(meter.proc_root, meter.pgid);
  if (!group) return;
  // The sum over live processes can fall when one exits, so the total is held at its highest
  // value. If 5.0 seconds is followed by 3.0, t stays 5.0 and the rate for that interval is 0.
  const double t = std::max(cgroup_secs.value_or(group->cpu_secs), meter.cpu_max);
  // A rate needs two samples, so the first one just sets the base. Going from 3.0 to 7.0 CPU
  // seconds in 2 seconds of wall time is a rate of 2.0 cores.
  if (meter.last_at) {
    const double secs = std::chrono::duration<double>(now - *meter.last_at).count();
    if (secs > 0) {
      const double rate = std::max(t - meter.last_cpu, 0.0) / secs;
      meter.peak = std::max(meter.peak.value_or(0.0), rate);
    }
  }
  meter.last_at = now;
  meter.last_cpu = t;
  meter.count += 1;
  meter.rss_sum += group->memory;
  meter.cpu_max = t;
  meter.rss_max = std::max(meter.rss_max, group->memory);
  meter.procs_max = std::max(meter.procs_max, group->procs);
}

// Without a complete cpu.stat it returns false and leaves the reading untouched. The other files
// are optional, and each missing one leaves its own fields empty or as they were. The cgroup must
// still exist when this runs.
bool read_cgroup_final(const std::string& cgroup, JobReading& reading) {
  using namespace detail_job_meter;
  auto stat = read_cpu_stat(cgroup);
  if (!stat) return false;
  reading.cpu_secs = std::max(reading.cpu_secs.value_or(0.0), stat->usage);
  reading.user_secs = stat->user;
  reading.system_secs = stat->system;
  if (auto text = read_text(cgroup + "/cpu.stat")) {
    auto throttled = keyed_u64(*text, "throttled_usec");
    // A missing key gives an empty value, not zero, so "not reported" differs from "not
    // throttled".
    reading.throttled_secs =
        throttled ? std::optional<double>(static_cast<double>(*throttled) / 1e6) : std::nullopt;
  }
  reading.cpu_pressure = some_total_secs(cgroup + "/cpu.pressure");
  reading.memory_pressure = some_total_secs(cgroup + "/memory.pressure");
  reading.io_pressure = some_total_secs(cgroup + "/io.pressure");
  if (auto peak = read_text(cgroup + "/memory.peak"))
    if (auto bytes = read_u64(base::trim_unicode_space(*peak)))
      reading.rss_peak = std::max(reading.rss_peak.value_or(0), *bytes);
  if (auto events = read_text(cgroup + "/memory.events")) {
    reading.memory_high = keyed_u64(*events, "high");
    reading.memory_max = keyed_u64(*events, "max");
    reading.oom_kill = keyed_u64(*events, "oom_kill");
  }
  if (auto io = read_text(cgroup + "/io.stat")) {
    uint64_t read = 0;
    uint64_t written = 0;
    // The file has a line per device, and splitting it all into words adds the devices up:
    // rbytes=100 on one and rbytes=50 on another give 150.
    for (std::string_view token : base::unicode_words(*io)) {
      if (token.starts_with("rbytes=")) {
        if (auto n = read_u64(token.substr(7))) read += *n;
      } else if (token.starts_with("wbytes=")) {
        if (auto n = read_u64(token.substr(7))) written += *n;
      }
    }
    reading.read_bytes = read;
    reading.write_bytes = written;
  }
  // cpu_secs was set above, so it can be read here. A wall time of zero leaves the average empty
  // instead of dividing by it.
  if (reading.wall_secs > 0) reading.cpu_avg = *reading.cpu_secs / reading.wall_secs;
  return true;
}

std::optional<JobReading> finish_meter(MeterState meter, JobMeterClock::time_point now) {
  JobReading reading;
  reading.wall_secs = std::chrono::duration<double>(now - meter.started).count();
  reading.how = meter.cgroup ? "cgroup" : "proc";
  reading.samples = meter.count;
  // Guards the division for the mean and keeps the fields empty when no sample was taken, rather
  // than reporting zeros.
  if (meter.count > 0) {
    reading.cpu_secs = meter.cpu_max;
    reading.cpu_peak = meter.peak;
    reading.rss_peak = meter.rss_max;
    reading.rss_mean = static_cast<uint64_t>(meter.rss_sum / meter.count);
    reading.procs_peak = meter.procs_max;
  }
  if (!meter.cgroup) {
    if (meter.count == 0) return std::nullopt;
    if (reading.wall_secs > 0) reading.cpu_avg = *reading.cpu_secs / reading.wall_secs;
    return reading;
  }
  // The cgroup read has to stand first in this test. With the operands swapped, a meter that has
  // samples would skip it and lose the closing counters. Nothing is returned when both sources
  // gave nothing.
  if (!read_cgroup_final(*meter.cgroup, reading) && meter.count == 0) return std::nullopt;
  // Covers the case where the cgroup read failed but samples exist; otherwise it repeats the same
  // result. 6 CPU seconds over 4 wall seconds average 1.5 cores.
  if (reading.cpu_secs && reading.wall_secs > 0) reading.cpu_avg = *reading.cpu_secs / reading.wall_secs;
  return reading;
}

// Tokens may come in any order, and unknown or malformed ones are passed over. A text without
// "how" is not taken as a reading at all.
std::optional<JobReading> parse_res_line(std::string_view text) {
  JobReading reading;
  bool has_how = false;
  for (std::string_view token : base::unicode_words(text)) {
    size_t eq = token.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = token.substr(0, eq);
    std::string_view value = token.substr(eq + 1);
    if (key == "how") {
      reading.how = std::string(value);
      has_how = true;
    } else if (key == "cpu_usec") {
      if (auto n = read_u64(value)) reading.cpu_secs = static_cast<double>(*n) / 1e6;
    } else if (key == "wall_usec") {
      reading.wall_secs = static_cast<double>(read_u64(value).value_or(0)) / 1e6;
    } else if (key == "peak_mcpu") {
      // In thousandths of a core: 1500 becomes 1.5.
      if (auto n = read_u64(value)) reading.cpu_peak = static_cast<double>(*n) / 1e3;
    } else if (key == "oom_kill") {
      if (auto n = read_u64(value)) reading.oom_kill = *n;
    } else if (key == "rss_peak") {
      // Zero means unknown for this field, memory_total and vcpus, so it stays empty and a later
      // merge can fill it. For oom_kill zero is a real count and is kept.
      if (auto n = read_u64(value); n && *n != 0) reading.rss_peak = *n;
    } else if (key == "memory_total") {
      if (auto n = read_u64(value); n && *n != 0) reading.memory_total = *n;
    } else if (key == "vcpus") {
      if (auto n = read_u32(value); n && *n != 0) reading.vcpus = *n;
    } else if (key == "samples") {
      reading.samples = read_u64(value).value_or(0);
    }
  }
  if (!has_how) return std::nullopt;
  if (reading.cpu_secs && reading.wall_secs > 0) reading.cpu_avg = *reading.cpu_secs / reading.wall_secs;
  return reading;
}

void read_res_line(std::string& output, std::optional<JobReading>& reading) {
  constexpr std::string_view prefix = "halvorix-res: ";
  // The last occurrence is used, so an earlier print of the same prefix by the job is left in the
  // output.
  size_t at = output.rfind(prefix);
  if (at == std::string::npos) return;
  size_t text_at = at + prefix.size();
  size_t end = output.find('\n', text_at);
  std::string text = output.substr(text_at, end == std::string::npos ? std::string::npos : end - text_at);
  // The text is cut out with its newline, even if it turns out not to parse: "ok", the line, "bye"
  // becomes "ok", "bye". Anything before the prefix on that line stays.
  output.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  auto line = parse_res_line(text);
  if (!line) return;
  if (!reading) {
    reading = std::move(line);
    return;
  }
  using detail_job_meter::keep_own;
  // Values measured here win and the line fills what is empty. The wall time, sample count and
  // method stay those of the existing reading.
  keep_own(reading->vcpus, line->vcpus);
  keep_own(reading->memory_total, line->memory_total);
  keep_own(reading->cpu_secs, line->cpu_secs);
  keep_own(reading->cpu_avg, line->cpu_avg);
  keep_own(reading->cpu_peak, line->cpu_peak);
  keep_own(reading->rss_peak, line->rss_peak);
  keep_own(reading->oom_kill, line->oom_kill);
}

namespace detail_job_meter {

// Ties the meter functions to the RunMeter interface. finish moves the state away, so it is called
// once and no tick may follow.
class ProcMeter final : public RunMeter {
 public:
  explicit ProcMeter(MeterState state) : state_(std::move(state)) {}
  void tick() override { meter_tick(state_); }
  std::optional<JobReading> finish() override { return finish_meter(std::move(state_)); }

 private:
  MeterState state_;
};

}  // namespace detail_job_meter

std::unique_ptr<RunMeter> start_job_meter(int32_t pgid, std::optional<std::string> cgroup) {
  return std::make_unique<detail_job_meter::ProcMeter>(new_meter(pgid, std::move(cgroup)));
}

}  // namespace halvorix::exec
