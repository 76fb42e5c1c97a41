/*
 * Tests the bash script that wraps a job's body, mostly by running it and reading its output and
 * exit status. The fixture builds a script from a machine, a request, an environment and a CPU
 * grant, then feeds it to bash on standard input. The script lowers its priority, sets up a clean
 * environment, enters the work directory, runs the body and adds a line of measurements, which the
 * tests strip before comparing output. The last tests check the toolchain warm-up and the
 * environment prelude directly.
 */
#include "exec/job_script.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/utf8.hpp"
#include "exec/job_meter.hpp"
#include "exec/run_as_prelude.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::job_script_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

struct JobScriptFixture : ::testing::Test {
  // Declared before the machine, whose initializer uses this path.
  testing::TempDir dir{"halvorix-job-script"};
  // The lease tables are shared by the whole process and keyed by machine, so a unique name keeps
  // tests from seeing each other's entries.
  MachineBackend machine{fixtures::unique_name("here"), fixtures::local_entry(dir.path() / "work")};
  RunRequest req;

  void SetUp() override {
    req.name = "acme/job-1";
    req.tenant = "acme";
    // The trailing slash matters: the tests form file names by appending straight to this string.
    req.dir = (dir.path() / "work" / "acme" / "job-1").string() + "/";
  }

  // A failed build is reported as a test failure and yields an empty script, so the caller goes on
  // without reading a missing value.
  std::string script(std::string_view body, const Env& env = {}, std::optional<CpuGrant> grant = std::nullopt) {
    auto text = job_script(machine, req, body, env, "12.1700000000.3", grant);
    EXPECT_TRUE(text) << text.error().to_string();
    return text ? *text : std::string();
  }
  // Runs the script as the runner does: bash reading it from standard input.
  bound::Finished run(const std::string& text, std::map<std::string, std::optional<std::string>> env = {}) {
    return fixtures::bash("", text, std::move(env));
  }
};

TEST_F(JobScriptFixture, ValuesArriveAsData) {
  // Each value would do something if the shell ever read it as code: end a quote, run a command or
  // start a new line.
  const Env env = {
      {"QUOTES", "it's \"quoted\" \\ back"},
      {"SUBST", "$(touch pwned) `touch pwned2` ${HOME}"},
      {"LINES", "first\nsecond; touch pwned3"},
      {"EMPTY", ""},
  };
  // printf repeats its format for each argument, which gives one bracketed item per value.
  // ${OUTSIDE-gone} prints "gone" only if the variable is unset, so it shows whether the runner's
  // environment leaks in.
  const std::string text =
      script("printf '[%s]\\n' \"$QUOTES\" \"$SUBST\" \"$LINES\" \"$EMPTY\" \"$HALVORIX_JOB\" \"$HALVORIX_CPUS\" "
             "\"$CARGO_BUILD_JOBS\" \"${OUTSIDE-gone}\" \"$PWD\"\n",
             env, CpuGrant{std::nullopt, RunningShare{1.0, 0, false}, false});
  auto done = run(text, {{"OUTSIDE", "daemon secret"}});
  EXPECT_EQ(done.code(), 0) << done.out;
  std::string output = done.out;
  std::optional<JobReading> reading;
  // This takes the measurement line out of the text and fills in the reading, so that what remains
  // can be compared exactly.
  read_res_line(output, reading);
  // The share of 0 CPUs comes through as 1 in both variables. $PWD has no trailing slash, so one
  // character is cut from the request's directory.
  EXPECT_EQ(output, "halvorix-phase: run\n[it's \"quoted\" \\ back]\n[$(touch pwned) `touch pwned2` ${HOME}]\n"
                    "[first\nsecond; touch pwned3]\n[]\n[12.1700000000.3]\n[1]\n[1]\n[gone]\n[" +
                        req.dir.substr(0, req.dir.size() - 1) + "]\n");
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->how, "outside");
  EXPECT_GT(reading->vcpus.value_or(0), 0u);
  // The body runs in the work directory, so a command hidden in a value would have left its file
  // here.
  for (const char* file : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(fs::path(req.dir) / file));
  // The machine's OOM count is kept where the work directory says.
  const std::string oom = fixtures::read_file(req.dir + ".halvorix-oom");
  // Not every kernel has this counter, so the content is checked only where it does. It must be
  // digits followed by a single newline.
  if (fixtures::read_file("/proc/vmstat").find("\noom_kill ") != std::string::npos) {
    EXPECT_TRUE(oom.size() > 1 && oom.ends_with('\n') &&
                oom.find_first_not_of("0123456789") == oom.size() - 1)
        << oom;
  }
  // A snapshot that cannot be written leaves no line in the job's output.
  fs::remove(req.dir + ".halvorix-oom");
  // A directory in the file's place makes the redirection fail, even for root.
  fs::create_directories(req.dir + ".halvorix-oom");
  auto unwritable = run(script("echo body\n"));
  EXPECT_EQ(unwritable.code(), 0);
  std::string said = unwritable.out;
  read_res_line(said, reading);
  EXPECT_EQ(said, "halvorix-phase: run\nbody\n");

  // A name goes into the script unquoted, so one that is not a plain shell identifier is refused
  // before any text is made, even if it is empty.
  for (std::string bad : {"1X", "A-B", "A B", "X;touch pwned", "", "\xC3\x89"}) {
    auto refused = job_script(machine, req, "true\n", Env{{bad, "v"}}, "1.2.3", std::nullopt);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(), "`" + bad + "` is not an environment variable name");
  }
}

