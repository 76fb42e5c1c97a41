/*
 * Shortens large job logs in place while their volume is nearly full, and remembers the cuts for
 * later reports. The cutter made by `store_volume_log_cutter` drives it: it checks the log's size,
 * then the volume's use, then lets `cut_job_log` rewrite the file and passes the new total to
 * `note_log_truncation`. Each cutter carries its own job's running total, while the record of cuts
 * is shared by the whole process behind a lock. `recent_log_cuts` both reads that record and
 * prunes it.
 */
#include "exec/log_cuts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"

namespace halvorix::exec {

namespace detail_log_cuts {

bound::Guarded<std::vector<LogCut>>& cuts() {
  // Allocated once and not destroyed, so code that still runs while the process exits can use the
  // record.
  static auto* record = new bound::Guarded<std::vector<LogCut>>(65535);
  return *record;
}

uint64_t clock_or(uint64_t now) { return now != 0 ? now : core::now_unix_secs(); }

bool write_all_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    // pwrite may write only part of the bytes, so the loop moves on by what was written; an
    // interrupted call is simply repeated.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
    at += n;
  }
  return true;
}

bool read_all_at(int fd, char* into, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, n, at);
    if (got < 0 && errno == EINTR) continue;
    // The end of the file counts as failure too, so true means all `n` bytes were filled.
    if (got <= 0) return false;
    into += got;
    n -= size_t(got);
    at += got;
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace detail_log_cuts

std::optional<uint8_t> df_use_percent(std::string_view output) {
  // The views below point into this converted copy, which must therefore outlive the parsing.
  const std::string text = base::utf8_lossy(output);
  std::string_view rest = text;
  const size_t first = rest.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(first + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (std::string_view w : base::unicode_words(line)) fields.push_back(w);
  if (fields.size() < 5) return std::nullopt;
  std::string_view use = fields[4];
  while (use.ends_with('%')) use.remove_suffix(1);
  // One leading plus is accepted by hand because from_chars does not take it: "+42%" gives 42,
  // while "++42%" and "-42%" give none.
  if (use.starts_with('+')) use.remove_prefix(1);
  if (use.empty() || use.front() == '+' || use.front() == '-') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(use.data(), use.data() + use.size(), value);
  if (ec != std::errc() || end != use.data() + use.size() || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::optional<uint8_t> store_volume_use(const std::filesystem::path& path) {
  auto ran = bound::run_bounded(bound::Command("df", {"-P", path.string()}), std::nullopt,
                                std::chrono::seconds(bound::current_deadlines().cli));
  if (!ran || ran->out.empty()) return std::nullopt;
  return df_use_percent(ran->out);
}

std::optional<uint64_t> cut_job_log(const std::filesystem::path& path, uint64_t dropped) {
  using namespace detail_log_cuts;
  Fd f{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::nullopt;
  const uint64_t size = uint64_t(st.st_size);
  // Above this size the subtraction for `cut` cannot wrap: head and tail together are 512 bytes
  // short of the limit, so a cut drops at least 513 bytes.
  if (size <= kLogCutAbove) return std::nullopt;
  auto tail = std::make_unique<char[]>(kLogCutTail);
  // The tail must be in memory before the truncation below, which discards it from the file.
  if (!read_all_at(f.fd, tail.get(), kLogCutTail, off_t(size - kLogCutTail))) return std::nullopt;
  // A log of 10 MiB (10485760 bytes) loses 10485760 - 1048576 - 7339520 = 2097664 bytes.
  const uint64_t cut = size - kLogCutHead - kLogCutTail;
  // The sum stops at the largest value instead of wrapping to a small total.
  const uint64_t total = dropped > std::numeric_limits<uint64_t>::max() - cut ? std::numeric_limits<uint64_t>::max()
                                                                               : dropped + cut;
  if (::ftruncate(f.fd, off_t(kLogCutHead)) != 0) return std::nullopt;
  // The marker fits in the 512 bytes taken off the tail, so the new log is below the cutting size
  // again. A later cut drops at least 513 bytes right after the head and with them this marker,
  // which is why each marker states the running total.
  const std::string marker = fmt::format(
      "\n… halvorix: {} {} (a log keeps its first {} MiB and its last {} MiB) …\nhalvorix: log.truncated: the store "
      "volume was short of room, so the middle of this log was dropped (output written while it was squeezed may be "
      "missing); the check's result is unaffected\n",
      total, "bytes of output cut here", 1, 7);
  if (!write_all_at(f.fd, marker, off_t(kLogCutHead))) return std::nullopt;
  if (!write_all_at(f.fd, std::string_view(tail.get(), kLogCutTail), off_t(kLogCutHead + marker.size())))
    return std::nullopt;
  // Disarms the guard before closing by hand, so the result of close can be checked and the
  // descriptor is not closed twice.
  const int closing = f.fd;
  f.fd = -1;
  if (::close(closing) != 0) return std::nullopt;
  return total;
}

std::function<uint64_t(const std::filesystem::path&)> store_volume_log_cutter(
    std::string log_name, uint64_t started, uint8_t threshold,
    std::function<std::optional<uint8_t>(const std::filesystem::path&)> use) {
  struct State {
    std::optional<std::chrono::steady_clock::time_point> looked;
    uint64_t total = 0;
  };
  // std::function copies its target, so the state is held by shared pointer and all copies of one
  // cutter share one total and one timer. It has no lock: calls to one cutter must not overlap.
  auto state = std::make_shared<State>();
  return [state, log_name = std::move(log_name), started, threshold,
          use = std::move(use)](const std::filesystem::path& log) -> uint64_t {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(log, ec);
    if (ec || size <= kLogCutAbove) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (state->looked && now - *state->looked < std::chrono::seconds(1)) return 0;
    // Set before asking for the volume's use, so a failed or low answer also waits out the second
    // before the next look.
    state->looked = now;
    const std::optional<uint8_t> used = use(log);
    if (!used || *used < threshold) return 0;
    const std::optional<uint64_t> total = cut_job_log(log, state->total);
    if (!total) return 0;
    // The total covers the whole job, so the difference to the last one is what this call dropped.
    const uint64_t now_dropped = *total - state->total;
    state->total = *total;
    note_log_truncation(log_name, started, *total);
    return now_dropped;
  };
}

void note_log_truncation(std::string_view log, uint64_t started, uint64_t dropped, uint64_t now) {
  now = detail_log_cuts::clock_or(now);
  auto record = detail_log_cuts::cuts().lock();
  for (LogCut& cut : *record)
    if (cut.log == log && cut.at >= started) {
      cut.at = now;
      cut.dropped = dropped;
      return;
    }
  std::fprintf(stderr, "%.*s: log truncated, %llu bytes dropped (the store volume is short of room)\n",
               static_cast<int>(log.size()), log.data(), static_cast<unsigned long long>(dropped));
  record->push_back(LogCut{std::string(log), now, dropped});
}

std::vector<LogCut> recent_log_cuts(uint64_t now) {
  now = detail_log_cuts::clock_or(now);
  // At `now` 100000 the cut-off is 13600, and an entry of exactly that second stays. A clock below
  // one day gives 0, so nothing is removed.
  const uint64_t cut_off = now > 86400 ? now - 86400 : 0;
  auto record = detail_log_cuts::cuts().lock();
  std::erase_if(*record, [&](const LogCut& c) { return c.at < cut_off; });
  return *record;
}

}  // namespace halvorix::exec
