/*
 * Starts real shells and small programs through the bounded runner and checks what each run hands
 * back: output, exit code or signal, error text and elapsed time. A run that ends by itself, even
 * with a bad code or by a signal, comes back as a value; a failed start, a passed deadline or
 * unreadable standard output comes back as an error. The last test reads process-wide state, the
 * set of live process groups, and signals whatever is in it, so no other run may be live in the
 * process at that time.
 */
#include "bound/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "bound/outbound.hpp"

namespace halvorix::bound::child_process_test {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

Command sh(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

// True when the process is gone (or only a zombie waiting for its reaper).
bool process_gone(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or `)`, so the search runs
  // from the end. In `42 (sleep) Z 1` the last `)` is at index 9 and the state letter at 11. An
  // empty line finds no `)` and counts as not gone, so a polling caller looks again.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildProcess, OutputsStatusAndInput) {
  auto r = run_bounded_no_input(sh("printf 'one\\ntwo\\n'"), 10s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "one\ntwo\n");
  EXPECT_EQ(r->err, "");

  r = run_bounded_no_input(sh("echo out; echo err >&2; exit 3"), 10s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exited());
  EXPECT_EQ(r->code(), 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  // `$$` is the shell's own pid, so the shell kills itself. That is still a successful run: the
  // signal is in the result and the code reads -1.
  r = run_bounded_no_input(sh("kill -KILL $$"), 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal(), SIGKILL);
  EXPECT_EQ(r->code(), -1);

  // Several megabytes each way, every byte kept.
  r = run_bounded_no_input(sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"), 30s);
  ASSERT_TRUE(r);
  // Both sizes are far above what a pipe holds by default, so the child could not finish unless
  // its outputs were read while it runs.
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 2000000u);

  r = run_bounded_with_input(Command("cat"), "fed\x00bytes"s, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "fed\x00bytes"s);

  // Input it never reads: the broken pipe is no error.
  r = run_bounded_with_input(Command("true"), std::string(8 << 20, 'x'), 10s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->success());

  // Without input the child reads the null device.
  r = run_bounded_no_input(Command("cat"), 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
}

TEST(ChildProcess, CapsDropTheRestButDrainIt) {
  Command c = sh("head -c 1000000 /dev/zero; echo tail >&2");
  // The caps limit what is kept, not what is read. If reading stopped at 10 bytes, `head` would
  // block on a full pipe and `echo tail` would not run; getting `ta`, the first 2 bytes of `tail`,
  // shows that the rest was drained.
  c.stdout_cap = 10;
  c.stderr_cap = 2;
  auto r = run_bounded_no_input(c, 10s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 10u);
  EXPECT_TRUE(r->out_capped);
  EXPECT_EQ(r->err, "ta");
  EXPECT_TRUE(r->err_capped);
}

TEST(ChildProcess, EnvironmentAndWorkingDirectory) {
  Command env("env");
  env.env["DROPPED"] = "yes";
  // Clearing drops entries set earlier on the command as well as inherited ones: `DROPPED` is
  // missing from the output below. Variables the child needs must therefore be set after this
  // call.
  Command c = clear_child_environment(env);
  c.env["FOO"] = "bar";
  c.env["PATH"] = "/usr/bin:/bin";
  auto r = run_bounded_no_input(c, 10s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, "FOO=bar\nPATH=/usr/bin:/bin\n");

  ::setenv("HALVORIX_CHILD_TEST", "inherited", 1);
  r = run_bounded_no_input(sh("echo \"$HALVORIX_CHILD_TEST\""), 10s);
  EXPECT_EQ(r->out, "inherited\n");
  Command removed = sh("echo \"[$HALVORIX_CHILD_TEST]\"");
  // An entry without a value takes an inherited variable away from the child. The brackets in the
  // script make the empty expansion visible.
  removed.env["HALVORIX_CHILD_TEST"] = std::nullopt;
  r = run_bounded_no_input(removed, 10s);
  EXPECT_EQ(r->out, "[]\n");
  ::unsetenv("HALVORIX_CHILD_TEST");

  Command pwd("pwd");
  pwd.cwd = "/tmp";
  r = run_bounded_no_input(pwd, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/tmp\n");
}

// A child leads its own process group; asked to, its own session too.
TEST(ChildProcess, GroupOrSessionOfItsOwn) {
  // The four `_` skip pid, name, state and parent in the stat line, leaving group and session.
  // `read` is built into the shell, so `/proc/self` is the shell itself and its `$$` can be
  // compared with both.
  const std::string ids = "read -r _ _ _ _ g s _ < /proc/self/stat; echo \"$$ $g $s\"";
  for (bool own : {false, true}) {
    Command c = sh(ids);
    c.own_session = own;
    auto r = run_bounded_no_input(c, 10s);
    ASSERT_TRUE(r) << r.error().to_string();
    int pid = 0, group = 0, session = 0;
    ASSERT_EQ(std::sscanf(r->out.c_str(), "%d %d %d", &pid, &group, &session), 3) << r->out;
    EXPECT_EQ(group, pid);
    if (own) EXPECT_EQ(session, pid);
    else EXPECT_EQ(session, ::getsid(0));
  }
}

TEST(ChildProcess, StartFailuresNameTheRun) {
  // Compared again after the failed start, to show that a child that did not start leaves no entry
  // in the live set.
  const auto before = live_process_groups();
  auto r = run_bounded_no_input(Command("halvorix-no-such-program", {"a"}), 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "starting halvorix-no-such-program a");
  EXPECT_EQ(r.error().os_errno(), ENOENT);
  EXPECT_EQ(live_process_groups(), before);

  // A working directory that does not exist is also a start failure, and the message names the
  // command rather than the directory.
  Command elsewhere("true");
  elsewhere.cwd = "/nonexistent/dir";
  r = run_bounded_no_input(elsewhere, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "starting true");
}

TEST(ChildProcess, TargetText) {
  // The text is the program's last path component and its leading arguments: the first case keeps
  // six and drops `refs/b` and `refs/c`. A byte that is not valid UTF-8 becomes U+FFFD, written
  // here as EF BF BD.
  struct Case {
    Command c;
    std::string text;
  } cases[] = {
      {Command("git", {"-C", "/repo", "fetch", "--prune", "origin", "refs/a", "refs/b", "refs/c"}),
       "git -C /repo fetch --prune origin refs/a"},
      {Command("/usr/bin/git", {"status"}), "git status"},
      {Command("/usr/bin/git"), "git"},
      {Command("tool\xFF", {"a\xC3"}), "tool\xEF\xBF\xBD a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_target_text(c.c), c.text);
}

TEST(ChildProcess, StoppedAtTheDeadline) {
  const auto start = Clock::now();
  auto r = run_bounded_no_input(Command("sleep", {"100"}), 1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "sleep 100: stopped at its deadline (1 s)");
  ASSERT_TRUE(r.error().payload_as<StoppedAtDeadline>());
  EXPECT_EQ(r.error().payload_as<StoppedAtDeadline>()->secs, 1u);
  EXPECT_GE(took, 1s);
  // `sleep` ends on TERM, so the run must return well before the 5 s that a process ignoring TERM
  // is given.
  EXPECT_LT(took, 4s);

  // The text shows whole seconds and does not cut the fraction off: 1500 ms reads as 2 s.
  r = run_bounded_no_input(Command("sleep", {"100"}), 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "sleep 100: stopped at its deadline (2 s)");
}

// The slow cases run side by side: each waits out one of the 5 s limits.
TEST(ChildProcess, WhatItLeavesBehindIsStopped) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("halvorix-child-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string pid_file = (dir / "grandchild").string();

  // Ignores TERM, with a grandchild that ignores it too: KILL about 5 s on.
  auto stubborn = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    // An ignored signal stays ignored across fork and exec, so the background `sleep` inherits the
    // trap. Its pid goes through a file because the run itself ends in an error, and `wait` keeps
    // the shell alive until it is killed.
    auto r = run_bounded_no_input(sh("trap '' TERM; sleep 100 & echo $! > " + pid_file + "; wait"), 1s);
    return std::pair(std::move(r), Clock::now() - start);
  });
  // A background process keeps both outputs open after the child ended.
  auto holds_stdout = std::async(std::launch::async, [] { return run_bounded_no_input(sh("sleep 60 & echo hi"), 30s); });
  // It holds only standard error: after 5 s the group is killed, and the run
  // succeeds with what was read.
  auto holds_stderr = std::async(std::launch::async, [] {
    return run_bounded_no_input(sh("sleep 60 >/dev/null & echo hi; echo partial >&2"), 30s);
  });
  // The holder left the group, so killing the group does not free the pipe.
  auto escaped = std::async(std::launch::async, [] {
    return run_bounded_no_input(sh("setsid sleep 8 >/dev/null & echo hi"), 30s);
  });

  auto [r, took] = stubborn.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "sh -c trap '' TERM; sleep 100 & echo $! > " + pid_file + "; wait: stopped at its deadline (1 s)");
  // 1 s of deadline plus the 5 s between TERM and KILL gives the lower bound of 6 s.
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 9s);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  // If the file could not be read the pid would stay 0, and `process_gone(0)` is true because
  // `/proc/0` does not exist; the check below would then pass without testing anything.
  ASSERT_GT(grandchild, 1);
  // The shell was the parent, so once it is dead the test cannot wait for the grandchild and polls
  // instead, for about 1 s at most (100 times 10 ms).
  for (int i = 0; i < 100 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild));

  auto out = holds_stdout.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "sh -c sleep 60 & echo hi: its output could not be read in full (5 s after it ended; something it "
            "started holds the pipe open)");

  auto err = holds_stderr.get();
  ASSERT_TRUE(err) << err.error().to_string();
  EXPECT_EQ(err->out, "hi\n");
  EXPECT_EQ(err->err, "partial\n");

  auto note = escaped.get();
  ASSERT_TRUE(note) << note.error().to_string();
  EXPECT_EQ(note->out, "hi\n");
  // The escaped `sleep 8` outlives the 5 s limit and still holds standard error, so a fixed note
  // takes the place of that output. Standard output was complete, which is why the run succeeds.
  EXPECT_EQ(note->err, stderr_not_read_note);
  EXPECT_EQ(note->err.size(), 61u);
  std::filesystem::remove_all(dir);
}

TEST(ProcessGroups, SignalsAndTheLiveSet) {
  EXPECT_EQ(stop_all_process_groups(), 0u);
  // Groups 0 and 1 are refused whatever the signal: to `kill`, 0 means the caller's own group, and
  // the negated 1 means every process it may signal.
  for (const char* name : {"TERM", "KILL", "0", "HUP"}) {
    EXPECT_FALSE(signal_process_group(0, name));
    EXPECT_FALSE(signal_process_group(1, name));
  }

  // A named signal goes through the kill program; the run is listed while it lasts.
  auto run = std::async(std::launch::async, [] {
    // The label belongs to the thread that makes the call, and the report below is asked for by
    // this label.
    ThreadLabelScope label("group test");
    return run_bounded_no_input(Command("/bin/sleep", {"30"}), 30s);
  });
  std::vector<int32_t> groups;
  for (int i = 0; i < 500 && groups.empty(); ++i) {
    groups = live_process_groups();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(groups.size(), 1u);
  auto listed = outbound_calls_report("group test");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, "sleep");
  EXPECT_EQ(listed[0].target, "sleep 30");
  // Signal 0 delivers nothing and just tests that the group exists, so the `sleep` is still there
  // for the HUP that ends it.
  EXPECT_TRUE(signal_process_group(groups[0], "0"));
  EXPECT_TRUE(signal_process_group(groups[0], "HUP"));
  auto r = run.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal(), SIGHUP);
  EXPECT_TRUE(live_process_groups().empty());
  EXPECT_TRUE(outbound_calls_report("group test").empty());
  EXPECT_FALSE(signal_process_group(groups[0], "NOSUCHSIGNAL"));

  // The watchdog's stop: TERM to every live group.
  run = std::async(std::launch::async, [] { return run_bounded_no_input(Command("sleep", {"30"}), 30s); });
  while (live_process_groups().empty()) std::this_thread::sleep_for(2ms);
  // The return value counts the groups signalled, here the single `sleep`.
  EXPECT_EQ(stop_all_process_groups(), 1u);
  r = run.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal(), SIGTERM);
}

}  // namespace halvorix::bound::child_process_test
