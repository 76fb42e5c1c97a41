// `halvorix setup --here` through a real terminal (a pseudo-terminal the
// test types into): an install set up from nothing to a first repo whose
// pull request gets a status from the daemon; a second run asks nothing;
// an interrupt at the forge token's question, where echo is off, leaves the
// terminal as it was and the step unrecorded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include <fmt/core.h>

#include "daemon/boot/home.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/setup_road_fixture.hpp"
#include "daemon/tests/train_road_fixture.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_setup.hpp"
#include "testing/fake_gitea.hpp"
#include "testing/test_tls.hpp"

extern char** environ;

namespace halvorix::daemon::setup_road_test {

using namespace std::chrono_literals;

// `halvorix` on the slave side of a pseudo-terminal, its session's
// controlling terminal.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& set) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const std::string slave = ::ptsname(master_);
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (size_t eq = kv.find('='); eq != std::string_view::npos)
        vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : set) vars[k] = v;
    std::vector<std::string> flat;
    for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{HALVORIX_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0) ::_exit(126);
      ::ioctl(fd, TIOCSCTTY, 0);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (fd > 2) ::close(fd);
      ::execve(HALVORIX_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    // The slave stays open on this side too, so its settings can be read
    // after the program ends.
    slave_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~TerminalRun() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // Reads until `needle` shows after what was matched before.
  bool expect(std::string_view needle, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t at = seen_.find(needle, cursor_); at != std::string::npos) {
        cursor_ = at + needle.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
  }
  void type(std::string_view text) { EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void answer(std::string_view question, std::string_view text) {
    ASSERT_TRUE(expect(question)) << "no question " << question << " in:\n" << seen_;
    type(std::string(text) + "\n");
  }
  // The wait status once it ended.
  int wait_end(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      read_some(50);
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        while (read_some(50)) {
        }
        return status;
      }
    }
    return -1;
  }
  bool echo_on() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  const std::string& seen() const { return seen_; }
  std::string after_cursor() const { return seen_.substr(cursor_); }

 private:
  bool read_some(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string seen_;
  size_t cursor_ = 0;
};

class SetupRoadTest : public setup_road_fixture::SetupHomeTest {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HALVORIX_HOME", home().string()}, {"SSL_CERT_FILE", ca.string()}, {"GIT_SSL_CAINFO", ca.string()},
            {"TERM", "dumb"}};
  }
  static std::string free_port() {
    auto probe = bind_ui_listener("0.0.0.0:0");
    EXPECT_TRUE(probe);
    const std::string at = *probe->local_address();
    return at.substr(at.rfind(':') + 1);
  }
};

TEST_F(SetupRoadTest, FromNothingToAPullRequestWithAStatusThenNothingIsAskedAgain) {
  testing::GitRepo work = testing::GitRepo::init();
  work.commit_files({{"README", "app\n"}, {".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: 'true'}\n")}},
                    "first");
  testing::GitRepo bare = work.clone(true);
  gt.add_repo("acme/app");
  gt.set_branch("acme/app", "main", work.rev("main"));
  gt.serve_git("acme/app", bare.dir().string());
  const std::string port = free_port();

  {
    TerminalRun setup({"setup", "--here"}, env());
    ASSERT_TRUE(setup.expect("This install is now yours.")) << setup.seen();
    setup.answer("A number above, an address, or a name", "127.0.0.1");
    setup.answer("Port [443]: ", port);
    setup.answer("Reachable from (lan, localhost, link) [lan]: ", "localhost");
    ASSERT_TRUE(setup.expect("Address set: https://127.0.0.1:" + port)) << setup.seen();
    setup.answer("Tenant name (a DNS label, like acme): ", "acme");
    setup.answer("Another tenant? (y/N): ", "");
    setup.answer("Run checks on this machine? (Y/n): ", "n");
    setup.answer("Add a provider (brindlow, ssh; Enter for none): ", "");
    ASSERT_TRUE(setup.expect("No compute yet")) << setup.seen();
    ASSERT_TRUE(setup.expect("Forge token for acme (a token that can read repos, write statuses and merge; Enter to "
                             "skip): "))
        << setup.seen();
    EXPECT_FALSE(setup.echo_on());  // off before the question shows
    setup.type(gt.token() + "\n");
    ASSERT_TRUE(setup.expect("The forge token for acme is stored.")) << setup.seen();
    setup.answer("Repo to add to acme (owner/name; Enter to finish): ", "acme/app");
    setup.answer("Its forge (github, gitea) [github]: ", "gitea");
    setup.answer("The forge's URL: ", gt.api_root());
    ASSERT_TRUE(setup.expect("Added acme/app to acme.")) << setup.seen();
    setup.answer("Repo to add to acme (owner/name; Enter to finish): ", "");
    setup.answer("Public https address for webhooks (Enter: polling alone): ", "");
    setup.answer("Follow the signed releases at (https://halvorix.dev, or owner/name of a repo registered with the "
                 "tenant; Enter to skip): ",
                 "");
    setup.answer("(optional, outbound only)? (y/N): ", "");
    setup.answer("Connect a coding agent now? (Y/n): ", "");
    setup.answer("A name for the agent [agent]: ", "");
    ASSERT_TRUE(setup.expect("The token, shown once:")) << setup.seen();
    ASSERT_TRUE(setup.expect("Setup is complete.")) << setup.seen();
    const int status = setup.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << setup.seen();
    // The token was typed with echo off: it never came back to the screen.
    EXPECT_EQ(setup.seen().find(gt.token()), std::string::npos) << setup.seen();
    EXPECT_TRUE(setup.echo_on());
  }
  {
    TerminalRun again({"setup", "--here"}, env());
    const int status = again.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << again.seen();
    EXPECT_NE(again.seen().find("Setup is complete."), std::string::npos) << again.seen();
    EXPECT_NE(again.seen().find("The UI: https://127.0.0.1:" + port), std::string::npos) << again.seen();
    EXPECT_EQ(again.seen().find("?"), std::string::npos) << again.seen();  // no question
  }

  // The daemon judges the repo the setup registered.
  auto daemon = daemon_proc::start_trusting(home(), ca);
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)", 60s)) << daemon->err();
  const std::string head = train_road::open_pull(gt, work, bare, "acme/app", "fix");
  ASSERT_TRUE(daemon_proc::eventually(*daemon, [&] { return !gt.statuses("acme/app", head).empty(); }, 120s, 250ms))
      << daemon->err();
}

