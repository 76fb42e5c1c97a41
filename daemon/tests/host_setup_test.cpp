// A compute host's set-up as root and its two root helpers: the steps of the
// machine's set-up and of its service unit, applying steps (a failure ends
// them with the program's own words), and `host shell` / `host reap` on a
// PATH of fake system programs, so nothing of this machine's users changes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file_read.hpp"
#include "config/backend.hpp"
#include "daemon/pull/host_setup.hpp"
#include "daemon/tests/boot_fixture.hpp"

namespace halvorix::daemon::host_setup_test {

namespace fs = std::filesystem;
using boot_fixture::TempDir;

// Compares set-up as text first: each step list is flattened to one line per step and matched
// whole, so a changed flag, mode or order shows as a difference. It then applies short lists
// inside a temporary directory and calls the root helpers while shell scripts shadow the system
// programs. Those scripts share state through files: `made` decides whether the check user exists,
// and `calls` gathers what was run. The last test forks, because a host_shell that succeeds
// replaces the process that called it.
std::string read_text(const fs::path& p) { return base::read_file_if_exists(p).value().value_or(""); }

// Arguments are joined by single spaces without quoting, so an argument that itself holds spaces
// looks like several. A write shows only its path and octal mode (0440 prints as `440`); tests
// that care about the content take it from the step itself.
std::vector<std::string> shown(const HostSetupZazo& z) {
  std::vector<std::string> out;
  for (const HostSetupStep& s : z) {
    if (const auto* r = std::get_if<SetupRun>(&s)) {
      std::string line = r->program;
      for (const std::string& a : r->args) line += " " + a;
      out.push_back(line + (r->tolerated ? " (may fail)" : ""));
    } else {
      // std::get throws on any other alternative, so a new kind of step would fail the test
      // instead of being printed as a write.
      const auto& w = std::get<SetupWrite>(s);
      out.push_back(fmt::format("write {} {:o}", w.path, w.mode));
    }
  }
  return out;
}

TEST(HostSetup, TheMachinesStepsAndTheExecutableCopiedOnlyFromElsewhere) {
  // The order carries the rule's protection: it is written under a `.new` name, checked by visudo,
  // and only then moved to its live name. A rule that visudo rejects ends the steps before the
  // move. The useradd may fail because a repeated set-up finds the user already there.
  const std::vector<std::string> from_elsewhere = shown(host_setup_zazo("/home/me/bin/halvorix"));
  EXPECT_EQ(from_elsewhere,
            (std::vector<std::string>{
                "useradd --system --home-dir /var/lib/halvorix-host --no-create-home --shell /usr/sbin/nologin "
                "halvorix-host (may fail)",
                "install -d -m 0700 -o halvorix-host /var/lib/halvorix-host",
                "install -d -m 0711 -o root /var/lib/halvorix-work",
                "chmod 0711 /var/lib/halvorix-work",
                "install -m 0755 /home/me/bin/halvorix /usr/local/bin/halvorix",
                "write /etc/sudoers.d/halvorix-host.new 440",
                "visudo -cf /etc/sudoers.d/halvorix-host.new",
                "mv /etc/sudoers.d/halvorix-host.new /etc/sudoers.d/halvorix-host",
            }));
  // Run from the installed place (however spelled), nothing is copied.
  for (const char* installed : {"/usr/local/bin/halvorix", "/usr/local//bin/halvorix"}) {
    // The double slash names the same file but differs as text, so a plain string comparison would
    // copy the executable onto itself. Seven is the eight steps above less that copy.
    const auto steps = shown(host_setup_zazo(installed));
    EXPECT_EQ(steps.size(), 7u) << installed;
    for (const std::string& s : steps) EXPECT_FALSE(s.starts_with("install -m 0755")) << s;
  }
  const auto z = host_setup_zazo("/usr/local/bin/halvorix");
  // Index 4 holds only without the copy step: useradd, two installs and chmod take 0 to 3. With
  // the copy the write would sit at 5, and std::get would throw on the wrong kind of step.
  EXPECT_EQ(std::get<SetupWrite>(z[4]).content,
            "# Written by `halvorix host join`: the host's runner runs a tenant's check through the one\n"
            "# helper that runs it as that tenant's own user, and reaps what that user left behind.\n"
            "Defaults:halvorix-host !requiretty, !use_pty\n"
            "halvorix-host ALL=(root) NOPASSWD: /usr/local/bin/halvorix host shell *, /usr/local/bin/halvorix host "
            "reap *\n");
}

TEST(HostSetup, TheUnitRunsTheAgentAsTheServiceUserAndDrainsOnStop) {
  const auto z = host_unit_zazo("https://ci.example:8443");
  // Ownership is settled before the service starts, and systemd must reload after the unit is
  // written, or enable would not see the new file.
  EXPECT_EQ(shown(z), (std::vector<std::string>{"chown -R halvorix-host /var/lib/halvorix-host",
                                                "write /etc/systemd/system/halvorix-host.service 644",
                                                "systemctl daemon-reload",
                                                "systemctl enable --now halvorix-host.service"}));
  const std::string unit = std::get<SetupWrite>(z[1]).content;
  // TimeoutStopSec also bounds ExecStop, so a leave that waits gets up to six hours before systemd
  // cuts it off.
  EXPECT_TRUE(unit.starts_with("[Unit]\nDescription=Halvorix host: a backend of https://ci.example:8443\n"
                               "After=network-online.target\nWants=network-online.target\n\n[Service]\n"
                               "User=halvorix-host\n"
                               "ExecStart=/usr/local/bin/halvorix host run --state /var/lib/halvorix-host --root-helper\n"
                               "ExecStop=/usr/local/bin/halvorix host leave --state /var/lib/halvorix-host --wait\n"
                               "TimeoutStopSec=6h\n"))
      << unit;
  EXPECT_TRUE(unit.ends_with("ProtectProc=invisible\nPrivateTmp=yes\nProtectHome=yes\nProtectKernelModules=yes\n"
                             "ProtectKernelTunables=yes\nProtectControlGroups=yes\n\n[Install]\n"
                             "WantedBy=multi-user.target\n"))
      << unit;
  // The head compared above is 10 lines and the tail 9, so three lines between them are held only
  // by this count. Adding or dropping a unit line means changing the number.
  EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'), 22);
}

TEST(HostSetup, TheCheckShellJailsItsMountsAndDropsToTheUser) {
  // The user and group ids differ on purpose: swapping them in the command would show.
  const bound::Command c = check_shell_command(4242, 4343);
  EXPECT_EQ(c.program, "unshare");
  ASSERT_EQ(c.args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.begin() + 7),
            (std::vector<std::string>{"--mount", "--ipc", "--propagation", "private", "--", "sh", "-c"}));
  // The mounts come before setpriv because they need root, and `&&` means that one failed mount
  // leaves no shell started. Private propagation keeps them out of the host's own mount table. The
  // final `bash -s` takes its script from standard input.
  EXPECT_EQ(c.args[7],
            "mount -t tmpfs -o mode=1777,nosuid,nodev,size=20% tmpfs /tmp && "
            "mount -t tmpfs -o mode=1777,nosuid,nodev,size=10% tmpfs /var/tmp && "
            "mount -t tmpfs -o mode=1777,nosuid,nodev,size=10% tmpfs /dev/shm && "
            "mount -t proc -o hidepid=invisible,nosuid,nodev,noexec proc /proc && "
            "exec setpriv --reuid=4242 --regid=4343 --clear-groups --no-new-privs --reset-env -- bash --noprofile "
            "--norc -s");
  // Neither line carries `(may fail)`: unlike the service user's, this useradd must succeed. The
  // install can name the group because `--user-group` creates it first.
  EXPECT_EQ(shown(check_user_zazo("halvorix-check-acme", "/w/acme")),
            (std::vector<std::string>{"useradd --system --user-group --home-dir /w/acme --no-create-home --shell "
                                      "/usr/sbin/nologin halvorix-check-acme",
                                      "install -d -m 0700 -o halvorix-check-acme -g halvorix-check-acme /w/acme"}));
  // Trailing slashes on the root are dropped, so the home comes out with a single separator.
  auto who = check_user_and_home("acme", "/var/lib/halvorix-work//");
  ASSERT_TRUE(who);
  EXPECT_EQ(who->first, config::check_user_name("acme"));
  EXPECT_EQ(who->second, "/var/lib/halvorix-work/acme");
  // The tenant becomes a path component: `../etc` would climb out of the root, `a/b` would nest
  // below it, and an empty name would give the root itself.
  for (const char* bad : {"../etc", "", "a/b"}) {
    auto r = check_user_and_home(bad, "/w");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), fmt::format("`{}` is not a tenant", bad));
  }
}

