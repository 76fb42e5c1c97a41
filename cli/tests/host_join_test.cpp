// `host join`'s choices: the compute join token or the agent road, the agent
// host's address and token, and the identity of the commits it pushes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/compute_host.hpp"
#include "cli/host_join.hpp"
#include "cli/tests/client_env.hpp"
#include "testing/captured_file.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::host_join_test {

using Opt = std::optional<std::string>;

using ErrText = halvorix::testing::CapturedFile;

// Tables of competing inputs go through choose_join_token, agent_host_login and commit_identity,
// and each row states the one choice or the start of the one error it must give. Those three get
// their inputs as arguments, so their precedence rules are checked without a daemon;
// commit_identity also reads git's configuration in the directory it is given. The last two tests
// need more: compute_leave works on a real state directory, and the interrupted prompt runs the
// built executable on a pseudo-terminal.
TEST(HostJoin, ChoosesTheJoinToken) {
  testing::TempDir dir;
  const auto agent_file = dir.path() / "agent-token";
  const auto join_file = dir.path() / "join-token";
  const auto agent_lines = dir.path() / "agent-lines";
  std::ofstream(agent_file) << "hvx_agent\n";
  // Blank edges around two lines: on the agent road the ends are trimmed and the inner newline
  // stays, giving "hvx_part\nhvx_rest".
  std::ofstream(agent_lines) << "  hvx_part\nhvx_rest \n\n";
  // The same kind of layout under the hvj_ prefix is cut to its first line and trimmed, giving
  // "hvj_file"; "second line" is dropped.
  std::ofstream(join_file) << "  hvj_file  \nsecond line\n";
  struct Case {
    const char* name;
    bool root = false;
    Opt join_env, token_env;
    std::optional<std::filesystem::path> file;
    bool address = false, login = false, tty = false;
    std::string stdin_text;
    // An empty want also stands in rows that fail, so it means the agent road only while fails is
    // empty.
    Opt want;          // the join token, or none for the agent road
    std::string fails = {};  // the error's start, when it fails
    bool warned = false;
    // Stays empty on the agent road when no agent token was read, as in the row with a login and
    // no address.
    Opt agent = {};  // the token read for the agent road
  };
  // The prefix decides the road for a token from HALVORIX_TOKEN or a file: hvj_ is a compute join
  // token, hvx_ an agent's. A given file beats the environment, as the row with both "hvj_env" and
  // agent_file shows, and standard input or the terminal comes last. Trailing members left out of
  // a row take their defaults.
  const Case cases[] = {
      {"trimmed compute token in HALVORIX_TOKEN", false, {}, "  hvj_env \n", {}, false, true, false, "", "hvj_env"},
      {"a login and no address: agent road", false, {}, {}, {}, false, true, false, "hvj_never", {}},
      {"an agent's HALVORIX_TOKEN: agent road", false, {}, " hvx_agent ", {}, false, true, false, "", {}, "", false,
       "hvx_agent"},
      {"as root HALVORIX_TOKEN is not the agent's", true, "hvj_join", "hvx_agent", {}, false, true, false, "", {}, "",
       true},
      {"HALVORIX_JOIN_TOKEN wins", false, "hvj_join", "hvj_other", {}, true, false, false, "", "hvj_join"},
      {"as root the variables are ignored", true, "hvj_join", "hvj_tok", {}, true, false, false, "hvj_stdin\nx\n",
       "hvj_stdin", "", true},
      {"an agent's token file: agent road", false, {}, "hvj_env", agent_file, true, false, false, "", {}, "", false,
       "hvx_agent"},
      {"an agent's token file is read whole", false, {}, {}, agent_lines, true, false, false, "", {}, "", false,
       "hvx_part\nhvx_rest"},
      {"--token-file - on the agent road: stdin read once", false, {}, {}, "-", true, false, false, "hvx_piped\n", {},
       "", false, "hvx_piped"},
      {"a join token file: its first line", false, {}, {}, join_file, true, false, false, "", "hvj_file"},
      {"an address and standard input", false, {}, {}, {}, true, true, false, "hvj_piped\n", "hvj_piped"},
      {"the terminal when stdin is one", false, {}, {}, {}, true, false, true, "", "hvj_typed"},
      {"an agent's token without a file", false, {}, {}, {}, true, false, false, "hvx_x\n", {},
       "that is not a compute join token (they start with hvj_); an agent host joins with --token-file or "
       "HALVORIX_TOKEN"},
      {"blank everywhere", false, "   ", " ", {}, false, false, false, " \n", {}, "no join token given"},
      {"a token file that is not there", false, {}, {}, dir.path() / "none", true, false, false, "", {}, "reading "},
  };
  for (const Case& c : cases) {
    ErrText err;
    JoinTokenSources s;
    s.root = c.root;
    s.join_env = c.join_env;
    s.token_env = c.token_env;
    s.stdin_is_tty = c.tty;
    int stdin_reads = 0;
    // Counts its calls and returns the same text each time, so a second read would go unnoticed in
    // the result; a real pipe would be empty by then. The count is checked below for that reason.
    s.read_stdin = [&c, &stdin_reads]() -> Result<std::string> {
      ++stdin_reads;
      return c.stdin_text;
    };
    // The typed answer differs from every stdin_text, so a result of "hvj_typed" proves that the
    // prompt was used.
    s.ask_tty = []() -> Result<std::string> { return std::string("hvj_typed"); };
    s.err = err.file();
    auto got = choose_join_token(s, c.file, c.address, c.login);
    // A failing row is compared by the start of its message only, because "reading " is followed
    // by a path and a system error.
    if (!c.fails.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().to_string().starts_with(c.fails)) << c.name << ": " << got.error().to_string();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->compute, c.want) << c.name;
      EXPECT_EQ(got->agent_token, c.agent) << c.name;
    }
    // At most one, not exactly one: rows settled by a file or a variable need not touch standard
    // input at all.
    EXPECT_LE(stdin_reads, 1) << c.name;
    const std::string said = err.text();
    // Checked for every row, so a choice that should be silent also fails the test if it writes
    // anything to err.
    EXPECT_EQ(said.empty(), !c.warned) << c.name << ": " << said;
    if (c.warned) {
      // One fixed text serves each warned row because both of them set both variables. A new root
      // row with only one variable set would need its own expected text.
      EXPECT_EQ(said,
                "halvorix: HALVORIX_JOIN_TOKEN is ignored as root (it would be in sudo's argv): give --token-file -, "
                "pipe the token, or paste it at the prompt\n"
                "halvorix: HALVORIX_TOKEN is ignored as root (it would be in sudo's argv): give --token-file -, "
                "pipe the token, or paste it at the prompt\n");
    }
  }
}

