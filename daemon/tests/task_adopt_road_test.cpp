// The built daemon takes over at start-up the task runs an earlier daemon
// left in its home, says how many, and says nothing when there were none.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "daemon/boot/home.hpp"
#include "daemon/tasks/task_jobs.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"

namespace halvorix::daemon::task_adopt_road_test {

namespace fs = std::filesystem;
using boot_fixture::TempDir;
using daemon_proc::DaemonProc;
using namespace std::chrono_literals;

class TaskAdoptRoad : public TempDir {
 protected:
  fs::path home() { return dir / "home"; }
  // Leaves runs in the home as a daemon of another process would.
  void leave_runs() {
    auto opened = open_home_store(home());
    ASSERT_TRUE(opened) << opened.error().to_string();
    Home h = std::move(*opened);
    std::ofstream(h.path / "backends.yaml") << "backends:\n  here:\n    kind: local\n    workdir: \""
                                            << (dir / "checks").string() << "\"\n    unsafe_same_user: true\n";
    auto scope = install_task_scope(h.path, h.store, h.secrets);
    ASSERT_TRUE(scope) << scope.error().to_string();
    daemon::Run left;
    left.id = "1767261600-17672616000000000001";
    left.task = "run";
    left.argv = {"sh", "-c", "echo adopted"};
    left.spec.run = left.argv;
    left.state = "waiting";
    left.why = "being placed";
    left.by = "ops";
    left.asked = 1767261600;
    left.daemon = static_cast<uint32_t>(::getpid());  // not the daemon's own
    ASSERT_TRUE(write_task_run(*scope, left));
    daemon::Run done = left;
    done.id = "1767261600-17672616000000000002";
    done.state = "done";
    done.outcome = "ok";
    ASSERT_TRUE(write_task_run(*scope, done));
    fs::create_directories(h.path / "tasks" / "install" / "empty");
    left_dir = h.path / "tasks" / "install" / left.id;
    ASSERT_TRUE(fs::exists(left_dir / "run.json"));
  }
  fs::path left_dir;
};

TEST_F(TaskAdoptRoad, StartUpAdoptsTheOperatorsLeftRunsAndSaysHowMany) {
  leave_runs();
  {
    DaemonProc daemon(home(), {});
    ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
    EXPECT_NE(daemon.err().find("halvorix: adopted 1 of the operator's task runs\n"), std::string::npos)
        << daemon.err();
    // The run is placed, runs and is archived: its directory goes.
    ASSERT_TRUE(daemon_proc::eventually(daemon, [&] { return !fs::exists(left_dir / "run.json"); }, 30s, 50ms))
        << daemon.err();
    daemon.kill_now();
  }
  // Nothing left: the next start says nothing of task runs.
  DaemonProc again(home(), {});
  ASSERT_TRUE(again.wait_for("serving 0 tenant(s)")) << again.err();
  EXPECT_EQ(again.err().find("task runs"), std::string::npos) << again.err();
}

}  // namespace halvorix::daemon::task_adopt_road_test
