/*
 * Starts a command as a process group, watches it to its end, and lets a later process pick up the
 * same run from its directory. The two sides share files there: the starter writes pgid, leader
 * and log, either side writes stopped, and the exit file is read for the code. The starter learns
 * of the end by reaping its child; the follower, which need not be the parent, relies on the exit
 * file and on whether the group still lives. Both loops look for a finished run before they test
 * cancellation, deadline and stall.
 */
#include "exec/detached_run.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "exec/output_cap.hpp"
#include "exec/process_run.hpp"

namespace halvorix::exec {

namespace detail_detached_run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

std::optional<int32_t> detached_i32(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The log as the cap keeps it, the note of squeezed bytes, the stop line.
std::string final_output(const fs::path& log, uint64_t dropped, const std::optional<std::string>& stop) {
  std::string out = log_truncation_note(dropped, read_log_capped(log));
  if (stop) out += fmt::format("\nhalvorix: {}\n", *stop);
  return out;
}

// A follower returns a result for recorded notes with these starts and an error for other ones, so
// a change to the wording of a stall note changes what callers get.
bool stall_stop(std::string_view text) { return text.starts_with("stalled") || text.starts_with("starved"); }

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Stops the group an earlier run recorded, unless its id now names another
// process (both start times known and different).
void stop_recorded_group(int32_t pgid, const std::optional<std::string>& recorded) {
  const std::optional<std::string> now = process_start_time(pgid);
  if (recorded && now && *recorded != *now) return;
  stop_group_by_id(pgid);
}

}  // namespace detail_detached_run

Status write_run_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("writing {}: {}", path.string(), std::strerror(errno));
  out << text;
  // Buffered text may reach the file only on close, so the stream is tested once more after it to
  // catch a full disk.
  out.close();
  if (!out) return fail("writing {}", path.string());
  return ok();
}


std::string log_truncation_note(uint64_t dropped, std::string log) {
  if (dropped == 0) return log;
  log += fmt::format(
      "\nhalvorix: log.truncated: {} bytes of this log were dropped while it ran, the store volume short of room "
      "(output written while it was squeezed may be missing); the check's result is unaffected\n",
      dropped);
  return log;
}

std::optional<std::string> read_run_file(const std::filesystem::path& dir, std::string_view name) {
  auto text = detail_detached_run::read_text(dir / name);
  if (!text) return std::nullopt;
  std::string_view trimmed = base::trim_unicode_space(*text);
  // Blank content counts as absent, so a file created but not yet filled isn't taken for a value.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<int32_t> read_exit_status(const std::filesystem::path& dir) {
  auto text = detail_detached_run::read_text(dir / "exit");
  if (!text) return std::nullopt;
  return detail_detached_run::detached_i32(*text);
}

