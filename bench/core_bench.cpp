// Figures of the facts log: appending facts, and reading a day of 100,000
// facts back (facts per second both ways, MB/s of JSON lines read).

#include <benchmark/benchmark.h>

#include "core/clock.hpp"
#include "core/fact.hpp"
#include "core/facts_log.hpp"
#include "core/tests/dir_store.hpp"

namespace halvorix::core::bench_facts {

using test_support::TempDir;
using test_support::tenant_store;

constexpr uint64_t kDay = 1704153600;  // 2024-01-02T00:00:00Z

Fact sample_fact(uint64_t i) {
  Fact f = new_fact("check_end", kDay + i % 86400);
  f = fact_with_repo(std::move(f), "acme/widgets");
  f = fact_with_change(std::move(f), "0123456789abcdef0123456789abcdef01234567");
  f = fact_with_actor(std::move(f), "engine");
  return fact_with_data(std::move(f), nlohmann::json{{"check", "test"},
                                                     {"backend", "local"},
                                                     {"secs", 120 + i % 300},
                                                     {"outcome", "green"},
                                                     {"minutes", 2}});
}

void BM_AppendFact(benchmark::State& state) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  uint64_t i = 0;
  for (auto _ : state) {
    auto st = append_fact(store, sample_fact(i++));
    if (!st) state.SkipWithError(st.error().to_string().c_str());
  }
  state.counters["facts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendFact)->UseRealTime();

void BM_WriteFactLine(benchmark::State& state) {
  Fact f = sample_fact(7);
  for (auto _ : state) benchmark::DoNotOptimize(write_fact_line(f));
  state.counters["facts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteFactLine);

void BM_ReadFactsDay(benchmark::State& state) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  const size_t n = 100000;
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += write_fact_line(sample_fact(i));
    text += '\n';
  }
  if (!seam::store_write(store, facts_day_key("2024-01-02"), text)) {
    state.SkipWithError("cannot write the day file");
    return;
  }
  for (auto _ : state) {
    auto day = read_facts_day(store, "2024-01-02");
    if (!day || day->facts.size() != n) {
      state.SkipWithError("the day did not read back whole");
      return;
    }
    benchmark::DoNotOptimize(day->facts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["facts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFactsDay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace halvorix::core::bench_facts
