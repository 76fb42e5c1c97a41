/*
 * Runs a command as a child in its own process group, gathers its output and ends what is left of
 * the group. Two pump threads read the child's output and a third feeds its input, while the
 * calling thread watches for the exit, a cancel, the time limit and a lack of progress. The end
 * has a fixed order: stop the feeder, end the processes, wait a bounded time for the pumps, close
 * their buffers, append the notes. State is shared with the pumps by shared pointers, so one stuck
 * on an open pipe can be left behind. The other functions stop groups, tell processes apart and
 * clear old temp folders.
 */
#include "exec/process_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "exec/job_marks.hpp"
#include "exec/output_cap.hpp"
#include "exec/progress_watch.hpp"

namespace halvorix::exec {

namespace detail_process_run {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pump's lock sits just under the leaf level: a sink may take leaf locks.
constexpr bound::LockLevel kPumpLevel = 64900;
// Both pumps feed one sink: its calls are taken one at a time, above the
// pumps' locks and under the leaf level.
constexpr bound::LockLevel kSinkLevel = 64950;

// The run's sink, called by one pump at a time.
OutputSink one_at_a_time(const OutputSink& sink) {
  // An empty sink must stay empty: wrapped, it would look callable to the tests made on it later.
  if (!sink) return {};
  // Shared by every copy of the returned function, so that the copies held by the two pumps wait
  // for each other.
  auto turn = std::make_shared<bound::CheckedMutex>(kSinkLevel);
  return [turn, sink](std::string_view bytes) {
    auto held = turn->lock();
    sink(bytes);
  };
}

// One stream's output, reached only under the lock in PumpState. The pump sets `done` after its
// last chunk; run_process sets `closed` when it takes the text.
struct PumpBuffer {
  explicit PumpBuffer(CappedOutput::Sink sink) : out(std::move(sink)) {}
  CappedOutput out;
  bool done = false;
  bool closed = false;  // finished: later chunks are dropped, the sink not called
};

// Held by both the pump and run_process, so a pump that was detached can go on using it after the
// run has returned.
struct PumpState {
  explicit PumpState(const OutputSink& sink)
      : buf(kPumpLevel, sink ? CappedOutput::Sink(sink) : CappedOutput::Sink{}) {}
  bound::Guarded<PumpBuffer> buf;
  std::atomic<uint64_t> bytes{0};  // read so far, for the progress watchdog
};

// Reads until the end of the pipe or an error, and owns the descriptor. The blocking read is done
// without the lock, so a silent child does not hold up whoever asks whether the pump is done.
void pump(std::shared_ptr<PumpState> state, int fd) {
  std::string chunk(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    state->bytes.fetch_add(uint64_t(n), std::memory_order_relaxed);
    auto b = state->buf.lock();
    // After closing, the pipe is still read and the bytes dropped, so a process that kept it open
    // does not block on a full pipe.
    if (!b->closed) b->out.push(std::string_view(chunk.data(), size_t(n)));
  }
  ::close(fd);
  // Set under the lock after the last push: whoever sees `done` finds all of the output in the
  // buffer.
  state->buf.lock()->done = true;
}

// Feeds the script to the child's standard input without ever blocking the
// run's watch: a child that does not read cannot hold the run past its
// limit. Closes the pipe when all is written, unless it is kept open.
struct StdinFeed {
  int fd = -1;
  std::string text;
  bool keep_open = false;
  std::atomic<bool> stop{false};
  // Whoever turns this from false to true closes the descriptor. The feeder and run_process may
  // both come to it, and a second close could hit another file that has been given the same
  // number.
  std::atomic<bool> closed{false};
};

void feed(std::shared_ptr<StdinFeed> f) {
  sigset_t pipe_sig;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);  // a broken pipe ends the write, not the program
  ::fcntl(f->fd, F_SETFL, ::fcntl(f->fd, F_GETFL) | O_NONBLOCK);
  // A view into f->text, which must not change while the feeder runs.
  std::string_view rest = f->text;
  while (!rest.empty() && !f->stop.load()) {
    const ssize_t n = ::write(f->fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full. The wait ends after 50 ms at the latest, so that `stop` is noticed even if
    // the child never reads.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{f->fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    break;  // the child closed its end: its own exit says what went wrong
  }
  if (!f->keep_open && !f->closed.exchange(true)) ::close(f->fd);
}

// Whether some process of the group is more than a zombie: a zombie whose
// parent has gone waits for init to collect it, which can take a while, and
// no signal reaches it anyway. Without /proc every answering group counts.
bool has_live_member(int32_t pgid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return true;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process may end between the listing and the reading of its entry; it is then passed over.
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. "42 (a) b) S 1 42" gives state S, parent 1 and group
    // 42.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state, ppid, pgrp;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == std::to_string(pgid) && state != "Z") return true;
  }
  return false;
}

// The signal 0 only asks whether the group is there. It comes first, so /proc is walked only for a
// group that answers.
bool answers(int32_t pgid) { return bound::signal_process_group(pgid, "0") && has_live_member(pgid); }

// A child's status can be collected only once, so one already held is kept and the child not asked
// again. A failed poll leaves the status empty.
void reap_if_ended(int32_t child, std::optional<int>& status) {
  if (status) return;
  if (auto s = bound::poll_child(child); s && *s) status = **s;
}

// The first line of at least 23 characters that begins with the marker.
std::optional<std::string> cleanup_failed_line(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    const size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 23 && line.starts_with("halvorix-cleanup-failed")) return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// The limit is shown in whole seconds, rounded down: 90.5 s reads as 90s.
std::string stop_text(const seam::Cancel& cancel, bool deadline, std::chrono::nanoseconds limit) {
  if (!deadline) return fmt::format("cancelled: {}", cancel.reason().value_or(""));
  return fmt::format("killed at the deadline ({}s)", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace detail_process_run

// Looks at the group's leader alone, and a leader that is a zombie counts as gone. Where its entry
// cannot be read, the answer to the signal stands.
bool group_alive(int32_t pgid) {
  if (!bound::signal_process_group(pgid, "0")) return false;
  std::ifstream in(fmt::format("/proc/{}/stat", pgid));
  if (!in) return true;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(") Z") == std::string::npos;
}

namespace detail_process_run {

// stop_group with the child's status kept by the caller (collected once).
void stop_group_of(int32_t pgid, int32_t child, std::optional<int>& status) {
  // The child is collected before the group is looked at, here and after each pause, so that it
  // does not linger as a zombie. Its own end does not settle the matter: other members of the
  // group still get TERM, and KILL if any is left after 5 s.
  reap_if_ended(child, status);
  if (answers(pgid)) {
    bound::signal_process_group(pgid, "TERM");
    const auto termed = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(100ms);
      reap_if_ended(child, status);
      if (!answers(pgid)) break;
      if (Clock::now() - termed >= 5s) {
        bound::signal_process_group(pgid, "KILL");
        break;
      }
    }
  }
  // Blocks until the child has ended, so the caller has its status on return unless the wait
  // itself failed.
  if (!status) status = bound::wait_child(child);
}

}  // namespace detail_process_run

// `child` must be a child of this process whose status nobody has collected yet, as it is waited
// for here.
void stop_group(int32_t pgid, int32_t child) {
  std::optional<int> status;
  detail_process_run::stop_group_of(pgid, child, status);
}

// For a group whose leader need not be a child of this process: nothing is collected. It may block
// for about 5 s, and it returns right after KILL without checking that the group went.
void stop_group_by_id(int32_t pgid) {
  using namespace detail_process_run;
  if (!group_alive(pgid)) return;
  bound::signal_process_group(pgid, "TERM");
  const auto termed = Clock::now();
  while (Clock::now() - termed < 5s) {
    std::this_thread::sleep_for(100ms);
    if (!group_alive(pgid)) return;
  }
  bound::signal_process_group(pgid, "KILL");
}

// Together with the pid this tells a process from a later one that was given the same number. The
// text is clock ticks from /proc or a date from ps, so it is fit only to be compared for equality
// with one taken on the same machine.
std::optional<std::string> process_start_time(int32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(paren + 1));
    std::string field;
    // The first field after the name is the third of the line, so the twentieth read is field 22,
    // the start time.
    for (int i = 0; i < 20; ++i)
      if (!(fields >> field)) return std::nullopt;
    return field;
  }
  // Where /proc exists, a missing entry means the process is gone, and ps need not be asked.
  if (std::filesystem::exists("/proc/self/stat")) return std::nullopt;
  bound::Command ps("ps", {"-o", "lstart=", "-p", std::to_string(pid)});
  auto done = bound::run_bounded_no_input(ps, std::chrono::seconds(10));
  if (!done || !done->success()) return std::nullopt;
  const std::string_view t = base::trim_unicode_space(done->out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A failure here is noted under the job's label and does not change the run's result. The returned
// text is for the job's output, and is empty when nothing was reaped.
std::string cleanup_after_run(const JobRecord& job) {
  auto out = run_cleanup_here(reap_script(job.dir, job.mark));
  if (!out) {
    note_cleanup_failure(job.label, fmt::format("reaping {}: {}", job.dir, out.error().to_string()));
    return {};
  }
  if (auto line = detail_process_run::cleanup_failed_line(*out))
    note_cleanup_failure(job.label, fmt::format("still running in {}: {}", job.dir, *line));
  const std::vector<std::string> pids = reaped_pids(*out);
  if (pids.empty()) return {};
  return fmt::format("\nhalvorix: {} process(es) the job started outside its group reaped: {}\n", pids.size(),
                     fmt::join(pids, " "));
}

// A run that was cancelled, hit its limit or exited with a failure is still a result; an error
// means that the child or a thread could not be started, or that the child could not be polled.
Result<RunResult> run_process(const ProcessRun& run) {
  using namespace detail_process_run;
  const auto started = Clock::now();
  auto spawned = bound::start_child(run.command, true);
  if (!spawned) return fail(std::move(spawned.error()).context("starting a backend process"));
  const int32_t pid = spawned->pid;
  bound::register_process_group(pid);
  // Takes the group off the list on every way out of the function, errors included.
  struct Unlist {
    int32_t pgid;
    ~Unlist() { bound::unregister_process_group(pgid); }
  } unlist{pid};

  const OutputSink sink = one_at_a_time(run.sink);
  auto out_state = std::make_shared<PumpState>(sink);
  auto err_state = std::make_shared<PumpState>(sink);
  auto feed_state = std::make_shared<StdinFeed>();
  feed_state->fd = spawned->stdin_fd;
  feed_state->text = run.input;
  feed_state->keep_open = run.keep_stdin_open;
  std::thread out_pump, err_pump, feeder;
  try {
    out_pump = std::thread(pump, out_state, spawned->stdout_fd);
    // The pump owns the descriptor now; -1 keeps the handler below from closing it as well.
    spawned->stdout_fd = -1;
    err_pump = std::thread(pump, err_state, spawned->stderr_fd);
    spawned->stderr_fd = -1;
    feeder = std::thread(feed, feed_state);
  } catch (const std::system_error& e) {
    // Nothing may be left running unwatched.
    bound::signal_process_group(pid, "KILL");
    // Descriptors still set here have no pump that would close them. The pumps that did start are
    // joined last, since they end only when the killed child's pipes close.
    for (int fd : {spawned->stdout_fd, spawned->stderr_fd})
      if (fd >= 0) ::close(fd);
    if (!feeder.joinable()) ::close(feed_state->fd);
    bound::wait_child(pid);
    for (std::thread* t : {&out_pump, &err_pump, &feeder})
      if (t->joinable()) t->join();
    return fail("failed to spawn thread: {}", e.what());
  }

  if (run.started) run.started(pid);
  std::unique_ptr<RunMeter> meter = run.meter ? run.meter(pid) : nullptr;
  std::optional<ProgressWatch> watch;
  if (!run.watch_key.empty()) watch.emplace(run.quiet, run.watch_key, now_ms());
  const int pidfd = bound::open_pidfd(pid);

  std::optional<int> status;
  std::optional<std::string> stop_message;
  std::optional<Error> wait_error;
  // The exit is looked at before the cancel and the limit, so a child that has already ended keeps
  // its own status and is not reported as stopped.
  for (;;) {
    auto s = bound::poll_child(pid);
    if (!s) {
      wait_error = std::move(s.error());
      break;
    }
    if (*s) {
      status = **s;
      break;
    }
    if (meter) meter->tick();
    if (run.cancel.is_cancelled()) {
      stop_message = stop_text(run.cancel, false, run.limit);
      break;
    }
    if (Clock::now() - started >= run.limit) {
      stop_message = stop_text(run.cancel, true, run.limit);
      break;
    }
    if (watch) {
      const uint64_t printed = out_state->bytes.load(std::memory_order_relaxed) + err_state->bytes.load(std::memory_order_relaxed);
      if (auto note = check_progress(*watch, uint32_t(pid), printed)) {
        stop_message = std::move(*note);
        break;
      }
    }
    // The descriptor becomes readable when the child ends, so the exit is seen at once; the 50 ms
    // bound keeps the other checks going. Without one, the exit is seen after up to 50 ms.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, 50);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // The feeder must be joined before the descriptor is closed, or it could write to a closed one.
  // With keep_stdin_open the input is closed only here, which is how the child can learn that the
  // run is over.
  feed_state->stop = true;
  feeder.join();
  if (!feed_state->closed.exchange(true)) ::close(feed_state->fd);
  std::optional<JobReading> usage;
  if (meter) usage = meter->finish();

  RunResult r;
  std::string note;
  // Without keep_stdin_open the group is ended even after a normal exit, as the child may have
  // left others running in it. What still answers gets one more KILL and 200 ms, and is then noted
  // as a failure.
  if (!run.keep_stdin_open) {
    stop_group_of(pid, pid, status);
    if (answers(pid)) {
      bound::signal_process_group(pid, "KILL");
      std::this_thread::sleep_for(200ms);
      if (answers(pid) && run.job)
        note_cleanup_failure(run.job->label, fmt::format("job group {} survived KILL", pid));
    }
    if (run.job) note = cleanup_after_run(*run.job);
  } else {
    // A stopped child of this kind gets no signal at first: it has 15 s to end by itself after its
    // input was closed, time for its own cleanup. Only then is the group killed, and `killed_hard`
    // tells the caller so.
    if (stop_message && !status) {
      const auto asked = Clock::now();
      while (!status && Clock::now() - asked < 15s) {
        if (auto s = bound::poll_child(pid); s && *s) status = **s;
        if (!status) std::this_thread::sleep_for(50ms);
      }
      if (!status) {
        bound::signal_process_group(pid, "KILL");
        r.killed_hard = true;
      }
    }
    if (!status) status = bound::wait_child(pid);
  }
  // The pumps may still be reading, so they are detached and not waited for; their shared state
  // keeps what they use alive.
  if (wait_error) {
    out_pump.detach();
    err_pump.detach();
    return fail(std::move(*wait_error));
  }

  const auto ended = Clock::now();
  // One pump's lock at a time: both are of one level.
  auto pumps_done = [&] {
    const bool out_done = out_state->buf.lock()->done;
    return out_done && err_state->buf.lock()->done;
  };
  // Asked at least every 20 ms; sooner at first, as the pipes mostly close
  // with the child.
  for (auto pause = 200us; !pumps_done() && Clock::now() - ended < 5s; pause = std::min<std::chrono::microseconds>(pause * 2, 20ms))
    std::this_thread::sleep_for(pause);
  // Asked once more, as the loop above also ends when its 5 s are over.
  const bool all_read = pumps_done();
  std::string output;
  // All of the standard output comes first, then all of the error output. Closing and finishing
  // under one lock means that no late chunk can reach the sink after this.
  for (auto* st : {&out_state, &err_state}) {
    auto b = (*st)->buf.lock();
    b->closed = true;
    output += b->out.finish();
  }
  // A pump that is done only has to return, so the join is short. One that is not could block for
  // as long as a stray process holds the pipe.
  if (all_read) {
    out_pump.join();
    err_pump.join();
  } else {
    out_pump.detach();
    err_pump.detach();
  }

  std::string appended;
  if (!all_read)
    appended += fmt::format(
        "\nhalvorix: the output was still held open {}s after the job ended (a process that left its group); not "
        "waited for\n",
        5);
  appended += note;
  // In this mode cleanup_after_run was not called, so a failed cleanup is looked for as a marker
  // line in the output.
  if (run.keep_stdin_open && run.job) {
    if (auto line = cleanup_failed_line(output))
      note_cleanup_failure(run.job->label, fmt::format("on the host, still running in {}: {}", run.job->dir, *line));
  }
  if (stop_message) appended += fmt::format("\nhalvorix: {}\n", *stop_message);
  // The notes go to the sink too, so someone following the output live also reads how the job
  // ended.
  if (sink && !appended.empty()) sink(appended);
  output += appended;

  r.output = std::move(output);
  // In a wait status the low seven bits are 0 for a normal exit and the next byte is the code:
  // 0x0100 is exit code 1, while 0x0009 is an end by signal 9, which leaves `exited` false and the
  // code 0.
  if (status && !stop_message) {
    r.exited = (*status & 0x7f) == 0;
    r.code = (*status >> 8) & 0xff;
  } else if (status && run.keep_stdin_open) {
    // A stopped job: the wrapper's own exit, never counted as the check's.
    r.exited = false;
    r.code = (*status >> 8) & 0xff;
  }
  // Counted from before the child was started and up to here, so it includes stopping the group
  // and waiting for the pumps.
  r.elapsed_secs = std::chrono::duration<double>(Clock::now() - started).count();
  r.usage = std::move(usage);
  return r;
}

// Goes through the temp folder once in the life of this process. Only names made of a known
// prefix, a process id and a dash are considered: "halvorix-pack-4211-x" belongs to process 4211.
void sweep_stale_temp_dirs_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root = tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path();
    const bool have_proc = fs::exists("/proc/self");
    const std::string self = std::to_string(::getpid());
    // Several folders may carry the same id, so the answer is kept and each process looked up
    // once.
    std::map<std::string, bool> gone_by_pid;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const std::string name = entry.path().filename().string();
      std::string_view rest;
      for (std::string_view prefix : {"halvorix-pack-", "halvorix-brindlow-"})
        if (name.starts_with(prefix)) rest = std::string_view(name).substr(prefix.size());
      const size_t dash = rest.find('-');
      // A name without a known prefix leaves `rest` empty and is passed over here, as is one with
      // nothing before the dash.
      if (dash == 0 || dash == std::string_view::npos) continue;
      const std::string pid(rest.substr(0, dash));
      // This process's own folders are in use and must stay.
      if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
      auto [it, fresh] = gone_by_pid.try_emplace(pid, false);
      if (fresh) {
        if (have_proc) {
          // An id that has since been given to another process counts as alive, so its folder is
          // left alone.
          it->second = !fs::exists(fs::path("/proc") / pid);
        } else {
          bound::Command ps("ps", {"-o", "lstart=", "-p", pid});
          auto done = bound::run_bounded_no_input(ps, std::chrono::seconds(10));
          it->second = !done || !done->success() || base::trim_unicode_space(done->out).empty();
        }
      }
      if (!it->second) continue;
      // A folder that cannot be removed is passed over without a word and the sweep goes on.
      std::error_code rm;
      fs::remove_all(entry.path(), rm);
      if (!rm) std::fprintf(stderr, "temp: removed %s, left by process %s, gone\n", entry.path().c_str(), pid.c_str());
    }
  });
}

}  // namespace halvorix::exec
