#include "exec/job_marks.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <gtest/gtest.h>

#include "exec/machine_backend.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::job_marks_test {

using namespace std::chrono_literals;

// Whether the process runs with the mark in its environment. One started as
// `HALVORIX_JOB=m cmd &` shows it only once it has exec'd the command: a
// reap before that would not know it for the job's.
bool runs_marked(pid_t pid, std::string_view mark) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string want = fmt::format("HALVORIX_JOB={}", mark);
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry == want) return true;
  return false;
}

TEST(JobMarks, OwnerTagAndNumbering) {
  EXPECT_EQ(owner_tag(), fmt::format("cli{}", ::getpid()));
  const LiveMarks before = live_marks();
  const std::string a = new_job_mark();
  const std::string b = new_job_mark();
  EXPECT_EQ(a, fmt::format("cli{}.{}.{}", ::getpid(), ::getpid(), before.top + 1));
  EXPECT_EQ(b, fmt::format("cli{}.{}.{}", ::getpid(), ::getpid(), before.top + 2));
  LiveMarks now = live_marks();
  EXPECT_EQ(now.top, before.top + 2);
  EXPECT_TRUE(now.marks.contains(a) && now.marks.contains(b));

  EXPECT_EQ(keep_mark(a), a);  // already live: still one entry
  drop_mark(a);
  drop_mark("never.made.1");
  now = live_marks();
  EXPECT_FALSE(now.marks.contains(a));
  EXPECT_TRUE(now.marks.contains(b));
  drop_mark(b);

  set_owner_tag("d0123456789ab");
  EXPECT_TRUE(new_job_mark().starts_with(fmt::format("d0123456789ab.{}.", ::getpid())));
  set_owner_tag("");
  EXPECT_EQ(owner_tag(), fmt::format("cli{}", ::getpid()));
}

TEST(JobMarks, ScriptsQuoteWhatTheyPaste) {
  const std::string lib(reaping_library());
  EXPECT_TRUE(lib.starts_with("\nhvx_mark() {"));
  EXPECT_TRUE(lib.ends_with("\nfi\n"));
  EXPECT_EQ(std::count(lib.begin(), lib.end(), '\n'), 124);

  // The second reap runs only after the first took something.
  EXPECT_TRUE(reap_script("", "m.1.2").ends_with(
      "\nreap '' 'm.1.2' && { l=$(reap '' 'm.1.2'); [ -n \"$l\" ] && echo \"halvorix-cleanup-failed: $l\"; }; true\n"));
  EXPECT_NE(reap_script("/w/it's", "m.1.2").find("\nreap '/w/it'\\''s' 'm.1.2' && "), std::string::npos);
  EXPECT_TRUE(sweep_script({}, 7).ends_with(
      fmt::format("\nsweep '{0}' '{0}.{1}' 7 \ntrue\n", owner_tag(), ::getpid())));
  EXPECT_TRUE(sweep_script({"a.1.1", "a.1.2"}, 2).ends_with(" 2 a.1.1 a.1.2\ntrue\n"));
  EXPECT_TRUE(supervisor_sweep_script("dabc", {"dabc.9.1"}).ends_with("\nsweep 'dabc' 'dabc.supervisor' 0 dabc.9.1\ntrue\n"));
  EXPECT_EQ(reaped_pids("x\nreaped 12 40 \r\nreaped 7\n"), (std::vector<std::string>{"12", "40", "7"}));
}

