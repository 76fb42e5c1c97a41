/*
 * Keeps one daemon per home through an flock on the lock file, and lets a command find out whether
 * a daemon serves the home. `take_daemon_lock` retries the lock, probes the running daemon between
 * tries, and stores the open file in a process-wide map so the lock lasts until exit.
 * `wait_for_daemon` tries the same lock but hands the open file to its caller, so that lock ends
 * with the returned value. An flock belongs to the open file, so two opens within one process
 * compete like two processes.
 */
#include "daemon/boot/daemon_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "bound/deadlines.hpp"
#include "bound/http.hpp"
#include "daemon/boot/files.hpp"

namespace halvorix::daemon {

namespace detail_daemon_lock {

struct Held {
  std::mutex mu;  // held while waiting for another process's lock
  // An entry is added only once its lock is taken, so a home found here is a home held.
  std::map<fs::path, DaemonLockFile> homes;
};

// Never deleted, so no destructor closes the files at exit while a thread may still use the map;
// the kernel drops the locks when the process ends.
Held& held() {
  static auto* h = new Held();  // lives for the whole process
  return *h;
}

enum class Try { taken, busy };

// LOCK_NB makes flock return at once, so a lock held elsewhere comes back as `busy` and not as an
// error; a call cut short by a signal is repeated.
Result<Try> try_lock(const DaemonLockFile& file) {
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return Try::taken;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Try::busy;
    return fail(Error::from_errno(errno, "the daemon lock"));
  }
}

}  // namespace detail_daemon_lock

DaemonLockFile& DaemonLockFile::operator=(DaemonLockFile&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DaemonLockFile::~DaemonLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path daemon_lock_path(const fs::path& home) { return home / "run" / "daemon.lock"; }

Result<DaemonLockFile> open_daemon_lock_file(const fs::path& home) {
  const fs::path path = daemon_lock_path(home);
  if (!path.has_parent_path()) return fail("no parent");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_errno(ec.value(), path.parent_path().string()));
  // O_CLOEXEC keeps the descriptor out of programs the daemon starts; an inherited copy shares the
  // lock and would hold it after the daemon ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, path.string()));
  return DaemonLockFile(fd);
}

// Every failed step gives none, from an unreadable run file to a status outside 200 to 299. Signal
// 0 only tests that the process exists, and EPERM means it exists under another user. Pid 0 is
// ruled out first, as kill would take it for the caller's own group.
std::optional<RunFile> answering_daemon(const fs::path& home, uint64_t wait_ms) {
  auto text = read_home_file(run_file_path(home));
  if (!text || !*text) return std::nullopt;
  auto run = parse_run_file(**text);
  if (!run) return std::nullopt;
  // A run file left by a daemon that is gone names nobody.
  if (run->pid == 0 || (::kill(static_cast<pid_t>(run->pid), 0) != 0 && errno != EPERM)) return std::nullopt;
  auto agent = bound::bounded_http_agent(std::chrono::milliseconds(wait_ms));
  auto answer = bound::bounded_http_request(bound::http_request(agent, "GET", run->url + "/healthz"));
  if (!answer || answer->status < 200 || answer->status >= 300) return std::nullopt;
  return run;
}

Status take_daemon_lock(const fs::path& home) {
  namespace d = detail_daemon_lock;
  auto& h = d::held();
  // Kept through the whole wait, so another thread that asks for a lock, or calls
  // `holds_daemon_lock`, blocks until this call ends.
  std::lock_guard guard(h.mu);
  if (h.homes.contains(home)) return ok();
  HX_ASSIGN(DaemonLockFile file, open_daemon_lock_file(home));
  bool told = false;
  // The clock's zero point, so the first busy try probes without waiting a second.
  auto last_probe = std::chrono::steady_clock::time_point{};
  for (;;) {
    HX_ASSIGN(d::Try got, d::try_lock(file));
    if (got == d::Try::taken) break;
    // Another process holds it. A daemon that answers keeps its home; a
    // command that runs an operation here is waited for.
    const auto now = std::chrono::steady_clock::now();
    // The lock is tried about every 100 ms, but the probe, which may take 2 s, starts at most once
    // a second.
    if (now - last_probe >= std::chrono::seconds(1)) {
      last_probe = now;
      if (auto running = answering_daemon(home, 2000))
        return fail("a daemon already serves this home (pid {}, {}): one home, one daemon", running->pid,
                    running->url);
    }
    if (!told) {
      std::fprintf(stderr,
                   "halvorix: `halvorix call` is running an operation on this home; the daemon starts when it ends\n");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The move keeps the descriptor open; left in the local variable, it would be closed on return
  // and the lock lost.
  h.homes[home] = std::move(file);
  return ok();
}

bool holds_daemon_lock(const fs::path& home) {
  auto& h = detail_daemon_lock::held();
  std::lock_guard guard(h.mu);
  return h.homes.contains(home);
}

// The lock is tried before the clock is read, so even a timeout of 0 gets one try. With 1 s and
// quick refusals the pauses are 0.1, 0.2 and 0.4 s, then the 0.3 s that remain.
Result<DaemonWait> wait_for_daemon(const fs::path& home, uint64_t timeout_secs) {
  namespace d = detail_daemon_lock;
  HX_ASSIGN(DaemonLockFile file, open_daemon_lock_file(home));
  const auto start = std::chrono::steady_clock::now();
  const auto timeout = std::chrono::seconds(timeout_secs);
  std::string reason = "it has not said where it is";
  auto pause = std::chrono::nanoseconds(std::chrono::milliseconds(100));
  for (;;) {
    HX_ASSIGN(d::Try got, d::try_lock(file));
    if (got == d::Try::taken) return DaemonWait{std::move(file), std::nullopt};
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= timeout)
      return fail("the daemon on this home is busy: it is running but did not answer within {} s ({}); nothing ran "
                  "here, try again",
                  timeout_secs, reason);
    // The request gets only the time that remains, so a daemon that accepts but never answers
    // cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - spent);
    if (auto text = read_home_file(run_file_path(home)); text && *text) {
      if (auto run = parse_run_file(**text)) {
        auto agent = bound::bounded_http_agent(left);
        auto answer = bound::bounded_http_request(bound::http_request(agent, "GET", run->url + "/healthz"));
        if (answer && answer->status >= 200 && answer->status < 300) return DaemonWait{DaemonLockFile(), std::move(*run)};
        if (!answer) reason = answer.error().to_string();
        else reason = fmt::format("/healthz answered {}", answer->status);
      }
    }
    const auto now_left = timeout - (std::chrono::steady_clock::now() - start);
    // Goes back for one last try at the lock before the timeout is reported.
    if (now_left <= std::chrono::nanoseconds::zero()) continue;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, now_left));
    pause *= 2;
  }
}

}  // namespace halvorix::daemon
