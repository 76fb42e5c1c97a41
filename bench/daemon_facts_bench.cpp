// The facts catch-up on a home with a year of usage records (200 a day):
// the first run with no marker (everything) and a daily run (one day's
// window), both over facts already stored.

#include <benchmark/benchmark.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/facts/facts_catch_up.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace bench_daemon_facts {

using namespace halvorix;

constexpr uint64_t kYearStart = 1'735'689'600;  // 2025-01-01
constexpr uint64_t kDays = 365, kPerDay = 200;

// One usage file a day, written through the tenant's store as newline-separated records; 365 days
// of 200 make 73,000 records.
struct YearHome {
  halvorix::testing::TempDir dir{"hx-catch-up-bench"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path())};
  YearHome() {
    for (uint64_t d = 0; d < kDays; ++d) {
      std::string lines;
      for (uint64_t i = 0; i < kPerDay; ++i) {
        core::Record r;
        r.id = fmt::format("r{}-{}", d, i);
        r.repo = "acme/web";
        r.move = "abc";
        r.check = i % 2 ? "test" : "lint";
        // The engine changes once within the year: days 0 to 199 carry e1, days 200 to 364 carry
        // e2.
        r.engine = d < 200 ? "e1" : "e2";
        // Starts are 300 s apart, so the last of a day's 200 falls 59,700 s in and its end at
        // 59,820 s, still inside the day its file is named for.
        r.started = kYearStart + d * 86400 + i * 300;
        r.ended = r.started + 120;
        r.minutes = 2;
        if (i) lines += '\n';
        lines += core::write_usage_record(r);
      }
      (void)seam::store_write(ts, fmt::format("usage/{}.ndjson", core::format_day(kYearStart + d * 86400)), lines + "\n");
    }
  }
};

// Built on the first call, before the caller's timed loop, then shared: what one benchmark leaves
// in the store, the next one finds there.
YearHome& year() {
  static YearHome y;
  return y;
}

void BM_CatchUpFirstRun(benchmark::State& state) {
  YearHome& y = year();
  for (auto _ : state) {
    (void)seam::store_remove(y.ts, daemon::facts::kCaughtUpKey);
    auto r = daemon::facts::facts_backfill_step(y.ts, std::nullopt, kYearStart + kDays * 86400);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    // Assigned, not summed, so the figures reported are those of the last iteration.
    state.counters["added"] = double((*r)["added"].get<uint64_t>());
    state.counters["skipped"] = double((*r)["skipped"].get<uint64_t>());
  }
  state.counters["records"] = double(kDays * kPerDay);
}
BENCHMARK(BM_CatchUpFirstRun)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_CatchUpDaily(benchmark::State& state) {
  YearHome& y = year();
  uint64_t now = kYearStart + kDays * 86400;
  for (auto _ : state) {
    // A day and one second further each time, so no two iterations ask about the same day; the
    // marker is not removed here.
    now += 86401;
    auto r = daemon::facts::facts_backfill_step(y.ts, std::nullopt, now);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(BM_CatchUpDaily)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace bench_daemon_facts
