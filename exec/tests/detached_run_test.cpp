// Detached runs: a run that leaves its log, group and exit status in a run
// directory, stopped by the runner at its limit, on a cancel or a stall, and
// followed again from the directory alone.

#include "exec/detached_run.hpp"

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "exec/process_run.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec {
namespace {

using fixtures::read_file;
using fixtures::write_file;
using namespace std::chrono_literals;

// Builds a run whose script bash reads from its standard input. The directory is the same whatever
// number the callback is given, and the script learns it through RUN_DIR, so it can leave its own
// exit status there.
DetachedRun bash_run(const std::filesystem::path& dir, std::string script, std::chrono::nanoseconds limit = 60s) {
  DetachedRun run;
  run.command = bound::Command("bash", {"--noprofile", "--norc", "-s"});
  run.command.env["RUN_DIR"] = dir.string();
  run.script = std::move(script);
  run.limit = limit;
  run.run_dir = [dir](uint64_t) { return dir; };
  return run;
}

TEST(DetachedRun, EndsNormallyAndIsFollowedAgainFromTheDirectory) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "runs" / "r1";
  int32_t told = 0;
  // The script records the status it is about to exit with, because follow_run later has only the
  // directory to learn it from.
  DetachedRun run = bash_run(dir, "echo hello\necho oops >&2\necho 3 > \"$RUN_DIR/exit\"\nexit 3\n");
  run.started = [&](int32_t pgid) { told = pgid; };
  auto r = run_detached(run);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_NE(r->output.find("hello\n"), std::string::npos);
  EXPECT_NE(r->output.find("oops\n"), std::string::npos);
  EXPECT_EQ(read_file(dir / "pgid"), std::to_string(told));
  EXPECT_FALSE(std::filesystem::exists(dir / "stopped"));

  // Followed afterwards: the status and the log, the group long gone.
  auto again = follow_run(dir, 60, seam::new_cancel());
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(again->has_value());
  EXPECT_TRUE((*again)->exited);
  EXPECT_EQ((*again)->code, 3);
  EXPECT_NE((*again)->output.find("hello\n"), std::string::npos);
}

TEST(DetachedRun, StopsAtItsDeadlineOnACancelAndOnAStall) {
  // Stays silent for three observations and returns a sentence on the fourth. Returning one is
  // what makes the runner stop the group, and the sentence becomes the recorded reason.
  struct NoteAfter final : StallWatch {
    int calls = 0;
    std::optional<std::string> observe(uint64_t) override {
      if (++calls < 4) return std::nullopt;
      return "stalled: no output and no CPU for 600 s";
    }
  };
  testing::TempDir tmp;
  struct Case {
    std::string name;
    std::chrono::nanoseconds limit;
    bool cancel;
    bool stall;
    std::string message;
  };
  const std::vector<Case> cases{
      {"deadline", 1s, false, false, "killed at the deadline (1s)"},
      {"cancel", 60s, true, false, "cancelled: the move moved on"},
      {"stall", 60s, false, true, "stalled: no output and no CPU for 600 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp.path() / c.name;
    // The exit file is written only after the sleep, so its absence below shows that the script
    // was stopped and did not run to its end. The 20 s bound on the elapsed time rests on the same
    // 30 s sleep.
    DetachedRun run = bash_run(dir, "echo started\nsleep 30\necho 0 > \"$RUN_DIR/exit\"\n", c.limit);
    if (c.cancel) {
      // The lambda holds a copy of the run's cancel; copies share one state, so cancelling this
      // one reaches the runner.
      run.started = [cancel = run.cancel](int32_t) { cancel.cancel("the move moved on"); };
    }
    if (c.stall) run.stall = std::make_shared<NoteAfter>();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_detached(run);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_FALSE(r->exited);
    EXPECT_EQ(read_file(dir / "stopped"), c.message);
    EXPECT_TRUE(r->output.ends_with(fmt::format("\nhalvorix: {}\n", c.message))) << r->output;
    EXPECT_FALSE(std::filesystem::exists(dir / "exit"));
    const int32_t pgid = std::stoi(read_file(dir / "pgid"));
    // The group can outlast the kill for a moment, until its processes are gone, so this polls
    // instead of checking once.
    EXPECT_TRUE(testing::eventually([&] { return !group_alive(pgid); }));
  }
}

TEST(DetachedRun, FollowingACancelledRunStopsItsGroup) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "r";
  std::promise<int32_t> started;
  DetachedRun run = bash_run(dir, "echo going\nsleep 30\n");
  run.started = [&](int32_t pgid) { started.set_value(pgid); };
  // The runner works on this thread's locals by reference. The future is declared after them and
  // is destroyed first, and its destructor waits for the task, so an early return from a failed
  // assertion leaves no dangling reference.
  auto first = std::async(std::launch::async, [&] { return run_detached(run); });
  // Waits until the runner has reported its group, so that there is a run to follow.
  const int32_t pgid = started.get_future().get();

  seam::Cancel cancel;
  // The thread is never joined, so it takes its own copy of the cancel instead of a reference to a
  // local.
  std::thread([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel("by the operator");
  }).detach();
  auto followed = follow_run(dir, 60, cancel);
  // A cancelled follow comes back as an error, unlike a cancelled run_detached, which returns a
  // result with exited false. The first runner, whose group was stopped from outside, must still
  // return a result at the end.
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().to_string(), "cancelled: by the operator");
  EXPECT_EQ(read_file(dir / "stopped"), "cancelled: by the operator");
  EXPECT_TRUE(testing::eventually([&] { return !group_alive(pgid); }));
  ASSERT_TRUE(first.get());
}