TEST(HostJoin, AgentHostLogin) {
  Login saved;
  saved.url = "https://ci.example.test";
  saved.token = "hvx_saved";
  using Want = std::pair<std::string, std::string>;
  struct Case {
    const char* name;
    Opt address;
    Opt agent_token;
    std::optional<Login> login;
    // Address first, then token; an empty want makes the row a failing one, matched by the start
    // of its error.
    std::optional<Want> want;
    std::string fails = {};
  };
  const Case cases[] = {
      {"address without its slashes, the token trimmed", "https://a.test//", " hvx_env ", {},
       Want{"https://a.test", "hvx_env"}},
      {"the given token wins over the saved one", "https://ci.example.test", "hvx_file", saved,
       Want{"https://ci.example.test", "hvx_file"}},
      {"the saved login's address and token", {}, "  ", saved, Want{"https://ci.example.test", "hvx_saved"}},
      {"the saved login of the same address with a trailing slash", "https://ci.example.test/", {}, saved,
       Want{"https://ci.example.test", "hvx_saved"}},
      {"another address takes no saved token", "https://other.test", {}, saved, {},
       "give --token-file, set HALVORIX_TOKEN, or log in to this daemon once with `halvorix init <url> < "
       "token-file`"},
      {"no address and no login", {}, "hvx_env", {}, {},
       "give the daemon's URL, or set this machine up once: not logged in to a tenant."},
  };
  for (const Case& c : cases) {
    auto got = agent_host_login(c.address, c.agent_token, c.login);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().to_string().starts_with(c.fails)) << c.name << ": " << got.error().to_string();
    }
  }
}

// The name and the e-mail are settled separately: a non-blank option wins, otherwise git's value
// for the given directory is used. Git's "  Git Name " is trimmed, but the option " Me " is kept
// with its spaces.
TEST(HostJoin, CommitIdentity) {
  // git reads no configuration but the repos' own.
  test::EnvGuard env;
  // Without these two settings a user.name configured on the machine running the tests would fill
  // the gaps that the failing rows depend on.
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  auto both = testing::GitRepo::init();
  both.git({"config", "user.name", "  Git Name "});
  both.git({"config", "user.email", "git@example.test"});
  auto email_only = testing::GitRepo::init();
  email_only.git({"config", "user.email", "git@example.test"});
  auto name_only = testing::GitRepo::init();
  name_only.git({"config", "user.name", "Git Name"});
  testing::TempDir no_repo;
  using Want = std::pair<std::string, std::string>;
  // The text after this prefix tells the failures apart: "--name, or" cannot match the message for
  // both missing, which goes on with "--name and --email".
  const std::string ask = "no identity for the commits this host pushes: give ";
  struct Case {
    const char* name;
    Opt name_opt, email_opt;
    std::filesystem::path dir;
    std::optional<Want> want;
    std::string fails = {};
  };
  const Case cases[] = {
      {"git's, trimmed", {}, {}, both.dir(), Want{"Git Name", "git@example.test"}},
      {"the options as given", " Me ", "me@example.test", no_repo.path(), Want{" Me ", "me@example.test"}},
      {"git's name, the given e-mail", {}, "me@example.test", both.dir(), Want{"Git Name", "me@example.test"}},
      {"a blank --name counts as not given", "   ", {}, both.dir(), Want{"Git Name", "git@example.test"}},
      {"no repo and no options", {}, {}, no_repo.path(), {}, ask + "--name and --email, or set git's user.name and "
                                                                  "user.email for this repo"},
      {"a blank --name and no user.name", "  ", {}, email_only.dir(), {}, ask + "--name, or"},
      {"no user.email", {}, {}, name_only.dir(), {}, ask + "--email, or"},
  };
  for (const Case& c : cases) {
    auto got = commit_identity(c.name_opt, c.email_opt, c.dir);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().to_string().starts_with(c.fails)) << c.name << ": " << got.error().to_string();
    }
  }
}

