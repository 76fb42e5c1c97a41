// Small disks that fill while the daemon works: the prune the next job asks
// for never takes a running check's dir, so a bad change is never green; a
// full disk raises its alarms, and they clear once space is back.

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "exec/shell_quote.hpp"
#include "testing/small_disk.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

// The tenant's alarms as the running daemon of the home answers them.
json alarms_of(const std::filesystem::path& home) {
  auto opened = open_home_store(home);
  if (!opened) return json();
  auto answer = host_call(*opened, std::string("acme"), "alarms", json::object());
  return answer ? *answer : json();
}

bool has_alarm(const json& alarms, const std::string& name) {
  if (!alarms.is_array()) return false;
  for (const json& a : alarms)
    if (a.value("name", "") == name) return true;
  return false;
}

}  // namespace

// The work dirs' small disk fills while the bad change's check runs there,
// and the next change's job must make room: the prune takes nothing a
// running check's dir lies in and the shortage raises the disk's alarm. Once
// space is back the bad change is red, never green, the next change is
// judged and the alarm goes.
TEST_F(CheckJobsRoadTest, AFullWorkDiskNeverPrunesARunningChecksDirAndItsBadChangeIsNeverGreen) {
  testing::SmallDisk disk(30 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.why();
  workdir = disk.path() / "w";
  backends(2);
  const std::string go = exec::shell_quote((dir / "go").string());
  const std::string started = exec::shell_quote((dir / "started").string());
  // The bad change's check waits, while it runs, for the test's word; then
  // the file the change added is still there, and fails it.
  const std::string run = fmt::format(
      "if [ -f forbidden.txt ]; then touch {1}; n=0; while [ ! -e {0} ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); "
      "done; fi\n"
      "if [ -f forbidden.txt ]; then echo 'the forbidden word is in: forbidden.txt'; exit 1; fi\n",
      go, started);
  add_repo("acme/app", {{"default", fmt::format("to: main\nchecks:\n  lint:\n    run: {}\n", yaml_text(run))}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string bad = open_pull_with("acme/app", "bad", {{"forbidden.txt", std::string("the forbidden word\n")}});
  ASSERT_TRUE(eventually(*daemon, [&] { return std::filesystem::exists(dir / "started"); }, 120s)) << daemon->err();

  ASSERT_GT(disk.fill(), 0u);
  const std::string next = open_pull("acme/app", "next");
  json said;
  ASSERT_TRUE(eventually(*daemon, [&] {
    said = alarms_of(home());
    return has_alarm(said, "backend.disk");
  }, 120s)) << said.dump() << daemon->err();
  // The bad change's check goes on, and space comes back.
  put(dir / "go", "");
  disk.free();
  ASSERT_TRUE(eventually(*daemon, [&] {
    return ci_state("acme/app", bad) == "failure" && ci_state("acme/app", next) == "success";
  }, 120s)) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    said = alarms_of(home());
    return said.is_array() && !has_alarm(said, "backend.disk");
  })) << said.dump() << daemon->err();
  daemon->drain();
  EXPECT_EQ(daemon->err().find(fmt::format("pruned {}/acme,", workdir.string())), std::string::npos) << daemon->err();
  for (const auto& s : road().statuses("acme/app", bad)) EXPECT_NE(s.state, "success") << s.description;
}

// The home's small disk fills while a change's check runs: the pass its
// running job keeps going fails to rewrite the repo's journal, a failed heal
// that raises heal.failed, and the next change, whose fetch the full disk
// fails, raises the disk's alarm. Once space is back both changes are judged
// and both alarms go.
TEST_F(CheckJobsRoadTest, AFullHomeRaisesTheDiskAlarmAndItsFailedHealsClearOnceSpaceIsBack) {
  testing::SmallDisk disk(16 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.why();
  backends(2);
  const std::string go = exec::shell_quote((dir / "go").string());
  const std::string started = exec::shell_quote((dir / "started").string());
  // The check waits, while it runs, for the test's word: a job in the table
  // keeps the repo's passes going while the disk is full.
  const std::string run = fmt::format(
      "touch {1}; n=0; while [ ! -e {0} ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); done\necho linted\n", go,
      started);
  add_repo("acme/app", {{"default", fmt::format("to: main\nchecks:\n  lint:\n    run: {}\n", yaml_text(run))}});
  hold_landings("acme/app");
  const std::filesystem::path small_home = disk.path() / "home";
  copy_home_to(small_home);
  auto daemon = daemon_proc::start_trusting(small_home, ca);
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string one = open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return std::filesystem::exists(dir / "started"); }, 120s)) << daemon->err();
  ASSERT_GT(disk.fill(), 0u);
  json said;
  ASSERT_TRUE(eventually(*daemon, [&] {
    said = alarms_of(small_home);
    return has_alarm(said, "heal.failed");
  }, 120s)) << said.dump() << daemon->err();
  const std::string two = open_pull("acme/app", "two");
  ASSERT_TRUE(eventually(*daemon, [&] {
    said = alarms_of(small_home);
    return has_alarm(said, "backend.disk") && has_alarm(said, "heal.failed");
  }, 120s)) << said.dump() << daemon->err();
  disk.free();
  put(dir / "go", "");
  ASSERT_TRUE(eventually(*daemon, [&] {
    return ci_state("acme/app", one) == "success" && ci_state("acme/app", two) == "success";
  }, 120s)) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    said = alarms_of(small_home);
    return said.is_array() && !has_alarm(said, "backend.disk") && !has_alarm(said, "heal.failed");
  })) << said.dump() << daemon->err();
}

}  // namespace halvorix::daemon::check_jobs_road_test
