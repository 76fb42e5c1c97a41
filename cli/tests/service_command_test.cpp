// `halvorix service` and `halvorix install` against stub `systemctl` and
// `loginctl` programs first on PATH, which note their arguments and answer
// as the test scripts them; the unit is written under a temporary HOME and
// read as text (and by systemd-analyze where the machine has it).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/tests/binary_run.hpp"
#include "daemon/supervise/service_unit.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::cli::test {

namespace {

// Runs the built halvorix binary against a scripted service manager and checks its output, its
// exit code, the files it leaves and the exact manager commands it issued. The fixture makes a
// temporary directory that holds the stubs, the call log, the product's home and the unit; small
// files in it (`nobus`, `active`, `code`) switch the stubs' answers between runs. halvorix()
// clears the log before each run, so calls() tells of the latest one only. Answering stands in for
// the daemon, since the stubs start nothing. The last test renders units directly, without the
// fixture.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of its statement, so the whole script is on disk
// before the mode is set. Without the execute bits a search of PATH would not run the stub.
void put_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

// Answers every request with 200 and "{}": the service's /healthz, as far
// as `install` asks whether anything answers.
class Answering {
 public:
  // The zeroed address leaves port 0, so the kernel picks a free port and getsockname reads it
  // back. The thread starts last, when the socket is listening and port_ is set.
  Answering() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down; a connection that arrives as
        // stop_ is set is closed unanswered.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // One read is enough, as the request is not looked at: every path and method gets the same
        // answer.
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // Content-Length 2 is the length of "{}", and the write sends one byte less than the array
        // to leave out its closing NUL.
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::write(c, answer, sizeof answer - 1);
        ::close(c);
      }
    });
  }
  // stop_ is set before the shutdown, so the thread sees it whichever way accept returns. The join
  // has to come before the members go, because the thread reads fd_ and stop_ through `this`.
  ~Answering() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string bind() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Declared before thread_, as fd_ and port_ are, so it is initialized before any thread can run.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-service");
    ASSERT_FALSE(dir.empty());
    stubs = dir / "stubs";
    std::filesystem::create_directories(stubs);
    log = dir / "calls.log";
    // With the file `nobus` no user manager answers (as where no user
    // session runs); is-active answers the text of the file `active`
    // (inactive without it); any other command exits with the code in
    // `code` (0 without it), saying so on standard error.
    put_script(stubs / "systemctl", "echo \"systemctl $*\" >> \"" + log.string() + "\"\n" +
                                        "if [ -e \"" + (dir / "nobus").string() +
                                        "\" ]; then echo 'Failed to connect to bus: No medium found' >&2; exit 1; fi\n" +
                                        "if [ \"$2\" = show-environment ]; then echo HOME=/home/alice; exit 0; fi\n" +
                                        "if [ \"$2\" = is-active ]; then s=$(cat \"" + (dir / "active").string() +
                                        "\" 2>/dev/null || echo inactive); echo \"$s\"; [ \"$s\" = active ]; exit; fi\n" +
                                        "c=$(cat \"" + (dir / "code").string() + "\" 2>/dev/null || echo 0)\n" +
                                        "[ \"$c\" = 0 ] || echo \"systemctl said no ($c)\" >&2\nexit $c");
    // Lingering is reported as off on every call, which is what makes the commands print their
    // enable-linger advice.
    put_script(stubs / "loginctl", "echo \"loginctl $*\" >> \"" + log.string() + "\"\necho Linger=no");
  }
  void TearDown() override {
    // The error code form keeps a failed clean-up from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Runs the binary to its end, for at most 60 seconds. Removing the log first limits calls() to
  // this run.
  Ran halvorix(const std::vector<std::string>& args, const Env& more = {}) {
    std::filesystem::remove(log);
    // The stubs come first on PATH so they hide the machine's own systemctl and loginctl; the
    // system directories stay because the stub calls `cat`.
    Env env{{"HALVORIX_HOME", home().string()}, {"USER", "alice"}, {"PATH", stubs.string() + ":/usr/bin:/bin"}};
    // Applied after the defaults, so a test's value replaces the one of the same name.
    for (const auto& [k, v] : more) env[k] = v;
    auto c = halvorix_command(dir, args, env);
    return ran_of(bound::run_bounded_no_input(c, std::chrono::seconds(60)));
  }
  // The space is deliberate work for the quoting: paths below it must come out quoted in the unit
  // and in the commands shown to the user.
  std::filesystem::path home() const { return dir / "the home"; }
  std::filesystem::path unit() const { return dir / ".config" / "systemd" / "user" / "halvorix.service"; }
  // One entry for each logged command, in order; with no log, as when nothing called a stub, the
  // list is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::filesystem::path dir, stubs, log;
};

