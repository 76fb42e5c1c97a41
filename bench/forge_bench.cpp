// Figures of the forge API budget: every admission check is in memory, so a
// budgeted call should cost microseconds beside the forge's own answer time.

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "forge/budget.hpp"
#include "seam/why.hpp"

namespace {

using namespace halvorix;
using namespace halvorix::forge;

class InstantTransport final : public Transport {
 public:
  Result<TransportAnswer> send(const TransportRequest&) override {
    return TransportAnswer{200, {{"x-ratelimit-remaining", "4500"}, {"x-ratelimit-limit", "5000"}}, "{}"};
  }
  Result<TransferAnswer> transfer(const TransportRequest&, std::optional<std::string_view>) override {
    return fail("no transfers");
  }
  std::optional<ForgeDuration> backoff_left(std::string_view) override { return std::nullopt; }
};

// Seconds the benchmark loops move on by hand: one call a second keeps the
// ten-minute journal at a steady size, as a busy install sees it.
std::shared_ptr<uint64_t> bench_now = std::make_shared<uint64_t>(1'772'355'600);

BudgetClock bench_clock() {
  BudgetClock c = system_budget_clock();
  auto t = bench_now;
  c.unix_now = [t] { return *t; };
  return c;
}

// A budget with a week of measured demand and a full ten minutes of journal.
BudgetHandle busy_budget() {
  auto b = new_forge_budget(5000, std::nullopt, bench_clock());
  b->join_shared_pools(shared_pools_key("https://bench.test", fmt::format("{}", b->instance())));
  auto sp = b->shared();
  const uint64_t slot = b->now() / 600;
  for (uint64_t i = 1; i <= 1008; ++i) sp->demand["core"][slot - i] = {i % 90, i % 40, i % 7, 0};
  for (int i = 0; i < 600; ++i)
    sp->journal.push_back(RecentCall{"core", fmt::format("client{}", i % 3), fmt::format("o/r{}", i % 20),
                                       b->now() - 599 + static_cast<uint64_t>(i)});
  return b;
}

void BM_AdmitCritical(benchmark::State& state) {
  auto b = busy_budget();
  InstantTransport t;
  const TransportRequest req{"POST", "https://bench.test/api/v3/repos/o/r/statuses/abc", "{}", {}};
  for (auto _ : state) {
    ++*bench_now;
    benchmark::DoNotOptimize(admit_forge_call(*b, t, WorkClass::critical, "status.write", req));
  }
}
BENCHMARK(BM_AdmitCritical);

void BM_AdmitRoutineGetWithPaceShare(benchmark::State& state) {
  auto b = busy_budget();
  InstantTransport t;
  auto guard = seam::push_why("pass", "o/r1", "");
  const TransportRequest req{"GET", "https://bench.test/api/v3/repos/o/r/pulls?state=open", std::nullopt, {}};
  for (auto _ : state) {
    ++*bench_now;
    benchmark::DoNotOptimize(admit_forge_call(*b, t, WorkClass::routine, "changes.list", req));
  }
}
BENCHMARK(BM_AdmitRoutineGetWithPaceShare);

void BM_ComputeReserveLearned(benchmark::State& state) {
  auto b = busy_budget();
  for (auto _ : state) benchmark::DoNotOptimize(b->reserve_for("core", WorkClass::bulk));
}
BENCHMARK(BM_ComputeReserveLearned);

}  // namespace