TEST_F(TempDir, ApplyingStepsWritesWholeTellsEachAndStopsAtTheFirstFailure) {
  std::vector<std::string> told;
  auto print = [&](std::string_view l) { told.emplace_back(l); };
  const std::string file = (dir / "etc" / "rule").string();
  fs::create_directories(dir / "etc");
  // One step for each outcome: a failure that is tolerated, a write that lands, a failure that
  // ends the run, and a write that must not be reached.
  HostSetupZazo z{SetupRun{"sh", {"-c", "exit 9"}, true}, SetupWrite{file, "rule\n", 0440},
              SetupRun{"sh", {"-c", "echo '  visudo: bad line 4  ' >&2; exit 1"}, false},
              SetupWrite{(dir / "never").string(), "x", 0644}};
  auto applied = apply_setup_zazo(z, print);
  ASSERT_FALSE(applied);
  // The message is the command as joined text, then its standard error with the outer spaces
  // trimmed.
  EXPECT_EQ(applied.error().to_string(), "`sh -c echo '  visudo: bad line 4  ' >&2; exit 1`: visudo: bad line 4");
  // The tolerated failure is told like a success, while the step that ended the run is told only
  // through the error.
  EXPECT_EQ(told, (std::vector<std::string>{"✓ sh -c exit 9", "✓ wrote " + file}));
  EXPECT_EQ(read_text(file), "rule\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0440u);
  EXPECT_FALSE(fs::exists(dir / "never"));
  // A write that cannot land names the path (here a folder stands there).
  auto blocked = apply_setup_zazo({SetupWrite{(dir / "etc").string(), "x", 0600}}, print);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().to_string().starts_with((dir / "etc").string() + ": ")) << blocked.error().to_string();
}