TEST_F(ServiceCommandTest, InstallWritesEnablesAndStartsTheUnitAndASecondInstallChangesNothing) {
  // The stub manager starts no daemon, so this answers at the address given to --bind; otherwise
  // the install would find nobody there.
  Answering service;
  const std::string bind = service.bind();
  // The daemon's trusted authorities and proxy, as the installing shell has them.
  const Env shell{{"SSL_CERT_FILE", "/etc/ssl/corp-ca.pem"}, {"https_proxy", "http://proxy.example:3128"}};
  Ran first = halvorix({"install", "--bind", bind}, shell);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string text = slurp(unit());
  // The program's path is quoted for the space in the home, while `supervise --bind` and the
  // address stay outside the quotes.
  EXPECT_NE(text.find("ExecStart=\"" + (home() / "bin/current/halvorix").string() +
                      "\" supervise --bind " + bind + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Environment=\"HALVORIX_HOME=" + home().string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=always\n"), std::string::npos);
  // Matched as one text, so the two lines must also stand next to each other in this order. Values
  // without special characters are not quoted.
  EXPECT_NE(text.find("Environment=SSL_CERT_FILE=/etc/ssl/corp-ca.pem\nEnvironment=https_proxy=http://proxy.example:3128\n"),
            std::string::npos)
      << text;
  // The exact list fixes the order: ask whether a manager answers, reload once the unit is
  // written, enable, then start because is-active said inactive. The linger question comes last
  // and only leads to advice.
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user show-environment", "systemctl --user daemon-reload",
                                               "systemctl --user enable halvorix.service",
                                               "systemctl --user is-active halvorix.service",
                                               "systemctl --user start halvorix.service",
                                               "loginctl show-user alice -p Linger"}));
  EXPECT_NE(first.out.find("wrote " + unit().string()), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("started\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("  loginctl enable-linger alice"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("unsigned build: no signature to check"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("install.sh"), std::string::npos) << first.out;
  // The address the daemon serves, and the way to set it up that this build has.
  EXPECT_NE(first.out.find("Not claimed yet (the UI: https://" + bind + ")"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Claim it and set it up on this console: halvorix setup --here\n"), std::string::npos)
      << first.out;
  EXPECT_EQ(first.out.find("/setup"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("did not answer within a minute"), std::string::npos) << first.out;

  // The second run: the service runs now; nothing is written again.
  std::ofstream(dir / "active") << "active\n";
  // Times are taken as well as contents, since a rewrite with the same bytes would leave the
  // contents equal.
  const auto unit_time = std::filesystem::last_write_time(unit());
  const auto bin_time = std::filesystem::last_write_time(home() / "bin/current/halvorix");
  const std::string record = slurp(home() / "install.json");
  Ran second = halvorix({"install", "--bind", bind}, shell);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find(unit().string() + " is already as wanted"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("already running"), std::string::npos) << second.out;
  // Against the first run, daemon-reload is gone because the unit did not change, and start is
  // gone because the service is active. enable is still repeated.
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl --user show-environment", "systemctl --user enable halvorix.service",
                                               "systemctl --user is-active halvorix.service",
                                               "loginctl show-user alice -p Linger"}));
  EXPECT_EQ(std::filesystem::last_write_time(unit()), unit_time);
  EXPECT_EQ(std::filesystem::last_write_time(home() / "bin/current/halvorix"), bin_time);
  EXPECT_EQ(slurp(home() / "install.json"), record);
  EXPECT_EQ(slurp(unit()), text);
  // The same setup code both times, and the status on its own.
  const auto code_line = [](const std::string& out) {
    // Takes the first line indented by four spaces, from the newline before it up to the one
    // after. In "x\n    1234\ny" the match is at 1 and the next newline at 10, so nine characters
    // are returned.
    const size_t at = out.find("\n    ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at + 1) - at);
  };
  // An output without such a line gives an empty string, and two empty strings would compare equal
  // below; so the first must be shown to hold something.
  EXPECT_FALSE(code_line(first.out).empty()) << first.out;
  EXPECT_EQ(code_line(second.out), code_line(first.out));
  Ran setup = halvorix({"setup"});
  EXPECT_EQ(setup.code, 0) << setup.err;
  EXPECT_EQ(code_line(setup.out), code_line(first.out)) << setup.out;

  // A build whose signature does not verify is refused before anything.
  Ran refused = halvorix({"install", "--require-signature"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("refusing to install: "), std::string::npos) << refused.err;

  // A machine with a NAT address among others: the status lists every
  // address and marks the one other machines probably cannot reach.
  put_script(stubs / "ip",
             "echo '1: lo    inet 127.0.0.1/8 scope host lo'\n"
             "echo '2: eth0    inet 10.0.2.15/24 brd 10.0.2.255 scope global eth0'\n"
             "echo '3: eth1    inet 192.168.1.20/24 scope global eth1'");
  Ran nat = halvorix({"setup"});
  EXPECT_EQ(nat.code, 0) << nat.err;
  // Only the end is compared, which leaves the setup code above it open. The loopback address from
  // the stub is not listed.
  EXPECT_TRUE(nat.out.ends_with("Claim it and set it up on this console: halvorix setup --here\n"
                                "This machine has addresses that other machines probably cannot reach (a VM or "
                                "container's NAT); setup asks which one your machines use:\n"
                                "    10.0.2.15 (eth0)  <- a VirtualBox/QEMU NAT address\n"
                                "    192.168.1.20 (eth1)\n"))
      << nat.out;
  // With the NAT address gone the list is gone too: the claim line is again the last one.
  put_script(stubs / "ip", "echo '2: eth1    inet 192.168.1.20/24 scope global eth1'");
  EXPECT_TRUE(halvorix({"setup"}).out.ends_with("Claim it and set it up on this console: halvorix setup --here\n"));
}

TEST_F(ServiceCommandTest, StatusSaysWhatRunsAndAFailingManagerEndsTheInstall) {
  Ran none = halvorix({"service", "status"});
  EXPECT_EQ(none.code, 1) << none.err;
  EXPECT_NE(none.out.find("installed no ("), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("version   none installed"), std::string::npos) << none.out;

  // --no-start leaves the unit installed but not running, so the status after it has a unit to
  // compare and a stopped service to report.
  Ran installed = halvorix({"service", "install", "--no-start", "--domain", "ci.example"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_NE(installed.out.find("not started: systemctl --user start halvorix.service"), std::string::npos);
  Ran stopped = halvorix({"service", "status"});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_NE(stopped.out.find("the unit differs from what `service install` would write"), std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("lingering is off: loginctl enable-linger alice"), std::string::npos);
  // Nothing but the manager's answer changes here, and the exit code goes from 1 to 0. It follows
  // whether the service runs, not whether the unit differs.
  std::ofstream(dir / "active") << "active\n";
  Ran running = halvorix({"service", "status"});
  EXPECT_EQ(running.code, 0) << running.out;

  // The stub answers show-environment and is-active before it looks at `code`, so the manager
  // still seems to be there and the failure first shows at daemon-reload.
  std::ofstream(dir / "code") << "4\n";
  std::filesystem::remove(dir / "active");
  Ran refused = halvorix({"service", "install"});
  EXPECT_NE(refused.code, 0);
  // What failed, with what the manager said of it.
  EXPECT_NE(refused.err.find("`systemctl --user daemon-reload` failed: systemctl said no (4)"), std::string::npos)
      << refused.err;

  // Without this the stub would keep answering 4 to the commands of the uninstall.
  std::filesystem::remove(dir / "code");
  Ran removed = halvorix({"service", "uninstall"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_NE(removed.out.find("removed " + unit().string()), std::string::npos) << removed.out;
  Ran again = halvorix({"service", "uninstall"});
  EXPECT_EQ(again.out, "not installed\n");
}

// Where no user service manager runs (no login session, a container), the
// install says what is missing and what to do, touches nothing, and says
// the same on every run.
TEST_F(ServiceCommandTest, WithoutAUserServiceManagerTheInstallSaysWhatToDoTheSameEveryTime) {
  // Only the file's existence counts; its contents are not read.
  std::ofstream(dir / "nobus") << "";
  Ran first = halvorix({"install"}, {{"XDG_RUNTIME_DIR", std::nullopt}});
  EXPECT_NE(first.code, 0) << first.out;
  for (const std::string& said :
       {std::string("no user service manager runs for alice here (`systemctl --user` cannot reach it: Failed to "
                    "connect to bus: No medium found)"),
        std::string("nothing was installed"), std::string("loginctl enable-linger alice"),
        std::string("XDG_RUNTIME_DIR=/run/user/$(id -u)"),
        "HALVORIX_HOME='" + home().string() + "' '" + (home() / "bin/current/halvorix").string() +
            "' supervise --bind 0.0.0.0:7171"})
    EXPECT_NE(first.err.find(said), std::string::npos) << said << " in: " << first.err;
  // The one question to the manager is the whole log: the install stops there, before it writes
  // the unit.
  EXPECT_EQ(calls(), std::vector<std::string>{"systemctl --user show-environment"});
  EXPECT_FALSE(std::filesystem::exists(unit()));
  // The same code and the same text on both streams show that the first run left nothing that
  // changes the second.
  Ran second = halvorix({"install"}, {{"XDG_RUNTIME_DIR", std::nullopt}});
  EXPECT_EQ(second.code, first.code);
  EXPECT_EQ(second.err, first.err);
  EXPECT_EQ(second.out, first.out);
}

// The rendered unit, as text and as systemd reads it.
TEST(ServiceUnitText, QuotingOfAHomeWithSpacesPercentAndDollar) {
  daemon::UnitZazo z;
  z.home = "/srv/a b%c$d";
  z.bind = "0.0.0.0:7171";
  // With true both % and $ are doubled, as systemd expands both in a command line. With false only
  // % is, because a dollar sign has no special meaning in Environment=.
  EXPECT_EQ(daemon::systemd_quote("/srv/a b%c$d/bin", true), "\"/srv/a b%%c$$d/bin\"");
  EXPECT_EQ(daemon::systemd_quote("HALVORIX_HOME=/srv/a b%c$d", false), "\"HALVORIX_HOME=/srv/a b%%c$d\"");
  EXPECT_EQ(daemon::systemd_quote("plain", true), "plain");
  const std::string unit = daemon::render_systemd_unit(z);
  EXPECT_EQ(unit.find("Environment=\"PATH"), std::string::npos) << "no PATH: one Environment= line";
  // The same home goes into a launchd plist, which is XML, so & and < must become entities.
  z.home = "/srv/x&y<z";
  const std::string plist = daemon::render_launchd_plist(z);
  EXPECT_NE(plist.find("<string>/srv/x&amp;y&lt;z/bin/current/halvorix</string>"), std::string::npos) << plist;

  // The text checks above have run by now, so a machine without the tool skips only the check by
  // systemd itself.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
  const auto dir = testing::make_temp_dir("hx-unit");
  daemon::UnitZazo real;
  real.home = dir / "home";
  std::filesystem::create_directories(real.home / "bin/current");
  // The real binary is put where ExecStart points, since the verification also looks for the
  // program the unit names.
  std::filesystem::copy_file(HALVORIX_BIN, real.home / "bin/current/halvorix");
  real.path = "/usr/bin:/bin";
  std::ofstream(dir / "halvorix.service") << daemon::render_systemd_unit(real);
  auto verify = bound::run_bounded_no_input(
      bound::Command("systemd-analyze", {"verify", (dir / "halvorix.service").string()}),
      std::chrono::seconds(60));
  ASSERT_TRUE(verify);
  // Read as a unit of the system's manager (a user session's manager may not
  // run here): the same keys, and nothing said of them.
  EXPECT_EQ(verify->err.find("halvorix.service"), std::string::npos) << verify->err;
  EXPECT_TRUE(verify->success()) << verify->err;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

}  // namespace halvorix::cli::test
