/*
 * Runs real shell scripts as checks that have a state directory on a local machine backend, then
 * reads back what each run leaves there. A check starts through `run_check`, which blocks until
 * the check ends. Where a test needs a second view of the same run, another `MachineBackend` built
 * from the same name and entry calls `probe` with the run's slot and state directory. A request's
 * lease is released once its run is over. The last test starts nothing and covers only the readers
 * of the small state files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "exec/detached_run.hpp"
#include "exec/kept_checks.hpp"
#include "exec/machine_backend.hpp"
#include "exec/process_run.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::kept_checks_test {

using namespace std::chrono_literals;
using fixtures::read_file;
namespace fs = std::filesystem;

struct Machine : fixtures::LocalMachine {
  Machine() : LocalMachine("halvorix-kept") {}
  // Only builds the path, with a separate directory per name, so two runs on one machine never
  // share a log, pgid or exit file. With `quiet` left out, the context carries no quiet window.
  CheckContext kept(std::string_view name, std::optional<uint64_t> quiet = std::nullopt) {
    CheckContext c;
    c.state_dir = (dir.path() / "runs" / name).string();
    c.quiet_secs = quiet;
    return c;
  }
};

// A check with a state directory runs detached: its output goes to `log`,
// its group to `pgid`, its status to `exit`, its mark and quiet window are
// written before it starts; and the directory alone gives the same ending
// to a backend that follows it afterwards.
TEST(KeptChecks, ACheckRunsDetachedInItsStateDirectory) {
  Machine here;
  RunRequest r = here.request("echo out; echo err >&2; exit 3\n");
  // The window is far longer than the script takes, so it cannot end the run; it is set to be read
  // back below as the text 600.
  const CheckContext check = here.kept("one", 600);
  auto ran = here.m.run_check(r, seam::new_cancel(), {}, check);
  ASSERT_TRUE(ran) << ran.error().to_string();
  // A script that fails is still a result and not an error: `run_check` gives a value, with
  // `exited` true and the script's own code 3.
  EXPECT_TRUE(ran->exited);
  EXPECT_EQ(ran->code, 3) << ran->output;
  EXPECT_NE(ran->output.find("out\n"), std::string::npos) << ran->output;
  EXPECT_NE(ran->output.find("err\n"), std::string::npos) << ran->output;
  const fs::path state = check.state_dir;
  EXPECT_EQ(read_exit_status(state), 3);
  EXPECT_NE(read_file(state / "log").find("out\n"), std::string::npos);
  EXPECT_TRUE(read_run_file(state, "pgid"));
  EXPECT_EQ(read_run_file(state, "quiet"), "600");
  const auto mark = read_run_file(state, "mark");
  ASSERT_TRUE(mark);

  // Followed again from the directory: the status and the log it left.
  MachineBackend later(here.m.name, here.m.entry);
  auto followed = later.probe(RunSlot{r.dir, Lease{r.name, r.dir}}, check.state_dir, 60, std::nullopt,
                              seam::new_cancel());
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_TRUE(followed->exited);
  EXPECT_EQ(followed->code, 3);
  EXPECT_NE(followed->output.find("out\n"), std::string::npos) << followed->output;
  here.m.release(Lease{r.name, r.dir});
}

// A run another backend object started is followed to its end while it
// runs, and a cancel of the follower stops it, recorded as the runner's own.
TEST(KeptChecks, ARunningCheckIsFollowedFromItsDirectory) {
  Machine here;
  // The loop ends only when `go` appears in the check's work dir, so the test decides how long the
  // run lasts.
  RunRequest r = here.request("echo begun\nwhile [ ! -e go ]; do sleep 0.1; done\necho done\n");
  const CheckContext check = here.kept("two");
  auto first = std::async(std::launch::async, [&] { return here.m.run_check(r, seam::new_cancel(), {}, check); });
  // Seeing "begun" in the log shows the script is running and its state directory is in use before
  // anything tries to follow it.
  ASSERT_TRUE(testing::eventually([&] { return read_file(fs::path(check.state_dir) / "log").find("begun") !=
                                                std::string::npos; },
                                  30s));
  MachineBackend later(here.m.name, here.m.entry);
  auto followed = std::async(std::launch::async, [&] {
    return later.probe(RunSlot{r.dir, Lease{r.name, r.dir}}, check.state_dir, 60, std::nullopt, seam::new_cancel());
  });
  // Opening the stream is what creates the file. Nothing waits for the follower to attach first:
  // if the script ends sooner, `probe` reads the finished run as in the test above.
  std::ofstream(fs::path(r.dir) / "go") << "";
  auto a = first.get();
  auto b = followed.get();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_TRUE(a->exited && a->code == 0) << a->output;
  EXPECT_TRUE(b->exited && b->code == 0) << b->output;
  EXPECT_NE(b->output.find("done\n"), std::string::npos) << b->output;
  here.m.release(Lease{r.name, r.dir});

  RunRequest slow = here.request("echo begun\nsleep 60\n", "o/slow");
  const CheckContext again = here.kept("three");
  auto running = std::async(std::launch::async, [&] { return here.m.run_check(slow, seam::new_cancel(), {}, again); });
  ASSERT_TRUE(testing::eventually(
      [&] { return read_file(fs::path(again.state_dir) / "log").find("begun") != std::string::npos; }, 30s));
  // This cancel belongs to the follower alone and is set before `probe` is called. The starter
  // holds a different one that is never cancelled, so the stop can only come from the follower.
  seam::Cancel cancel = seam::new_cancel();
  cancel.cancel("the move was closed");
  auto stopped = later.probe(RunSlot{slow.dir, Lease{slow.name, slow.dir}}, again.state_dir, 60, std::nullopt, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "cancelled: the move was closed");
  EXPECT_EQ(read_run_file(again.state_dir, "stopped"), "cancelled: the move was closed");
  auto ended = running.get();
  ASSERT_TRUE(ended) << ended.error().to_string();
  // The starter still gets a value when another object stops its run. Only a clean exit is ruled
  // out; left alone, the script would sleep out its 60 seconds and exit 0.
  EXPECT_FALSE(ended->exited && ended->code == 0) << ended->output;
  here.m.release(Lease{slow.name, slow.dir});
}

TEST(KeptChecks, ADirectoryWithNoRunIsSaidSo) {
  Machine here;
  const fs::path empty = here.dir.path() / "runs" / "none";
  fs::create_directories(empty);
  // "abc" is no process group id and there is no `exit` file, so `probe` has neither a group to
  // follow nor an ending to report.
  std::ofstream(empty / "pgid") << "abc";
  auto none = here.m.probe(RunSlot{"/nowhere", Lease{"acme/x", "/nowhere"}}, empty.string(), 5, std::nullopt,
                           seam::new_cancel());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), fmt::format("{}: no run in {}: it left no exit status", here.m.name,
                                                  empty.string()));
}

// The watchdog stops a silent idle check run detached as it stops one run
// through pipes.
TEST(KeptChecks, TheWatchdogStopsASilentDetachedCheck) {
  Machine here;
  const fixtures::NoStarving quiet_rule_only;
  RunRequest silent = here.request("echo begun\nsleep 60\n", "o/silent");
  // The script prints once and then sleeps 60 seconds, far past its quiet window of 1 second.
  auto r = here.m.run_check(silent, seam::new_cancel(), {}, here.kept("silent", 1));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->exited) << r->output;
  EXPECT_NE(r->output.find("\nhalvorix: stalled"), std::string::npos) << r->output;
  here.m.release(Lease{silent.name, silent.dir});
}

TEST(KeptChecks, AMachineWithAServiceDownRunsNoCheck) {
  Machine here;
  // The scripts of both services are just `true`, so the down state comes only from the table
  // entry set below, and the message must name `db` and not `cache`.
  here.m.entry.services["db"] = config::Service{"true\n", "true\n", 30};
  here.m.entry.services["cache"] = config::Service{"true\n", "true\n", 30};
  // Taken while its services were up; one went down before the check ran.
  RunRequest r = here.request("touch ran\n");
  (*machine_tables().services_down.lock())[here.m.services_key()]["db"] = "its canary exited 1: no socket";
  auto out = here.m.run_check(r, seam::new_cancel(), {}, here.kept("down"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out->exited);
  EXPECT_EQ(out->output, fmt::format("halvorix: stalled: the shared service `db` on {} is down (its canary exited 1: "
                                     "no socket); it judged nothing and runs again\n",
                                     here.m.name));
  // The missing file proves the script never started, rather than started and was stopped.
  EXPECT_FALSE(fs::exists(fs::path(r.dir) / "ran"));
  // The table is reached through `machine_tables()` and not held by the fixture, so the entry has
  // to be taken out by hand.
  machine_tables().services_down.lock()->erase(here.m.services_key());
  here.m.release(Lease{r.name, r.dir});
}

TEST(KeptChecks, StateFilesReadBack) {
  // One leading plus and a trailing line feed are accepted; a minus, a second plus, letters or
  // empty text give no value.
  const std::pair<std::string, std::optional<uint64_t>> quiet[] = {
      {"+600", 600}, {"600\n", 600}, {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
      {"++5", std::nullopt}};
  for (const auto& [text, want] : quiet) EXPECT_EQ(read_quiet_secs(text), want) << text;
  // 0.5 and 1.5 are exact in binary, so the values read back can be compared for equality.
  const std::string text = cpu_file_text(RunningShare{0.5, 2, true}, CpuShare{1.5, 1 << 20});
  auto back = read_cpu_file(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(back->reservation, (RunningShare{0.5, 2, true}));
  ASSERT_TRUE(back->share);
  EXPECT_EQ(back->share->share, 1.5);
  EXPECT_EQ(back->share->memory, uint64_t(1) << 20);
  EXPECT_FALSE(read_cpu_file("cpus x\n"));
  // A text written without a share still reads back, with `share` empty, whereas the malformed
  // number above gives no result at all.
  EXPECT_FALSE(read_cpu_file(cpu_file_text(RunningShare{1.0, 1, false}, std::nullopt))->share);
}

}  // namespace halvorix::exec::kept_checks_test