TEST_F(JobScriptFixture, BodyRunsStrictWithoutInput) {
  // The body stops at the first failing command, and that command's status becomes the script's.
  auto failed = run(script("echo before\nfalse\necho after\n"));
  EXPECT_EQ(failed.code(), 1);
  EXPECT_NE(failed.out.find("before\n"), std::string::npos);
  EXPECT_EQ(failed.out.find("after"), std::string::npos);
  EXPECT_NE(failed.out.find("halvorix-res: how=outside"), std::string::npos);  // said after a failure too

  // A failure at the head of a pipeline counts too; without pipefail the status of true would hide
  // it.
  auto piped = run(script("false | true\necho after\n"));
  EXPECT_EQ(piped.code(), 1);

  // Standard input is /dev/null: a body that reads it does not take the rest of the script.
  auto reads = run(script("cat\necho 'HALVORIX_SCRIPT_END'\nawk '{print $19}' /proc/self/stat\n"));
  EXPECT_EQ(reads.code(), 0) << reads.out;
  // cat meets the end of its input at once, so nothing may stand between the phase line and the
  // echo. Printing the here-document's end word must not cut the script short either.
  const std::string_view marker = "halvorix-phase: run\nHALVORIX_SCRIPT_END\n";
  const size_t at = reads.out.find(marker);
  ASSERT_NE(at, std::string::npos) << reads.out;
  // Field 19 of /proc/self/stat is the niceness. 10 is what a job without a grant gets.
  EXPECT_GE(std::stoi(reads.out.substr(at + marker.size())), 10);  // the body runs at a lowered priority

  // The body goes as the child's argument where it fits one, else as a
  // here-document; either way its lines keep their numbers and its name.
  EXPECT_NE(script("true\n").find("\"$BASH\" -eo pipefail -c 'exec 3<&-\ntrue\n' /dev/fd/3 </dev/null\n"),
            std::string::npos);
  // One comment line of 70002 bytes pushes the body past what is passed as an argument, while
  // moving its commands down by just one line.
  const std::string filler = "#" + std::string(70000, '.') + "\n";
  // The body contains the usual end word, so a suffix is added to get a delimiter that cannot end
  // the here-document early.
  EXPECT_NE(script(filler + "echo HALVORIX_SCRIPT_END\n").find("3<<'HALVORIX_SCRIPT_END_1'"), std::string::npos);
  for (const std::string& lead : {std::string(), filler}) {
    auto missing = run(script(lead + "echo \"it's\"\nno_such_command_here\n"));
    EXPECT_EQ(missing.code(), 127);
    // The failing command is the body's second line, but a line that closes descriptor 3 stands
    // ahead of the body, so bash reports 3. The filler adds one more and gives 4.
    EXPECT_NE(missing.out.find("it's\n/dev/fd/3: line " + std::to_string(lead.empty() ? 3 : 4) +
                               ": no_such_command_here: command not found\n"),
              std::string::npos)
        << missing.out.substr(0, 300);
  }

  // A work directory that cannot be made is the infrastructure's failure.
  req.dir = "/dev/null/job";
  // Nothing can be created below /dev/null, whoever runs the test. Status 97 sets this apart from
  // a failure of the body, which must not start at all.
  auto no_dir = run(script("echo never\n"));
  EXPECT_EQ(no_dir.code(), 97);
  EXPECT_EQ(no_dir.out.find("never"), std::string::npos);
}

