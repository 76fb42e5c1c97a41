// Telling a run lost with its ssh host from a check that exited 255 itself:
// the ssh client's last line, the names of the host and a probe of it.

#include "exec/lost_host.hpp"

#include <gtest/gtest.h>

#include "exec/tests/exec_fixtures.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::lost_host_test {

using fixtures::write_program;

TEST(LostHost, TheLastLineOfTheSshClientAndAProbeOfTheHostDecide) {
  // The line comes back without its "\r\n", ready to be quoted in a reason.
  EXPECT_EQ(connection_loss_line("building\nConnection to 10.0.0.5 closed by remote host.\r\n"),
            "Connection to 10.0.0.5 closed by remote host.");
  // Empty lines and lines that Halvorix added itself are passed over, so the last line from the
  // client still counts as last.
  EXPECT_EQ(connection_loss_line("client_loop: send disconnect: Broken pipe\nhalvorix: log cut\n\n"),
            "client_loop: send disconnect: Broken pipe");
  // Later output from the check outranks an earlier loss line: the client would have had the last
  // word if the connection had ended the run.
  EXPECT_EQ(connection_loss_line("Connection to x closed\ntests failed\n"), std::nullopt);
  // Starting like a message of the client is not enough to count as a lost connection.
  EXPECT_EQ(connection_loss_line("ssh: co\n"), std::nullopt);
  EXPECT_EQ(connection_loss_line(""), std::nullopt);

  const std::vector<std::string> names{"build-1", "10.0.0.5", ""};
  EXPECT_TRUE(line_names_host("Connection to 10.0.0.5 closed by remote host.", names));
  EXPECT_TRUE(line_names_host("Timeout, server (build-1) not responding.", names));
  // One differing digit makes it another host.
  EXPECT_FALSE(line_names_host("Connection to 10.0.0.6 closed by remote host.", names));
  EXPECT_FALSE(line_names_host("Connection to  closed", {""}));

  const std::string closed = "make: ok\nConnection to 10.0.0.5 closed by remote host.\n";
  const auto answers = [] { return true; };
  const auto silent = [] { return false; };
  // The closing line names the host, and that settles it even though the probe says the host
  // answers now.
  auto dropped = lost_host_verdict(true, 255, closed, names, answers);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->kind, LostHost::Kind::dropped);
  EXPECT_EQ(lost_host_reason(*dropped),
            "its connection to the host dropped mid-run (`Connection to 10.0.0.5 closed by remote host.`)");
  // The line names a host that is not this one and the host answers, so nothing speaks for a loss.
  EXPECT_FALSE(lost_host_verdict(true, 255, "Connection to other closed by remote host.\n", names, answers));
  EXPECT_FALSE(lost_host_verdict(true, 1, closed, names, silent)) << "only 255 is ssh's own";
  // With the first argument false there is no verdict, even with code 255 and a silent host.
  EXPECT_FALSE(lost_host_verdict(false, 255, closed, names, silent));
  // Without a line from the client the probe decides: the same output gives a loss on a silent
  // host and none on one that answers.
  auto gone = lost_host_verdict(true, 255, "tests ran\n", names, silent);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, LostHost::Kind::silent);
  EXPECT_EQ(lost_host_reason(*gone), "its host stopped answering mid-run");
  EXPECT_FALSE(lost_host_verdict(true, 255, "tests ran\n", names, answers)) << "a check that exited 255 itself";
}

// A fake ssh: `-G` resolves the host to 10.0.0.5; `true` on the host answers
// while the file `up` exists.
TEST(LostHost, AnSshRunThatLostItsHostEndsAsAnInfraFailureThatRunsAgain) {
  testing::TempDir home;
  const std::filesystem::path ssh = home.path() / "ssh", up = home.path() / "up";
  // The loop leaves the last argument in `last`. The spaces around $* let -G match as a whole word
  // in any position, and that branch comes first, so names resolve even while the host is down.
  // Whatever is not answered ends in 255, as ssh itself does on a failed connection.
  write_program(ssh, fmt::format("for a; do last=$a; done\n"
                                 "case \" $* \" in *\" -G \"*) echo 'user ci'; echo 'hostname 10.0.0.5'; exit 0;; esac\n"
                                 "[ \"$last\" = true ] && [ -e {} ] && exit 0\nexit 255\n",
                                 up.string()));
  // Builds a new backend for each call, so no state of one carries into the next; they share the
  // fake ssh and with it the `up` file.
  auto machine = [&](bool one_tenant) {
    config::Backend e;
    e.kind = config::Kind::ssh;
    e.host = "ci@build-1";
    e.workdir = "/w";
    e.ssh_command = {ssh.string()};
    e.one_tenant = one_tenant;
    return new_machine_backend("box", e);
  };
  // The user part of "ci@build-1" is taken off, and the address that -G resolves is added, because
  // the client may name the host by either.
  EXPECT_EQ(ssh_host_names(machine(false)), (std::vector<std::string>{"build-1", "10.0.0.5"}));
  // The `up` file does not exist yet, so the probe ends in 255.
  EXPECT_FALSE(host_answers(machine(false)));

  auto run = [](std::string output) {
    RunResult r;
    r.exited = true;
    r.code = 255;
    r.output = std::move(output);
    return r;
  };
  fixtures::write_file(up, "");
  EXPECT_TRUE(host_answers(machine(false)));
  RunResult dropped = run("step 1\nConnection to 10.0.0.5 closed by remote host.\n");
  // Changes the result in place: it is marked as an infra failure, gets a note that starts with
  // the backend's name, and has the reason appended to its output.
  dropped_host_note(machine(false), dropped);
  EXPECT_TRUE(dropped.infra);
  EXPECT_EQ(dropped.failure_note,
            "box: its connection to the host dropped mid-run (`Connection to 10.0.0.5 closed by remote host.`); it "
            "runs again");
  EXPECT_TRUE(dropped.output.ends_with("\nhalvorix: infra: its connection to the host dropped mid-run (`Connection to "
                                       "10.0.0.5 closed by remote host.`); it runs again\n"))
      << dropped.output;
  // One tenant at a time: only the fixed text, the output cut where the loss was found.
  RunResult cut = run("step 1\nConnection to 10.0.0.5 closed by remote host.\n");
  // With one tenant at a time the client's own line appears neither in the output nor in the
  // reason. The blank line is the newline after "step 1" followed by the one that opens the note.
  dropped_host_note(machine(true), cut);
  EXPECT_EQ(cut.output, "step 1\n\nhalvorix: infra: its connection to the host dropped mid-run; it runs again\n");
  // A check that exited 255 on a host that answers is the check's own end.
  RunResult own = run("exit status of the test runner\n");
  // The `up` file is still there and the last line is not the client's, so the result stays
  // untouched.
  dropped_host_note(machine(false), own);
  EXPECT_FALSE(own.infra);
  EXPECT_EQ(own.output, "exit status of the test runner\n");

  // From here the probe fails, so the same exit code with ordinary output is a loss.
  std::filesystem::remove(up);
  RunResult silent = run("step 1\n");
  dropped_host_note(machine(false), silent);
  EXPECT_TRUE(silent.infra);
  EXPECT_EQ(silent.failure_note, "box: its host stopped answering mid-run; it runs again");
}

}  // namespace halvorix::exec::lost_host_test
