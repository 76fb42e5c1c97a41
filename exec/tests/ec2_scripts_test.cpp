// The scripts an EC2 machine runs, run here by a real shell under a root
// folder: the dead-man switch powers off only after its seconds without a
// ping (counted from boot at most), and the check user script closes both
// metadata addresses to the check account with either firewall.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "exec/adapters/ec2_scripts.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec::ec2_scripts_test {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path p;
  explicit Dir(const std::string& what) {
    p = fs::temp_directory_path() / fmt::format("hvx-ec2-{}-{}", what, ::getpid());
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// changes or a shell runs the file.
void write(const fs::path& p, const std::string& text, bool exec = false) {
  std::ofstream(p) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all);
}
// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// std::system returns a wait status, not the exit code. A command ended by a signal, or one that
// could not be started, gives -1.
int run(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Ec2Scripts, TheDeadmanSwitchPowersOffOnlyWithoutAPing) {
  Dir d("deadman");
  const fs::path root = d.p / "root", rec = d.p / "poweroff.log";
  write(d.p / "install.sh", deadman_script(900));
  write(d.p / "poweroff", fmt::format("#!/bin/sh\necho off >> '{}'\n", rec.string()), true);
  ASSERT_EQ(run(fmt::format("HALVORIX_DEADMAN_ROOT='{}' sh '{}'", root.string(), (d.p / "install.sh").string())), 0);
  EXPECT_EQ(read(root / "etc/halvorix-deadman.conf"), "900\n");
  EXPECT_TRUE(fs::exists(root / "etc/systemd/system/halvorix-deadman.timer"));
  EXPECT_TRUE(fs::exists(root / "var/lib/halvorix-deadman/alive"));

  const fs::path alive = root / "var/lib/halvorix-deadman/alive";
  struct Case {
    const char* what;
    long ping_ago;   // seconds since the alive file was touched; -1: no file
    long uptime;
    bool conf;
    bool off;
  };
  // The limit is 900 seconds, and both the ping's age and the uptime must exceed it. In the third
  // case the ping is 2000 seconds old, but the machine has been up for only 100, so it stays on.
  const Case cases[] = {
      {"pinged just now", 0, 100000, true, false},
      {"no ping for longer than its seconds", 2000, 100000, true, true},
      {"an old ping but a fresh boot", 2000, 100, true, false},
      {"no ping file and a long uptime", -1, 100000, true, true},
      {"no configuration", 2000, 100000, false, false},
  };
  for (const Case& c : cases) {
    // Clears the previous case's evidence, since a leftover log would look like a power-off.
    fs::remove(rec);
    fs::remove(alive);
    if (c.ping_ago >= 0) {
      ASSERT_EQ(run(fmt::format("touch -d @$(( $(date +%s) - {} )) '{}'", c.ping_ago, alive.string())), 0);
    }
    // The file is not put back afterwards, so the case without a configuration has to stay last.
    if (!c.conf) fs::remove(root / "etc/halvorix-deadman.conf");
    const int rc = run(fmt::format("HALVORIX_DEADMAN_ROOT='{}' HALVORIX_DEADMAN_UPTIME={} HALVORIX_DEADMAN_POWEROFF='{}' '{}'",
                                   root.string(), c.uptime, (d.p / "poweroff").string(),
                                   (root / "usr/local/sbin/halvorix-deadman").string()));
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(fs::exists(rec), c.off) << c.what;
  }
}

// A machine's tools as shims on a PATH of their own; each records its call.
void shim_machine(const fs::path& bin, const fs::path& log, bool iptables) {
  fs::create_directories(bin);
  // Only these real tools are linked in. With PATH set to this folder alone, a firewall left out
  // is truly absent for the script.
  for (const char* tool : {"sh", "bash", "mkdir", "chmod", "cat", "touch", "env", "date", "cut", "stat", "id", "git", "basename"}) {
    const char* paths[] = {"/usr/bin/", "/bin/"};
    for (const char* at : paths)
      if (fs::exists(fs::path(at) / tool)) {
        fs::create_symlink(fs::path(at) / tool, bin / tool);
        // Stops at the first hit, because creating the same link again from the other folder would
        // throw.
        break;
      }
  }
  const std::string record = fmt::format("echo \"$(basename \"$0\") $*\" >> '{}'\n", log.string());
  // sudo drops its own options and runs the rest.
  write(bin / "sudo", "#!/bin/sh\nwhile :; do case \"$1\" in -n) shift;; -u) shift 2;; --) shift; break;; *) break;; esac; done\nexec \"$@\"\n", true);
  // These only log their arguments and succeed, so no account is made and no owner changes on the
  // host.
  for (const char* t : {"useradd", "chown"}) write(bin / t, "#!/bin/sh\n" + record, true);
  // Exit status 7 is curl's failure to connect, which is how a closed metadata address looks to
  // the script.
  write(bin / "curl", "#!/bin/sh\n" + record + "exit 7\n", true);
  // -C (is the rule there?) says no, so the script inserts it.
  const std::string firewall = "#!/bin/sh\n" + record + "case \"$1\" in -C|list) exit 1;; esac\nexit 0\n";
  // Just one kind of firewall is offered at a time, which forces the script down the matching
  // branch.
  if (iptables) {
    write(bin / "iptables", firewall, true);
    write(bin / "ip6tables", firewall, true);
  } else {
    write(bin / "nft", firewall, true);
  }
}

