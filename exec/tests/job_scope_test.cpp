/*
 * Tests how a job is put into its own systemd user scope, from detection through to cleanup.
 * Detection reads a fake proc root and starts a trial scope. The JobScope it yields, written by
 * hand in the later tests, feeds the memory limits and the argument list. Running that list prints
 * a scope line, which the parser turns back into figures. Scripts standing in for systemd-run and
 * plain files standing in for cgroup files let the tests run without a user manager; the one test
 * that asks the real host skips itself where there is one.
 */
#include "exec/job_scope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file_read.hpp"
#include "bound/child_process.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::job_scope_test {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The parent folders are made first because an ofstream does not create them and would fail
// without a word. A file that already exists is replaced, not appended to.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The result has two layers, the read itself and whether the file exists. Both a failed read and
// an absent file come back as an empty string, so comparing with "" does not prove that the file
// is there.
std::string slurp(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  return text && *text ? **text : std::string();
}

// An executable shell script.
fs::path put_program(const fs::path& path, std::string_view body) {
  put(path, "#!/bin/sh\n" + std::string(body));
  // A file made by ofstream has no execute bit, so it could not be started without this.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // The name is kept as a pointer, so it must outlive the guard; the tests pass string literals.
  // The value is copied, because a later setenv may invalidate what getenv returned.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // A variable that was unset is unset again rather than set to empty, since detection treats the
  // two differently.
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A proc root of our own with this process's cgroup and memory.
struct FakeHost {
  // The roots in host all lie under this directory, so host is of use only while the FakeHost
  // lives.
  testing::TempDir dir{"halvorix-scope"};
  ScopeHost host;
  explicit FakeHost(std::string_view cgroup) {
    host.proc_root = (dir.path() / "proc").string();
    host.cgroup_root = (dir.path() / "cgroup").string();
    host.run_user_root = (dir.path() / "run-user").string();
    // An empty cgroup text leaves the file out altogether, which is how the case without
    // /proc/self/cgroup is made.
    if (!cgroup.empty()) put(fs::path(host.proc_root) / "self/cgroup", cgroup);
    // Made even without a cgroup file; the owner of this folder later gives the user id for the
    // runtime folder.
    fs::create_directories(fs::path(host.proc_root) / "self");
    // The kB figures are read as units of 1024 bytes: 4096000 kB becomes 4194304000 and 2048 kB
    // becomes 2097152. The MemFree line and the plus sign check that other keys are passed over
    // and a signed number is still read.
    put(fs::path(host.proc_root) / "meminfo", "MemTotal:        4096000 kB\nMemFree: 12 kB\nSwapTotal:  +2048 kB\n");
  }
};

// Only the line that starts with "0::" is the cgroup v2 one. The v1 line ahead of it and the
// carriage return at the end must not disturb the parse.
constexpr std::string_view kUserCgroup =
    "1:name=systemd:/x\n0::/user.slice/user-1000.slice/user@1000.service/app.slice/halvorix.service\r\n";

// The first word is the program and the rest are its arguments, so words must not be empty.
Result<bound::Finished> run(const Words& words, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  bound::Command cmd(words.front(), Words(words.begin() + 1, words.end()));
  return bound::run_bounded_no_input(cmd, deadline);
}

TEST(JobScope, DetectionNeedsAUserManagerUnderCgroupV2) {
  struct Case {
    std::string cgroup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "no /proc/self/cgroup: "},
      {"12:memory:/user.slice\n1:name=systemd:/user.slice/user@1000.service\n", "no cgroup v2"},
      {"0::/system.slice/halvorix.service\n",
       "the daemon does not run under a systemd user manager (its cgroup is /system.slice/halvorix.service)"},
      {"0::/user.slice/my-user@1000.service\n",
       "the daemon does not run under a systemd user manager (its cgroup is /user.slice/my-user@1000.service)"},
  };
  for (const auto& c : cases) {
    FakeHost fake(c.cgroup);
    // These cases must be refused before the trial. A program that does not exist would give a
    // different error if detection got as far as starting it.
    auto scope = detect_job_scope("systemd-run-is-never-called", fake.host);
    ASSERT_FALSE(scope) << c.cgroup;
    EXPECT_TRUE(scope.error().to_string().starts_with(c.want)) << scope.error().to_string();
  }
}

