// Figures of the data store: whole-value writes and reads of a small key,
// the write of unchanged bytes, and capped series appends.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "store/disk_store.hpp"
#include "store/series.hpp"
#include "store/secret_store.hpp"

namespace halvorix::store::bench_store {

// Times small reads and writes, series appends and sealed secrets against a real directory under
// /tmp. Each benchmark that touches the disk makes its own TempStore before its timed loop, so it
// starts from an empty store and its setup is not counted. The constructor makes the directory,
// opens a DiskStore on it and binds that to the tenant `bench`; until then `ts` holds a null
// store. The destructor deletes the whole tree, so nothing may use the store after its TempStore
// is gone.
struct TempStore {
  TempStore() {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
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
    // The counter gives every write new bytes ({"n":0}, then {"n":1}), which keeps this apart from
    // the unchanged write measured below.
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
  // Thirty durations from 0 to 43.5 are recorded before timing, so the loop measures only the
  // median.
  for (int i = 0; i < 30; ++i) (void)record_duration(t.ts, "check/lint", i * 1.5);
  for (auto _ : state) benchmark::DoNotOptimize(median_recent_duration(t.ts, "check/lint"));
}
BENCHMARK(BM_MedianRecentDuration);

// Sealed secrets: sealing and opening one value of 64 bytes under a key,
// and the whole round of the store (read, parse, open the data key, open the
// value) for a tenant holding 20 secrets.

void BM_SealSecret(benchmark::State& state) {
  SecretKey key{};
  key.fill(7);
  const std::string value(64, 'v');
  for (auto _ : state) {
    auto r = seal_with_fresh_nonce(key, value);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SealSecret);

void BM_OpenSecret(benchmark::State& state) {
  SecretKey key{};
  key.fill(7);
  // Sealed once outside the loop, so only opening is timed.
  const std::string sealed = *seal_with_fresh_nonce(key, std::string(64, 'v'));
  for (auto _ : state) {
    auto r = open_sealed(key, sealed);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OpenSecret);

void BM_GetSecretFromStore(benchmark::State& state) {
  TempStore t;
  auto s = load_or_create_key_file(t.dir / "secrets", t.dir / "master.key");
  if (!s) {
    state.SkipWithError("no store");
    return;
  }
  const auto tenant = *seam::parse_tenant_id("bench");
  for (int i = 0; i < 20; ++i) (void)(*s)->put_secret(tenant, fmt::format("SECRET_{}", i), std::string(64, 'v'), {});
  for (auto _ : state) {
    auto r = (*s)->get_secret(tenant, "SECRET_7");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetSecretFromStore);

void BM_PutSecretToStore(benchmark::State& state) {
  TempStore t;
  auto s = load_or_create_key_file(t.dir / "secrets", t.dir / "master.key");
  if (!s) {
    state.SkipWithError("no store");
    return;
  }
  const auto tenant = *seam::parse_tenant_id("bench");
  for (int i = 0; i < 20; ++i) (void)(*s)->put_secret(tenant, fmt::format("SECRET_{}", i), std::string(64, 'v'), {});
  for (auto _ : state) {
    // Replaces one of the 20 secrets, so the store stays at 20 however many rounds run.
    auto r = (*s)->put_secret(tenant, "SECRET_7", std::string(64, 'w'), {});
    if (!r) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_PutSecretToStore);

}  // namespace halvorix::store::bench_store