TEST_F(JobScriptFixture, NicenessAndGrant) {
  struct Case {
    std::optional<CpuGrant> grant;
    int nice;
  };
  // The niceness stays between 10 and 19: 5 is raised to 10, 25 is cut to 19 and 14 is kept. A
  // grant that names none gets 10, like no grant at all.
  const std::vector<Case> cases = {
      {std::nullopt, 10},
      {CpuGrant{5, RunningShare{}, false}, 10},
      {CpuGrant{25, RunningShare{}, false}, 19},
      {CpuGrant{14, RunningShare{}, false}, 14},
      {CpuGrant{std::nullopt, RunningShare{}, true}, 10},
  };
  for (const auto& c : cases) {
    const std::string text = script("true\n", {}, c.grant);
    // renice runs in the background beside ionice, and the wait makes sure both are done before
    // the script goes on. Under autogrouping niceness counts only within a session, so the group
    // gets the same value. Failures of these steps are silenced and do not stop the job.
    EXPECT_TRUE(text.starts_with(fmt::format("exec 2>&1\nrenice -n {0} -p $$ >/dev/null 2>&1 &\nionice -c 2 -n 7 -p $$ "
                                             ">/dev/null 2>&1; wait\n{{ echo {0} > /proc/self/autogroup; }} 2>/dev/null\n",
                                             c.nice)))
        << text.substr(0, 200);
    // With a grant, the first export of HALVORIX_CPUS found has to be the one that sets 1; without
    // a grant there must be none.
    EXPECT_EQ(text.find("export HALVORIX_CPUS"), c.grant ? text.find("export HALVORIX_CPUS=1\n") : std::string::npos);
  }
  auto prelude = run_as_prelude(machine.entry);
  ASSERT_TRUE(prelude);
  // The prelude drops every exported variable, so the job's own must come after it or they would
  // be lost.
  EXPECT_NE(script("true\n").find(*prelude + "export HALVORIX_JOB='12.1700000000.3'\n"), std::string::npos);

  // The record lists CPUs before weight, the reverse of RunningShare. The grant's last flag
  // decides between "cgroup" and "nice".
  EXPECT_EQ(job_cpu_record(CpuGrant{std::nullopt, RunningShare{2.5, 3, true}, true}),
            (core::Cpu{3, 2.5, "cgroup", std::nullopt}));
  EXPECT_EQ(job_cpu_record(CpuGrant{12, RunningShare{1, 1, false}, false}), (core::Cpu{1, 1, "nice", std::nullopt}));
}

TEST_F(JobScriptFixture, LeasedWorkDirGuard) {
  const Lease lease{"acme/job-1", req.dir};
  machine.adopt(lease);
  // Adopting the lease entered an id for this machine and directory. It is copied out, and the
  // lock is released at the end of the statement.
  auto held = machine_tables().slot_owner.lock()->at(SlotKey{machine.machine_key(), req.dir});
  const std::string lease_file = req.dir + ".halvorix-lease";

  // The job that fails after another job took its work dir: the infrastructure's failure.
  auto taken = run(script("echo other > " + lease_file + "\nexit 3\n"));
  EXPECT_EQ(taken.code(), 97) << taken.out;
  EXPECT_NE(taken.out.find("halvorix: infra: into a lease conflict: another job claimed its work dir while it ran\n"),
            std::string::npos);
  // One that succeeds is never changed, and one that fails with its own lease keeps its status.
  EXPECT_EQ(run(script("echo other > " + lease_file + "\n")).code(), 0);
  auto own = run(script("exit 3\n"));
  EXPECT_EQ(own.code(), 3);
  // The earlier runs left "other" in the file, so finding the id again shows that the script
  // writes it anew at each start.
  EXPECT_EQ(fixtures::read_file(lease_file), held + "\n");

  // A leased directory without a lease id is only touched.
  machine_tables().slot_owner.lock()->erase(SlotKey{machine.machine_key(), req.dir});
  // (inside the body's argument, its quotes quoted again)
  EXPECT_NE(script("true\n").find("touch '\\''" + lease_file + "'\\'' 2>/dev/null\n"), std::string::npos);
  // Once released, the directory counts as unleased and the script does not mention the lease file
  // at all.
  machine.release(lease);
  EXPECT_EQ(script("true\n").find(".halvorix-lease"), std::string::npos);
}

