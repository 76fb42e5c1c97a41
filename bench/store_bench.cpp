// Figures of the data store: whole-value writes and reads of a small key,
// the write of unchanged bytes, and capped series appends.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "store/disk_store.hpp"
#include "store/series.hpp"

namespace halvorix::store::bench_store {

struct TempStore {
  TempStore() {
    char tmpl[] = "/tmp/hx-store-bench-XXXXXX";
    if (::mkdtemp(tmpl)) dir = tmpl;
    disk = std::make_shared<DiskStore>(dir);
    ts = seam::TenantStore{*seam::parse_tenant_id("bench"), disk};
  }
  ~TempStore() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::shared_ptr<DiskStore> disk;
  seam::TenantStore ts{*seam::parse_tenant_id("bench"), nullptr};
};

void BM_WriteSmallKey(benchmark::State& state) {
  TempStore t;
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = seam::store_write(t.ts, "state/small.json", fmt::format("{{\"n\":{}}}", i++));
    if (!r) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteSmallKey);

void BM_WriteUnchangedKey(benchmark::State& state) {
  TempStore t;
  (void)seam::store_write(t.ts, "state/small.json", "{\"n\":1}");
  for (auto _ : state) {
    auto r = seam::store_write(t.ts, "state/small.json", "{\"n\":1}");
    if (!r) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteUnchangedKey);

void BM_ReadSmallKey(benchmark::State& state) {
  TempStore t;
  (void)seam::store_write(t.ts, "state/small.json", "{\"n\":1}");
  for (auto _ : state) {
    auto r = seam::store_read(t.ts, "state/small.json");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadSmallKey);

void BM_CappedAppend(benchmark::State& state) {
  TempStore t;
  double v = 0;
  for (auto _ : state) {
    auto r = record_duration(t.ts, "check/lint", v += 0.5);
    if (!r) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_CappedAppend);

void BM_MedianRecentDuration(benchmark::State& state) {
  TempStore t;
  for (int i = 0; i < 30; ++i) (void)record_duration(t.ts, "check/lint", i * 1.5);
  for (auto _ : state) benchmark::DoNotOptimize(median_recent_duration(t.ts, "check/lint"));
}
BENCHMARK(BM_MedianRecentDuration);

}  // namespace halvorix::store::bench_store
