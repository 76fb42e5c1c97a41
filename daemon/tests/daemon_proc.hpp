#pragma once
// The built `halvorix daemon` as a child process of a test: its own
// environment over the test's, standard error read as it comes, killed when
// the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/tests/halvorix_bin.hpp"

extern char** environ;

namespace halvorix::daemon::daemon_proc {

using namespace std::chrono_literals;
// Variables set (a value) or removed (none) over the test's environment.
using Env = std::map<std::string, std::optional<std::string>>;

// A daemon child with its standard error read as it comes.
class DaemonProc {
 public:
  // `before`: a program (an absolute path) and its words that run the
  // executable, as `unshare … --` does; none runs it directly.
  DaemonProc(const std::filesystem::path& home, Env env,
             std::vector<std::string> args = {"daemon", "--bind", "127.0.0.1:0"},
             std::vector<std::string> before = {}) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const char* gone : {"HALVORIX_ROLES", "HALVORIX_SITE_PREVIEW", "JOURNAL_STREAM"}) vars.erase(gone);
    vars["HALVORIX_HOME"] = home.string();
    for (auto& [k, v] : env) {
      if (v) vars[k] = *v;
      else vars.erase(k);
    }
    std::vector<std::string> flat;
    for (auto& [k, v] : vars) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = before;
    argv_s.push_back(HALVORIX_BIN);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv_s.front().c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    err_fd_ = fds[0];
    started_ = std::chrono::steady_clock::now();
  }
  ~DaemonProc() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(10s);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads standard error until it holds `needle` (true) or the time is up.
  bool wait_for(std::string_view needle, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (err_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end || !read_some(100)) {
        if (err_.find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end || eof_) return false;
      }
    }
    return true;
  }
  // The exit code, or -1 when it did not end in time or a signal ended it.
  int wait_exit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        exited_ = true;
        while (read_some(10)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      read_some(50);
    }
    return -1;
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(10s);
  }
  // Takes in what standard error holds now, so the child never blocks on a
  // full pipe while the test waits for something else.
  void drain() {
    while (!eof_ && read_some(0)) {
    }
  }
  bool running() const { return !exited_; }
  pid_t pid() const { return pid_; }
  const std::string& err() const { return err_; }
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  }

 private:
  bool read_some(int ms) {
    pollfd p{err_fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  bool eof_ = false;
  std::string err_;
  std::chrono::steady_clock::time_point started_;
};

// The daemon on `home` with the forge's authority named once, in
// SSL_CERT_FILE, as an operator does: git reaches the forge with the trust
// the daemon hands it.
inline std::unique_ptr<DaemonProc> start_trusting(const std::filesystem::path& home, const std::filesystem::path& ca) {
  return std::make_unique<DaemonProc>(home, Env{{"SSL_CERT_FILE", ca.string()}, {"GIT_SSL_CAINFO", std::nullopt}});
}

// Polls `cond` (reading the daemon's output meanwhile) until it holds or
// `limit` passes.
inline bool eventually(DaemonProc& d, const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    d.drain();
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  d.drain();
  return cond();
}

}  // namespace halvorix::daemon::daemon_proc
