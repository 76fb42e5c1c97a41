#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <thread>

#include "bound/deadlines.hpp"
#include "bound/guarded.hpp"
#include "core/text_helpers.hpp"
#include "exec/host_link.hpp"
#include "exec/job_marks.hpp"
#include "exec/job_meter.hpp"
#include "exec/machine_backend.hpp"
#include "exec/machine_script.hpp"
#include "exec/run_endings.hpp"
#include "exec/run_findings.hpp"
#include "exec/runner_seams.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::machine_run_test {

using namespace std::chrono_literals;
using fixtures::read_file;

struct Machine : fixtures::LocalMachine {
  Machine() : LocalMachine("halvorix-run") {}
  RunResult run(const RunRequest& r) {
    auto out = m.run(r);
    EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
    return out ? *out : RunResult{};
  }
};

TEST(MachineRun, LocalWithoutRunAsIsRefused) {
  fixtures::quiet_home();
  testing::TempDir dir;
  config::Backend e = fixtures::local_entry(dir.path());
  e.unsafe_same_user = false;
  MachineBackend m("here", e);
  const std::string refusal = "backend `here` names no run_as: checks never run as the daemon's own user";
  EXPECT_EQ(m.run(RunRequest{}).error().to_string(), refusal);
  EXPECT_EQ(run_script_on_machine(m, "true\n", 10, seam::new_cancel()).error().to_string(), refusal);
  EXPECT_EQ(m.test_connection().error().to_string(), refusal);
}

// A local backend that runs its checks as another user is tested for that
// user and for `sudo` before anything runs: a missing one is said as such,
// with how to make it, never as the spawn's "No such file or directory".
TEST(MachineRun, ATestLooksForTheChecksUserAndSudoFirst) {
  fixtures::quiet_home();
  testing::TempDir dir;
  config::Backend e = fixtures::local_entry(dir.path());
  e.unsafe_same_user = false;
  e.run_as = "halvorix-check-no-such-user";
  MachineBackend m("here", e);
  m.sudo = "halvorix-no-such-sudo";
  const std::string how =
      "make it, as root, with `useradd --create-home halvorix-check-no-such-user`, and let the daemon's user start "
      "its checks' shell as it without a password, a sudoers line `<the daemon's user> "
      "ALL=(halvorix-check-no-such-user) NOPASSWD: /usr/bin/bash --noprofile --norc -s`";
  EXPECT_EQ(m.test_connection().error().to_string(),
            "`halvorix-no-such-sudo` is not installed on this machine: checks run as halvorix-check-no-such-user "
            "through `halvorix-no-such-sudo -n -u halvorix-check-no-such-user`; install it, and " + how);
  const auto sudo = dir.path() / "sudo";
  fixtures::write_program(sudo, "shift 4; exec \"$@\"\n");
  m.sudo = sudo.string();
  EXPECT_EQ(m.test_connection().error().to_string(),
            "there is no user `halvorix-check-no-such-user` on this machine: " + how);
  // A user that is there, reached through a sudo that is: the test runs.
  m.entry.run_as = std::string(::getpwuid(::geteuid())->pw_name);
  EXPECT_TRUE(m.test_connection()) << m.test_connection().error().to_string();
}

// Values from outside (environment values, the job's name and directory)
// reach the job as data, whatever quotes, blanks, $() and backquotes they hold.
TEST(MachineRun, OutsideValuesArriveAsData) {
  Machine here;
  const std::string job = "it's a \"job\" $(touch pwned) `touch pwned2`\nline";
  RunRequest r = here.request(
      "for v in ONE TWO THREE FOUR; do printf '%s\\0' \"${!v}\"; done; printf '%s\\0' \"$PWD\" \"$HALVORIX_JOB\"\n",
      job);
  const std::string values[] = {"it's", "a \"b\" \\c", "$(touch pwned) `touch pwned`", "two\nlines\n"};
  r.env = {{"ONE", values[0]}, {"TWO", values[1]}, {"THREE", values[2]}, {"FOUR", values[3]}};
  const RunResult out = here.run(r);
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.code, 0);
  std::vector<std::string> got;
  for (size_t at = 0, nul; (nul = out.output.find('\0', at)) != std::string::npos; at = nul + 1)
    got.push_back(out.output.substr(at, nul - at));
  ASSERT_EQ(got.size(), 6u) << out.output;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], values[i]);
  EXPECT_EQ(got[4], r.dir);
  EXPECT_TRUE(got[5].starts_with(fmt::format("cli{}.{}.", ::getpid(), ::getpid())));
  EXPECT_TRUE(std::filesystem::is_directory(r.dir));
  for (const auto& e : std::filesystem::recursive_directory_iterator(here.dir.path()))
    EXPECT_TRUE(e.path().filename() != "pwned" && e.path().filename() != "pwned2") << e.path();

  RunRequest bad = here.request("true\n", "bad");
  bad.env = {{"NOT-A-NAME", "x"}};
  EXPECT_EQ(here.m.run(bad).error().to_string(), "`NOT-A-NAME` is not an environment variable name");
}

