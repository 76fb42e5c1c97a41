// Launch to first check on the fake EC2 fleet: a launch over the ranked
// pools, the bring-up over ssh on a stand-in machine (check user script,
// dead-man switch) and one check run through the machine backend, beside
// the fake's own round trip of one DescribeInstances call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/core.h>

#include "exec/adapters/ec2_check_run.hpp"
#include "exec/adapters/ec2_ops.hpp"
#include "exec/adapters/ec2_ssh.hpp"
#include "testing/fake_ec2.hpp"
#include "testing/fake_ec2_fleet.hpp"

namespace halvorix::exec {
namespace {

namespace fs = std::filesystem;

struct BenchRig {
  fs::path dir;
  testing::FakeEc2 ec2;
  // Built from ec2, so it has to be declared after it.
  testing::FakeEc2Fleet provider{ec2, "127.0.0.1"};
  std::string ssh;
  BenchRig() {
    dir = fs::temp_directory_path() / fmt::format("hvx-ec2-bench-{}", ::getpid());
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("HALVORIX_HOME", (dir / "home").c_str(), 1);
    ssh = testing::machine_stand_in((dir / "machine").string());
  }
  ~BenchRig() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Ec2Fleet fleet(const std::string& name) {
    config::Settings s;
    s.region = "us-east-1";
    s.instance_types.value = std::vector<std::string>{"m5.large"};
    s.security_groups = {"sg-1"};
    s.endpoint = ec2.url();
    s.on_demand_prices["m5.large"] = 0.1;
    s.ssh = ssh;
    config::Backend b;
    b.kind = config::Kind::ec2;
    b.api_key = ec2.key();
    b.workdir = (dir / "machine" / "work").string();
    b.provider = s;
    Ec2Fleet f = ec2_fleet(name, b);
    auto t = fleet_table(f);
    std::lock_guard g(t->mu);
    // One region and one subnet are entered by hand while the table's mutex is held, so the fleet
    // starts with a known place to launch in.
    t->regions = {"us-east-1"};
    t->subnets_by_region["us-east-1"] = {{"subnet-a", "us-east-1a"}};
    return f;
  }
};

void BM_Ec2LaunchToFirstCheck(benchmark::State& state) {
  BenchRig rig;
  std::atomic<int> n{0};
  for (auto _ : state) {
    // A new name each time (bench-0, bench-1) keeps one iteration's fleet apart from the next.
    Ec2Fleet f = rig.fleet(fmt::format("bench-{}", n++));
    auto m = launch_machine(f, std::nullopt, false, std::nullopt, 0);
    if (!m) {
      state.SkipWithError(m.error().to_string().c_str());
      break;
    }
    // The key is the machine's id, a bar and the job's name, and the name is the same t/j that the
    // request carries.
    auto r = run_check_on_machine(f, m->id + "|t/j", seam::new_cancel(), true,
                                  [&](MachineBackend& mb, const seam::Cancel& cancel) -> Result<RunResult> {
                                    RunRequest req;
                                    req.name = "t/j";
                                    req.tenant = "t";
                                    // The slot lies under the workdir that fleet() configured.
                                    req.dir = (rig.dir / "machine" / "work" / "slot").string();
                                    req.script = "true";
                                    req.limit_secs = 60;
                                    return mb.run_with_sink(req, cancel, {});
                                  });
    // A failed call, a run that did not exit and a non-zero code each end the benchmark, so a
    // broken check is not timed as a good one.
    if (!r || !r->exited || r->code != 0) {
      state.SkipWithError("the check did not run");
      break;
    }
  }
}
BENCHMARK(BM_Ec2LaunchToFirstCheck)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Ec2FakeRoundTrip(benchmark::State& state) {
  BenchRig rig;
  // No machine is launched under this name, so the figure is the call itself and not the reading
  // of a long list.
  Ec2Fleet f = rig.fleet("bench-rtt");
  for (auto _ : state) {
    auto d = describe_instances(f.client, {{"halvorix:backend", "bench-rtt"}}, {});
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Ec2FakeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace halvorix::exec
