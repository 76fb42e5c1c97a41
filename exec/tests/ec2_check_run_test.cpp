// A check run on an EC2 machine: the machine is brought up first, the run
// is counted on it while it lasts, the check runner reaches the instance
// as the check user, and a machine that cannot come up is an infra failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "exec/adapters/ec2_check_run.hpp"
#include "exec/adapters/ec2_ssh.hpp"
#include "testing/fake_ec2.hpp"
#include "exec/tests/ec2_rig.hpp"
#include "testing/fake_ec2_fleet.hpp"

namespace halvorix::exec::ec2_check_run_test {
namespace {

namespace fs = std::filesystem;

// The name given becomes the backend's name, which is why the first test expects a machine backend
// called "run@" followed by the machine's id.
struct Rig : ec2_rig::Ec2Rig {
  explicit Rig(const std::string& name) : Ec2Rig("run", name) {}
};

// The test only launches the machine and never brings it up itself, so the ready flag at the end
// shows that run_check_on_machine did so.
TEST(Ec2CheckRun, TheRunReachesTheMachineAsTheCheckUserAndIsCounted) {
  Rig rig("run");
  auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(m) << m.error().to_string();
  // A lease is the instance id, a bar and the job. The id is what stands before the bar, and a
  // lease with no bar is taken whole.
  EXPECT_EQ(lease_instance_id(m->id + "|acme/job-1"), m->id);
  EXPECT_EQ(lease_instance_id(m->id), m->id);
  auto t = fleet_table(rig.f);
  uint32_t runs_during = 0;
  // The callback stands where the check would run. It looks at the backend it is handed and at the
  // table while the run is still counted.
  auto result = run_check_on_machine(rig.f, m->id + "|acme/job-1", seam::new_cancel(), true,
                                     [&](MachineBackend& mb, const seam::Cancel&) -> Result<RunResult> {
                                       {
                                         // The count is shared through the fleet table, so it is
                                         // read under the table's mutex, and the inner block lets
                                         // go of it straight after the read.
                                         std::lock_guard g(t->mu);
                                         runs_during = t->machines.at(m->id).runs;
                                       }
                                       EXPECT_EQ(mb.name, "run@" + m->id);
                                       EXPECT_EQ(mb.entry.host, "ec2-user@127.0.0.1");
                                       // The ssh login is ec2-user, and sudo then switches to the
                                       // check user. With -n sudo fails instead of waiting for a
                                       // password nobody can type.
                                       EXPECT_EQ(mb.entry.prefix, (std::vector<std::string>{"sudo", "-n", "-u",
                                                                                            "halvorix-check", "--"}));
                                       EXPECT_EQ(mb.entry.path.at(0), (rig.dir / "machine" / "work").string() + ".bin");
                                       EXPECT_EQ(mb.entry.ssh_command.at(0), *rig.f.settings.ssh);
                                       // The ssh program comes first and ten arguments follow it.
                                       EXPECT_EQ(mb.entry.ssh_command.size(), 11u);
                                       RunResult r;
                                       r.exited = true;
                                       r.output = "ok\n";
                                       return r;
                                     });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->output, "ok\n");
  EXPECT_EQ(runs_during, 1u);
  std::lock_guard g(t->mu);
  // The count went from 1 during the run back to 0, so a finished run no longer holds the machine.
  EXPECT_EQ(t->machines.at(m->id).runs, 0u);
  EXPECT_TRUE(t->machines.at(m->id).ready);
}

TEST(Ec2CheckRun, ACheckScriptRunsOnTheStandInMachine) {
  Rig rig("script");
  auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(m);
  auto result = run_check_on_machine(rig.f, m->id + "|acme/job-1", seam::new_cancel(), true,
                                     [&](MachineBackend& mb, const seam::Cancel& cancel) -> Result<RunResult> {
                                       RunRequest req;
                                       req.name = "acme/job-1";
                                       req.tenant = "acme";
                                       req.dir = (rig.dir / "machine" / "work" / "slot").string();
                                       req.script = "echo checked-on-the-machine";
                                       req.limit_secs = 60;
                                       return mb.run_with_sink(req, cancel, {});
                                     });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->exited) << result->output;
  // The output is printed on failure because it carries the reason a script did not run.
  EXPECT_EQ(result->code, 0) << result->output;
  EXPECT_NE(result->output.find("checked-on-the-machine"), std::string::npos) << result->output;
}

TEST(Ec2CheckRun, ACancelledRunOrAMachineThatCannotComeUpNeverRunsTheCheck) {
  Rig rig("infra");
  // Both calls below share this flag, so checking it once at the end covers the cancelled run and
  // the lost machine.
  bool ran = false;
  auto never = [&](MachineBackend&, const seam::Cancel&) -> Result<RunResult> {
    ran = true;
    return RunResult{};
  };
  seam::Cancel cancelled = seam::new_cancel();
  cancelled.cancel("the push moved on");
  // No machine called i-none was launched. The answer is still the cancellation and not an infra
  // failure, so the cancel is honoured before the machine matters.
  auto c = run_check_on_machine(rig.f, "i-none|a/b", cancelled, true, never);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->output, "halvorix: cancelled: the push moved on\n");

  auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(m);
  // The state changes after the launch, so the table still holds the machine and it is the
  // bring-up that fails.
  rig.provider.set_state(m->id, "terminated");
  auto r = run_check_on_machine(rig.f, m->id + "|a/b", seam::new_cancel(), false, never);
  // The failure comes back as a result with infra set, not as an error. The output is the failure
  // note with "halvorix: " before it and a newline after it.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->infra);
  EXPECT_EQ(r->output, "halvorix: infra: its machine could not be brought up; it runs again\n");
  EXPECT_EQ(r->failure_note, "infra: its machine could not be brought up; it runs again");
  EXPECT_FALSE(ran);
  auto t = fleet_table(rig.f);
  std::lock_guard g(t->mu);
  // The loss is recorded in the table, and bring_up_machine refuses a machine that has one.
  EXPECT_TRUE(t->machines.at(m->id).loss);
}

}  // namespace
}  // namespace halvorix::exec::ec2_check_run_test