TEST(MachineRun, EndingsOfRealRuns) {
  Machine here;
  // Killed from inside the job by a signal no stop of the runner sent.
  RunResult r = here.run(here.request("kill -KILL $$\n", "killed"));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 137);
  EXPECT_EQ(signalled_reason(r.exited, r.code, r.output),
            "ended by a KILL from outside it (no stop of Halvorix's sent it)");
  EXPECT_EQ(r.oom_killed, false);  // the kernel's count did not rise

  // Out of its time: the group is stopped, the note says so, and the ending
  // is the check's own (a deadline), not lost.
  RunRequest slow = here.request("echo started; sleep 300\n", "slow");
  slow.limit_secs = 1;
  r = here.run(slow);
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(r.killed_hard);
  EXPECT_TRUE(r.output.ends_with("\nhalvorix: killed at the deadline (1s)\n")) << r.output;
  EXPECT_EQ(stall_note(r.exited, r.output), "killed at the deadline (1s)");
  EXPECT_EQ(classify_run_failure(r.exited, r.code, r.output, r.disk_full, r.oom_killed), std::nullopt);

  // A disk that cannot hold what the job needs is out of disk; with room,
  // the log's words alone make it the check's own red.
  const std::string full = "echo 'write: No space left on device'; exit 1\n";
  RunRequest needy = here.request(full, "needy");
  (*machine_tables().slot_disk_need.lock())[{here.m.machine_key(), needy.dir}] = uint64_t(1) << 62;
  r = here.run(needy);
  EXPECT_EQ(r.disk_full, true);
  EXPECT_EQ(classify_run_failure(r.exited, r.code, r.output, r.disk_full, r.oom_killed), "out of disk");
  r = here.run(here.request(full, "roomy"));
  EXPECT_EQ(r.disk_full, false);
  EXPECT_TRUE(classify_run_failure(r.exited, r.code, r.output, r.disk_full, r.oom_killed)
                  ->starts_with("its log says out of disk, but no structured signal agrees (exit 1, the host's disk "
                                "measured with room"));
}

TEST(MachineRun, PhaseCancelAndDiskUse) {
  Machine here;
  // The script says where the check's own command starts; that line and the
  // job's reading of the machine are taken out of the log.
  const RunRequest first = here.request("echo check; exit 2\n");
  RunResult r = here.run(first);
  EXPECT_EQ(r.output, "check\n");
  EXPECT_EQ(r.failure_note, std::nullopt);
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->how, "outside");
  EXPECT_GT(r.usage->vcpus.value_or(0), 0u);
  // The machine's memory, and the kernel's count of memory kills taken
  // before the job, as the shell read them.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string meminfo = slurp("/proc/meminfo"), vmstat = slurp("/proc/vmstat");
  const size_t total = meminfo.find("MemTotal:");
  ASSERT_NE(total, std::string::npos);
  EXPECT_EQ(r.usage->memory_total, std::stoull(meminfo.substr(total + 9)) * 1024);
  const size_t kills = vmstat.find("\noom_kill ");
  ASSERT_NE(kills, std::string::npos);
  EXPECT_EQ(slurp(first.dir + ".halvorix-oom"), fmt::format("{}\n", std::stoull(vmstat.substr(kills + 10))));
  ASSERT_TRUE(r.disk_use);
  EXPECT_TRUE(r.disk_use->measured);
  EXPECT_EQ(r.disk_use->source, "du");

  // A work dir that cannot be made fails the job before its command starts.
  RunRequest early = here.request("echo never\n", "early");
  early.dir = "/dev/null/early";
  r = here.run(early);
  EXPECT_EQ(r.code, 97);
  EXPECT_EQ(r.failure_note,
            "into a failure of the environment its backend makes for it, before its own command started (exit 97)");

  const seam::Cancel cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    cancel.cancel("superseded");
  });
  auto c = here.m.run_cancellable(here.request("sleep 300\n", "cancelled"), cancel);
  stopper.join();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->exited);
  EXPECT_TRUE(c->output.ends_with("\nhalvorix: cancelled: superseded\n"));
  EXPECT_FALSE(c->disk_use);
}