// Beside a daemon started on --bind 127.0.0.1:PORT: `halvorix setup` names
// the address it serves and the console's way to set it up (the web setup
// is not in this build); in `setup --here`, Enter at every address question
// keeps the UI on that bind, and a wider reach is typed and confirmed with
// what it opens.
TEST_F(SetupRoadTest, TheAddressStepKeepsTheDaemonsBindUnlessAWiderOneIsTypedAndConfirmed) {
  // The daemon takes a port of its own: a port found free and let go can be
  // taken by another test's connection before the daemon binds it.
  daemon_proc::DaemonProc daemon(home(), {{"SSL_CERT_FILE", ca.string()}}, {"daemon", "--bind", "127.0.0.1:0"});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s) on 127.0.0.1:", 60s)) << daemon.err();
  ASSERT_TRUE(daemon.wait_for("; UI ", 60s)) << daemon.err();
  const std::string on = "serving 0 tenant(s) on 127.0.0.1:";
  const size_t at = daemon.err().find(on) + on.size();
  const std::string port = daemon.err().substr(at, daemon.err().find(';', at) - at);
  const std::string bind = "127.0.0.1:" + port;
  {
    TerminalRun status({"setup"}, env());
    EXPECT_EQ(status.wait_end(), 0) << status.seen();
    EXPECT_NE(status.seen().find("Not claimed yet (the UI: https://" + bind + ")"), std::string::npos)
        << status.seen();
    EXPECT_NE(status.seen().find("halvorix setup --here"), std::string::npos) << status.seen();
    EXPECT_EQ(status.seen().find("/setup"), std::string::npos) << status.seen();
  }
  {
    TerminalRun setup({"setup", "--here"}, env());
    ASSERT_TRUE(setup.expect("This install is now yours.")) << setup.seen();
    const std::string host = "A number above, an address, or a name [127.0.0.1]: ";
    setup.answer(host, "");
    setup.answer("Port [" + port + "]: ", "");
    setup.answer("Reachable from (lan, localhost, link) [localhost]: ", "lan");
    ASSERT_TRUE(setup.expect(fmt::format("lan listens on every interface of this machine (0.0.0.0:{}) instead of {}",
                                         port, bind)))
        << setup.seen();
    setup.answer("Open it? (y/N): ", "");
    ASSERT_TRUE(setup.expect("  not done: the UI stays on " + bind)) << setup.seen();
    setup.answer(host, "");
    setup.answer("Port [" + port + "]: ", "");
    setup.answer("Reachable from (lan, localhost, link) [localhost]: ", "");
    ASSERT_TRUE(setup.expect("Address set: https://" + bind)) << setup.seen();
    ASSERT_TRUE(setup.expect("Tenant name")) << setup.seen();
  }
  // What the daemon binds from now on is where it was.
  const std::optional<Ui> ui = read_ui_setup(home());
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->reach, Reach::localhost);
  EXPECT_EQ(std::to_string(ui->port), port);
  EXPECT_EQ(ui_bind_address(home(), "0.0.0.0:7171"), bind);
}

TEST_F(SetupRoadTest, AnInterruptAtTheTokensQuestionLeavesTheTerminalAndTheInstallAsTheyWere) {
  {
    auto opened = open_home_store(home());
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(issue_setup_code(opened->path, opened->store));
    const InstallRecord record = read_install_json(home());
    const auto* code = std::get_if<ClaimUnclaimed>(&record.claim);
    ASSERT_TRUE(code);
    ASSERT_TRUE(claim_install(home(), opened->store, code->code, "test", "test"));
    ASSERT_TRUE(add_tenant(*opened, "acme"));
    for (const char* s : {"address", "tenants", "backends"}) ASSERT_TRUE(mark_setup_step(home(), s, "done", ""));
  }
  const std::string before = slurp(home() / "install.json");
  TerminalRun setup({"setup", "--here"}, env());
  ASSERT_TRUE(setup.expect("Forge token for acme")) << setup.seen();
  ASSERT_TRUE(setup.expect("Enter to skip): "));
  // Echo is off for the token; then the person presses Ctrl-C.
  EXPECT_FALSE(setup.echo_on());
  setup.type("\x03");
  const int status = setup.wait_end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << setup.seen();
  EXPECT_TRUE(setup.echo_on());
  EXPECT_EQ(slurp(home() / "install.json"), before);
}

}  // namespace halvorix::daemon::setup_road_test
