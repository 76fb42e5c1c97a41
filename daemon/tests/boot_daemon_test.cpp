// The built `halvorix daemon`, run as a child process on a home of its own:
// what it makes, what it serves, and how a second daemon and a killed one
// behave.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "bound/http.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/boot_fixture.hpp"

#ifndef HALVORIX_BIN
#error "HALVORIX_BIN names the halvorix executable under test"
#endif

extern char** environ;

namespace halvorix::daemon::boot_daemon_test {

using boot_fixture::TempDir;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// A daemon child with its standard error read as it comes.
class DaemonProc {
 public:
  DaemonProc(const std::filesystem::path& home, Env env, std::vector<std::string> args = {"daemon", "--bind",
                                                                                          "127.0.0.1:0"}) {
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
    std::vector<std::string> argv_s{HALVORIX_BIN};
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
    EXPECT_EQ(posix_spawn(&pid_, HALVORIX_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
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
  bool wait_for(std::string_view needle, std::chrono::seconds limit = 20s) {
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

class DaemonTest : public TempDir {
 protected:
  std::filesystem::path home() { return dir / "home"; }
  RunFile run_file() {
    auto run = parse_run_file(slurp(run_file_path(home())));
    EXPECT_TRUE(run);
    return run ? *run : RunFile{};
  }
  static bound::HttpResponse get(const std::string& url) {
    auto answer = bound::bounded_http_request(bound::http_request(bound::bounded_http_agent(5s), "GET", url));
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer ? *answer : bound::HttpResponse{};
  }
};

TEST_F(DaemonTest, ServesOneHomeAtATimeAndAKilledOneLeavesNothingBehind) {
  DaemonProc first(home(), {});
  ASSERT_TRUE(first.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << first.err();
  ASSERT_TRUE(first.wait_for("halvorix: not in this build yet")) << first.err();

  for (const char* d : {"", "secrets", "store"}) EXPECT_EQ(mode_of(home() / d), 0700u) << d;
  EXPECT_EQ(mode_of(home() / "master.key"), 0600u);
  EXPECT_EQ(mode_of(home() / "run" / "daemon.lock"), 0600u);
  EXPECT_EQ(mode_of(run_file_path(home())), 0600u);
  auto install = nlohmann::json::parse(slurp(home() / "install.json"));
  EXPECT_EQ(install["claim"]["state"], "unclaimed");
  EXPECT_NE(first.err().find(install["claim"]["code"].get<std::string>()), std::string::npos);

  RunFile run = run_file();
  EXPECT_EQ(run.pid, static_cast<uint64_t>(first.pid()));
  EXPECT_NE(first.err().find("on " + run.url.substr(7) + ";"), std::string::npos) << first.err() << run.url;
  auto health = get(run.url + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body)["engine"], "0.1.0");
  EXPECT_EQ(get(run.url + "/api/ops").status, 404);

  // A second daemon on the same home refuses while the first answers.
  DaemonProc second(home(), {});
  EXPECT_EQ(second.wait_exit(30s), 2) << second.err();
  EXPECT_NE(second.err().find("halvorix: a daemon already serves this home (pid " + std::to_string(first.pid())),
            std::string::npos)
      << second.err();
  EXPECT_TRUE(first.running());

  // Killed without a word, the first leaves nothing that stops the next.
  first.kill_now();
  DaemonProc third(home(), {});
  ASSERT_TRUE(third.wait_for("serving 0 tenant(s)")) << third.err();
  EXPECT_EQ(third.err().find("`halvorix call` is running"), std::string::npos);
  EXPECT_EQ(run_file().pid, static_cast<uint64_t>(third.pid()));
  EXPECT_EQ(get(run_file().url + "/healthz").status, 200);
}

TEST_F(DaemonTest, ABadDeadlinesFileLeavesTheDefaults) {
  put(home() / "deadlines.yaml", "connect: 0\n");
  DaemonProc daemon(home(), {});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
  EXPECT_TRUE(daemon.err().starts_with("deadlines.yaml: ")) << daemon.err();
  EXPECT_NE(daemon.err().find("; the defaults stand\n"), std::string::npos) << daemon.err();
}

TEST_F(DaemonTest, RolesWithoutTheWebAreRefused) {
  DaemonProc daemon(home(), {{"HALVORIX_ROLES", "engine"}});
  EXPECT_EQ(daemon.wait_exit(30s), 2) << daemon.err();
  EXPECT_NE(daemon.err().find("halvorix: a process serves nothing without the web role"), std::string::npos)
      << daemon.err();
  DaemonProc other(home(), {{"HALVORIX_ROLES", " web , hub "}});
  EXPECT_TRUE(other.wait_for("serving 0 tenant(s)")) << other.err();
}

TEST_F(DaemonTest, TenantsAddedLaterGoLiveWithinARound) {
  put(home() / "store" / "t" / "acme" / "tenant.json", R"({"tenant":"acme"})");
  DaemonProc daemon(home(), {});
  ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
  EXPECT_EQ(run_file().tenants.count("acme"), 1u);
  EXPECT_EQ(nlohmann::json::parse(slurp(home() / "install.json"))["claim"]["state"], "claimed");

  put(home() / "store" / "t" / "zeta" / "tenant.json", R"({"tenant":"zeta"})");
  bool live = false;
  for (int i = 0; i < 150 && !live; ++i) {
    std::this_thread::sleep_for(100ms);
    live = run_file().tenants.count("zeta") == 1;
  }
  EXPECT_TRUE(live) << daemon.err();
  EXPECT_TRUE(daemon.running());
}

}  // namespace halvorix::daemon::boot_daemon_test
