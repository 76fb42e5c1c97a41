// Figures of booking: the whole booking of a judged move with 50 checks
// (the verdict with its facts, index entries and pointers, 50 stored
// results with their logs and durations, 50 usage records with their facts
// and 50 run facts, all under one journal), and the verdict of such a move
// booked alone, and a booking of 10,000 results. On the disk store of a
// temporary home; no forge.
//
// Each side by side (`whole`): 1 flushed whole (the journal, then every
// step, in two syncs), 0 as bookings were before, left to the store's sync
// thread, which flushes each file and folder on its own. Both are timed
// until the booking is on disk; `syncs` counts the flushes asked of the
// system for one booking.

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/booking_journal.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::bench_booking {

constexpr int kChecks = 50;

JudgedMoveBooking judged_move(const seam::TenantId& tenant, uint64_t n, bool with_runs) {
  JudgedMoveBooking b;
  MoveVerdict& v = b.verdict;
  v.repo = "acme/app";
  v.from = fmt::format("fix-{}", n % 20);
  v.to = "main";
  v.head = fmt::format("{:040x}", n * 7919 + 1);
  v.to_sha = fmt::format("{:040x}", n * 104729 + 3);
  v.commit = fmt::format("{:040x}", n * 15485863 + 7);
  v.green = n % 3 != 0;
  v.backend = "local";
  v.engine = "0.1.0 j10 g1";
  v.config = "0123456789abcdef0123456789abcdef01234567";
  v.at = core::now_unix_secs();
  v.tree = fmt::format("{:040x}", n * 31 + 5);
  v.on = "main@0123456789";
  for (int i = 0; i < kChecks; ++i) {
    const std::string check = fmt::format("check-{:02}", i);
    const bool red = !v.green && i == 7;
    v.checks.emplace_back(check, red ? "red" : "green");
    if (red) v.reds.push_back(check);
    const std::string key = fmt::format("{}-{}", check, v.commit.substr(24));
    v.keys.emplace_back(check, key, "");
    v.notes.push_back(fmt::format("✓ {}", check));
    if (!with_runs) continue;
    b.results.push_back({key, store::Outcome{!red, 12.5 + i, {}}, std::string(2048, 'x') + "\n", check, {}, false});
    core::Record r;
    r.id = core::new_unique_id();
    r.tenant = tenant;
    r.repo = v.repo;
    r.move = v.from + "→main";
    r.check = check;
    r.backend = "local";
    r.started = v.at;
    r.ended = v.at + 13;
    r.minutes = 1;
    r.seconds = 13;
    r.engine = v.engine;
    r.config = v.config;
    r.key = key;
    b.usage.push_back(std::move(r));
    core::Fact f = core::new_fact("run", v.at);
    f.repo = v.repo;
    f.data = nlohmann::json{{"check", check}, {"secs", 13}};
    b.facts.push_back(std::move(f));
  }
  return b;
}

// range(0): 1 flushed whole, 0 left to the sync thread; timed until on disk
// either way.
void run(benchmark::State& state, bool with_runs) {
  const bool whole = state.range(0) == 1;
  testing::TempDir dir{"hx-booking-bench"};
  const seam::TenantStore ts{*seam::parse_tenant_id("bench"), std::make_shared<store::DiskStore>(dir.path())};
  set_booking_flushes(whole);
  uint64_t n = 0, syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    JudgedMoveBooking b = judged_move(ts.tenant, n++, with_runs);
    store::dirty_set().wait_flushed();
    const uint64_t before = store::store_syncs();
    state.ResumeTiming();
    auto booked = with_runs ? book_judged_move(ts, b) : book_move_verdict(ts, b.verdict);
    if (!booked) state.SkipWithError(booked.error().to_string().c_str());
    if (!whole) store::dirty_set().wait_flushed();
    state.PauseTiming();
    store::dirty_set().wait_flushed();
    syncs += store::store_syncs() - before;
    state.ResumeTiming();
  }
  set_booking_flushes(true);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["syncs"] = benchmark::Counter(double(syncs), benchmark::Counter::kAvgIterations);
}

void BM_BookJudgedMove50(benchmark::State& state) { run(state, true); }
void BM_BookVerdict50(benchmark::State& state) { run(state, false); }

constexpr int kManyResults = 10'000;

JudgedMoveBooking many_results(uint64_t n) {
  JudgedMoveBooking b = judged_move(*seam::parse_tenant_id("bench"), n, false);
  for (int i = 0; i < kManyResults; ++i) {
    const std::string check = fmt::format("test-{:05}", i);
    StoredCheckResult r;
    r.key = fmt::format("{}-{}", check, b.verdict.commit.substr(24));
    r.outcome = store::Outcome{true, 0.5 + i % 7, {}};
    r.log.assign(256, 'x');
    r.log.push_back('\n');
    if (i % 100 == 0) r.duration_key = check;
    b.results.push_back(std::move(r));
  }
  return b;
}

// range(0) as for `run`.
void BM_BookResults10000(benchmark::State& state) {
  const bool whole = state.range(0) == 1;
  testing::TempDir dir{"hx-booking-bench"};
  const seam::TenantStore ts{*seam::parse_tenant_id("bench"), std::make_shared<store::DiskStore>(dir.path())};
  set_booking_flushes(whole);
  uint64_t n = 0, syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    JudgedMoveBooking b = many_results(n++);
    store::dirty_set().wait_flushed();
    const uint64_t before = store::store_syncs();
    state.ResumeTiming();
    auto booked = book_judged_move(ts, b);
    if (!booked) state.SkipWithError(booked.error().to_string().c_str());
    // On disk: at once when flushed whole; once the sync thread is through
    // otherwise.
    if (!whole) store::dirty_set().wait_flushed();
    state.PauseTiming();
    store::dirty_set().wait_flushed();  // the journal's removal, for the next round
    syncs += store::store_syncs() - before;
    state.ResumeTiming();
  }
  set_booking_flushes(true);
  state.counters["syncs"] = benchmark::Counter(double(syncs), benchmark::Counter::kAvgIterations);
  state.counters["results"] = kManyResults;
}

BENCHMARK(BM_BookJudgedMove50)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BookResults10000)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BookVerdict50)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace halvorix::daemon::bench_booking