// The body runs inside the job script: a clean environment whose PATH leads
// with the entry's own, a strict child shell, and the guard of its leased
// slot, which makes a job that failed after another took its dir the
// infrastructure's failure.
TEST(MachineRun, TheJobScriptWrapsTheBody) {
  Machine here;
  here.m.entry.path = {"/opt/halvorix-test/bin"};
  RunResult r = here.run(here.request("echo \"${PATH%%:*}\"; false; echo after\n", "strict"));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "/opt/halvorix-test/bin\n");

  const RunRequest taken = here.request("echo other > \"$PWD.halvorix-lease\"; exit 3\n", "taken");
  r = here.run(taken);
  EXPECT_EQ(r.code, 97) << r.output;
  EXPECT_NE(r.output.find("halvorix: infra: into a lease conflict: another job claimed its work dir while it ran\n"),
            std::string::npos)
      << r.output;
  r = here.run(here.request("exit 3\n", "own"));
  EXPECT_EQ(r.code, 3);  // a failure with its own lease keeps its status
}

// The job lowers the priority of its session's autogroup: it runs in a
// session of its own, so the daemon's priority stays as it was.
TEST(MachineRun, TheJobHasASessionOfItsOwn) {
  Machine here;
  const std::string before = read_file("/proc/self/autogroup");
  RunResult r = here.run(here.request("cut -d' ' -f6 /proc/self/stat\n", "session"));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(std::stoi(r.output), ::getsid(0)) << r.output;
  EXPECT_EQ(read_file("/proc/self/autogroup"), before);
}

// A local job's scope is asked for with the job's mark and its whole
// reserved share (the urgent weight too), and its meter gets the scope's cgroup.
TEST(MachineRun, ScopeGetsTheShareAndTheMeterItsCgroup) {
  struct Seen {
    std::optional<RunningShare> share;
    std::string unit;
    std::vector<std::optional<std::string>> cgroups;  // of every metered run, in order
  };
  auto seen = std::make_shared<bound::Guarded<Seen>>(65535);
  RunnerSeams seams = plain_runner_seams();
  seams.scope_words = [seen](const MachineBackend&, std::string_view unit,
                             const std::optional<RunningShare>& share) -> Result<ScopeStart> {
    auto s = seen->lock();
    s->share = share;
    s->unit = unit;
    return ScopeStart{{"env"}, "/sys/fs/cgroup/halvorix.slice/test.scope", std::nullopt};
  };
  seams.start_meter = [seen](int32_t pgid, const std::optional<std::string>& cgroup) {
    seen->lock()->cgroups.push_back(cgroup);
    return start_job_meter(pgid, std::nullopt);
  };
  set_runner_seams(seams);
  struct Restore {
    ~Restore() { set_runner_seams(plain_runner_seams()); }
  } restore;

  fixtures::quiet_home();
  testing::TempDir dir;
  MachineBackend m(fixtures::unique_name("scoped"), fixtures::local_entry(dir.path(), 2));
  JobNeed urgent;
  urgent.urgent = true;
  auto lease = m.acquire_with("acme", "rush", urgent);
  ASSERT_TRUE(lease) << lease.error().to_string();
  RunRequest req;
  req.name = lease->id;
  req.dir = lease->dir;
  req.script = "echo \"$HALVORIX_JOB\"\n";
  req.limit_secs = 30;
  auto r = m.run(req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->code, 0) << r->output;
  const Seen got = *seen->lock();
  EXPECT_EQ(got.share, (RunningShare{8.0, std::max(1u, runner_seams().meter->cpus() / 2), true}));
  EXPECT_EQ(got.unit + "\n", r->output);
  ASSERT_FALSE(got.cgroups.empty());
  EXPECT_EQ(got.cgroups.front(), "/sys/fs/cgroup/halvorix.slice/test.scope");  // the job's; probes after it have none
  ASSERT_TRUE(r->resources);
  EXPECT_EQ(r->resources->weight, 8.0);
  m.release(*lease);
}