TEST(DetachedRun, NoRunWithoutAGroupOrWhenTheIdNamesAnotherProcess) {
  testing::TempDir tmp;
  const auto dir = tmp.path();
  // No pgid, or one that is not a number.
  auto none = follow_run(dir, 60, seam::new_cancel());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  write_file(dir / "pgid", "abc");
  none = follow_run(dir, 60, seam::new_cancel());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The id now names another process: never signalled, and no run there.
  auto other = bound::start_child(bound::Command("sleep", {"30"}), false);
  ASSERT_TRUE(other);
  write_file(dir / "pgid", std::to_string(other->pid));
  // The leader file does not match how this process started, so the number in pgid is taken as
  // reused by a stranger. Without that comparison follow_run would wait on the sleep, or stop it
  // on a cancel.
  write_file(dir / "leader", "an earlier start");
  auto followed = follow_run(dir, 60, seam::new_cancel());
  ASSERT_TRUE(followed);
  EXPECT_FALSE(followed->has_value());
  EXPECT_TRUE(group_alive(other->pid));
  ::kill(other->pid, SIGKILL);
  // The test is the parent, so it has to reap the killed child, which would otherwise stay a
  // zombie.
  bound::wait_child(other->pid);
}

TEST(DetachedRun, AStopAnEarlierDaemonRecordedIsAnswered) {
  testing::TempDir tmp;
  const auto dir = tmp.path();
  // With no live group and no exit file, the stopped file alone decides the answer. A reason
  // starting with "cancelled:" becomes an error; the stall becomes a result that did not exit,
  // with the log followed by the reason.
  write_file(dir / "pgid", "2147483600");  // no such group
  write_file(dir / "log", "building\n");
  write_file(dir / "stopped", "stalled: no output and no CPU for 600 s");
  auto stalled = follow_run(dir, 60, seam::new_cancel());
  ASSERT_TRUE(stalled) << stalled.error().to_string();
  ASSERT_TRUE(stalled->has_value());
  EXPECT_FALSE((*stalled)->exited);
  EXPECT_EQ((*stalled)->output, "building\n\nhalvorix: stalled: no output and no CPU for 600 s\n");
  write_file(dir / "stopped", "cancelled: by the operator");
  auto cancelled = follow_run(dir, 60, seam::new_cancel());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "cancelled: by the operator");
}

TEST(DetachedRun, ALargeLogIsOfferedToTheSqueeze) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "r";
  // The short sleep keeps the run alive after the 9,000,000 bytes are written, giving the runner
  // time to see the large log.
  DetachedRun run = bash_run(dir, "head -c 9000000 /dev/zero | tr '\\0' x\nsleep 0.3\n");
  int offered = 0;
  // The callback returns how many bytes it dropped. Only the first call reports any, so the note
  // at the end of the output must say 4096 however often the squeeze is offered.
  run.squeeze = [&](const std::filesystem::path&) -> uint64_t { return ++offered == 1 ? 4096 : 0; };
  auto r = run_detached(run);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->exited);
  EXPECT_GE(offered, 1);
  EXPECT_NE(r->output.find("halvorix: log.truncated: 4096 bytes"), std::string::npos);
}

TEST(DetachedRun, ReadsTheExitStatus) {
  testing::TempDir tmp;
  // Surrounding blanks and a sign are accepted. Text that is no number, an empty file and a number
  // beyond 32 bits all read as no status, the same as a missing file.
  const std::vector<std::pair<std::string, std::optional<int32_t>>> cases{
      {" 7\n", 7}, {"+3", 3}, {"-1", -1}, {"x", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& [text, want] : cases) {
    write_file(tmp.path() / "exit", text);
    EXPECT_EQ(read_exit_status(tmp.path()), want) << text;
  }
  std::filesystem::remove(tmp.path() / "exit");
  EXPECT_EQ(read_exit_status(tmp.path()), std::nullopt);
}

TEST(DetachedRun, RunFilesAreTrimmedAndBlankOnesReadAsNone) {
  testing::TempDir tmp;
  // Trimming covers Unicode spaces as well as ASCII ones, and blanks between words stay. A file
  // holding only blanks reads the same as a missing one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"4242\n", "4242"}, {"  job-7 \t\r\n", "job-7"}, {" \n\t ", std::nullopt}, {"", std::nullopt},
      {"\xc2\xa0 x y \xe2\x80\x83", "x y"}};
  for (const auto& [text, want] : cases) {
    write_file(tmp.path() / "job", text);
    EXPECT_EQ(read_run_file(tmp.path(), "job"), want) << text;
  }
  EXPECT_EQ(read_run_file(tmp.path(), "missing"), std::nullopt);
}

TEST(DetachedRun, NotesBytesDroppedFromTheLog) {
  // With nothing dropped the text comes back unchanged, so a log that was not squeezed carries no
  // note.
  EXPECT_EQ(log_truncation_note(0, "log"), "log");
  EXPECT_EQ(log_truncation_note(12, "log"),
            "log\nhalvorix: log.truncated: 12 bytes of this log were dropped while it ran, the store volume short "
            "of room (output written while it was squeezed may be missing); the check's result is unaffected\n");
}

}  // namespace
}  // namespace halvorix::exec
