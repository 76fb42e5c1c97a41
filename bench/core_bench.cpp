// Figures of the facts log: appending facts, and reading a day of 100,000
// facts back (facts per second both ways, MB/s of JSON lines read); the same
// for the usage ledger's records; the train model's zazo.

#include <benchmark/benchmark.h>

#include "core/clock.hpp"
#include "core/fact.hpp"
#include "core/facts_log.hpp"
#include "core/train.hpp"
#include "core/train_order.hpp"
#include "core/usage_ledger.hpp"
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

// A day file whose last line has no end and holds many starts of a fact
// (`{"id":"","":[` again and again): the recovery of a cut line must stay
// linear in the line.
void BM_ReadCutLineOfManyStarts(benchmark::State& state) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  std::string text;
  for (int i = 0; i < 16000; ++i) text += "{\"id\":\"\",\"\":[";
  if (!seam::store_write(store, facts_day_key("2024-01-02"), text)) {
    state.SkipWithError("cannot write the day file");
    return;
  }
  for (auto _ : state) {
    auto day = read_facts_day(store, "2024-01-02");
    if (!day || !day->facts.empty() || day->unreadable.size() != 1) {
      state.SkipWithError("the cut line did not read as one unreadable line");
      return;
    }
    benchmark::DoNotOptimize(day->unreadable.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCutLineOfManyStarts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace halvorix::core::bench_facts

namespace halvorix::core::bench_train {

// A live train: the first change landable, the second known good, a test
// running every seventh position, one asked for every thirteenth, the rest
// untested; chances of 0.9 with speculation on.
std::vector<PositionState> live_train(size_t n) {
  std::vector<PositionState> states(n, PositionState::Untested);
  for (size_t i = 0; i < n; ++i) {
    if (i % 7 == 3) states[i] = PositionState::Judging;
    else if (i % 13 == 5) states[i] = PositionState::Asked;
  }
  if (n > 0) states[0] = PositionState::Passed;
  if (n > 1) states[1] = PositionState::PassedNotLanding;
  return states;
}

void BM_ZazoTrainGreen(benchmark::State& state) {
  auto states = live_train(static_cast<size_t>(state.range(0)));
  PassModel model{{0.95, 0.9}, 0.5, true};
  for (auto _ : state) benchmark::DoNotOptimize(zazo_train(states, 4, model));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ZazoTrainGreen)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

// The same train with a red prefix near its end: the bisection road.
void BM_ZazoTrainRed(benchmark::State& state) {
  auto states = live_train(static_cast<size_t>(state.range(0)));
  states[states.size() - 2] = PositionState::Failed;
  PassModel model{{0.95, 0.9}, 0.5, true};
  for (auto _ : state) benchmark::DoNotOptimize(zazo_train(states, 4, model));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ZazoTrainRed)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

// Every chance 1: one batch holds the whole train, the longest size search.
void BM_ZazoTrainSure(benchmark::State& state) {
  std::vector<PositionState> states(static_cast<size_t>(state.range(0)), PositionState::Untested);
  PassModel model{{}, 0.5, true};
  for (auto _ : state) benchmark::DoNotOptimize(zazo_train(states, 4, model));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ZazoTrainSure)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

// The queue order of 200 waiting changes: mixed flags, ages, check times and
// diff sizes, every fifth stacked on the one before it (which the sort puts
// behind it half the time), three asked names at the front.
void BM_TrainOrder200(benchmark::State& state) {
  constexpr uint64_t now = 1'700'000'000;
  std::vector<TrainCandidate> cands;
  for (size_t i = 0; i < 200; ++i) {
    TrainCandidate c;
    c.name = "change-" + std::to_string(i) + "@" + std::string(40, static_cast<char>('a' + i % 6));
    if (i % 5 == 4) c.after.push_back(cands.back().name);
    c.since = now - (i * 97) % 4000;
    c.expected_secs = static_cast<double>((i * 37) % 900);
    c.lines_changed = (i * 53) % 700;
    c.put_first = i % 31 == 0;
    c.passed_alone = i % 17 == 0;
    cands.push_back(std::move(c));
  }
  const std::vector<std::string> asked = {cands[150].name, cands[20].name, "gone@0"};
  for (auto _ : state) benchmark::DoNotOptimize(train_order(cands, asked, now));
}
BENCHMARK(BM_TrainOrder200);

}  // namespace halvorix::core::bench_train

namespace halvorix::core::bench_usage {

using test_support::TempDir;
using test_support::tenant_store;

constexpr uint64_t kDay = 1704153600;  // 2024-01-02T00:00:00Z

// A check run's record as the move judge writes it: placed with quotes, a
// life, resources used, a cache dir. `day` is the start of its day.
Record sample_record(uint64_t i, uint64_t day = kDay) {
  Record r;
  r.id = new_unique_id();
  r.tenant = *seam::parse_tenant_id("acme");
  r.repo = "acme/widgets";
  r.move = "feature-" + std::to_string(i % 50);
  r.check = "test";
  r.backend = "local";
  r.size = SizeClass::medium;
  r.started = day + i % 80000;
  r.ended = r.started + 120 + i % 300;
  r.seconds = r.ended - r.started;
  r.minutes = billed_minutes(*r.seconds, 0);
  r.outcome = i % 7 == 0 ? RunOutcome::red : RunOutcome::green;
  r.engine = "0.4.30 j10 g1";
  r.config = "5f1d0c8a6e3b2f4d9c7a1e0b8d6f4a2c5e3b1d9f7a6c4e2b0d8f6a4c2e0b9d7f";
  Placement p{"local", "cheapest available", {}, "d-" + std::to_string(i)};
  p.quotes["local"] = Quote{130.5, 0, true, 0, ""};
  p.quotes["ec2-large"] = Quote{95.0, 4200, true, 0, "slower to start"};
  r.placed = std::move(p);
  r.picker = "cheapest available";
  r.key = "k-" + std::to_string(i);
  r.commit = "0123456789abcdef0123456789abcdef01234567";
  r.head = r.commit;
  r.tree = TreeKind::change;
  r.life = new_life(Stop::completed, "");
  r.life->queued = r.started - 5;
  r.used = Used{4, 16ull << 30, 2.5, 3.9, 2ull << 30, 0};
  r.caches = {new_dir_use("cargo", "target", CacheStart::hit, "layer-1", 3.2)};
  return r;
}

// 100,000 records appended one a call, with the two facts each stands for,
// into today's files as they grow (the records end within the minute, as
// the writers append them).
void BM_AppendUsageRecord(benchmark::State& state) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  const uint64_t now = now_unix_secs();
  std::vector<Record> records;
  for (uint64_t i = 0; i < 4096; ++i) {
    Record r = sample_record(i, now - 300);
    r.started = now - 300;
    r.ended = now;
    records.push_back(std::move(r));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto st = append_usage_record(store, records[i++ % records.size()]);
    if (!st) state.SkipWithError(st.error().to_string().c_str());
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendUsageRecord)->Iterations(100000)->UseRealTime();

// A day of 100,000 records read back, sorted by id.
void BM_ReadUsageDay(benchmark::State& state) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  const size_t n = 100000;
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += write_usage_record(sample_record(i));
    text += '\n';
  }
  if (!seam::store_write(store, usage_day_key("2024-01-02"), text)) {
    state.SkipWithError("cannot write the day file");
    return;
  }
  for (auto _ : state) {
    auto records = read_usage_records(store, "2024-01-02", "2024-01-02");
    if (!records || records->size() != n) {
      state.SkipWithError("the day did not read whole");
      return;
    }
    benchmark::DoNotOptimize(records->data());
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadUsageDay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace halvorix::core::bench_usage
