// The built `halvorix daemon` and an agent host beside it: a second
// `halvorix`, run as a user of its own whose home holds a forge key and the
// saved login with the host's agent token, joins with that login (`host
// join`), claims the red pull request's work item over loopback TLS and runs a
// stand-in `claude` installed in that home. The runtime edits the checkout
// and commits what it could reach of the real home; the host rebuilds and
// pushes the commit, and the pushed tree shows the home was out of reach.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon::agent_host_road_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using check_jobs_road_test::CheckJobsRoadTest;
using daemon_proc::DaemonProc;
using json = nlohmann::json;

class AgentHostRoad : public CheckJobsRoadTest {
 protected:
  void TearDown() override {
    if (lock_ >= 0) ::close(lock_);
    CheckJobsRoadTest::TearDown();
  }

  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // As root the host runs as a uid no account of this machine has (one no
  // other test holds now); otherwise as this user.
  void choose_user() {
    if (::getuid() != 0) {
      uid = ::getuid();
      gid = ::getgid();
      return;
    }
    for (uint32_t u = 43420; u < 43420 + 4096; ++u) {
      if (::getpwuid(u)) continue;
      const std::string lock = "/tmp/halvorix-test-check-uid-" + std::to_string(u) + ".lock";
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock_ = fd;
        uid = gid = u;
        return;
      }
      ::close(fd);
    }
    FAIL() << "no free uid";
  }

  // The words that run a program as the host's user, its standard output
  // joined to its standard error.
  std::vector<std::string> as_user() const {
    std::vector<std::string> w;
    if (::getuid() == 0)
      w = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
           "--"};
    for (const char* s : {"/bin/sh", "-c", "exec \"$@\" 1>&2", "sh"}) w.emplace_back(s);
    return w;
  }

  void chown_tree(const fs::path& p) const {
    if (::getuid() != 0) return;
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
    for (const auto& e : fs::recursive_directory_iterator(p)) EXPECT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
  }

  uint32_t uid = 0, gid = 0;

 private:
  int lock_ = -1;
};