TEST(JobScope, DetectionStartsATrialScope) {
  FakeHost fake(kUserCgroup);
  const fs::path bin = fake.dir.path() / "bin";
  const fs::path args = fake.dir.path() / "args";
  // The fake records its own path and then its arguments, one per line, and its zero exit status
  // makes the trial succeed.
  put_program(bin / "systemd-run", "printf '%s\\n' \"$0\" \"$@\" > '" + args.string() + "'\n");
  // Both guards are made before the variables change, so that they hold the original values.
  EnvGuard path_guard("PATH");
  EnvGuard runtime_guard("XDG_RUNTIME_DIR");
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

  // An empty runtime directory is passed on as it is.
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  auto scope = detect_job_scope("systemd-run", fake.host);
  ASSERT_TRUE(scope) << scope.error().to_string();
  // The runtime directory is an empty string here, not an absent value: a variable that is set but
  // empty still counts as set. Memory and swap are in bytes.
  EXPECT_EQ(*scope, (JobScope{"systemd-run", fake.host.cgroup_root, fake.host.proc_root + "/self/cgroup",
                              std::string(), 4096000ULL * 1024, 2048ULL * 1024}));
  const std::string pid = std::to_string(::getpid());
  // The bare name was found through PATH, so $0 is the full path of the fake. The probe's unit
  // name carries this process's id, which keeps probes of different processes apart, and the
  // command inside the scope is just true.
  EXPECT_EQ(slurp(args), bin.string() + "/systemd-run\n--user\n--scope\n--quiet\n--collect\n--unit=halvorix-job-probe." +
                             pid + "\n--slice=halvorix.slice\n-p\nMemoryMax=1073741824\n-p\nMemorySwapMax=0\n-p\n"
                             "OOMPolicy=continue\n-p\nCPUWeight=100\n-p\nCPUQuota=100%\n-p\nTasksMax=4096\n--\ntrue\n");

  // Without the variable: the user's own runtime folder when there is one.
  ::unsetenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // The runtime folder is named after the owner of the fake proc root's self folder, so the test
  // takes the id from there too.
  ASSERT_EQ(::stat((fake.host.proc_root + "/self").c_str(), &st), 0);
  // The folder does not exist yet. Detection still succeeds and leaves the runtime directory
  // unset.
  auto none = detect_job_scope("systemd-run", fake.host);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->runtime_dir, std::nullopt);
  const fs::path runtime = fs::path(fake.host.run_user_root) / std::to_string(st.st_uid);
  fs::create_directories(runtime);
  auto found = detect_job_scope("systemd-run", fake.host);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->runtime_dir, runtime.string());
}

TEST(JobScope, DetectionSaysWhyTheTrialFailed) {
  FakeHost fake(kUserCgroup);
  EnvGuard runtime_guard("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  struct Case {
    std::string body;
    std::string want;
  };
  // Of what the program writes to standard error, the last line is reported with its surrounding
  // spaces removed, so "Running as unit" is dropped. A silent failure is called "no output".
  const std::vector<Case> cases = {
      {"echo 'Running as unit' >&2; echo '  Failed to connect to bus: No medium found  ' >&2; exit 1\n",
       " --user --scope failed: Failed to connect to bus: No medium found"},
      {"exit 4\n", " --user --scope failed: no output"},
  };
  for (const auto& c : cases) {
    const fs::path program = put_program(fake.dir.path() / "fake-run", c.body);
    auto scope = detect_job_scope(program.string(), fake.host);
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error().to_string(), program.string() + c.want);
  }
  // A program that cannot be started gets a different sentence from one that ran and failed.
  auto missing = detect_job_scope((fake.dir.path() / "absent").string(), fake.host);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with((fake.dir.path() / "absent").string() + " could not run: "))
      << missing.error().to_string();
}