TEST(JobMarks, CleanupFailuresLastADay) {
  const uint64_t now = now_secs();
  book_cleanup_failure({"old", "x", now - 86401});
  book_cleanup_failure({"edge", "y", now - 86400});
  note_cleanup_failure("fresh", "z");
  std::vector<std::string> whats;
  for (const CleanupFailure& f : cleanup_failures_since(0)) whats.push_back(f.what);
  EXPECT_EQ(whats, (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_EQ(cleanup_failures_since(now).size(), 1u);
}

// A job's leftovers are found by its directory and by its mark: one that
// left the job's group and works elsewhere, one that works in the job's dir.
TEST(JobMarks, ReapTakesByDirAndByMark) {
  testing::TempDir dir;
  const std::string mark = fmt::format("cli{}.{}.990001", ::getpid(), ::getpid());
  const auto by_mark = fixtures::bash(fmt::format(
      "cd /; HALVORIX_JOB={} setsid sleep 300 >/dev/null 2>&1 & echo $!", mark));
  const auto by_dir = fixtures::bash(fmt::format("cd '{}'; setsid sleep 300 >/dev/null 2>&1 & echo $!",
                                                 dir.path().string()));
  const pid_t a = std::stoi(by_mark.out), b = std::stoi(by_dir.out);
  ASSERT_TRUE(testing::eventually([&] { return runs_marked(a, mark); }, 60000ms));
  auto out = run_cleanup_here(reap_script(dir.path().string(), mark));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(testing::eventually([&] { return fixtures::process_gone(a) && fixtures::process_gone(b); }));
  std::vector<std::string> want{std::to_string(std::min(a, b)), std::to_string(std::max(a, b))};
  EXPECT_EQ(reaped_pids(*out), want) << *out;
  EXPECT_EQ(out->find("halvorix-cleanup-failed"), std::string::npos);
}

// Another job rooted in the same dir, and a marked process that a third
// job's process works under, are not this job's to take.
TEST(JobMarks, ReapSparesOtherJobs) {
  testing::TempDir dir;
  const std::string mark = fmt::format("cli{}.{}.990003", ::getpid(), ::getpid());
  const std::string other = fmt::format("cli{}.{}.990004", ::getpid(), ::getpid());
  const std::string third = fmt::format("cli{}.{}.990005", ::getpid(), ::getpid());
  const auto start = [](const std::string& line) { return pid_t(std::stoi(fixtures::bash(line).out)); };
  const pid_t rooted = start(fmt::format(
      "cd '{}'; HALVORIX_JOB={} setsid bash -c 'sleep 300 & wait' >/dev/null 2>&1 & echo $!", dir.path().string(), other));
  const pid_t shared = start(fmt::format(
      "cd /; HALVORIX_JOB={} setsid bash -c 'HALVORIX_JOB={} sleep 300 & wait' >/dev/null 2>&1 & echo $!", mark, third));
  const pid_t left = start(fmt::format("cd /; HALVORIX_JOB={} setsid sleep 300 >/dev/null 2>&1 & echo $!", mark));
  const auto children = [](pid_t p) {
    return fixtures::bash(fmt::format("cat /proc/{}/task/*/children 2>/dev/null", p)).out;
  };
  // Each runs with its own mark before the reap looks.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string kids = children(shared);
        return !children(rooted).empty() && runs_marked(rooted, other) && !kids.empty() &&
               runs_marked(std::atoi(kids.c_str()), third) && runs_marked(left, mark);
      },
      60000ms));
  auto out = run_cleanup_here(reap_script(dir.path().string(), mark));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(reaped_pids(*out), std::vector<std::string>{std::to_string(left)}) << *out;
  EXPECT_TRUE(testing::eventually([&] { return fixtures::process_gone(left); }));
  EXPECT_FALSE(fixtures::process_gone(rooted));
  EXPECT_FALSE(fixtures::process_gone(shared));
  ::kill(-rooted, SIGKILL);
  ::kill(-shared, SIGKILL);
}

// A leftover that is back after the first reap (a parent outside the job
// starts it again) is what the second reap finds and reports.
TEST(JobMarks, ReapReportsWhatSurvivesIt) {
  const std::string mark = fmt::format("cli{}.{}.990002", ::getpid(), ::getpid());
  const auto keeper = fixtures::bash(fmt::format(
      "cd /; setsid bash -c 'while :; do HALVORIX_JOB={} sleep 300 & wait; done' >/dev/null 2>&1 & echo $!", mark));
  const pid_t k = std::stoi(keeper.out);
  const std::string marked = fmt::format("grep -lzxF HALVORIX_JOB={} /proc/[0-9]*/environ 2>/dev/null", mark);
  EXPECT_TRUE(testing::eventually([&] { return !fixtures::bash(marked).out.empty(); }));
  auto out = run_cleanup_here(reap_script("", mark));
  ::kill(-k, SIGKILL);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->starts_with("reaped ")) << *out;
  EXPECT_NE(out->find("\nhalvorix-cleanup-failed: reaped "), std::string::npos) << *out;
  // With nothing to start it again, one reap takes the last of it and the second finds nothing.
  auto last = run_cleanup_here(reap_script("", mark));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->find("halvorix-cleanup-failed"), std::string::npos) << *last;
  EXPECT_TRUE(testing::eventually([&] { return fixtures::bash(marked).out.empty(); }));
}