TEST_F(JobScriptFixture, RemoteJobsGetTheSampler) {
  config::Backend ssh;
  ssh.kind = config::Kind::ssh;
  ssh.host = "box.lan";
  ssh.workdir = "/w";
  MachineBackend remote(fixtures::unique_name("box"), ssh);
  auto text = job_script(remote, req, "exit 4\n", {}, "1.2.3", std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("exec 2>&1\nif [ \"${BASH_VERSINFO[0]:-0}\" -gt 4 ]"));
  // A remote job gets neither the priority steps nor the outside measurement that local scripts
  // carry.
  EXPECT_EQ(text->find("renice"), std::string::npos);
  EXPECT_EQ(text->find("how=outside"), std::string::npos);
  // Run here all the same: the sampler's line comes, and the body's status stands.
  req.dir = (dir.path() / "remote").string() + "/";
  // The script has the work directory written into it, so it is built again after the directory
  // changes. The first text names a remote folder and is only read, not run.
  auto here = job_script(remote, req, "sh -c 'exit 4'\n", {}, "1.2.3", std::nullopt);
  ASSERT_TRUE(here);
  auto done = run(*here);
  EXPECT_EQ(done.code(), 4) << done.out;
  std::string output = done.out;
  std::optional<JobReading> reading;
  read_res_line(output, reading);
  ASSERT_TRUE(reading) << done.out;
  EXPECT_NE(reading->how, "outside");
}

TEST(SetupLock, WarmsAPinnedToolchainUnderALock) {
  // Under the lock one job at a time has rustup resolve the pinned toolchain, so parallel jobs do
  // not all install it. Where neither flock nor lockf exists it runs unlocked. The redirect from
  // /dev/null keeps it from reading the rest of the script, and "|| :" lets the job go on if it
  // fails. The phase line is printed in either case.
  EXPECT_EQ(setup_lock_script("env -u HALVORIX_CACHE_CRED"),
            "if { [ -f rust-toolchain.toml ] || [ -f rust-toolchain ]; } && command -v rustup >/dev/null 2>&1 ; then\n"
            "  __hvx_l=\"${HOME:-$PWD}/.halvorix-setup.lock\"\n"
            "  if command -v flock >/dev/null 2>&1; then flock \"$__hvx_l\" env -u HALVORIX_CACHE_CRED bash --noprofile "
            "--norc -c 'rustc --version >/dev/null'\n"
            "  elif command -v lockf >/dev/null 2>&1; then lockf -k \"$__hvx_l\" env -u HALVORIX_CACHE_CRED bash "
            "--noprofile --norc -c 'rustc --version >/dev/null'\n"
            "  else env -u HALVORIX_CACHE_CRED bash --noprofile --norc -c 'rustc --version >/dev/null'; fi </dev/null "
            "|| :\n"
            "  unset __hvx_l\n"
            "fi\n"
            "echo 'halvorix-phase: run'\n");
  // An empty prefix must leave no gap before bash.
  EXPECT_NE(setup_lock_script("").find("flock \"$__hvx_l\" bash --noprofile"), std::string::npos);
}