TEST(JobScope, MissingScopeIsSaidOnceAndInTheSelfCheck) {
  // The decision below takes no host argument and looks at the real machine, so its outcome is
  // known only where this process is not under a user manager.
  auto own = base::read_file_if_exists("/proc/self/cgroup");
  if (own && *own && (*own)->find("user@") != std::string::npos) GTEST_SKIP() << "runs under a user manager";
  // The self check and the missing reason called below take no arguments, and both have to agree
  // with this decision.
  ScopeDecision decision = decide_job_scope("systemd-run");
  EXPECT_EQ(decision.scope, std::nullopt);
  ASSERT_TRUE(decision.missing);
  EXPECT_TRUE(decision.missing->starts_with("local checks run in the daemon's own cgroup (no scope of their own: "));
  EXPECT_TRUE(decision.missing->ends_with("); a check's OOM score is still the highest"));
  EXPECT_EQ(decision.line, "halvorix: " + *decision.missing);
  EXPECT_EQ(job_scope_self_check(), decision.missing);
  // The runner's probe gives the reason alone: the runner says it once, in its own sentence.
  ASSERT_TRUE(job_scope_missing_reason());
  EXPECT_EQ(*decision.missing, "local checks run in the daemon's own cgroup (no scope of their own: " +
                                   *job_scope_missing_reason() + "); a check's OOM score is still the highest");
  EXPECT_EQ(process_job_scope(), std::nullopt);
}

TEST(JobScope, MemoryLimits) {
  constexpr uint64_t GiB = 1073741824ULL;
  struct Case {
    const char* what;
    double memory_gb;
    std::optional<std::string> size;
    config::Kind kind;
    uint64_t mem_total;
    uint64_t swap_total;
    uint64_t limit;
    uint64_t swap;
  };
  // A memory_gb value counts in units of 10^9 bytes, the size names in GiB. A total of 0 applies
  // no cap. Otherwise the expected limits keep back the larger of 1 GiB and a tenth of the
  // machine: 4 GiB leaves 3, and 64 GiB leaves 57.6. The limit never drops below 1 GiB, even on a
  // 512 MiB machine. Swap is half of the smaller of machine swap and limit: 2 GiB against 8 gives
  // 1, 64 against 8 gives 4.
  const std::vector<Case> cases = {
      {"memory_gb", 2.5, std::nullopt, config::Kind::local, 0, 0, 2500000000ULL, 0},
      {"small", 0, "small", config::Kind::local, 0, 0, 8 * GiB, 0},
      {"medium", 0, "medium", config::Kind::local, 0, 0, 16 * GiB, 0},
      {"large by default", 0, std::nullopt, config::Kind::local, 0, 0, 32 * GiB, 0},
      {"xlarge", 0, "xlarge", config::Kind::local, 0, 0, 64 * GiB, 0},
      {"other names as large", 0, "gpu", config::Kind::local, 0, 0, 32 * GiB, 0},
      {"xlarge on 4 GiB", 0, "xlarge", config::Kind::local, 4 * GiB, 0, 3 * GiB, 0},
      {"floor on 512 MiB", 0, "xlarge", config::Kind::local, GiB / 2, 0, GiB, 0},
      {"tenth reserved on 64 GiB", 0, "xlarge", config::Kind::local, 64 * GiB, 0, 64 * GiB - 64 * GiB / 10, 0},
      {"swap half of the smaller", 0, "small", config::Kind::local, 0, 2 * GiB, 8 * GiB, GiB},
      {"swap half of the limit", 0, "small", config::Kind::local, 0, 64 * GiB, 8 * GiB, 4 * GiB},
  };
  for (const auto& c : cases) {
    JobScope scope{"systemd-run", "/sys/fs/cgroup", "/proc/self/cgroup", std::nullopt, c.mem_total, c.swap_total};
    config::Backend backend;
    backend.kind = c.kind;
    backend.memory_gb = c.memory_gb;
    backend.size = c.size;
    auto [limit, swap] = scope_memory_limits(scope, backend);
    EXPECT_EQ(limit, c.limit) << c.what;
    EXPECT_EQ(swap, c.swap) << c.what;
  }
}

