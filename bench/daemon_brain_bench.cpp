// The brain as the daemon drives it: one place decision with 20 offers
// through the driver (every answering model asked, its 64 redraws, the pins
// and slice read, the fact appended to the tenant's log on disk), the
// board's fold of a tenant's facts, a rebuild from a log of 1,000,000 facts,
// and the memory and state file of a tenant of 100 repos and 10,000 checks.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/registry.hpp"
#include "brain/seed.hpp"
#include "brain/state.hpp"
#include "brain/tests/fact_stream.hpp"
#include "core/facts_log.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace bench_daemon_brain {

using namespace halvorix;
using json = nlohmann::json;

constexpr uint64_t kStart = 1'700'000'000;

// The thread's CPU time in microseconds.
double cpu_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A run end of a repo's check on a backend.
core::Fact run_end(uint64_t at, std::string id, std::string repo, std::string check, std::string backend,
                   double secs, bool green) {
  return brain::testing::make_fact("check_end", at, std::move(id), std::move(repo),
                                   json{{"check", std::move(check)},
                                        {"backend", std::move(backend)},
                                        {"outcome", green ? "green" : "red"},
                                        {"stop", "completed"},
                                        {"seconds", std::round(secs)},
                                        {"kind", "check"}});
}

// A tenant's log: run ends of 10 repos x 20 checks on 4 backends among run
// starts, pushes, verdicts and placement decisions, a fact every few
// seconds from `from` on.
std::vector<core::Fact> tenant_log(uint64_t seed, size_t n, uint64_t from) {
  brain::SplitMix rng(seed);
  std::vector<core::Fact> out;
  out.reserve(n);
  uint64_t at = from;
  json offers = json::array();
  for (int b = 0; b < 4; ++b)
    offers.push_back(brain::testing::offer_json(fmt::format("backend-{}", b), b == 3 ? "large" : "medium", 5 * b,
                                                60 + 10 * b, 1000 * b));
  while (out.size() < n) {
    at += 1 + rng.next() % 6;
    const std::string repo = fmt::format("org/repo-{}", rng.next() % 10);
    const size_t check = rng.next() % 20;
    const size_t backend = rng.next() % 4;
    const std::string id = fmt::format("f-{:08}", out.size());
    const double u = rng.uniform();
    if (u < 0.40) {
      const double secs = (30 + 20 * check) * (backend == 3 ? 0.5 : 1.0) * std::exp(0.3 * rng.normal());
      out.push_back(run_end(at, id, repo, fmt::format("check-{}", check), fmt::format("backend-{}", backend), secs,
                            rng.uniform() < 0.85));
    } else if (u < 0.60) {
      out.push_back(brain::testing::make_fact("check_start", at, id, repo, {{"check", fmt::format("check-{}", check)}}));
    } else if (u < 0.75) {
      out.push_back(brain::testing::make_fact("push", at, id, repo, {{"branch", "main"}}));
    } else if (u < 0.85) {
      out.push_back(brain::testing::make_fact("verdict", at, id, repo, {{"result", "green"}}));
    } else {
      out.push_back(brain::testing::make_fact("brain_decision", at, id, repo,
                                              {{"decision", fmt::format("d-{:020}", out.size())},
                                               {"type", "place"},
                                               {"check", fmt::format("check-{}", check)},
                                               {"offers", offers},
                                               {"acted", fmt::format("backend-{}", backend)},
                                               {"project", "p"}}));
    }
  }
  return out;
}

// A tenant's brain over a store in a temporary folder, its clock at `now`.
struct Driven {
  std::filesystem::path dir = halvorix::testing::make_temp_dir("hx-brain-bench");
  std::shared_ptr<store::DiskStore> store = std::make_shared<store::DiskStore>(dir);
  uint64_t now = kStart;
  std::shared_ptr<daemon::Brain> brain = std::make_shared<daemon::Brain>(
      store, [this] { return now; }, brain::board_models(), brain::side_models());
  seam::TenantStore ts() const { return {*seam::parse_tenant_id("acme"), store}; }
  ~Driven() { std::filesystem::remove_all(dir); }
};