// The meter from /proc counts the job, which runs in a group of its own
// inside the wrapper's session, not only the wrapper.
TEST(MachineRun, TheMeterCountsTheJob) {
  RunnerSeams seams = plain_runner_seams();
  seams.start_meter = [](int32_t pgid, const std::optional<std::string>& cgroup) {
    return start_job_meter(pgid, cgroup);
  };
  set_runner_seams(seams);
  struct Restore {
    ~Restore() { set_runner_seams(plain_runner_seams()); }
  } restore;
  Machine here;
  // Work, then a rest long enough for a sample to see it (one every 2 s).
  const RunResult r =
      here.run(here.request("i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; sleep 2.5\n", "busy"));
  EXPECT_EQ(r.code, 0) << r.output;
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->how, "proc");
  EXPECT_GE(r.usage->samples, 2u);
  EXPECT_GT(r.usage->cpu_secs.value_or(0), 0.05);
}

// A job's process that left its group is reaped by the wrapper's cleanup.
TEST(MachineRun, LeftoversOfAJobAreReaped) {
  Machine here;
  RunRequest r = here.request(fixtures::escape("sleep 300 >/dev/null 2>&1", "left.pid"));
  const RunResult out = here.run(r);
  EXPECT_TRUE(out.exited);
  const pid_t left = std::stoi(read_file(std::filesystem::path(r.dir) / "left.pid"));
  EXPECT_TRUE(fixtures::process_gone(left));
  EXPECT_NE(out.output.find(fmt::format("reaped {}", left)), std::string::npos) << out.output;
}

// The run-as user is reached through sudo, in "/", with five variables of
// the daemon's environment and nothing else.
TEST(MachineRun, RunAsGoesThroughSudo) {
  fixtures::quiet_home();
  testing::TempDir dir;
  const auto log = dir.path() / "sudo.log";
  const auto sudo = dir.path() / "sudo";
  fixtures::write_program(sudo, fmt::format("{{ printf '%s\\n' \"$@\"; pwd; env; }} > '{}'\n"
                                            "[ \"$1\" = -n ] && [ \"$2\" = -u ] && [ \"$4\" = -- ] && shift 4 && exec \"$@\"\n",
                                            log.string()));
  ::setenv("HALVORIX_TEST_SECRET", "must not pass", 1);
  config::Backend e = fixtures::local_entry(dir.path() / "work");
  e.unsafe_same_user = false;
  e.run_as = "ci";
  MachineBackend m("here", e);
  m.sudo = sudo.string();
  auto r = run_script_on_machine(m, "echo as-ci\n", 30, seam::new_cancel());
  ::unsetenv("HALVORIX_TEST_SECRET");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->output, "as-ci\n");
  const std::string seen = read_file(log);
  EXPECT_TRUE(seen.starts_with("-n\n-u\nci\n--\nbash\n--noprofile\n--norc\n-s\n/\n")) << seen;
  EXPECT_EQ(seen.find("HALVORIX_TEST_SECRET"), std::string::npos);
  const std::string env = seen.substr(seen.find("/\n") + 2);
  for (std::string_view line : core::output_lines(env)) {
    if (line.empty()) continue;
    const std::string name(line.substr(0, line.find('=')));
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "LANG" || name == "USER" || name == "LOGNAME" ||
                name == "PWD" || name == "SHLVL" || name == "_")
        << line;
  }
}

