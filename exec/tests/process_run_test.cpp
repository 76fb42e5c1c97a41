/*
 * Runs real bash and sleep processes through run_process and checks how each run ends: by exit,
 * deadline, cancel or hard kill, with a note added to the output when something had to be stopped
 * or left behind. Later tests cover the parts beneath: process groups, start times and stale
 * temporary directories. They need a Unix system with /proc, and some take several seconds of real
 * time.
 */
#include "exec/process_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "bound/guarded.hpp"
#include "exec/job_marks.hpp"
#include "exec/output_cap.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::process_run_test {

using namespace std::chrono_literals;

// bash reads the script from standard input (-s), so a test that replaces the command has no use
// for the input.
ProcessRun raw(std::string script, std::chrono::nanoseconds limit = 60s) {
  ProcessRun run;
  run.command = bound::Command("bash", {"--noprofile", "--norc", "-s"});
  run.input = std::move(script);
  run.limit = limit;
  return run;
}

// An error is recorded as a failure and an empty result returned, so the test goes on without
// dereferencing it.
RunResult must(Result<RunResult> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : RunResult{};
}

TEST(ProcessRun, ExitOutputAndSink) {
  std::string sunk;
  ProcessRun run = raw("echo out; echo err >&2; exit 0\n");
  run.sink = [&](std::string_view b) { sunk.append(b); };
  RunResult r = must(run_process(run));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_FALSE(r.killed_hard);
  EXPECT_GT(r.elapsed_secs, 0);
  EXPECT_EQ(sunk.size(), r.output.size());

  // A non-zero exit is still a result; an error comes back when the process cannot be started, as
  // below.
  r = must(run_process(raw("exit 5\n")));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 5);

  ProcessRun missing = raw("");
  missing.command.program = "/nonexistent/bash";
  auto e = run_process(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "starting a backend process");
}

// A script that prints without limit is capped; the pipes never stall it.
TEST(ProcessRun, OutputIsCapped) {
  const RunResult r = must(run_process(raw("head -c 12000000 /dev/zero | tr '\\0' 'x'; echo; echo done\n")));
  EXPECT_TRUE(r.exited);
  EXPECT_TRUE(cut_marker_in_log(r.output));
  // The extra 1000 bytes leave room for the cut marker. "done" survives because the tail is kept
  // as well as the head.
  EXPECT_LT(r.output.size(), kOutputHeadBytes + kOutputTailBytes + 1000);
  EXPECT_TRUE(r.output.ends_with("done\n"));
}

// At the limit the whole group goes: the script and what it started.
TEST(ProcessRun, DeadlineStopsTheWholeGroup) {
  testing::TempDir dir;
  const auto pidfile = dir.path() / "bg";
  // The script writes the background sleep's pid to a file, so the test can check that it went
  // too, not just the shell.
  const RunResult r =
      must(run_process(raw(fmt::format("sleep 300 & echo $! > '{}'; sleep 300\n", pidfile.string()), 1s)));
  EXPECT_FALSE(r.exited);
  EXPECT_TRUE(r.output.ends_with("\nhalvorix: killed at the deadline (1s)\n")) << r.output;
  EXPECT_LT(r.elapsed_secs, 10);
  EXPECT_TRUE(fixtures::process_gone(std::stoi(fixtures::read_file(pidfile))));
}

// The cancel comes once the script has said it started.
TEST(ProcessRun, CancelStops) {
  ProcessRun run = raw("echo started; sleep 300\n");
  std::mutex sunk_lock;
  std::condition_variable sunk_more;
  std::string sunk;
  // The sink and the stopper run on different threads, so sunk is shared under the lock.
  run.sink = [&](std::string_view b) {
    std::lock_guard g(sunk_lock);
    sunk.append(b);
    sunk_more.notify_all();
  };
  std::thread stopper([&, c = run.cancel] {
    {
      // The inner block frees the lock before the cancel, because the cancel's note also goes
      // through the sink, which takes that lock.
      std::unique_lock g(sunk_lock);
      // The predicate covers output that came before the wait began, and the 60 s cap lets the
      // thread end if none comes.
      sunk_more.wait_for(g, 60s, [&] { return sunk.find("started\n") != std::string::npos; });
    }
    c.cancel("the move was superseded");
  });
  const RunResult r = must(run_process(run));
  stopper.join();
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.output, "started\n\nhalvorix: cancelled: the move was superseded\n");
  EXPECT_EQ(sunk, r.output);
}

