#include "exec/script_texts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exec/pids_room.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::script_texts_test {

using fixtures::bash;

TEST(ShellQuote, WrapsAndEscapesSingleQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"'''", "''\\'''\\'''\\'''"},
      {"a\nb", "'a\nb'"},
      {"$(x) `y` \"z\" \\", "'$(x) `y` \"z\" \\'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
  EXPECT_EQ(replace_char("a.b.c", '.', "::"), "a::b::c");
}

// Every value comes back from a real shell exactly as it went in.
TEST(ShellQuote, ShellReadsEveryValueBackAsData) {
  testing::TempDir dir;
  const std::string values[] = {"",          "it's",       "two words", "$(touch pwned)", "`touch pwned`",
                                "a\nb\n",    "\"q\" \\ $HOME", "''",        "-n",             "*"};
  for (const std::string& v : values) {
    const auto r = bash(fmt::format("cd {} && printf '%s' {}", shell_quote(dir.path().string()), shell_quote(v)));
    EXPECT_EQ(r.out, v);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(ScriptTexts, EndMarkersAvoidTheScript) {
  const pid_t pid = ::getpid();
  const std::string first = fmt::format("__HALVORIX_END_{}__", pid);
  const std::string second = fmt::format("__HALVORIX_END_{}_1__", pid);
  EXPECT_EQ(job_end_marker("echo hi"), first);
  EXPECT_EQ(job_end_marker("echo " + first), second);
  EXPECT_EQ(job_end_marker(first + second), fmt::format("__HALVORIX_END_{}_2__", pid));
  EXPECT_EQ(here_doc_marker("x"), "HALVORIX_SCRIPT_END");
  EXPECT_EQ(here_doc_marker("echo HALVORIX_SCRIPT_END"), "HALVORIX_SCRIPT_END_1");
  EXPECT_EQ(kept_end_marker("x"), fmt::format("__HALVORIX_KEEP_{}__", pid));
}

TEST(ScriptTexts, JobWrapperPlacesMarkAndDirQuoted) {
  const std::string t = wrap_job_script("true\n", WrappedJob{"/w/it's", "cli1.2.3"});
  EXPECT_TRUE(t.starts_with(
      "[ -n \"$HALVORIX_HOLD\" ] || { export HALVORIX_HOLD='cli1.2.3'; exec \"$BASH\" --noprofile --norc -s; }\n{\n"));
  EXPECT_NE(t.find("HALVORIX_JOB='cli1.2.3' bash -lc \"$s\" bash </dev/null 9<&- &\n"), std::string::npos);
  EXPECT_NE(t.find("\nreap '/w/it'\\''s' 'cli1.2.3' && "), std::string::npos);
  const std::string plain = wrap_job_script("true\n", std::nullopt);
  EXPECT_TRUE(plain.starts_with("{\nif [ \"${BASH_VERSINFO[0]:-0}\" -ge 5 ] 2>/dev/null; then\n"));
  EXPECT_NE(plain.find("\nelif command -v sed"), std::string::npos);
  EXPECT_NE(plain.find("kill -KILL -- -$w\n\nexit $c\n}\ntrue\n"), std::string::npos);
  // A script too large for one argument reaches the login shell on a pipe.
  const std::string large = wrap_job_script(std::string(70000, '#') + "\ntrue\n", std::nullopt);
  EXPECT_NE(large.find("bash -ls < <(printf %s \"$s\") 9<&- &\n"), std::string::npos);
}

// The wrapped job runs with the script exactly as given: read whole by a
// bash of version 5 or later, through sed on an older one and, on an older
// one without sed, through the read loop; as an argument of the login shell,
// or on its standard input when it is too large for an argument.
TEST(ScriptTexts, JobWrapperRunsTheScriptWithOrWithoutSed) {
  testing::TempDir bin;
  std::filesystem::create_symlink("/bin/bash", bin.path() / "bash");
  const std::string large(70000, '#');
  const std::string scripts[] = {
      // Nor does it get the wrapper's descriptor 9.
      "printf '%s|' \"$0\" one 'it'\\''s'; echo; read -r x || echo no-stdin; { : <&9; } 2>/dev/null && echo fd-9; exit 3\n",
      "printf 'no newline at the end'; exit 3",
      "cat <<'E'\n  keeps  blanks\\n\n\xc3\xa9t\xc3\xa9 \\ \r\nE\nexit 3\n",
      large + "\nprintf '%s|' \"$0\" large; read -r x || echo no-stdin; { : <&9; } 2>/dev/null && echo fd-9; exit 3\n",
  };
  const std::string want[] = {"bash|one|it's|\nno-stdin\n", "no newline at the end",
                              "  keeps  blanks\\n\n\xc3\xa9t\xc3\xa9 \\ \r\n", "bash|large|no-stdin\n"};
  for (size_t i = 0; i < std::size(scripts); ++i) {
    const std::string text = wrap_job_script(scripts[i], std::nullopt);
    // As an older bash takes it: the version test made to fail.
    std::string older = text;
    older.replace(older.find("-ge 5 ]"), 7, "-ge 99 ]");
    struct Way {
      const std::string& text;
      bool sed;
      const char* name;
    } ways[] = {{text, true, "whole"}, {older, true, "with sed"}, {older, false, "without sed"}};
    for (const Way& way : ways) {
      std::map<std::string, std::optional<std::string>> env;
      env["LANG"] = "C.UTF-8";
      if (!way.sed) env["PATH"] = bin.path().string();
      const RunResult r = fixtures::wrapped_run(way.text, env);
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.code, 3);
      // Standard output comes first; a machine without sed lacks more (its complaints follow).
      EXPECT_TRUE(r.output.starts_with(want[i])) << r.output.substr(0, 300) << " " << way.name;
      if (way.sed) {
        EXPECT_EQ(r.output, want[i]) << way.name;
      }
    }
  }
}

TEST(ScriptTexts, SignalledLineOnlyForAStopFromOutside) {
  // A TERM or KILL the job gets from elsewhere is said as the wrapper's line.
  const RunResult outside = fixtures::wrapped_run(wrap_job_script("kill -TERM $$\n", std::nullopt));
  EXPECT_EQ(outside.code, 143);
  EXPECT_TRUE(outside.output.starts_with("halvorix: signalled: 15\n")) << outside.output;
  const RunResult killed = fixtures::wrapped_run(wrap_job_script("kill -KILL $$\n", std::nullopt));
  EXPECT_EQ(killed.code, 137);
  EXPECT_TRUE(killed.output.starts_with("halvorix: signalled: 9\n")) << killed.output;
  // The runner's own stop closes standard input: no such line.
  const RunResult stopped =
      fixtures::wrapped_run(wrap_job_script("sleep 30; echo never\n", std::nullopt), {}, std::chrono::seconds(1));
  EXPECT_FALSE(stopped.exited);
  EXPECT_FALSE(stopped.killed_hard);
  EXPECT_NE(stopped.code, 255) << stopped.output;  // never a lost status passed on as -1
  EXPECT_TRUE(stopped.output.ends_with("\nhalvorix: killed at the deadline (1s)\n")) << stopped.output;
  EXPECT_EQ(stopped.output.find("signalled"), std::string::npos);
  // A job that takes its time over the stop is waited for to its end.
  const RunResult slow = fixtures::wrapped_run(
      wrap_job_script("trap 'sleep 0.5; echo done; exit 5' TERM\nsleep 30 & wait\n", std::nullopt), {},
      std::chrono::seconds(1));
  EXPECT_EQ(slow.code, 5) << slow.output;
  EXPECT_TRUE(slow.output.starts_with("done\n")) << slow.output;
}

// A job that fills its room (its pids limit) leaves the wrapper no fork of
// its own: its waits and its end still run, so the run reports the job's own
// code. The job starts 8 processes that take no TERM, then its shell waits
// on a fifo (a wait that forks nothing). Once it waits there, the room's
// limit is put below its count, so the room stays full after the job's shell
// ends, as a fork bomb would keep it:
// - processes in the job's group: the wrapper's KILL after its wait ends
//   them, and nothing is left running when the run ends;
// - processes that left the group (their own sessions): the room stays full
//   through the wrapper's reap, whose forks fail, and the wrapper still ends
//   with the job's code; the room's end kills them.
TEST(ScriptTexts, AJobThatFillsItsRoomEndsWithItsOwnCode) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* start;  // how the job starts each of its processes
    bool gone_at_end;   // none of them runs when the run ends
  };
  const Case cases[] = {
      {"in its group", "sleep 1000 &", true},
      {"left its group", "setsid sleep 1000 &", false},
  };
  fixtures::quiet_home();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> made =
        make_pids_room(fmt::format("script-texts-test-{}-{}", ::getpid(), c.gone_at_end), 64);
    if (!made) GTEST_SKIP() << "no pids controller this test may write";
    const fs::path room(*made);
    struct End {
      std::string room;
      ~End() {
        if (fs::exists(room)) (void)end_pids_room(room);
      }
    } end{room.string()};
    // Processes in the room that still run (a killed one stays there, a zombie, until init collects it).
    auto running = [&] {
      std::ifstream in(room / "cgroup.procs");
      std::vector<std::string> out;
      for (long pid; in >> pid;) {
        std::ifstream stat_in(fmt::format("/proc/{}/stat", pid));
        std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
          out.push_back(fmt::format("{}:{}", pid, stat.substr(close + 2, 1)));
      }
      return out;
    };

    testing::TempDir dir;
    const fs::path go = dir.path() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const std::string script = fmt::format(
        "trap '' TERM; i=0; while [ $i -lt 8 ]; do {} i=$((i + 1)); done; read -r _ < {}; exit 7\n", c.start,
        shell_quote(go.string()));
    const std::string mark = fmt::format("script-texts-test.{}.1", ::getpid());
    // The limit then is the 8 processes and the wrapper: they alone fill it.
    bool full = false;
    std::atomic<bool> ended = false;
    std::thread release([&] {
      int fd = -1;
      (void)testing::eventually([&] { return (fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0 || ended; },
                                std::chrono::seconds(120));
      if (fd < 0) return;
      uint64_t now = 0;
      std::ifstream(room / "pids.current") >> now;
      full = now > 9 && static_cast<bool>(std::ofstream(room / "pids.max") << 9 << std::flush);
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    });
    std::vector<std::string> words = pids_room_wrapper(room.string());
    words.insert(words.end(), {"bash", "--noprofile", "--norc", "-s"});
    ProcessRun run;
    run.command = bound::Command(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    run.command.cwd = dir.path().string();
    run.command.env["HALVORIX_HOLD"] = mark;
    run.input = wrap_job_script(script, WrappedJob{dir.path().string(), mark});
    run.limit = std::chrono::seconds(300);
    run.cancel = seam::new_cancel();
    run.keep_stdin_open = true;
    auto r = run_process(run);
    ended = true;
    release.join();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(full) << "the room's limit was not lowered";
    EXPECT_TRUE(r->exited) << r->output;
    EXPECT_EQ(r->code, 7) << r->output;
    if (c.gone_at_end) {
      EXPECT_EQ(running(), std::vector<std::string>{}) << "left running after the run";
    }
    (void)end_pids_room(room.string());
    EXPECT_FALSE(fs::exists(room));
  }
}

TEST(ScriptTexts, HereDocAndKeptScript) {
  testing::TempDir dir;
  auto here = bash(here_doc_script("bash", "echo HALVORIX_SCRIPT_END; read -r x || echo no-stdin\n"));
  EXPECT_EQ(here.out, "HALVORIX_SCRIPT_END\nno-stdin\n");

  const auto exit_file = dir.path() / "it's exit";
  auto kept = bash("", kept_script("echo kept; exit 7\n", exit_file.string(), std::nullopt));
  EXPECT_EQ(kept.code(), 7);
  EXPECT_EQ(kept.out, "kept\n");
  EXPECT_EQ(fixtures::read_file(exit_file), "7\n");

  auto wrapped = bash("", kept_script("echo wrapped; exit 4\n", exit_file.string(), std::string("bash -s")));
  EXPECT_EQ(wrapped.code(), 4);
  EXPECT_EQ(wrapped.out, "wrapped\n");
  EXPECT_EQ(fixtures::read_file(exit_file), "4\n");
  EXPECT_EQ(temp_name_suffix(std::nullopt), std::to_string(::getpid()));
  EXPECT_EQ(temp_name_suffix(std::string_view("x")), "x");
}

}  // namespace halvorix::exec::script_texts_test