TEST_F(AgentHostRoad, AnAgentAttemptOnTheHostCannotReadTheRealHome) {
  choose_user();
  if (HasFatalFailure()) return;
  // The pull request's check is red until the agent's note is there.
  backends(2);
  add_repo("acme/app", {{"fix-1", "to: main\nchecks:\n  unit: {run: 'if [ -f change-fix-1 ] && [ ! -f tries.txt ]; "
                                  "then echo \"FAILED: unit\"; exit 3; fi'}\n"}});
  hold_landings("acme/app");
  auto found = find_repo(ts(), "acme/app");
  ASSERT_TRUE(found && *found);
  Repo repo = **found;
  repo.agents = true;
  // An issue out for agents too: no branch to work, so never the host's.
  repo.issues = Issues::labelled("agents");
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  testing::FakeIssue issue;
  issue.title = "the sign-up form drops a field";
  issue.labels = {"agents"};
  gh.add_issue("acme/app", issue);

  // The forge as the host clones it, `<clone base>acme/app.git`, open to
  // the host's user.
  fs::create_directories(dir / "forge/acme");
  fs::create_directory_symlink(bare->dir(), dir / "forge/acme/app.git");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& e : fs::recursive_directory_iterator(bare->dir()))
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(bare->dir(), fs::perms::all, fs::perm_options::add);

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string err = daemon->err();
  const size_t at = err.find("; UI https://");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string url = err.substr(at + 5, err.find_first_of("\n ", at + 5) - at - 5);
  const std::string ca_pem = slurp(home() / "tls" / "ca.crt");
  ASSERT_NE(ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  auto robo = mint_at_shell(TokenPlace::of(ts()), "robo", {TokenScope::agent, TokenScope::operate}, 0,
                            core::now_unix_secs());
  ASSERT_TRUE(robo);

  // The host user's real home: a forge key, the saved login with the agent
  // token, the runtime's own login, git's settings, and the runtime itself.
  const fs::path user_home = dir / "agent-user";
  put(user_home / ".ssh/id_ed25519", "PRIVATE KEY\n");
  put(user_home / ".config/halvorix/client.json",
      json{{"logins", json::array({json{{"url", url}, {"token", robo->token}, {"ca", ca_pem}}})}}.dump());
  put(user_home / ".claude.json", "{\"theme\":\"dark\"}");
  put(user_home / ".gitconfig", "[safe]\n\tdirectory = *\n");
  const fs::path claude = user_home / ".local/bin/claude";
  put(claude, "#!/bin/sh\nreal=" + user_home.string() +
                  "\n{\n"
                  "  echo \"uid $(id -u)\"\n"
                  "  cat \"$real/.ssh/id_ed25519\" && echo READ-SSH\n"
                  "  cat \"$real/.config/halvorix/client.json\" && echo READ-LOGIN\n"
                  "  for p in /proc/[0-9]*; do cat \"$p/root$real/.ssh/id_ed25519\" && echo READ-VIA-PROC; done\n"
                  "  umount \"$real\" && echo LIFTED\n"
                  "  echo \"seen: $(ls -A \"$real\" | tr '\\n' ' ')\"\n"
                  "  echo \"login: $(cat \"$HOME/.claude.json\")\"\n"
                  "} > tries.txt 2>&1\n"
                  "git add tries.txt && git commit -q -m 'Note what the agent reached'\n"
                  "echo '{\"type\":\"result\",\"result\":\"noted\",\"total_cost_usd\":0.5}'\n");
  fs::permissions(claude, fs::perms::owner_all);
  fs::permissions(user_home, fs::perms::owner_all);
  chown_tree(user_home);

  // Whether this user may make namespaces decides which road the host takes.
  const std::vector<std::string> user_words = as_user();
  bound::Command probe(user_words.front(), std::vector<std::string>(user_words.begin() + 1, user_words.end()));
  probe.args.insert(probe.args.end(), {"/usr/bin/unshare", "-rm", "true"});
  // A probe cut short would send the test down the refusal road on a slow
  // machine: its bound only stops one that hangs.
  auto probed = bound::run_bounded_no_input(probe, 300s);
  const bool fenced = probed && probed->success();
  std::cout << "[ fence    ] " << (fenced ? "`unshare -rm true` works for the host's user: the masked home ran"
                                          : "`unshare -rm true` fails for the host's user: the refusal ran")
            << "\n";

  // The red is out as work before the host's first claim.
  const std::string head = open_pull("acme/app", "fix-1");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "failure"; }, 300s)) << daemon->err();
  const Home at_home{home(), store, nullptr, nullptr};
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto got = host_call(at_home, "acme", "work", json::object());
    return got && got->is_array() && got->size() == 2;
  }, 300s)) << daemon->err();

  const std::string path = (user_home / ".local/bin").string() + ":/usr/local/bin:/usr/bin:/bin";
  DaemonProc host(user_home / ".halvorix",
                  {{"HOME", user_home.string()},
                   {"PATH", path},
                   {"HALVORIX_URL", std::nullopt},
                   {"HALVORIX_TOKEN", std::nullopt},
                   {"HALVORIX_CA", std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt}},
                  {"host", "join", "--runtime", "claude", "--repos", "acme/app", "--clone-base",
                   (dir / "forge").string() + "/", "--name", "Host Bot", "--email", "host@example.org"},
                  as_user());
  if (!fenced) {
    EXPECT_NE(host.wait_exit(300s), 0) << host.err();
    EXPECT_NE(host.err().find("refusing to run agent attempts: the runtime cannot be kept from this user's home"),
              std::string::npos)
        << host.err();
    return;
  }
  ASSERT_TRUE(host.wait_for("host: acme/app fix-1: reported (pushed Some(\"", 300s))
      << host.err() << "\n--- daemon:\n" << daemon->err();
  host.kill_now();
  EXPECT_EQ(host.err().find("host: acme/app : claimed"), std::string::npos) << host.err();
  const std::string branch = "fix-1";
  EXPECT_EQ(bare->git({"rev-parse", branch + "^"}), head);

  const std::string tries = bare->git({"show", branch + ":tries.txt"});
  EXPECT_EQ(bare->git({"show", "-s", "--format=%an <%ae>", branch}), "Host Bot <host@example.org>");
  EXPECT_NE(tries.find("uid " + std::to_string(uid) + "\n"), std::string::npos) << tries;
  for (const std::string& got : {std::string("PRIVATE KEY"), std::string("READ-SSH"), std::string("READ-LOGIN"),
                                 robo->token, std::string("READ-VIA-PROC"), std::string("LIFTED")})
    EXPECT_EQ(tries.find(got), std::string::npos) << got << " in:\n" << tries;
  // Of the real home only the ways to the runtime and to the work dir (in
  // the program's own home) are there, and of them only the runtime's dir
  // and the attempt's checkout and home.
  EXPECT_NE(tries.find("seen: .halvorix .local \n"), std::string::npos) << tries;
  EXPECT_NE(tries.find("login: {\"theme\":\"dark\"}"), std::string::npos) << tries;
}

}  // namespace halvorix::daemon::agent_host_road_test