TEST(JobScope, ArgumentList) {
  JobScope scope{"systemd-run", "/sys/fs/cgroup", "/proc/self/cgroup", "/run/user/1000", 0, 0};
  // The share's weight is scaled by 100, so 0.125 gives 12.5 and comes out as 13. Its 2 CPUs
  // become a quota of 200%.
  auto words = scope_argv(scope, "12.1700000000.3", RunningShare{0.125, 2, false}, 2500000000ULL, 0);
  ASSERT_TRUE(words);
  // The 29 words are 24 that lead up to the script, the script itself, and the 4 arguments that
  // follow it.
  ASSERT_EQ(words->size(), 29u);
  // The job's processes are bounded in its scope, as its memory is.
  EXPECT_EQ(Words(words->begin(), words->begin() + 24),
            (Words{"env", "XDG_RUNTIME_DIR=/run/user/1000", "systemd-run", "--user", "--scope", "--quiet", "--collect",
                   "--unit=halvorix-job-12.1700000000.3", "--slice=halvorix.slice", "-p", "MemoryMax=2500000000", "-p",
                   "MemorySwapMax=0", "-p", "OOMPolicy=continue", "-p", "CPUWeight=13", "-p", "CPUQuota=200%", "-p",
                   "TasksMax=4096", "--", "bash", "-c"}));
  // The word after the script is its $0, so the cgroup root, the cgroup file and the printable
  // limit arrive as $1 to $3. The shift then leaves the job's own command in "$@".
  EXPECT_TRUE((*words)[24].starts_with("m=${1}; o=${2}; lim=${3}; shift 3\n"));
  EXPECT_EQ(Words(words->begin() + 25, words->end()),
            (Words{"halvorix-scope", "/sys/fs/cgroup", "/proc/self/cgroup", "2.5 GB"}));

  struct Weight {
    double weight;
    uint32_t cpus;
    std::string want_weight;
    std::string want_quota;
  };
  // The ends of the range: 0.004 would scale to 0.4 but is raised to 1, and 250.0 would give 25000
  // but is held at 10000. A share of 0 CPUs still gets the quota of one.
  const std::vector<Weight> weights = {
      {0.004, 1, "CPUWeight=1", "CPUQuota=100%"},   {0.125, 1, "CPUWeight=13", "CPUQuota=100%"},
      {250.0, 0, "CPUWeight=10000", "CPUQuota=100%"}, {1.0, 16, "CPUWeight=100", "CPUQuota=1600%"},
  };
  // Without a runtime directory the leading env and its assignment are gone and each later word
  // moves down by two, so the weight is at 14 and the quota at 16.
  scope.runtime_dir.reset();
  for (const auto& w : weights) {
    auto got = scope_argv(scope, "a", RunningShare{w.weight, w.cpus, false}, 8589934592ULL, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], "systemd-run");
    EXPECT_EQ((*got)[14], w.want_weight) << w.weight;
    EXPECT_EQ((*got)[16], w.want_quota) << w.cpus;
    // The printed limit is decimal and rounded: 8589934592 bytes are 8.59 times 10^9, hence 8.6
    // GB.
    EXPECT_EQ(got->back(), "8.6 GB");
  }
  // With no share both CPU properties are left out, four words in all, which brings TasksMax down
  // from 18 to 14.
  auto no_share = scope_argv(scope, "a", std::nullopt, 1, 0);
  ASSERT_TRUE(no_share);
  EXPECT_EQ((*no_share)[14], "TasksMax=4096");
  EXPECT_EQ((*no_share)[15], "--");

  // The name becomes part of a unit name, so an empty one or one with a space, slash, semicolon or
  // non-ASCII letter is refused outright, not escaped.
  for (std::string_view bad : {"", "a b", "a/b", "job;rm", "ü"}) {
    auto refused = scope_argv(scope, bad, std::nullopt, 1, 0);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(), fmt::format("`{}` is not a unit name", bad));
  }
}

