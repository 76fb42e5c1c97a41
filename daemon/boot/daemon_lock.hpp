#pragma once
// One home, one daemon: the daemon lock (an exclusive file lock on
// `run/daemon.lock`, held by the daemon for its whole life or for a moment
// by a command that runs an operation on the home itself), and the busy
// check by which a command learns whether a daemon serves the home.

#include <cstdint>
#include <filesystem>
#include <utility>
#include <optional>

#include "base/error.hpp"
#include "daemon/boot/run_file.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

// The open lock file; closing it releases whatever lock it holds.
class DaemonLockFile {
 public:
  DaemonLockFile() = default;
  explicit DaemonLockFile(int fd) : fd_(fd) {}
  DaemonLockFile(DaemonLockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DaemonLockFile& operator=(DaemonLockFile&& o) noexcept;
  DaemonLockFile(const DaemonLockFile&) = delete;
  DaemonLockFile& operator=(const DaemonLockFile&) = delete;
  ~DaemonLockFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

fs::path daemon_lock_path(const fs::path& home);

// Opens (making it, mode 0600, and its folder when missing) the lock file.
Result<DaemonLockFile> open_daemon_lock_file(const fs::path& home);

// Takes the home's lock for this process and keeps it until the process
// ends; a second call for the same home returns at once. While another
// process holds it: when that process is a daemon that answers on the
// address of its run file, this fails ("a daemon already serves this home
// ..."); otherwise it says that a `halvorix call` runs an operation here and
// waits for the lock.
Status take_daemon_lock(const fs::path& home);

// Whether this process holds the home's lock.
bool holds_daemon_lock(const fs::path& home);

// What the busy check found: the lock (no daemon runs: the caller now holds
// it), or the run file of the daemon that answered.
struct DaemonWait {
  DaemonLockFile lock;             // held when no daemon runs
  std::optional<RunFile> running;  // the daemon that answered
  bool locked() const { return !running.has_value(); }
};

// Waits up to `timeout_secs` for a daemon that holds the lock to answer
// `/healthz`, with pauses doubling from 0.1 s.
Result<DaemonWait> wait_for_daemon(const fs::path& home, uint64_t timeout_secs);

// Whether the daemon named by the home's run file answers `/healthz` within
// `wait_ms`; gives its run file when it does.
std::optional<RunFile> answering_daemon(const fs::path& home, uint64_t wait_ms);

}  // namespace halvorix::daemon