// Twenty backends with 40 runs each of two checks, learned through the
// tenant's log; then decisions of the two checks in turn over the twenty
// offers (so that every decision is the Bayesian model's first guess for
// its job, not one it has just made). Range 0: 0 with nothing learned
// between decisions (the cells' posteriors made for the first ones are
// kept), 1 with a run of a third check learned before each (nothing is
// kept: the first decision after a learning pass).
void BM_DriverDecide20Offers(benchmark::State& state) {
  const bool learning = state.range(0) == 1;
  Driven d;
  std::vector<core::Fact> log;
  brain::SplitMix rng(17);
  uint64_t at = kStart;
  const std::array<std::string, 2> checks{"cargo test", "cargo clippy"};
  for (int round = 0; round < 40; ++round)
    for (const std::string& check : checks)
      for (int b = 0; b < 20; ++b)
        log.push_back(run_end(at += 30, fmt::format("f-{:06}", log.size()), "acme/app", check,
                              fmt::format("backend-{:02}", b), (120 + 10 * b) * std::exp(0.3 * rng.normal()), true));
  if (!core::append_facts(d.ts(), log)) return state.SkipWithError("the log is not written");
  d.now = at + 3600;
  while (true) {
    d.brain->rebuild("acme", 5000);
    if (d.brain->status("acme")["progress"]["caught_up"] == true) break;
    d.now += 61;
  }
  brain::DecisionJob job;
  job.tenant = "acme";
  job.project = "app";
  job.repo = "acme/app";
  job.check = "cargo test";
  job.script = "cargo test --workspace";
  job.lockfiles = {{"Cargo.lock", 40'000}};
  job.demand.secs = 200;
  std::vector<brain::Offer> offers;
  for (int b = 0; b < 20; ++b)
    offers.push_back(brain::Offer{.backend = fmt::format("backend-{:02}", b),
                                  .size = b % 2 ? brain::Size::large : brain::Size::medium,
                                  .start_latency = 5.0 * b,
                                  .run_secs = 150.0 + b,
                                  .cost = static_cast<uint64_t>(1000 * b)});
  daemon::BrainDecision rules;
  for (size_t i = 0; i < offers.size(); ++i) rules.order.push_back(i);
  rules.why = "rules";
  std::vector<double> micros, cpu;
  micros.reserve(1 << 14);
  cpu.reserve(1 << 14);
  uint64_t n = 0;
  const std::shared_ptr<daemon::TenantBrain> tb = d.brain->tenant_brain("acme");
  for (auto _ : state) {
    job.change = fmt::format("{:040x}", ++n);
    job.check = checks[n % 2];
    if (learning) {
      std::lock_guard lock(tb->state_mu);
      brain::fold_fact(tb->live, run_end(at += 30, fmt::format("l-{:06}", n), "acme/app", "lint", "backend-00",
                                         20 + 10 * rng.uniform(), true));
    }
    const double c0 = cpu_micros();
    const auto t0 = std::chrono::steady_clock::now();
    daemon::BrainDecision got = d.brain->decide(job, offers, rules);
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(cpu_micros() - c0);
    benchmark::DoNotOptimize(got);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["cpu_p50_us"] = cpu[cpu.size() / 2];
  state.counters["cpu_p99_us"] = cpu[std::min(cpu.size() - 1, cpu.size() * 99 / 100)];
}
BENCHMARK(BM_DriverDecide20Offers)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Facts a second through the board's fold (every model, the learners, the
// board and its evidence).
void BM_BoardFold(benchmark::State& state) {
  static const std::vector<core::Fact> log = tenant_log(5, 200'000, kStart);
  size_t folded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    brain::BrainState s = brain::fresh_brain_state(brain::board_models(), brain::side_models());
    state.ResumeTiming();
    for (const core::Fact& f : log) benchmark::DoNotOptimize(brain::fold_fact(s, f));
    folded += log.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(folded));
}
BENCHMARK(BM_BoardFold)->Unit(benchmark::kMillisecond)->Iterations(1);

// A tenant whose log holds 1,000,000 facts over some 40 days, learned from
// the first day by passes of 5,000 facts (as the service's passes do) until
// caught up.
void BM_Rebuild1MFacts(benchmark::State& state) {
  Driven d;
  constexpr size_t kFacts = 1'000'000;
  {
    const std::vector<core::Fact> log = tenant_log(7, kFacts, kStart);
    for (size_t i = 0; i < log.size(); i += 20'000) {
      std::vector<core::Fact> part(log.begin() + static_cast<std::ptrdiff_t>(i),
                                   log.begin() + static_cast<std::ptrdiff_t>(std::min(log.size(), i + 20'000)));
      if (!core::append_facts(d.ts(), part)) return state.SkipWithError("the log is not written");
    }
    d.now = log.back().at + 3600;
  }
  // The log's million facts just freed are handed back to the system here,
  // not in the first pass's first allocation.
  malloc_trim(0);
  size_t passes = 0;
  for (auto _ : state) {
    while (true) {
      d.brain->rebuild("acme", 5000);
      ++passes;
      if (d.brain->status("acme")["progress"]["caught_up"] == true) break;
    }
  }
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["facts"] = static_cast<double>(kFacts);
}
BENCHMARK(BM_Rebuild1MFacts)->Unit(benchmark::kSecond)->Iterations(1);

// 100 repos of 100 checks, each run three times on one of three backends,
// with a placement decision before each run: the heap the tenant's state
// holds and the size of its state file.
void BM_TenantOf10kChecks(benchmark::State& state) {
  for (auto _ : state) {
    const size_t heap_before = mallinfo2().uordblks;
    auto s = std::make_unique<brain::BrainState>(brain::fresh_brain_state(brain::board_models(), brain::side_models()));
    brain::SplitMix rng(11);
    uint64_t at = kStart;
    size_t n = 0;
    json offers = json::array();
    for (int b = 0; b < 3; ++b)
      offers.push_back(brain::testing::offer_json(fmt::format("backend-{}", b), "medium", 5 * b, 60, 1000 * b));
    for (int run = 0; run < 3; ++run)
      for (int c = 0; c < 10'000; ++c) {
        const std::string repo = fmt::format("org/repo-{:03}", c / 100);
        const std::string check = fmt::format("check-{:03}", c % 100);
        const std::string backend = fmt::format("backend-{}", (c + run) % 3);
        const std::string decision = fmt::format("d-{:020}", ++n);
        brain::fold_fact(*s, brain::testing::make_fact("brain_decision", at += 2, fmt::format("f-{:08}", n), repo,
                                                       {{"decision", decision},
                                                        {"type", "place"},
                                                        {"check", check},
                                                        {"offers", offers},
                                                        {"acted", backend},
                                                        {"project", "p"}}));
        core::Fact end = run_end(at += 2, fmt::format("f-{:08}", ++n), repo, check, backend,
                                 30 * (1 + c % 7) * std::exp(0.3 * rng.normal()), rng.uniform() < 0.85);
        end.data["decision"] = decision;
        brain::fold_fact(*s, end);
      }
    const size_t heap_after = mallinfo2().uordblks;
    const std::string text = brain::brain_state_text(*s);
    state.counters["heap_MB"] = static_cast<double>(heap_after - heap_before) / 1e6;
    state.counters["state_file_MB"] = static_cast<double>(text.size()) / 1e6;
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TenantOf10kChecks)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace bench_daemon_brain