TEST_F(TempDir, AHomeThatIsNotTheUsersOwn0700DirIsRefused) {
  const fs::path home = dir / "acme";
  // The mode of a new directory depends on the umask, so chmod fixes it to exactly 0755 for the
  // message below.
  fs::create_directory(home);
  ::chmod(home.c_str(), 0755);
  const uint32_t me = ::getuid();
  auto r = check_home_dir(home, me);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("{} is not its user's own 0700 dir (owner {}, mode 755): refused", home.string(), me));
  ::chmod(home.c_str(), 0700);
  EXPECT_TRUE(check_home_dir(home, me));
  // Needs no second account: asking for the next uid makes the test's own directory look like
  // somebody else's.
  auto other = check_home_dir(home, me + 1);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().to_string().contains(fmt::format("(owner {}, mode 700)", me)));
  // The target would pass by itself, so this holds only if the link is judged and not followed.
  fs::create_symlink(home, dir / "link");
  EXPECT_FALSE(check_home_dir(dir / "link", me));
  auto gone = check_home_dir(dir / "gone", me);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().to_string().starts_with((dir / "gone").string() + ": ")) << gone.error().to_string();
}

// The root helpers on fake system programs: `id` knows the check user once
// `useradd` made it, and every program called leaves a line in `calls`.
class RootHelpers : public TempDir {
 protected:
  // The fakes go in front of the old PATH, so programs without a fake, such as `touch`, are still
  // found.
  void SetUp() override {
    TempDir::SetUp();
    bin = dir / "bin";
    root = dir / "work";
    fs::create_directories(bin);
    fs::create_directories(root);
    user = config::check_user_name("acme");
    // As root a real owner that is not root; otherwise the test's own user.
    uid = ::getuid() == 0 ? 4242 : ::getuid();
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  // The environment belongs to the whole process, so a PATH left changed would reach later tests.
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    TempDir::TearDown();
  }
  // The call is logged before the body runs, so a fake that exits with failure still leaves its
  // line. Faking a name again replaces the script, which lets a test change a program's behaviour
  // midway; `calls` keeps growing.
  void fake(const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> " << (dir / "calls").string() << "\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  // `id -u|-g <user>`: the check user once `made` exists, with `check_uid`.
  void fake_id(uint32_t check_uid) {
    // The group id is the user id plus one, so 4242 answers 4242 to `-u` and 4243 to `-g`, and
    // mixing them up is visible. Before `made` exists the script exits 1 without a word.
    fake("id", fmt::format("case \"$2\" in\n  {}) [ -e {} ] || exit 1; [ \"$1\" = -u ] && echo {} || echo {};;\n"
                           "  *) echo 'id: no such user' >&2; exit 1;;\nesac\n",
                           user, (dir / "made").string(), check_uid, check_uid + 1));
  }
  void make_user() { std::ofstream(dir / "made") << ""; }
  fs::path home() const { return root / "acme"; }
  void make_home(mode_t mode) {
    fs::create_directories(home());
    ::chmod(home().c_str(), mode);
    // Only root can give a directory away; otherwise it already belongs to the test's user, which
    // is what `uid` holds then.
    if (::getuid() == 0) {
      ASSERT_EQ(::chown(home().c_str(), uid, uid + 1), 0);
    }
  }
  std::string calls() const { return read_text(dir / "calls"); }

  fs::path bin, root;
  std::string user, old_path;
  uint32_t uid = 0;
};

TEST_F(RootHelpers, ReapKillsTheUsersProcessesAndRefusesRoot) {
  fake_id(uid);
  // pkill exits 1 when no process matched, which reaping must accept as success; the exit 2
  // further down is a real error.
  fake("pkill", "exit 1\n");
  // Never ran a check: no user, nothing to reap, no pkill.
  EXPECT_TRUE(reap_check_user("acme", root.string()));
  EXPECT_FALSE(calls().contains("pkill"));
  make_user();
  EXPECT_TRUE(reap_check_user("acme", root.string()));
  EXPECT_TRUE(calls().contains(fmt::format("pkill -KILL -U {}\n", uid))) << calls();
  fake("pkill", "echo ' pkill: bad uid ' >&2; exit 2\n");
  auto bad = reap_check_user("acme", root.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "pkill: pkill: bad uid");
  // With uid 0 the kill would hit root's own processes, so the id is checked, not just the name.
  fake_id(0);
  auto as_root = reap_check_user("acme", root.string());
  ASSERT_FALSE(as_root);
  EXPECT_EQ(as_root.error().to_string(), user + " is root: refused");
  EXPECT_FALSE(reap_check_user("../x", root.string()));
}

TEST_F(RootHelpers, ShellRefusesRootAndAHomeMadeOpenByHand) {
  fake_id(0);
  make_user();
  auto r = host_shell("acme", root.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), user + " is uid 0: refused");
  fake_id(uid);
  // The user exists now, so the refusal comes from the home: mode 0755 is reported, not quietly
  // tightened.
  make_home(0755);
  r = host_shell("acme", root.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("{} is not its user's own 0700 dir (owner {}, mode 755): refused", home().string(), uid));
  // A user whose set-up fails: its error, nothing started.
  fs::remove(dir / "made");
  fake("useradd", "echo 'useradd: cannot lock /etc/passwd' >&2; exit 1\n");
  r = host_shell("acme", root.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().ends_with(": useradd: cannot lock /etc/passwd")) << r.error().to_string();
  // `calls` spans the whole test, so this covers all three refusals.
  EXPECT_FALSE(calls().contains("unshare"));
}

