// The built `halvorix` executable, run as a child process: what it prints
// and the exit code it ends with.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bound/child_process.hpp"
#include "cli/tests/binary_run.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::binary_test {

using Args = std::vector<std::string>;
using test::Env;
using test::Ran;

// Runs the binary with a home of its own: no login, no install.
class Binary : public ::testing::Test {
 protected:
  Ran run(const Args& args, const Env& env = {}) {
    return test::ran_of(
        bound::run_bounded_no_input(test::halvorix_command(home_.path(), args, env), std::chrono::seconds(60)));
  }

  testing::GitTempDir home_;
};

std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

enum class Stream { Out, Err };

struct Case {
  Args args;
  int code;
  Stream stream;
  std::string fragment;
};

TEST_F(Binary, AnswersByTable) {
  const Case cases[] = {
      {{"--help"}, 0, Stream::Out, "Self-hosted CI: one command per pushed branch."},
      {{"-h"}, 0, Stream::Out, "Usage: halvorix [OPTIONS] <COMMAND>"},
      {{"--version"}, 0, Stream::Out, "halvorix "},
      {{}, 2, Stream::Err, "Self-hosted CI: one command per pushed branch."},
      {{"help", "ci"}, 0, Stream::Out, "Usage: halvorix ci"},
      // Every top-level command's own help, hidden ones too.
      {{"ci", "--help"}, 0, Stream::Out, "Test a branch against its target"},
      {{"daemon", "--help"}, 0, Stream::Out, "The always-on daemon"},
      {{"supervise", "--help"}, 0, Stream::Out, "Run the daemon under a supervisor"},
      {{"site", "--help"}, 0, Stream::Out, "The public site, built from the product"},
      {{"service", "--help"}, 0, Stream::Out, "Keep the supervisor running"},
      {{"install", "--help"}, 0, Stream::Out, "Make this machine a Halvorix host"},
      {{"setup", "--help"}, 0, Stream::Out, "First-run setup"},
      {{"update", "--help"}, 0, Stream::Out, "This install's updates"},
      {{"stage", "--help"}, 0, Stream::Out, "Stage a release binary for the supervisor"},
      {{"keeps", "--help"}, 0, Stream::Out, "What this release keeps"},
      {{"host", "--help"}, 0, Stream::Out, "Join this machine to an install"},
      {{"tenant", "--help"}, 0, Stream::Out, "Create a tenant on this daemon host"},
      {{"token", "--help"}, 0, Stream::Out, "Mint a token for a person or an agent host"},
      {{"secret", "--help"}, 0, Stream::Out, "Set a tenant secret"},
      {{"release", "--help"}, 0, Stream::Out, "Release signing keys and signatures"},
      {{"forge-token", "--help"}, 0, Stream::Out, "Set a tenant's forge token"},
      {{"run", "--help"}, 0, Stream::Out, "Run a command, or a stored task"},
      {{"runs", "--help"}, 0, Stream::Out, "Runs, newest first"},
      {{"logs", "--help"}, 0, Stream::Out, "A run's output"},
      {{"cancel", "--help"}, 0, Stream::Out, "Stop a run"},
      // call's --help is the operation list of this build.
      {{"call", "--help"}, 0, Stream::Out, "\ntenant_add           "},
      {{"call", "help", "tenant_add"}, 0, Stream::Out, "tenant_add: "},
      {{"facts-import", "--help"}, 0, Stream::Out, "Import what already exists as facts"},
      {{"watch", "--help"}, 0, Stream::Out, "Follow the tenant as it happens"},
      {{"init", "--help"}, 0, Stream::Out, "Set up this machine as a tenant's client"},
      {{"restore", "--help"}, 0, Stream::Out, "Put back a backup on this host"},
      {{"mcp", "--help"}, 0, Stream::Out, "MCP over stdio for an agent"},
      {{"backend", "--help"}, 0, Stream::Out, "The install's backends"},
      // The check slots of a machine are named where its fields are.
      {{"backend", "--help"}, 0, Stream::Out, "its `capacity` (its check slots: `halvorix backend edit here capacity=4`"},
      {{"backend", "edit", "--help"}, 0, Stream::Out, "`capacity=4` gives it four check slots"},
      {{"stage", "--help"}, 0, Stream::Out, "Stage a release binary"},
      {{"release", "--help"}, 0, Stream::Out, "\n  keygen "},
      {{"--help"}, 0, Stream::Out, "\n  stage "},
      {{"cloud", "--help"}, 0, Stream::Out, "Link a tenant to its relay on"},
      {{"import", "--help"}, 0, Stream::Out, "Import GitHub Actions workflows"},
      {{"done", "--help"}, 0, Stream::Out, "This branch is done"},
      {{"poke", "--help"}, 0, Stream::Out, "Tell the daemon this repo was pushed"},
      // Usage errors.
      {{"cii"}, 2, Stream::Err, "unrecognized subcommand 'cii'"},
      {{"cii"}, 2, Stream::Err, "a similar subcommand exists: 'ci'"},
      {{"site"}, 2, Stream::Err, "Usage: halvorix site"},
      {{"cloud", "access"}, 2, Stream::Err, "Usage: halvorix cloud access"},
      {{"runs", "--limit", "x"}, 2, Stream::Err, "error: "},
      {{"ci", "--version"}, 2, Stream::Err, "error: "},
      {{"token"}, 2, Stream::Err, "--who"},
      // Handlers this build does not carry yet fail, never succeed.
      {{"ci"}, 2, Stream::Err, "halvorix: give --from <branch> (or --no-pr to run the checks only)"},
      {{"setup"}, 2, Stream::Err, "halvorix: no daemon home here (HALVORIX_HOME is not set and "},
      {{"setup"}, 2, Stream::Err, "`call` is the host operator's.\nnot logged in to a tenant."},
      {{"facts-import", "--tenant", "t"}, 2, Stream::Err, "no daemon home here"},
      {{"poke"}, 2, Stream::Err, "halvorix: not logged in to a tenant. Log in once:\n"},
      {{"done"}, 2, Stream::Err, "halvorix: not logged in to a tenant. Log in once:\n"},
      {{"mcp"}, 2, Stream::Err, "halvorix: not logged in to a tenant. Log in once:\n"},
      {{"mcp", "setup"}, 2, Stream::Err, "halvorix: not logged in to a tenant. Log in once:\n"},
      {{"backend", "list"}, 2, Stream::Err, "halvorix: not logged in to a tenant. Log in once:\n"},
      {{"backend", "add", "gpu", "x"}, 2, Stream::Err,
       "halvorix: `gpu` is not a kind of backend this sets up (it sets up ec2, brindlow, local)\n"},
      // Commands a later version carries: one line, exit 2, nothing started.
      {{"keeps", "e1"}, 0, Stream::Out, "none\n"},
      {{"restore", "--from", "x"}, 2, Stream::Err, "halvorix: no daemon home here"},
      // A machine that never joined has nothing to run.
      {{"host", "run", "--state", "/nonexistent/halvorix-host"}, 2, Stream::Err, "(has this machine joined?)"},
      // A git hook's poke never fails and never prints.
      {{"poke", "--quiet", "--any"}, 0, Stream::Out, ""},
      // Host ops whose daemon side is later work: one line, exit 2
      // (last: running them makes the home).
      {{"update", "now"}, 2, Stream::Err, "halvorix: nothing to install: no verified release newer than v"},
      {{"cloud", "access", "check-on"}, 2, Stream::Err, "halvorix: no CLOUDFLARE_API_TOKEN in the environment and no "},
      {{"logs", "r1", "--operator"}, 2, Stream::Err, "halvorix: no run `r1`"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << joined(c.args) << "\nout: " << r.out << "\nerr: " << r.err;
    const std::string& text = c.stream == Stream::Out ? r.out : r.err;
    EXPECT_NE(text.find(c.fragment), std::string::npos)
        << joined(c.args) << ": no `" << c.fragment << "` in\n"
        << text;
    if (c.code == 0) {
      EXPECT_TRUE(r.err.empty()) << joined(c.args) << r.err;
    }
    if (c.fragment.empty()) {
      EXPECT_EQ(r.out + r.err, "") << joined(c.args);
    }
  }
}

// The runs commands on the daemon's host: the install's own runs ("_host"
// operations) or a named tenant's. A refusal is the command's failure (one
// line, exit 2), never an empty list or a made-up run.
TEST_F(Binary, RunsCommandsOnTheDaemonsHost) {
  const Env env{{"HALVORIX_HOME", (home_.path() / "install").string()}};
  ASSERT_EQ(run({"tenant", "acme"}, env).code, 0);
  const struct {
    Args args;
    std::string err;  // the whole line, or how it begins
  } cases[] = {
      {{"run", "--operator", "--tenant", "acme", "--", "true"}, "halvorix: --operator or --tenant, not both\n"},
      {{"runs"},
       "halvorix: on the daemon's host, name whose run it is: --tenant <name>, or --operator for the install's own\n"},
      {{"run", "--tenant", "acme", "--env", "A", "--", "true"}, "halvorix: --env is K=V\n"},
      // A run is watched by the daemon: none is asked for without one.
      {{"run", "--tenant", "acme", "--", "true"},
       "halvorix: `runs_add` reads the running daemon's memory and none is running here (start it: halvorix "
       "daemon)\n"},
      {{"run", "--operator", "--", "true"},
       "halvorix: `runs_add_host` reads the running daemon's memory and none is running here (start it: halvorix "
       "daemon)\n"},
      {{"logs", "--operator", "r1"}, "halvorix: no run `r1`\n"},
      {{"logs", "--tenant", "acme", "a/b"}, "halvorix: `a/b` is not a run id\n"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args, env);
    EXPECT_EQ(r.code, 2) << joined(c.args) << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << joined(c.args);
  }
  // `watch` of a tenant the install does not have fails on its first call.
  Ran w = run({"watch", "--tenant", "nobody"}, env);
  EXPECT_NE(w.code, 0);
  EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;
}

// An old service unit's `--secure` only adds a notice.
TEST_F(Binary, DaemonSecureIsANoticeOnly) {
  Ran r = run({"daemon", "--secure", "--bind", "nowhere"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("halvorix: --secure is no longer needed (the UI is always https) and is ignored\n"
                                "halvorix: --bind"))
      << r.err;
}

TEST_F(Binary, DaemonHomeFromTheEnvironmentIsTakenUnchecked) {
  // Below a file, where no home can be made: taken as it is, opening it is
  // what fails.
  const std::filesystem::path file = home_.path() / "a-file";
  std::ofstream(file) << "x";
  Ran r = run({"setup"}, {{"HALVORIX_HOME", (file / "home").string()}});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(file.string() + ": Not a directory"), std::string::npos) << r.err;
}

// `ci --no-pr` needs a login before it reads the clone; with one, see
// agent_binary_test.
TEST_F(Binary, CiNoPrNeedsALogin) {
  auto repo = testing::GitRepo::init();
  repo.write("a.txt", "a\n");
  repo.commit();
  Ran r = run({"ci", "--no-pr", "--repo", "o/n", "--dir", repo.dir().string(), "test"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("halvorix: not logged in to a tenant.")) << r.err;
  EXPECT_EQ(r.err.find("uploading"), std::string::npos) << r.err;
}

// `ci --from` judges in this process, and only on backends this machine has.
TEST_F(Binary, CiFromNeedsAnEnabledBackendOfItsOwn) {
  const std::filesystem::path home = home_.path() / "install";
  std::filesystem::create_directories(home);
  const std::string file = (home / "backends.yaml").string();
  const Env env{{"HALVORIX_HOME", home.string()}, {"GITHUB_TOKEN", "t"}};
  const std::string said = "halvorix: no machine is set up to run checks: add your own (`set_own_backends`), or "
                           "ask the operator to turn on Halvorix compute: write one in " + file;
  Ran r = run({"ci", "--from", "topic"}, env);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with(said)) << r.err;

  {
    std::ofstream out(file);
    out << "backends:\n  here:\n    kind: local\n    workdir: /tmp/w\n    run_as: ci\n    enabled: false\n";
  }
  r = run({"ci", "--from", "topic"}, env);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with(said)) << r.err;
}

// The release signer's commands: a key pair, a signature beside the build,
// and a check against the keys this build trusts (none yet: a plain no).
TEST_F(Binary, ReleaseKeygenSignAndVerify) {
  const std::filesystem::path key = home_.path() / "signer";
  Ran made = run({"release", "keygen", key.string()});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out.size(), 65u);
  EXPECT_EQ(run({"release", "keygen", key.string()}).code, 2);
  const std::filesystem::path build = home_.path() / "halvorix-x86_64";
  std::ofstream(build) << "build";
  Ran signed_ = run({"release", "sign", "--key", key.string(), build.string()});
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  EXPECT_EQ(signed_.out, build.string() + ".sig\n");
  Ran verified = run({"release", "verify", build.string()});
  EXPECT_EQ(verified.code, 1);
  EXPECT_EQ(verified.err, build.string() + " does not verify: this build trusts no release key (daemon/release.pub is empty)\n");
}

}  // namespace halvorix::cli::binary_test