TEST(MachineRun, CommandWords) {
  config::Backend e;
  e.kind = config::Kind::local;
  e.unsafe_same_user = true;
  MachineBackend m("here", e);
  auto c = machine_command(m, {"scope", "words"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->program, "scope");
  EXPECT_EQ(c->args, (std::vector<std::string>{"words", "bash", "--noprofile", "--norc", "-s"}));
  EXPECT_TRUE(c->clear_env);
  EXPECT_FALSE(c->cwd);
  m.entry.prefix = {"nice", "-n", "5"};
  m.entry.run_as = "ci";
  EXPECT_EQ(*local_command_words(m), (std::vector<std::string>{"nice", "-n", "5", "sudo", "-n", "-u", "ci", "--", "bash",
                                                                "--noprofile", "--norc", "-s"}));
  EXPECT_EQ(machine_command(m, {})->cwd, "/");

  m.entry.kind = config::Kind::host;
  EXPECT_EQ(machine_command(m, {}).error().to_string(), "here is reached over its own connection");
  EXPECT_EQ(run_tenant(m, "acme/o__r").value(), "acme");
  EXPECT_EQ(run_tenant(m, "o__r").error().to_string(), "here: a run with no tenant");
  m.entry.bound_tenant = "bolt";
  EXPECT_EQ(run_tenant(m, "o__r").value(), "bolt");
  m.entry.kind = config::Kind::ec2;
  EXPECT_EQ(machine_command(m, {}).error().to_string(), "here is not a built-in backend");
  m.entry.kind = config::Kind::ssh;
  EXPECT_TRUE(scope_prefix(m, "acme/j", RunningShare{1.0, 2, false}).words.empty());
}

// An ssh host: a login shell on the far side reads the script; the prefix
// words are quoted there.
TEST(MachineRun, SshCarriesALoginShell) {
  fixtures::quiet_home();
  testing::TempDir dir;
  const auto log = dir.path() / "ssh.log";
  const auto ssh = dir.path() / "ssh";
  fixtures::write_program(ssh, fmt::format("printf '%s\\n' \"$@\" > '{}'\nexec bash -c \"${{@: -1}}\"\n", log.string()));
  config::Backend e;
  e.kind = config::Kind::ssh;
  e.host = "build@box";
  e.workdir = (dir.path() / "work").string();
  e.prefix = {"env", "it's=1"};
  MachineBackend m(fixtures::unique_name("box"), e);
  m.ssh = ssh.string();
  bound::Deadlines d;
  d.read = 4;
  bound::store_deadlines(d);
  auto r = run_script_on_machine(m, "echo \"over ssh: $0\"\n", 30, seam::new_cancel());
  bound::forget_loaded_deadlines();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->output, "over ssh: bash\n");
  EXPECT_EQ(read_file(log),
            "-o\nBatchMode=yes\n-o\nConnectTimeout=10\n-o\nServerAliveInterval=1\n-o\nServerAliveCountMax=3\n"
            "build@box\n'env' 'it'\\''s=1' bash -ls\n");

  // A job over ssh goes the same way, with its mark and its head.
  RunRequest req;
  req.name = "acme/j";
  req.dir = (dir.path() / "work" / "acme" / "j").string();
  req.script = "echo \"$HALVORIX_JOB\" | cut -d. -f3 | grep -q . && echo marked\n";
  req.limit_secs = 30;
  auto job = m.run(req);
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_EQ(job->output, "marked\n");

  e.host.reset();
  EXPECT_EQ(machine_command(MachineBackend("x", e), {}).error().to_string(), "ssh backend with no host");
}

// A joined host's agent, faked: runs what it is sent with bash on this
// machine, its standard input open until the runner finishes it.
class LocalJob final : public HostJob {
 public:
  LocalJob() {
    auto c = bound::start_child(bound::Command("bash", {"--noprofile", "--norc", "-s"}), true);
    child_ = *c;
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(child_.stdout_fd, buf, sizeof buf)) > 0) out_.lock()->append(buf, size_t(n));
      read_all_ = true;
    });
  }
  ~LocalJob() override {
    finish_input();
    ::waitpid(child_.pid, nullptr, 0);
    reader_.join();
    ::close(child_.stdout_fd);
    ::close(child_.stderr_fd);
  }
  Status write(std::string_view b) override {
    written.push_back(b.size());
    while (!b.empty()) {
      const ssize_t n = ::write(child_.stdin_fd, b.data(), b.size());
      if (n <= 0) return fail("write");
      b.remove_prefix(size_t(n));
    }
    return ok();
  }
  void finish_input() override {
    if (child_.stdin_fd >= 0) ::close(std::exchange(child_.stdin_fd, -1));
  }
  std::string take_output() override { return std::exchange(*out_.lock(), std::string()); }
  HostJobState state() override {
    if (!exit_) {
      int status = 0;
      if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) exit_ = WEXITSTATUS(status);
    }
    // As on the wire, the job's end comes after the last of its output.
    const bool ended = exit_.has_value() && read_all_;
    return HostJobState{!ended, ended ? exit_ : std::nullopt};
  }
  bool dropped() override { return false; }
  std::optional<std::string> refusal() override { return std::nullopt; }
  std::vector<size_t> written;

 private:
  bound::StartedChild child_;
  std::thread reader_;
  bound::Guarded<std::string> out_{65535};
  std::optional<int32_t> exit_;
  std::atomic<bool> read_all_{false};
};