// `host leave` asks a running `host run` to drain through the `leave`
// marker: on a machine that never joined it writes nothing; without
// `--wait` the marker stays for the host to remove; with it, and no
// `host run` for that state directory, the marker goes after a few seconds.
TEST(HostJoin, LeaveAsksThroughTheMarker) {
  testing::TempDir dir;
  const auto state = dir.path() / "state";
  std::filesystem::create_directories(state);
  // The directory exists but has no host.json yet, and that file is what makes the later calls
  // succeed; an empty JSON object in it is enough.
  auto never = compute_leave(cmd::HostLeave{state, false});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().to_string(), state.string() + " holds no joined machine");
  EXPECT_FALSE(std::filesystem::exists(state / "leave"));

  std::ofstream(state / "host.json") << "{}";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(compute_leave(cmd::HostLeave{state, false}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "draining: what runs finishes, nothing new starts\n");
  EXPECT_TRUE(std::filesystem::exists(state / "leave"));

  ::testing::internal::CaptureStdout();
  // The marker from the previous call is still there, so this also shows that asking again is not
  // an error. Without a running host the call has to take the marker away itself.
  ASSERT_TRUE(compute_leave(cmd::HostLeave{state, true}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "draining: what runs finishes, nothing new starts\n");
  EXPECT_FALSE(std::filesystem::exists(state / "leave"));
}

// Ctrl-C at the join-token prompt: the process ends by the interrupt, and
// the terminal it ran on has its echo back.
TEST(HostJoin, InterruptedPromptGivesTheEchoBack) {
  testing::TempDir home;
  // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal, so
  // the typed Ctrl-C is aimed at the child alone.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* slave_name = ::ptsname(master);
  ASSERT_NE(slave_name, nullptr);
  // Kept open here, so the terminal's mode can still be read after the
  // child is gone.
  const int watch = ::open(slave_name, O_RDWR | O_NOCTTY);
  ASSERT_GE(watch, 0);
  // The mode belongs to the terminal, not to a descriptor, so what the child changes on its side
  // is visible through watch.
  auto echo_on = [&] {
    termios mode{};
    EXPECT_EQ(::tcgetattr(watch, &mode), 0);
    return (mode.c_lflag & ECHO) != 0;
  };
  // Echo must be on at the start, or finding it on at the end would prove nothing.
  ASSERT_TRUE(echo_on());

  const std::string home_var = "HOME=" + home.path().string();
  // An address, a fresh home without a saved login and a terminal as standard input lead to the
  // prompt, as in the "hvj_typed" row of the first table.
  const char* argv[] = {HALVORIX_BIN, "host", "join", "https://127.0.0.1:9", nullptr};
  // This replaces the whole environment, so a HALVORIX_TOKEN or HALVORIX_JOIN_TOKEN set for the
  // test run cannot reach the child and answer before the prompt.
  const char* envp[] = {home_var.c_str(), "PATH=/usr/bin:/bin", nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    // After setsid the child leads a session with no terminal, and opening one without O_NOCTTY
    // makes it the controlling one. Ctrl-C becomes a signal only for a terminal's foreground
    // process group, so this step is needed.
    const int tty = ::open(slave_name, O_RDWR);  // the session's controlling terminal
    // _exit skips the test framework's cleanup in the forked copy; 126 here and 127 after a failed
    // execve show up in the status printed below.
    if (tty < 0) ::_exit(126);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  // Wait (bounded) for the prompt with echo off, then type Ctrl-C.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both signs are awaited, the text and echo off, because they can become visible in either
  // order.
  while (std::chrono::steady_clock::now() < deadline &&
         (seen.find("Join token (shown where it was minted): ") == std::string::npos || echo_on())) {
    // The 50 ms limit lets the loop look at the echo again even when the child prints nothing
    // more.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buf[256];
      // Output is collected in seen, so a prompt split over several reads is still found.
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_FALSE(echo_on()) << "no quiet prompt; the terminal showed: " << seen;
  // Byte 3 is the terminal's default interrupt character; the line discipline turns it into
  // SIGINT.
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must die by the signal itself; catching it and exiting with a code such as 130 would
  // not pass.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(echo_on());
  ::close(watch);
  ::close(master);
}

}  // namespace halvorix::cli::host_join_test