// A job that does not stop once its standard input closes is killed.
TEST(ProcessRun, KeptInputIgnoredIsKilledHard) {
  ProcessRun run = raw("", 1s);
  run.command = bound::Command("sleep", {"60"});
  // sleep does not read its input, so closing it changes nothing. The limit is 1 s and the run
  // lasts at least 15, so the job gets 14 s or more before the hard kill.
  run.keep_stdin_open = true;
  const RunResult r = must(run_process(run));
  EXPECT_FALSE(r.exited);
  EXPECT_TRUE(r.killed_hard);
  EXPECT_GE(r.elapsed_secs, 15);
  EXPECT_TRUE(r.output.ends_with("\nhalvorix: killed at the deadline (1s)\n"));
}

// Something that left the group and holds the output open is not waited for.
TEST(ProcessRun, OutputHeldOpenIsNotWaitedFor) {
  testing::TempDir dir;
  const auto pidfile = dir.path() / "held";
  // The escaped sleep inherits the output and would hold it for 30 s. The script itself exits
  // normally, so exited stays true.
  const RunResult r = must(run_process(raw(fixtures::escape("sleep 30", "'" + pidfile.string() + "'") + "echo bye\n")));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.output,
            "bye\n\nhalvorix: the output was still held open 5s after the job ended (a process that left its "
            "group); not waited for\n");
  ::kill(std::stoi(fixtures::read_file(pidfile)), SIGKILL);
}

// With a job record the raw run reaps what its job left outside its group.
TEST(ProcessRun, JobLeftoversAreReaped) {
  testing::TempDir dir;
  const std::string mark = new_job_mark();
  // The leftover's output goes to /dev/null so that it does not hold the pipes open, which would
  // add the other note.
  ProcessRun run = raw(fmt::format("cd '{}'\n", dir.path().string()) + fixtures::escape("sleep 300 >/dev/null 2>&1", "pid"));
  run.job = JobRecord{dir.path().string(), mark, "t/job"};
  const RunResult r = must(run_process(run));
  drop_mark(mark);
  const pid_t left = std::stoi(fixtures::read_file(dir.path() / "pid"));
  EXPECT_TRUE(fixtures::process_gone(left));
  EXPECT_EQ(r.output, fmt::format("\nhalvorix: 1 process(es) the job started outside its group reaped: {}\n", left));
}

TEST(ProcessRun, GroupsAndStartTimes) {
  // A group whose leader is a zombie no longer runs.
  auto child = bound::start_child(bound::Command("true"), false);
  ASSERT_TRUE(child);
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);
  // true has exited but is not yet waited for, so it stays a zombie until the waitpid below. Its
  // exit takes a moment, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return !group_alive(child->pid); }));
  ::waitpid(child->pid, nullptr, 0);
  EXPECT_FALSE(group_alive(child->pid));

  // A command name with blanks and ")" still gives its start time.
  testing::TempDir dir;
  // /proc puts the command name in parentheses before the start time, so stopping at the first ")"
  // would misread the fields after it.
  const auto odd = dir.path() / "a b) c";
  std::filesystem::create_symlink("/bin/sleep", odd);
  auto sleeper = bound::start_child(bound::Command(odd.string(), {"30"}), false);
  ASSERT_TRUE(sleeper);
  const auto start = process_start_time(sleeper->pid);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->find_first_not_of("0123456789"), std::string::npos) << *start;
  // The value is stable for one process and differs between these two, so it can tell a process
  // from another that later gets the same pid.
  EXPECT_EQ(process_start_time(sleeper->pid), start);
  EXPECT_NE(process_start_time(::getpid()), start);
  EXPECT_TRUE(group_alive(sleeper->pid));
  stop_group(sleeper->pid, sleeper->pid);
  ::close(sleeper->stdout_fd);
  ::close(sleeper->stderr_fd);
  EXPECT_FALSE(group_alive(sleeper->pid));
  EXPECT_EQ(process_start_time(sleeper->pid), std::nullopt);
}

// Pack directories of processes that are gone are removed, once.
TEST(ProcessRun, StaleTempDirsOfGoneProcesses) {
  testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string kept_old = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  int gone = 4'000'000;
  while (std::filesystem::exists(fmt::format("/proc/{}", gone))) ++gone;
  // The name carries the owner's pid. dead names a process that is gone, mine this running one,
  // and other has x where the number belongs, so just the first may go.
  const auto dead = tmp.path() / fmt::format("halvorix-pack-{}-1-1", gone);
  const auto mine = tmp.path() / fmt::format("halvorix-brindlow-{}-1-1", ::getpid());
  const auto other = tmp.path() / "halvorix-pack-x-1";
  for (const auto& d : {dead, mine, other}) std::filesystem::create_directories(d / "inner");
  // TMPDIR has to point at the test's directory before this call and is restored right after it.
  sweep_stale_temp_dirs_once();
  if (old) ::setenv("TMPDIR", kept_old.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace halvorix::exec::process_run_test