TEST(Ec2Scripts, TheCheckUserScriptClosesBothMetadataAddresses) {
  for (bool iptables : {true, false}) {
    Dir d(iptables ? "cu-ipt" : "cu-nft");
    // The quote and the space in this name test that the path is quoted properly inside the
    // script.
    const fs::path bin = d.p / "bin", log = d.p / "calls.log", work = d.p / "it's work";
    shim_machine(bin, log, iptables);
    write(d.p / "script.sh", check_user_script(work.string(), 600));
    const fs::path out = d.p / "out";
    const int rc = run(fmt::format("PATH='{}' HALVORIX_DEADMAN_ROOT='{}' bash '{}' > '{}' 2>&1", bin.string(),
                                   (d.p / "root").string(), (d.p / "script.sh").string(), out.string()));
    ASSERT_EQ(rc, 0) << read(out) << read(log);
    // Error output goes to the same file, so a stray warning from any step would fail this
    // comparison too.
    EXPECT_EQ(read(out), "halvorix-ready\n");
    const std::string calls = read(log);
    EXPECT_NE(calls.find("useradd -m -s /bin/bash halvorix-check"), std::string::npos) << calls;
    if (iptables) {
      EXPECT_NE(calls.find("iptables -I OUTPUT -d 169.254.169.254 -m owner --uid-owner halvorix-check -j REJECT"),
                std::string::npos) << calls;
      EXPECT_NE(calls.find("ip6tables -I OUTPUT -d fd00:ec2::254 -m owner --uid-owner halvorix-check -j REJECT"),
                std::string::npos) << calls;
    } else {
      EXPECT_NE(calls.find("nft add rule inet halvorix out meta skuid halvorix-check ip daddr 169.254.169.254 reject"),
                std::string::npos) << calls;
      EXPECT_NE(calls.find("nft add rule inet halvorix out meta skuid halvorix-check ip6 daddr fd00:ec2::254 reject"),
                std::string::npos) << calls;
    }
    EXPECT_NE(calls.find("curl -s -m 2 -o /dev/null http://169.254.169.254/"), std::string::npos) << calls;
    EXPECT_TRUE(fs::is_directory(work));  // the quote in its name read back unchanged
    EXPECT_TRUE(fs::is_directory(work.string() + ".bin"));
    EXPECT_EQ(read(d.p / "root/etc/halvorix-deadman.conf"), "600\n");
  }
}

TEST(Ec2Scripts, AMachineReachingTheMetadataServiceOrWithoutAFirewallIsAnInfraFailure) {
  Dir d("cu-fail");
  const fs::path bin = d.p / "bin", log = d.p / "calls.log";
  shim_machine(bin, log, true);
  // Replaces the failing curl with one that succeeds, as if the metadata service had answered
  // despite the rules.
  write(bin / "curl", "#!/bin/sh\nexit 0\n", true);
  write(d.p / "script.sh", check_user_script((d.p / "w").string(), 600));
  const std::string cmd = fmt::format("PATH='{}' HALVORIX_DEADMAN_ROOT='{}' bash '{}' > '{}' 2>&1", bin.string(),
                                      (d.p / "root").string(), (d.p / "script.sh").string(), (d.p / "out").string());
  EXPECT_EQ(run(cmd), 97);
  EXPECT_EQ(read(d.p / "out"), "halvorix: infra: checks still reach the metadata service\n");
  // The machine was built without nft, so removing these two leaves no firewall at all. The next
  // run truncates the output file, so only its own message is compared.
  fs::remove(bin / "iptables");
  fs::remove(bin / "ip6tables");
  EXPECT_EQ(run(cmd), 97);
  EXPECT_EQ(read(d.p / "out"), "halvorix: infra: neither iptables nor nft is there to close the metadata service to checks\n");
}

TEST(Ec2Scripts, WorkFoldersAndQuoting) {
  // Trailing slashes are cut so that .bin can be appended to name a sibling folder: /srv/ci///
  // gives /srv/ci and /srv/ci.bin. A blank setting takes the default.
  const std::pair<std::string, std::string> dirs[] = {
      {"/srv/ci///", "/srv/ci"}, {"  ", "/opt/halvorix"}, {"", "/opt/halvorix"}, {"///", ""}, {"/w", "/w"}};
  for (const auto& [in, want] : dirs) {
    EXPECT_EQ(machine_work_dir(in), want) << in;
    EXPECT_EQ(machine_bin_dir(in), want + ".bin") << in;
  }
  // A single quote cannot be escaped inside single quotes, so the text is closed, given an escaped
  // quote and opened again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace halvorix::exec::ec2_scripts_test