TEST(RunAsPrelude, PathAndEnvironment) {
  config::Backend entry;
  // A leading "~" has to become "$HOME" outside the quotes, since a quoted tilde is not expanded.
  // /usr/bin is already listed, so it is not added again among the default folders at the end.
  entry.path = {"/opt/tools/bin", "/usr/bin", "~/.cargo/bin", "~", "/o'k"};
  // The variables are exported in name order, not in the order given here.
  entry.env = {{"B", "it's"}, {"A", "x y"}};
  auto text = run_as_prelude(entry);
  ASSERT_TRUE(text);
  const std::string_view clear_end = "for __v in $(compgen -e); do unset \"$__v\" 2>/dev/null; done\nfi\n";
  ASSERT_NE(text->find(clear_end), std::string::npos);
  EXPECT_TRUE(text->starts_with("if [ \"${BASH_VERSINFO[0]:-0}\" -gt 4 ] || { [ \"${BASH_VERSINFO[0]:-0}\" -eq 4 ] && "
                                "[ \"${BASH_VERSINFO[1]:-0}\" -ge 4 ]; }; then\nfor __v in ${!A@} ${!B@} "));
  EXPECT_EQ(text->substr(text->find(clear_end) + clear_end.size()),
            "__h=~; HOME=\"$__h\"; export HOME; unset __v __h OLDPWD\n"
            "export PATH='/opt/tools/bin':'/usr/bin':\"$HOME\"/'.cargo/bin':\"$HOME\":'/o'\\''k':\"$HOME\"/'.local/bin':"
            "'/usr/local/sbin':'/usr/local/bin':'/usr/sbin':'/sbin':'/bin'\n"
            "__u=; if [ \"${BASH_VERSINFO[0]:-0}\" -gt 4 ] || { [ \"${BASH_VERSINFO[0]:-0}\" -eq 4 ] && "
            "[ \"${BASH_VERSINFO[1]:-0}\" -ge 4 ]; }; then __u='\\u'; __u=${__u@P}; fi\n"
            "case $__u in ''|*[!A-Za-z0-9._-]*) __u=$(id -un);; esac\n"
            "USER=$__u; LOGNAME=\"$USER\"; export USER LOGNAME; unset __u\n"
            "export A='x y'\n"
            "export B='it'\\''s'\n");
  // The name comes out as `id -un` prints it, from an environment that had none.
  const auto who = fixtures::bash(fmt::format("env -i bash --noprofile --norc -c {}",
                                              shell_quote(*text + "echo \"$USER $LOGNAME\"; echo \"${__u-unset}\"\n")));
  const auto id = fixtures::bash("id -un");
  EXPECT_EQ(who.out, fmt::format("{0} {0}\nunset\n", base::trim_unicode_space(id.out))) << who.err;
  // Every exported variable is dropped, by bash itself or, on a bash before
  // 4.4, through compgen; what is not exported stays.
  std::string older = *text;
  // Raising the bounds to 99 sends today's bash down the branch for old versions. Only the first
  // version test, the one around the clearing, is changed; each replaced piece is 7 characters
  // long.
  older.replace(older.find("-gt 4 ]"), 7, "-gt 99 ]");
  older.replace(older.find("-eq 4 ]"), 7, "-eq 99 ]");
  for (const std::string& prelude : {*text, older}) {
    // The variables cover a plain name, a leading underscore, a lower-case name, an exported array
    // and one exported after the start. KEPT is not exported and must survive.
    const auto left = fixtures::bash(fmt::format(
        "env -i FOO=1 _LEAD=2 z9=3 bash --noprofile --norc -c {}",
        shell_quote("declare -ax ARR=(1 2); export LATE=4; KEPT=5\n" + prelude +
                    "compgen -e | sort | tr '\\n' ' '; echo \"${KEPT-} ${FOO-gone}\"\n")));
    EXPECT_EQ(left.out, "A B HOME LOGNAME PATH USER 5 gone\n") << left.err;
  }
  // A separate user also gets a private file mask and its own temporary folder. These come before
  // the configured variables, so a TMPDIR set there still wins.
  entry.run_as = "ci";
  auto isolated = run_as_prelude(entry);
  ASSERT_TRUE(isolated);
  EXPECT_NE(isolated->find("USER LOGNAME; unset __u\numask 077\nmkdir -p \"$HOME/.tmp\" && chmod 0700 \"$HOME/.tmp\" && "
                           "TMPDIR=\"$HOME/.tmp\" && export TMPDIR\nexport A"),
            std::string::npos);
  // One bad name refuses the whole prelude; the entry is not just skipped.
  entry.env["bad-name"] = "v";
  EXPECT_FALSE(run_as_prelude(entry));
}

}  // namespace halvorix::exec::job_script_test
