// The watch beside a check on an EC2 machine and the judging after it: the
// notices read from the stand-in machine's metadata service, an interruption
// that cancels the run and makes it an infra failure that runs again, a
// rebalance that only marks the machine, and an instance ended under a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "exec/adapters/ec2_check_run.hpp"
#include "exec/adapters/ec2_ssh.hpp"
#include "exec/adapters/ec2_watch.hpp"
#include "testing/fake_ec2.hpp"
#include "exec/tests/ec2_rig.hpp"
#include "testing/fake_ec2_fleet.hpp"

namespace halvorix::exec::ec2_watch_test {
namespace {

namespace fs = std::filesystem;

TEST(Ec2Watch, TheFirstImdsLineDecides) {
  EXPECT_EQ(notices_script().size(), 541u);
  const std::pair<const char*, Ec2Notice> cases[] = {
      {"halvorix-imds action=404 rebalance=200\n", Ec2Notice::rebalance},
      {"halvorix-imds action=200 rebalance=200\r\n", Ec2Notice::interruption},
      {"halvorix-imds action=404 rebalance=404\nhalvorix-imds action=200 rebalance=404\n", Ec2Notice::none},
      {"noise\nhalvorix-imds action=200 rebalance=404", Ec2Notice::interruption},
      {"halvorix-imds \nnothing", Ec2Notice::none},
      {"", Ec2Notice::none},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(notice_from_output(out), want) << out;
}

struct Rig : ec2_rig::Ec2Rig {
  explicit Rig(const std::string& name) : Ec2Rig("watch", name, std::chrono::milliseconds(50)) {}
  Ec2Machine machine(bool spot) {
    auto m = launch_machine(f, std::nullopt, false, std::nullopt, 0);
    EXPECT_TRUE(m) << m.error().to_string();
    auto t = fleet_table(f);
    std::lock_guard g(t->mu);
    t->machines[m->id].spot = spot;
    return t->machines[m->id];
  }
  void imds(const char* file, const char* code) { std::ofstream(dir / "machine" / file) << code << "\n"; }
};

// A run that lasts until its flag is set (20 s at most), then ends by a signal.
Result<RunResult> until_cancelled(MachineBackend&, const seam::Cancel& flag) {
  for (int i = 0; i < 2000 && !seam::cancel_reason(flag); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RunResult r;
  r.output = fmt::format("ran until: {}\n", seam::cancel_reason(flag).value_or("never cancelled"));
  return r;
}

TEST(Ec2Watch, AnInterruptionNoticeMovesTheCheck) {
  Rig rig("spot");
  const Ec2Machine m = rig.machine(true);
  rig.imds("imds-action", "200");
  auto r = run_check_on_machine(rig.f, m.id + "|t/j", seam::new_cancel(), true, until_cancelled);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->infra);
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->output, "ran until: the machine is being taken back by its provider\n\nhalvorix: infra: the machine "
                       "running it was taken back by its provider mid-run; it runs again\n");
  EXPECT_EQ(r->failure_note, "spot: the machine running it was taken back by its provider mid-run; it runs again");
  auto t = fleet_table(rig.f);
  {
    std::lock_guard g(t->mu);
    EXPECT_EQ(t->machines.at(m.id).loss, fmt::format("spot interruption notice on {} (m5.large in us-east-1a)", m.id));
    EXPECT_EQ(t->facts.pools.at("m5.large@us-east-1a").interruptions, 1u);
  }
  // Once free, the next pass ends it.
  (void)tend_machines(rig.f);
  EXPECT_EQ(rig.provider.instance(m.id)->state, "terminated");
}

TEST(Ec2Watch, ARebalanceOnlyMarksTheMachineAndAJobCancelReachesTheRun) {
  Rig rig("rebalance");
  const Ec2Machine m = rig.machine(true);
  rig.imds("imds-rebalance", "200");
  seam::Cancel job = seam::new_cancel();
  auto t = fleet_table(rig.f);
  auto r = run_check_on_machine(rig.f, m.id + "|t/j", job, true, [&](MachineBackend& mb, const seam::Cancel& flag) {
    // Wait for the notice to be marked, then cancel the job.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard g(t->mu);
        if (t->machines.at(m.id).notice) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    job.cancel("superseded");
    return until_cancelled(mb, flag);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "ran until: superseded\n");
  EXPECT_FALSE(r->infra);
  std::lock_guard g(t->mu);
  EXPECT_EQ(t->machines.at(m.id).notice, "a rebalance recommendation");
  EXPECT_FALSE(t->machines.at(m.id).loss);
}

TEST(Ec2Watch, AnInstanceEndedUnderAFailedRunIsALostMachine) {
  Rig rig("ended");
  const Ec2Machine m = rig.machine(false);
  ASSERT_TRUE(bring_up_machine(rig.f, m.id));
  const fs::path alive = rig.dir / "machine" / "root/var/lib/halvorix-deadman/alive";
  fs::remove(alive);
  auto r = run_check_on_machine(rig.f, m.id + "|t/j", seam::new_cancel(), true, [&](MachineBackend&, const seam::Cancel&) {
    // The on-demand watcher pings the dead-man switch at its first look.
    for (int i = 0; i < 2000 && !fs::exists(alive); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig.provider.set_state(m.id, "stopped");
    RunResult res;
    res.exited = true;
    res.code = 255;
    res.output = "step 1\n";
    return Result<RunResult>(res);
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->infra);
  EXPECT_EQ(r->output, "step 1\n\nhalvorix: infra: the machine running it stopped mid-run; it runs again\n");
  // A run that exited 0 is not judged against the provider.
  RunResult clean;
  clean.exited = true;
  judge_machine_loss(rig.f, m.id, clean, std::nullopt);
  EXPECT_FALSE(clean.infra);
  EXPECT_TRUE(fs::exists(alive));
}

}  // namespace
}  // namespace halvorix::exec::ec2_watch_test