// The scope's wrapper run for real: a fake systemd-run that starts what
// follows its "--", and a cgroup tree of our own that the wrapper reads.
TEST(JobScope, WrapperReportsTheScopeAndOomKills) {
  struct Case {
    const char* what;
    std::string events;
    int job_exit;
    int want_exit;
    std::string want_infra;  // the "halvorix: infra: " line, or empty
  };
  // A kill turns a failing job into status 97. The max counter picks the sentence: above 0 the job
  // hit its own limit, at 0 the machine ran out. A job that succeeds keeps 0 even after a kill,
  // and without kills or counters its own status stands.
  const std::vector<Case> cases = {
      {"at its limit", "low 0\nhigh 0\nmax 4\noom 1\noom_kill 2\n", 3, 97,
       "halvorix: infra: out of memory: the kernel killed 2 of the check's processes at its memory limit (2.5 GB, its "
       "size class's on this machine)"},
      {"machine out of memory", "max 0\noom_kill 1\n", 9, 97,
       "halvorix: infra: out of memory: the kernel killed 1 of the check's processes while the machine was out of "
       "memory"},
      {"success keeps its status", "max 3\noom_kill 1\n", 0, 0, ""},
      {"no kill keeps the failure", "max 0\noom_kill 0\n", 3, 3, ""},
      {"no counters at all", "", 5, 5, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir("halvorix-scope-run");
    // The fake ends in exec, so the wrapper's output and exit status reach the test unchanged.
    const fs::path program =
        put_program(dir.path() / "systemd-run", "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
    const fs::path cgroups = dir.path() / "cgroup";
    const fs::path self = dir.path() / "self-cgroup";
    // The wrapper learns its cgroup from this file and looks below the cgroup root for it, so this
    // path and the unit folder below must name the same scope.
    put(self, "0::/halvorix.slice/halvorix-job-7.1.1.scope\n");
    const fs::path unit = cgroups / "halvorix.slice/halvorix-job-7.1.1.scope";
    fs::create_directories(unit);
    // An empty events text leaves the folder without any counter files.
    if (!c.events.empty()) {
      put(unit / "memory.events", c.events);
      put(unit / "cpu.stat", "usage_usec 1500000\nuser_usec 1000000\nsystem_usec 500000\n");
      put(unit / "memory.peak", "123456\n");
    }
    JobScope scope{program.string(), cgroups.string(), self.string(), std::nullopt, 0, 0};
    config::Backend backend;
    backend.memory_gb = 2.5;
    Words words = local_scope_prefix(scope, backend, "7.1.1", RunningShare{1.0, 2, false});
    // With no runtime directory the program comes first. This also shows that the scope was used
    // and not the fallback wrapper.
    ASSERT_EQ(words.front(), program.string());
    // The single quotes keep $HOME literal inside the job's shell, so the output shows that the
    // wrapper passes the words on without expanding them again.
    words.insert(words.end(), {"sh", "-c", fmt::format("cat /proc/self/oom_score_adj; echo 'it'\"'\"'s $HOME'; exit {}", c.job_exit)});
    auto ran = run(words);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(ran->code(), c.want_exit) << c.what << "\n" << ran->out << ran->err;
    // 1000 is the highest OOM score adjustment there is. The job's output comes first and the
    // scope line after it.
    EXPECT_TRUE(ran->out.starts_with("1000\nit's $HOME\nhalvorix: scope: ")) << c.what << "\n" << ran->out;
    const bool has_infra = ran->out.find("halvorix: infra: ") != std::string::npos;
    EXPECT_EQ(has_infra, !c.want_infra.empty()) << c.what;
    if (!c.want_infra.empty()) {
      EXPECT_NE(ran->out.find(c.want_infra + "\n"), std::string::npos) << ran->out;
    }

    auto figures = parse_scope_line(ran->out);
    ASSERT_TRUE(figures) << c.what;
    if (c.events.empty()) {
      // Counters that could not be read leave CPU time and peak unset, while kills count as 0 and
      // the limit as not reached.
      EXPECT_EQ(*figures, (ScopeFigures{std::nullopt, std::nullopt, 0, false})) << c.what;
    } else {
      // The file's usage_usec of 1500000 microseconds makes 1.5 seconds.
      EXPECT_EQ(figures->cpu_secs, 1.5);
      EXPECT_EQ(figures->peak, 123456u);
    }
  }
}

TEST(JobScope, WithoutAScopeTheJobStillLeadsTheOomKiller) {
  config::Backend backend;
  Words words = local_scope_prefix(std::nullopt, backend, "7.1.1", std::nullopt);
  EXPECT_EQ(words, oom_only_wrapper());
  // A unit name the scope cannot carry falls back the same way.
  JobScope scope{"systemd-run", "/sys/fs/cgroup", "/proc/self/cgroup", std::nullopt, 0, 0};
  // The space makes the unit name invalid. The job still runs, only without a scope.
  EXPECT_EQ(local_scope_prefix(scope, backend, "7 1", std::nullopt), oom_only_wrapper());

  // The "x" is the inner shell's $0, so the three words after it are what "$@" prints. They must
  // come out unexpanded, and status 4 must pass through the wrapper.
  words.insert(words.end(), {"sh", "-c", "cat /proc/self/oom_score_adj; printf '%s|' \"$@\"; exit 4", "x",
                             "a b", "$(id)", "`id`"});
  auto ran = run(words);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code(), 4);
  EXPECT_EQ(ran->out, "1000\na b|$(id)|`id`|");
}

TEST(JobScope, ScopeLine) {
  struct Case {
    std::string output;
    std::optional<ScopeFigures> want;
  };
  // The prefix must match exactly, though spaces before it and a carriage return after it are
  // allowed. An empty, negative or malformed number leaves CPU time or peak unset and gives 0
  // kills; a plus sign is accepted and unknown keys are skipped. Where several lines match the
  // last one counts, so a job that prints such a line cannot stand in for the wrapper's.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"halvorix: scoped: cpu_usec=1\n", std::nullopt},
      {"x\n  halvorix: scope: cpu_usec= oom_kill=0 max=0 peak=  \r\n", ScopeFigures{std::nullopt, std::nullopt, 0, false}},
      {"halvorix: scope: cpu_usec=2500000 oom_kill=3 max=1 peak=+77 other=9\n",
       ScopeFigures{2.5, 77, 3, true}},
      {"halvorix: scope: cpu_usec=-1 oom_kill=x max=+0 peak=1e3", ScopeFigures{std::nullopt, std::nullopt, 0, false}},
      {"halvorix: scope: cpu_usec=1000000 oom_kill=1 max=1 peak=5\nlater\nhalvorix: scope: cpu_usec=2000000 "
       "oom_kill=0 max=0 peak=6\ntail\n",
       ScopeFigures{2.0, 6, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scope_line(c.output), c.want) << c.output;
}

TEST(JobScope, DelegatedLayoutIsUndoneOnlyWhenNoJobIsLeft) {
  // A daemon not in "<unit>.service/daemon": nothing to undo.
  {
    FakeHost fake("0::/user.slice/halvorix.service\n");
    EXPECT_EQ(reap_delegated_cgroups(fake.host), std::nullopt);
  }
  FakeHost fake("0::/system.slice/halvorix.service/daemon\n");
  const fs::path unit = fs::path(fake.host.cgroup_root) / "system.slice/halvorix.service";
  // The empty process list is why the message below speaks of 0 processes moved.
  put(unit / "daemon/cgroup.procs", "");
  put(unit / "cgroup.subtree_control", "");
  put(unit / "cgroup.procs", "");
  // "populated 1" means that processes still live in the job's cgroup. The call must then change
  // nothing, which the two checks after it confirm.
  put(unit / "jobs/job-1/cgroup.events", "populated 1\nfrozen 0\n");
  EXPECT_EQ(reap_delegated_cgroups(fake.host), std::nullopt);
  EXPECT_TRUE(fs::exists(unit / "jobs/job-1"));
  EXPECT_EQ(slurp(unit / "cgroup.subtree_control"), "");

  fs::remove_all(unit / "jobs");
  auto done = reap_delegated_cgroups(fake.host);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "the daemon's cgroup " + unit.string() + " holds no checks any more: 0 of its processes moved back "
                                                            "from daemon/");
  // Writing -cpu here turns the CPU controller off for the unit's child cgroups. On a plain file
  // the text stays and can be read back.
  EXPECT_EQ(slurp(unit / "cgroup.subtree_control"), "-cpu\n");
}

}  // namespace halvorix::exec::job_scope_test