// The stand-in for a daemon: runs one check job whose processes stay, then
// waits to be killed. Only runs when the test below starts it.
TEST(JobMarksStandIn, Daemon) {
  const char* tag = std::getenv("HALVORIX_TEST_STAND_IN_TAG");
  const char* dir = std::getenv("HALVORIX_TEST_STAND_IN_DIR");
  if (!tag || !dir) GTEST_SKIP() << "started only by the daemon-killed test";
  fixtures::quiet_home();
  set_owner_tag(tag);
  MachineBackend m("stand-in", fixtures::local_entry(dir));
  RunRequest req;
  req.name = "t/job";
  req.dir = fmt::format("{}/t/job", dir);
  req.limit_secs = 600;
  req.script = fmt::format(
      "d={}\n"
      // The body runs in a child of the job's shell, whose parent is the wrapper.
      "read -r _ _ _ w _ < /proc/$PPID/stat; echo $w > \"$d/wrapper.pid\"\n"
      "{}"
      "sleep 300 & echo $! > \"$d/grouped.pid\"\n"
      "touch \"$d/ready\"\n"
      "wait\n",
      dir, fixtures::escape("sleep 300 >/dev/null 2>&1", "\"$d/escaped.pid\""));
  (void)m.run(req);
}

// Starts the stand-in daemon running its job; the pids its job wrote.
struct StandIn {
  pid_t pid = -1;
  pid_t wrapper = -1, escaped = -1, grouped = -1;
  StandIn() = default;
  StandIn(const StandIn&) = delete;
  StandIn(StandIn&& o) noexcept : pid(std::exchange(o.pid, -1)), wrapper(o.wrapper), escaped(o.escaped), grouped(o.grouped) {}
  // A test that fails half-way still ends its stand-in and what its job started.
  ~StandIn() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    for (pid_t p : {wrapper, escaped, grouped})
      if (p > 0 && !fixtures::process_gone(p)) ::kill(p, SIGKILL);
  }
};
StandIn start_stand_in(const std::filesystem::path& dir, const std::string& tag) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bound::Command c("bash", {"-c", "exec \"$0\" --gtest_filter=JobMarksStandIn.Daemon >\"$1\" 2>&1", self,
                            (dir / "stand-in.log").string()});
  c.env["HALVORIX_TEST_STAND_IN_TAG"] = tag;
  c.env["HALVORIX_TEST_STAND_IN_DIR"] = dir.string();
  auto child = bound::start_child(c, false);
  EXPECT_TRUE(child);
  StandIn s;
  if (!child) return s;
  s.pid = child->pid;
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "ready"); }, 20000ms))
      << fixtures::read_file(dir / "stand-in.log");

  auto pid_in = [&](const char* name) { return pid_t(std::atoi(fixtures::read_file(dir / name).c_str())); };
  s.wrapper = pid_in("wrapper.pid");
  s.escaped = pid_in("escaped.pid");
  s.grouped = pid_in("grouped.pid");
  return s;
}

// Sweeps as a daemon restarted on the same home does: its owner tag, its
// own (empty) live set.
std::string sweep_as_restarted(const std::string& tag) {
  set_owner_tag(tag);
  const LiveMarks live = live_marks();
  auto out = run_cleanup_here(sweep_script(live.marks, live.top));
  set_owner_tag("");
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? *out : std::string();
}

// A daemon killed with SIGKILL while its job runs: the job's wrapper stops
// the job's group once its standard input closes, and the next daemon's
// sweep takes whatever is left of the job.
TEST(JobMarks, KilledDaemonLeavesNoJobProcesses) {
  testing::TempDir dir;
  const std::string tag = fmt::format("dtest{}a", ::getpid());
  StandIn s = start_stand_in(dir.path(), tag);
  ASSERT_GT(s.escaped, 0);
  ASSERT_FALSE(fixtures::process_gone(s.escaped));
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = -1;
  std::this_thread::sleep_for(1500ms);
  sweep_as_restarted(tag);
  EXPECT_TRUE(testing::eventually(
      [&] {
        return fixtures::process_gone(s.wrapper) && fixtures::process_gone(s.escaped) &&
               fixtures::process_gone(s.grouped);
      },
      20000ms));
}

// When the wrapper died with the daemon, the next daemon's sweep finds the
// leftovers by their owner's marks, none of which is live any more.
TEST(JobMarks, RestartedDaemonSweepsDeadMarks) {
  testing::TempDir dir;
  const std::string tag = fmt::format("dtest{}b", ::getpid());
  StandIn s = start_stand_in(dir.path(), tag);
  ASSERT_GT(s.escaped, 0);
  ::kill(s.pid, SIGKILL);
  ::kill(s.wrapper, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = -1;
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(fixtures::process_gone(s.escaped)) << "the leftover must outlive its daemon for this test";

  const std::string out = sweep_as_restarted(tag);
  EXPECT_TRUE(testing::eventually([&] { return fixtures::process_gone(s.escaped); }));
  EXPECT_NE(out.find(std::to_string(s.escaped)), std::string::npos) << out;
}

}  // namespace halvorix::exec::job_marks_test
