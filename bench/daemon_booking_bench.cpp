// Figures of booking: the whole booking of a judged move with 50 checks
// (the verdict with its facts, index entries and pointers, 50 stored
// results with their logs and durations, 50 usage records with their facts
// and 50 run facts, all under one journal), and the verdict of such a move
// booked alone, and a booking of 10,000 results. On the disk store of a
// temporary home; no forge.
//
// Each side by side (`how`): 2 as bookings are now, their journal entry
// synced before they report and their files flushed after, with one sync on
// the store's sync thread; 1 as they were, a journal file synced, then every
// step at once, both before they report; 0 as before that, every file left
// to the store's sync thread, which flushes each file and folder on its own.
// Forms 1 and 2 are timed until the booking reports (it is durable then),
// form 0 until its files are on disk. `syncs` counts every flush asked of
// the system for one booking, those after it reported included;
// `syncs_to_report` those it waited for.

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
    std::string log(2048, 'x');
    log += '\n';
    b.results.push_back({key, store::Outcome{!red, 12.5 + i, {}}, std::move(log), check, {}, false});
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

BookingFlushes form(const benchmark::State& state) {
  switch (state.range(0)) {
    case 0: return BookingFlushes::left;
    case 1: return BookingFlushes::both_before;
    default: return BookingFlushes::journal_first;
  }
}

// Books `make(n)` once an iteration, as `form` says.
template <typename Make, typename Book>
void book_each(benchmark::State& state, Make make, Book book) {
  const BookingFlushes how = form(state);
  testing::TempDir dir{"hx-booking-bench"};
  const seam::TenantStore ts{*seam::parse_tenant_id("bench"), std::make_shared<store::DiskStore>(dir.path())};
  set_booking_flushes(how);
  uint64_t n = 0, syncs = 0, to_report = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = make(ts.tenant, n++);
    store::dirty_set().wait_flushed();
    const uint64_t before = store::store_syncs();
    state.ResumeTiming();
    auto booked = book(ts, b);
    if (!booked) state.SkipWithError(booked.error().to_string().c_str());
    if (how == BookingFlushes::left) store::dirty_set().wait_flushed();
    state.PauseTiming();
    to_report += store::store_syncs() - before;
    store::dirty_set().wait_flushed();  // the rest on disk, for the next round
    syncs += store::store_syncs() - before;
    state.ResumeTiming();
  }
  set_booking_flushes(BookingFlushes::journal_first);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["syncs"] = benchmark::Counter(double(syncs), benchmark::Counter::kAvgIterations);
  state.counters["syncs_to_report"] = benchmark::Counter(double(to_report), benchmark::Counter::kAvgIterations);
}

void run(benchmark::State& state, bool with_runs) {
  book_each(
      state, [&](const seam::TenantId& t, uint64_t n) { return judged_move(t, n, with_runs); },
      [&](const seam::TenantStore& ts, const JudgedMoveBooking& b) {
        return with_runs ? book_judged_move(ts, b) : book_move_verdict(ts, b.verdict);
      });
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

void BM_BookResults10000(benchmark::State& state) {
  book_each(
      state, [](const seam::TenantId&, uint64_t n) { return many_results(n); },
      [](const seam::TenantStore& ts, const JudgedMoveBooking& b) { return book_judged_move(ts, b); });
  state.counters["results"] = kManyResults;
}

BENCHMARK(BM_BookJudgedMove50)->ArgName("how")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BookResults10000)->ArgName("how")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BookVerdict50)->ArgName("how")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace halvorix::daemon::bench_booking