class LocalLink final : public HostLink {
 public:
  HostReport report_;
  std::string refuse;
  std::vector<std::pair<std::string, std::string>> starts;
  std::shared_ptr<LocalJob> last;
  Result<std::shared_ptr<HostJob>> start(std::string_view tenant, std::string_view run_as, bool) override {
    starts.emplace_back(tenant, run_as);
    last = std::make_shared<LocalJob>();
    return last;
  }
  HostReport report() override { return report_; }
};

TEST(JoinedHost, RunsThroughItsLink) {
  fixtures::quiet_home();
  testing::TempDir dir;
  config::Backend e;
  e.kind = config::Kind::host;
  e.host = fixtures::unique_name("host");
  e.workdir = (dir.path() / "work").string();
  MachineBackend m(fixtures::unique_name("joined"), e);
  RunRequest req;
  req.name = "acme/o__r";
  req.dir = (dir.path() / "work" / "acme" / "o__r").string();
  req.script = "echo on the host; exit 4\n";
  req.limit_secs = 30;
  EXPECT_EQ(m.run(req).error().to_string(), "a pull host with no run_as: its checks run as a tenant's own user");
  m.entry.run_as = "halvorix-check-acme";
  EXPECT_EQ(m.run(req).error().to_string(), fmt::format("{} is offline (its host has not connected)", m.name));

  auto link = std::make_shared<LocalLink>();
  register_host_link(*e.host, link);
  auto r = m.run(req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 4);
  EXPECT_EQ(r->output, "on the host\n");
  EXPECT_EQ(link->starts.back(), (std::pair<std::string, std::string>{"acme", "halvorix-check-acme"}));

  // The commits go as the script followed by the payload in chunks.
  const std::string script = "head -c 600000 >/dev/null; echo got\nexit 0\n";
  auto d = deliver_to_host(m.name, *e.host, "acme", "u", script, std::string(600000, 'p'), 30);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->output, "got\n");
  EXPECT_EQ(link->last->written, (std::vector<size_t>{script.size(), 262144, 262144, 75712}));

  link->report_ = HostReport{0, 0, 0, 1.0, 1, std::nullopt, false};
  EXPECT_EQ(host_fit_note(m.name, *e.host, 0), fmt::format("{} is busy (load 1.00 a CPU, 1 running)", m.name));
  link->report_ = HostReport{0, 0, 2'000'000'000, 3.0, 0, std::nullopt, false};
  EXPECT_EQ(host_fit_note(m.name, *e.host, 0), std::nullopt);
  EXPECT_EQ(host_fit_note(m.name, *e.host, 3'000'000'000),
            fmt::format("{} has 2.0 GB of memory free, the check needs 3.0 GB", m.name));
  link->report_.draining = true;
  EXPECT_EQ(host_fit_note(m.name, *e.host, 0), fmt::format("{} is draining", m.name));
  // A refusal the host gives wins over its draining.
  link->report_.state = "is being updated";
  EXPECT_EQ(host_full_reason(m.name, *e.host), fmt::format("{} is being updated", m.name));
  link->report_.state.reset();

  // A cancelled run closes the job's input; the wrapper there stops the job.
  const seam::Cancel cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    cancel.cancel("superseded");
  });
  req.script = "sleep 300\n";
  auto stopped = m.run_cancellable(req, cancel);
  stopper.join();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_FALSE(stopped->exited);
  EXPECT_TRUE(stopped->output.ends_with("\nhalvorix: cancelled: superseded\n")) << stopped->output;

  auto other = std::make_shared<LocalLink>();
  forget_host_link(*e.host, other);  // not the stored link: stays
  EXPECT_EQ(find_host_link(*e.host), link);
  forget_host_link(*e.host, link);
  EXPECT_EQ(find_host_link(*e.host), nullptr);
}