// The first shell of a tenant makes its user, then becomes the jailed
// shell in the user's home, reading the check's script on standard input.
TEST_F(RootHelpers, TheFirstShellMakesTheUserThenBecomesTheCheckShell) {
  fake_id(uid);
  // Touching `made` is what makes the fake `id` know the user from then on.
  fake("useradd", fmt::format("touch {}\n", (dir / "made").string()));
  fake("install", "");
  // The fake install creates nothing, so the home must already stand with the right mode and
  // owner.
  make_home(0700);
  // In place of the real jail: where it started, then the script it is fed.
  fake("unshare", fmt::format("pwd > {}\nexec sh -s\n", (dir / "cwd").string()));
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of the write end, since a reader holding it open would never see end
  // of input.
  if (child == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    // Returns only on failure. The message goes through a file because the parent cannot see the
    // child's test results, and _exit skips the cleanup that belongs to the parent.
    auto r = host_shell("acme", root.string());
    std::ofstream(dir / "error") << (r ? "" : r.error().to_string());
    ::_exit(3);
  }
  ::close(input[0]);
  const std::string script = fmt::format("echo ran > {}\nexit 7\n", (dir / "ran").string());
  // The short script fits in the pipe's buffer, so the write does not wait for a reader.
  ASSERT_EQ(::write(input[1], script.data(), script.size()), ssize_t(script.size()));
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 7 is the script's own exit status; 3 would mean that host_shell came back.
  EXPECT_EQ(WEXITSTATUS(status), 7) << read_text(dir / "error");
  EXPECT_EQ(read_text(dir / "ran"), "ran\n");
  EXPECT_EQ(read_text(dir / "cwd"), home().string() + "\n");
  const std::string c = calls();
  EXPECT_TRUE(c.contains(fmt::format("useradd --system --user-group --home-dir {} --no-create-home", home().string())))
      << c;
  EXPECT_TRUE(c.contains(fmt::format("unshare --mount --ipc --propagation private -- sh -c mount -t tmpfs")));
  // setpriv never runs here: its text is in the log because the fake unshare echoes its arguments.
  // The group shows that `id -g` was asked, not the uid reused.
  EXPECT_TRUE(c.contains(fmt::format("setpriv --reuid={} --regid={} --clear-groups", uid, uid + 1))) << c;
}

}  // namespace halvorix::daemon::host_setup_test