Result<RunResult> run_detached(const DetachedRun& run) {
  using namespace detail_detached_run;
  const auto start = Clock::now();
  const fs::path dir = run.run_dir(core::now_unix_secs());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("making the run directory {}: {}", dir.string(), ec.message());
  const fs::path log = dir / "log";
  HX_TRY(write_run_file(log, ""));

  bound::Command command = run.command;
  command.output_file = log.string();
  auto child = bound::start_child(command, true);
  if (!child) return fail(std::move(child.error()).context("starting a backend process"));
  const int32_t pgid = child->pid;
  // A failure to note the group only costs adoption by a later daemon.
  (void)write_run_file(dir / "pgid", std::to_string(pgid));
  // The start time goes with the id because ids are reused: a follower compares it before it
  // signals the group.
  if (auto leader = process_start_time(pgid)) (void)write_run_file(dir / "leader", *leader);
  if (run.started) run.started(pgid);

  // The script is fed from its own thread: a pipe holds limited data, and a child slow to read
  // would otherwise hold up the deadline and cancel tests.
  std::thread writer(bound::feed_input, child->stdin_fd, run.script);
  std::unique_ptr<RunMeter> meter = run.meter ? run.meter(pgid) : nullptr;
  // The child's end wakes the watch at once; the looks between stay 50 ms
  // apart (without a pidfd, a plain pause).
  const int pidfd = bound::open_pidfd(pgid);
  bool ended_seen = false;

  std::optional<std::string> stop;
  std::optional<int> status;
  uint64_t dropped = 0;
  while (true) {
    auto polled = bound::poll_child(pgid);
    if (polled && *polled) {
      status = **polled;
      break;
    }
    if (meter) meter->tick();
    if (auto reason = run.cancel.reason()) {
      stop = fmt::format("cancelled: {}", *reason);
      break;
    }
    if (run.squeeze && file_size_or_zero(log) > kDetachedLogSqueezeBytes) dropped += run.squeeze(log);
    if (Clock::now() - start >= run.limit) {
      stop = fmt::format("killed at the deadline ({}s)",
                         std::chrono::duration_cast<std::chrono::seconds>(run.limit).count());
      break;
    }
    if (run.stall)
      if (auto note = run.stall->observe(file_size_or_zero(log))) {
        stop = std::move(note);
        break;
      }
    // Once the pidfd has said the child ended it stays readable: a look that
    // still finds no end (the status not yet there, or taken by another
    // reaper) pauses instead of spinning.
    if (pidfd >= 0 && !ended_seen) {
      pollfd p{pidfd, POLLIN, 0};
      ended_seen = ::poll(&p, 1, 50) > 0;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // The reason is written before the group is stopped, so a follower can finish the stop if this
  // process dies in between. The writer is joined only afterwards, since a child that doesn't read
  // its input could keep it blocked until then.
  if (stop) {
    (void)write_run_file(dir / "stopped", *stop);
    stop_group(pgid, pgid);
  }
  writer.join();
  // A stopped run's child was reaped by the stop.
  if (!status && !stop) status = bound::wait_child(pgid);

  RunResult r;
  r.output = final_output(log, dropped, stop);
  // An exit with 3 gives exited true and code 3; an end by signal or a stop gives false and -1.
  r.exited = !stop && status && WIFEXITED(*status);
  r.code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  r.elapsed_secs = secs_since(start);
  if (meter) r.usage = meter->finish();
  return r;
}

// A result means the run ended, or was stopped at its limit or for a stall; an error means it was
// cancelled or an earlier stop left some other note; an empty value means there is no usable group
// id, or the group is gone without an exit code.
Result<std::optional<RunResult>> follow_detached_run(const std::filesystem::path& dir, std::chrono::nanoseconds limit,
                                                     const seam::Cancel& cancel, const DetachedWatch& watch) {
  using namespace detail_detached_run;
  const auto pgid_text = read_run_file(dir, "pgid");
  const std::optional<int32_t> pgid = pgid_text ? detached_i32(*pgid_text) : std::nullopt;
  // Ids below 2 are refused because kill takes a negated 0 or 1 as the caller's own group or every
  // process it may signal.
  if (!pgid || *pgid < 2) return std::optional<RunResult>();
  const std::optional<std::string> leader = read_run_file(dir, "leader");
  const fs::path log = dir / "log";
  uint64_t dropped = 0;
  auto ended = [&](int32_t code) {
    RunResult r;
    r.exited = true;
    r.code = code;
    r.output = final_output(log, dropped, std::nullopt);
    r.elapsed_secs = secs_since(watch.started);
    return std::optional<RunResult>(std::move(r));
  };
  auto stopped_run = [&](const std::string& message) {
    RunResult r;
    r.exited = false;
    r.output = final_output(log, dropped, message);
    r.elapsed_secs = secs_since(watch.started);
    return std::optional<RunResult>(std::move(r));
  };

  auto last_look = Clock::now();
  while (true) {
    // A stop already begun outranks an exit code, and it is carried out again in case whoever
    // wrote the note died before stopping the group. An empty file is passed over, as its text may
    // still be on the way.
    if (auto text = read_text(dir / "stopped"); text && !text->empty()) {
      stop_recorded_group(*pgid, leader);
      if (stall_stop(*text)) return stopped_run(*text);
      return fail(*text);
    }
    if (auto code = read_exit_status(dir)) return ended(*code);
    if (auto reason = cancel.reason()) {
      const std::string message = fmt::format("cancelled: {}", *reason);
      (void)write_run_file(dir / "stopped", message);
      stop_recorded_group(*pgid, leader);
      return fail(message);
    }
    if (watch.squeeze && file_size_or_zero(log) > kDetachedLogSqueezeBytes) dropped += watch.squeeze(log);
    std::optional<std::string> message;
    if (Clock::now() - watch.started >= limit)
      message = fmt::format("killed at the deadline ({}s)", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    else if (watch.stall)
      message = watch.stall->observe(file_size_or_zero(log));
    if (message) {
      (void)write_run_file(dir / "stopped", *message);
      stop_recorded_group(*pgid, leader);
      return stopped_run(*message);
    }
    if (Clock::now() - last_look >= 1s) {
      last_look = Clock::now();
      const std::optional<std::string> now = process_start_time(*pgid);
      // Without a recorded start time a live group is enough; with one, an unreadable or different
      // time means the id no longer stands for this run.
      const bool same = !leader || (now && *now == *leader);
      if (!(group_alive(*pgid) && same)) {
        // The run may have written its code after the look above and then ended; without this
        // second look it would be reported as lost.
        if (auto code = read_exit_status(dir)) return ended(*code);
        return std::optional<RunResult>();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
}

Result<std::optional<RunResult>> follow_run(const std::filesystem::path& dir, uint64_t limit_secs,
                                            const seam::Cancel& cancel) {
  DetachedWatch watch;
  // The limit counts from this call, not from the run's own start.
  watch.started = std::chrono::steady_clock::now();
  return follow_detached_run(dir, std::chrono::seconds(limit_secs), cancel, watch);
}

}  // namespace halvorix::exec
