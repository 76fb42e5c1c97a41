// Time per decision of backend choice with 20 backends: one job placed and
// its slot taken, one whole run placed, and the queue waits of 200 jobs.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "exec/choice_request.hpp"
#include "exec/chooser.hpp"
#include "exec/free_slots.hpp"
#include "exec/machine_backend.hpp"
#include "exec/placement.hpp"
#include "exec/tests/chooser_fixtures.hpp"

namespace bench_exec_chooser {

using namespace halvorix::exec;
using chooser_fixtures::FakeBackend;

// Twenty backends: own machines, rented runners and spot pools, some busy,
// some priced over the cap.
std::vector<FakeBackend> twenty_backends() {
  std::vector<FakeBackend> b;
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("backend-{:02}", i);
    // The index modulo 3 picks the kind: 7 own machines (00, 03 to 18), 7 rented runners (01, 04
    // to 19) and 6 spot pools (02, 05 to 17).
    if (i % 3 == 0) {
      BackendProfile p = chooser_fixtures::own_profile(name);
      p.capacity = 4;
      // Runs from 1.0 for backend-00 to 2.8 for backend-18, so own machines differ in speed.
      p.slowness = 1 + i / 10.0;
      b.emplace_back(p);
      // Odd indexes (03, 09, 15) run 4 jobs on a capacity of 4 and are full; even ones run 1.
      // backend-03, which bench_request names as warm, is thus a full one.
      b.back().load.running = i % 2 ? 4 : 1;
    } else if (i % 3 == 1) {
      // Prices run from 5'500 for backend-01 to 14'500 for backend-19. Against the cap of 12'000
      // in bench_policy, backend-16 at 13'000 and backend-19 are over it.
      b.emplace_back(chooser_fixtures::rented_profile(name, 5'000 + 500 * i));
    } else {
      BackendProfile p = chooser_fixtures::rented_profile(name, 3'000 + 100 * i, 90);
      p.ephemeral = false;
      b.emplace_back(p);
      // The offer repeats the profile's own price and its 90, so the quote and the profile agree.
      b.back().offer = Quote{p.price_per_min_micros, 90, 0.5, 200, true};
    }
  }
  return b;
}

// The warm name must match one made by twenty_backends, two digits included, to have an effect
// there.
ChoiceRequest bench_request() {
  ChoiceRequest r;
  r.tenant = "bench";
  r.repo = "acme/app";
  r.change = "42";
  r.check = "test";
  r.demand.secs = 240;
  r.demand.p90 = 300;
  r.warm_on = {"backend-03"};
  return r;
}

PlacementPolicy bench_policy() {
  PlacementPolicy p;
  p.price_cap = 12'000;
  // Index 5 is one of the spot pools, so this takes one of the six out of the running.
  p.backend_reasons["backend-05"] = "backend-05 is paused by the operator";
  return p;
}

void choose_job_20_fake_backends(benchmark::State& state) {
  std::vector<FakeBackend> b = twenty_backends();
  // Made once the vector is complete: growing b later could move its elements away from handles
  // that refer to them.
  const auto h = chooser_fixtures::handles(b);
  const ChoiceRequest r = bench_request();
  const PlacementPolicy p = bench_policy();
  // A trial call before timing: if no backend takes the job, the benchmark is skipped instead of
  // reporting how long a refusal takes.
  if (!std::holds_alternative<BackendChoice>(choose_backend(h, r, p, {"bench", "job-1"})))
    state.SkipWithError("no slot taken");
  for (auto _ : state) {
    ChoiceOutcome out = choose_backend(h, r, p, {"bench", "job-1"});
    benchmark::DoNotOptimize(out);
    // The fakes keep a record of their calls. Emptying it each round stops it growing with the
    // iteration count; the small cost of clearing is inside the timed loop.
    for (auto& x : b) x.acquired_with.clear(), x.acquired_labels.clear(), x.status_tenants.clear();
  }
}
BENCHMARK(choose_job_20_fake_backends)->Unit(benchmark::kMicrosecond);

// Machine backends reached over ssh: their own fit and slot tables, a slot
// taken and given back each round.
void choose_job_20_machine_backends(benchmark::State& state) {
  std::vector<std::unique_ptr<ComputeBackend>> owned;
  for (int i = 0; i < 20; ++i) {
    halvorix::config::Backend e;
    e.kind = halvorix::config::Kind::ssh;
    e.host = fmt::format("ci@host-{}", i);
    e.workdir = "/srv/halvorix";
    e.capacity = 4;
    // From 0 for machine-00 to 0.019 for machine-19, so the prices all differ.
    e.price_per_min = 0.001 * i;
    owned.push_back(open_backend(fmt::format("machine-{:02}", i), e));
  }
  const auto h = backend_handles(owned);
  // The warm and paused names in this request and policy start with "backend-", so they match none
  // of the machines here.
  const ChoiceRequest r = bench_request();
  const PlacementPolicy p = bench_policy();
  for (auto _ : state) {
    ChoiceOutcome out = choose_backend(h, r, p, {"bench", "job-1"});
    // The choice names its backend, so the owner is looked up by that name to give the lease back.
    // Without the release, the 20 machines' 80 slots would be used up as the rounds go on.
    if (auto* c = std::get_if<BackendChoice>(&out)) {
      for (auto& b : owned)
        if (b->profile().name == c->backend) b->release(c->lease);
    } else {
      state.SkipWithError("no slot taken");
      break;
    }
  }
}
BENCHMARK(choose_job_20_machine_backends)->Unit(benchmark::kMicrosecond);

void place_run_of_5_checks_20_fake_backends(benchmark::State& state) {
  std::vector<FakeBackend> b = twenty_backends();
  const auto h = chooser_fixtures::handles(b);
  RunShape run;
  // The checks' figures climb in even steps, from 120 and 100 for check-0 to 600 and 500 for
  // check-4.
  for (int i = 0; i < 5; ++i) run.checks.push_back(RunCheck{120.0 * (i + 1), fmt::format("check-{}", i), 100.0 * (i + 1), {}});
  // Gives check-0 a measurement on one backend, 80 against its general 120, so the placement also
  // meets a backend-specific figure.
  run.checks[0].measured["backend-01"] = 80;
  run.deadline = 1800;
  // A fixed time instead of the clock, so repeated runs decide on the same input.
  run.now = 1'700'000'000;
  const PlacementPolicy p = bench_policy();
  const ChoiceRequest r = check_run_request(run, p, "bench", "acme/app");
  if (!std::holds_alternative<BackendChoice>(choose_backend_for_run(h, run, p, {"bench", "move-1"}, r)))
    state.SkipWithError("no slot taken");
  for (auto _ : state) {
    ChoiceOutcome out = choose_backend_for_run(h, run, p, {"bench", "move-1"}, r);
    benchmark::DoNotOptimize(out);
    for (auto& x : b) x.acquired_with.clear(), x.acquired_labels.clear(), x.status_tenants.clear();
  }
}
BENCHMARK(place_run_of_5_checks_20_fake_backends)->Unit(benchmark::kMicrosecond);

// 200 queued jobs against 20 backends: the whole queue answer per iteration.
void queue_waits_200_jobs_20_fake_backends(benchmark::State& state) {
  std::vector<FakeBackend> b = twenty_backends();
  const auto h = chooser_fixtures::handles(b);
  std::vector<JobNeed> queued(200);
  // The needs cycle through 30, 60 and on to 210 seconds, then start again at 30 with the eighth
  // job.
  for (size_t i = 0; i < queued.size(); ++i) queued[i].secs = 30.0 * double(i % 7 + 1);
  for (auto _ : state) benchmark::DoNotOptimize(queue_wait_reasons(queued, h));
}
BENCHMARK(queue_waits_200_jobs_20_fake_backends)->Unit(benchmark::kMicrosecond);

}  // namespace bench_exec_chooser
