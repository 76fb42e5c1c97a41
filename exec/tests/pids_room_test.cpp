#include "exec/pids_room.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::pids_room_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<pid_t> listed_in(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// More than a zombie: a killed process waits for its parent (here init) to
// collect it, and no signal reaches it.
bool alive(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// What a job leaves in its room ends with it, however many: processes that
// sleep, whose list is long enough that a reader keeps it on the heap, and a
// fork bomb at its limit that forks while it is being ended. The room goes
// with them.
TEST(PidsRoom, ItsEndKillsEveryProcessLeftInItAndRemovesIt) {
  struct Case {
    std::string name;
    uint32_t max;
    std::string script;
    size_t at_least;  // processes in the room before it is ended
    bool at_limit;    // and a fork past its limit has failed
  };
  const Case cases[] = {
      {"sleepers", 64, "i=0; while [ $i -lt 12 ]; do sleep 600 & i=$((i + 1)); done", 12, false},
      {"bomb", 16, "f(){ f | f & }; f", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> made = make_pids_room(fmt::format("pids-room-test-{}-{}", ::getpid(), c.name), c.max);
    if (!made) GTEST_SKIP() << "no pids controller this test may write";
    const fs::path room(*made);
    // Whatever a failed end leaves is not left on the machine.
    struct Sweep {
      fs::path room;
      ~Sweep() {
        std::error_code ec;
        for (int i = 0; i < 600 && fs::exists(room, ec) && !fs::remove(room, ec); ++i) {
          for (pid_t pid : listed_in(room / "tasks")) ::kill(pid, SIGKILL);
          std::this_thread::sleep_for(50ms);
        }
      }
    } sweep{room};
    std::vector<std::string> words = pids_room_wrapper(room.string());
    words.insert(words.end(), {"bash", "-c", "exec >/dev/null 2>&1; " + c.script});
    bound::Command started(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    started.cwd = "/";
    auto ran = bound::run_bounded_no_input(started, 120s);
    ASSERT_TRUE(ran) << ran.error().to_string();
    auto failed_forks = [&] {
      std::ifstream in(room / "pids.events");
      std::string word;
      uint64_t n = 0;
      in >> word >> n;
      return n;
    };
    ASSERT_TRUE(testing::eventually(
        [&] { return listed_in(room / "cgroup.procs").size() >= c.at_least && (!c.at_limit || failed_forks() > 0); },
        120s));
    const std::vector<pid_t> before = listed_in(room / "cgroup.procs");

    const std::optional<std::string> said = end_pids_room(room.string());
    EXPECT_FALSE(fs::exists(room)) << listed_in(room / "tasks").size() << " process(es) still in the room";
    for (pid_t pid : before) EXPECT_FALSE(alive(pid)) << pid;
    if (c.at_limit) {
      ASSERT_TRUE(said);
      EXPECT_NE(said->find("the job reached its limit of 16 processes"), std::string::npos) << *said;
    } else {
      EXPECT_EQ(said, std::nullopt);
    }
  }
}

// A process that cannot die yet (here one frozen in a cgroup v1 freezer,
// which takes its kill only once thawed; elsewhere one the kernel holds, or
// a daemon the machine keeps from running for a while) holds the room's end
// until it dies: the end gives up only on processes that outlast its
// rounds, never on the time it took, and the room goes with the process.
TEST(PidsRoom, ItsEndWaitsOutAProcessThatCannotDieYet) {
  const fs::path freezers("/sys/fs/cgroup/freezer");
  const fs::path freezer = freezers / fmt::format("pids-room-test-{}", ::getpid());
  std::error_code ec;
  if (!fs::exists(freezers / "freezer.state", ec) && !fs::exists(freezers / "tasks", ec))
    GTEST_SKIP() << "no cgroup v1 freezer here";
  if (!fs::create_directory(freezer, ec) || ec) GTEST_SKIP() << "no cgroup v1 freezer this test may write";
  const std::optional<std::string> made = make_pids_room(fmt::format("pids-room-test-{}-frozen", ::getpid()), 16);
  if (!made) {
    fs::remove(freezer, ec);
    GTEST_SKIP() << "no pids controller this test may write";
  }
  const fs::path room(*made);
  auto put = [](const fs::path& file, std::string_view text) {
    std::ofstream out(file);
    out << text;
    out.close();
    return static_cast<bool>(out);
  };
  // Whatever a failed end leaves is not left on the machine.
  struct Sweep {
    fs::path room, freezer;
    std::function<bool(const fs::path&, std::string_view)> put;
    ~Sweep() {
      std::error_code ec;
      put(freezer / "freezer.state", "THAWED");
      for (int i = 0; i < 600 && fs::exists(room, ec) && !fs::remove(room, ec); ++i) {
        for (pid_t pid : listed_in(room / "tasks")) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(50ms);
      }
      for (int i = 0; i < 600 && fs::exists(freezer, ec) && !fs::remove(freezer, ec); ++i)
        std::this_thread::sleep_for(50ms);
    }
  } sweep{room, freezer, put};

  std::vector<std::string> words = pids_room_wrapper(room.string());
  words.insert(words.end(), {"sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"});
  bound::Command started(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  started.cwd = "/";
  auto ran = bound::run_bounded_no_input(started, 120s);
  ASSERT_TRUE(ran) << ran.error().to_string();
  const pid_t sleeper = static_cast<pid_t>(std::stol(ran->out));
  ASSERT_EQ(listed_in(room / "cgroup.procs"), std::vector<pid_t>{sleeper});
  ASSERT_TRUE(put(freezer / "cgroup.procs", std::to_string(sleeper)));
  ASSERT_TRUE(put(freezer / "freezer.state", "FROZEN"));
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::ifstream in(freezer / "freezer.state");
        std::string state;
        in >> state;
        return state == "FROZEN";
      },
      120s));

  // Thawed past the half minute an end once allowed itself.
  std::thread thaw([&] {
    std::this_thread::sleep_for(35s);
    put(freezer / "freezer.state", "THAWED");
  });
  const std::optional<std::string> said = end_pids_room(room.string());
  thaw.join();
  EXPECT_FALSE(fs::exists(room)) << listed_in(room / "tasks").size() << " process(es) still in the room";
  EXPECT_FALSE(alive(sleeper));
  EXPECT_EQ(said, std::nullopt);
}

// The process limit is a user's, counted over all of that user's processes:
// a job is held to it only when it runs as a user that is neither the
// daemon's own nor root, and that this machine knows.
TEST(UserLimit, OnlyAJobAsACheckUserOfItsOwnIsHeldToItsUsersProcessLimit) {
  struct Case {
    std::optional<uid_t> run_as;
    uid_t own;
    bool bounds;
  };
  const std::vector<Case> cases{
      {std::nullopt, 1000, false},  // as the daemon's own user
      {1000, 1000, false},          // a run_as that names the daemon's user
      {0, 1000, false},             // root: its limit would count the whole machine's root processes
      {1001, 1000, true},
      {1001, 0, true},  // a daemon run as root, its checks as their user
  };
  for (const Case& c : cases)
    EXPECT_EQ(user_limit_bounds(c.run_as, c.own), c.bounds) << c.run_as.value_or(9999) << " " << c.own;

  EXPECT_EQ(user_limit_wrapper(std::nullopt, 64), std::nullopt);
  EXPECT_EQ(user_limit_wrapper(std::string("root"), 64), std::nullopt);
  EXPECT_EQ(user_limit_wrapper(std::string("halvorix-no-such-user"), 64), std::nullopt);
  if (const struct passwd* own = ::getpwuid(::getuid())) {
    EXPECT_EQ(user_limit_wrapper(std::string(own->pw_name), 64), std::nullopt);
  }
  if (const struct passwd* nobody = ::getpwnam("nobody"); nobody && nobody->pw_uid != ::getuid()) {
    EXPECT_EQ(user_limit_wrapper(std::string("nobody"), 64),
              (std::vector<std::string>{"prlimit", "--nproc=64:64", "--"}));
  }
}

// A job run as its check user, through a stand-in for sudo that switches to
// the user as sudo does (keeping the limits it was started with), forks no
// more processes than its limit: the fork past it fails, and what it
// started before that is all there is.
TEST(UserLimit, AJobAsItsCheckUserStartsNoMoreProcessesThanItsLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root here";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "this machine has no user `nobody`";
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string gid = std::to_string(nobody->pw_gid);
  if (auto there = bound::run_bounded_no_input(bound::Command("setpriv", {"--version"}), std::chrono::seconds(10));
      !there || !there->success())
    GTEST_SKIP() << "no setpriv to stand in for sudo";
  if (auto ps = bound::run_bounded_no_input(bound::Command("ps", {"-o", "pid=", "-u", uid}), std::chrono::seconds(10));
      !ps || !ps->out.empty())
    GTEST_SKIP() << "user `nobody` has processes of its own here, which its limit would count";

  testing::TempDir dir("halvorix-user-limit");
  const fs::path sudo = dir.path() / "sudo";
  std::ofstream(sudo) << "#!/bin/sh\n"
                         "while [ \"$1\" != -- ]; do shift; done; shift\n"
                         "exec setpriv --reuid=" << uid << " --regid=" << gid << " --clear-groups -- \"$@\"\n";
  fs::permissions(sudo, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  const std::optional<std::vector<std::string>> limit = user_limit_wrapper(std::string("nobody"), 6);
  ASSERT_TRUE(limit);
  std::vector<std::string> words = *limit;
  // Each child it starts says its pid; the shell stops at the fork that fails.
  words.insert(words.end(), {sudo.string(), "-n", "-u", "nobody", "--", "/bin/sh", "-c",
                             "i=0; while [ $i -lt 40 ]; do sleep 60 >/dev/null 2>&1 & echo $!; i=$((i + 1)); done"});
  bound::Command c(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  c.cwd = "/";
  auto ran = bound::run_bounded_no_input(c, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error().to_string();
  std::vector<pid_t> started;
  std::istringstream lines(ran->out);
  for (long pid; lines >> pid;) started.push_back(static_cast<pid_t>(pid));
  for (pid_t pid : started) ::kill(pid, SIGKILL);
  // The shell itself is one of the user's six.
  EXPECT_EQ(started.size(), 5u) << ran->out << ran->err;
  EXPECT_FALSE(ran->success()) << ran->err;
  EXPECT_NE(ran->err.find("fork"), std::string::npos) << ran->err;
}

}  // namespace halvorix::exec::pids_room_test