// The self-check of this machine says once per process whether local checks
// get a resource scope of their own; started only by the test below.
TEST(JoinedHost, ANewerLinkReplacesTheOlderAndReleasesIt) {
  auto first = std::make_shared<LocalLink>();
  const std::weak_ptr<LocalLink> gone = first;
  register_host_link("host-replaced", std::move(first));
  auto second = std::make_shared<LocalLink>();
  register_host_link("host-replaced", second);
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(find_host_link("host-replaced"), second);
  forget_host_link("host-replaced", second);
  EXPECT_EQ(find_host_link("host-replaced"), nullptr);
}

// A job whose last output and end arrive together: the end is seen by the
// look that follows the runner's last take of the output.
class EndingJob final : public HostJob {
 public:
  Status write(std::string_view) override { return ok(); }
  void finish_input() override {}
  std::string take_output() override { return std::exchange(pending_, std::string()); }
  HostJobState state() override {
    pending_ += "the last line\n";
    return HostJobState{false, 2};
  }
  bool dropped() override { return false; }
  std::optional<std::string> refusal() override { return std::nullopt; }

 private:
  std::string pending_ = "first\n";
};

class EndingLink final : public HostLink {
 public:
  Result<std::shared_ptr<HostJob>> start(std::string_view, std::string_view, bool) override {
    return std::make_shared<EndingJob>();
  }
  HostReport report() override { return {}; }
};

TEST(JoinedHost, OutputThatCameWithTheEndIsKept) {
  register_host_link("host-ending", std::make_shared<EndingLink>());
  auto r = run_on_host("ending", "host-ending", "acme", "u", "true\n", 30, seam::new_cancel(), std::nullopt);
  forget_host_link("host-ending", find_host_link("host-ending"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit, 2);
  EXPECT_EQ(r->output, "first\nthe last line\n");
}

TEST(MachineSelfCheckStandIn, Twice) {
  const char* dir = std::getenv("HALVORIX_TEST_SELF_CHECK_DIR");
  if (!dir) GTEST_SKIP() << "started only by the self-check test";
  fixtures::quiet_home();
  MachineBackend m("here", fixtures::local_entry(dir));
  EXPECT_TRUE(m.test_connection());
  EXPECT_TRUE(m.test_connection());
  RunRequest r;
  r.name = "acme/j";
  r.dir = fmt::format("{}/acme/j", dir);
  r.script = "true\n";
  r.limit_secs = 30;
  EXPECT_TRUE(m.run(r));
}

TEST(MachineRun, MissingScopeIsSaidOnceBySelfCheck) {
  testing::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bound::Command c(self, {"--gtest_filter=MachineSelfCheckStandIn.Twice"});
  c.env["HALVORIX_TEST_SELF_CHECK_DIR"] = dir.path().string();
  auto r = bound::run_bounded_no_input(c, 60s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->success()) << r->out;
  const std::string line =
      "halvorix: local checks run in the daemon's own cgroup (no scope of their own: no scope facility is set up in "
      "this daemon); a check's OOM score is still the highest\n";
  size_t count = 0;
  for (size_t at = 0; (at = r->err.find(line, at)) != std::string::npos; at += line.size()) ++count;
  EXPECT_EQ(count, 1u) << r->err;
}

// A check's run that prints nothing and uses no CPU for its quiet window is
// stopped by the watchdog, with no exit status and the stall note; one that
// prints steadily runs to its end.
TEST(MachineRun, TheWatchdogStopsASilentIdleCheck) {
  Machine here;
  const fixtures::NoStarving quiet_rule_only;
  auto t0 = std::chrono::steady_clock::now();
  RunRequest silent = here.request("echo begun\nsleep 60\n", "o/silent");
  CheckContext check;
  check.quiet_secs = 1;
  auto r = here.m.run_check(silent, seam::new_cancel(), {}, check);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->exited) << r->output;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 40s);
  auto note = stall_note(r->exited, r->output);
  ASSERT_TRUE(note) << r->output;
  EXPECT_TRUE(is_quiet_stall(*note)) << *note;
  here.m.release(Lease{silent.name, silent.dir});
  RunRequest steady = here.request("for i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.3; done\n", "o/steady");
  auto s = here.m.run_check(steady, seam::new_cancel(), {}, check);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->exited && s->code == 0) << s->output;
  here.m.release(Lease{steady.name, steady.dir});
}

}  // namespace halvorix::exec::machine_run_test
