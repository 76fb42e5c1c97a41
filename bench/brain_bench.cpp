// The brain's models: one place guess with 20 offers (its p50 and p99, in
// microseconds), learning throughput and the state kept per model (every
// model of the board and its side) on a mixed stream of facts,
// and the Bayesian model's saved state (value tree, text, parse and load)
// with 10,000 checks learned.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "brain/baseline.hpp"
#include "brain/bayes.hpp"
#include "brain/json_text.hpp"
#include "brain/registry.hpp"
#include "brain/tests/fact_stream.hpp"

namespace {

using namespace halvorix;
using namespace halvorix::brain;
// The brain's test helpers, not gtest's namespace of the same name, which a
// build with the tests' precompiled header sees too.
namespace testing = halvorix::brain::testing;

// Every model of the registry, the board's first (0 the baseline, 1 the
// Bayesian model), then its side.
std::vector<RegistryEntry> all_models() {
  std::vector<RegistryEntry> out(board_models().begin(), board_models().end());
  out.insert(out.end(), side_models().begin(), side_models().end());
  return out;
}

std::unique_ptr<BrainModel> make(int which) { return all_models().at(static_cast<size_t>(which)).make(); }

// The thread's CPU time in microseconds: what a guess costs, whatever else
// the machine runs.
double cpu_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::string model_name(int which) { return std::string(all_models().at(static_cast<size_t>(which)).name); }

// The data of a run end as CI traffic has them: most runs complete, a few
// are superseded by a newer push part-way, fewer still are cancelled, hit
// the limit or fail on the machine; seconds are mostly whole.
nlohmann::json traffic_end(SplitMix& rng, std::string check, std::string backend, double secs) {
  nlohmann::json d = {{"check", std::move(check)}, {"backend", std::move(backend)}};
  const double u = rng.uniform();
  double s = secs;
  if (u < 0.82) {
    d["outcome"] = "green", d["stop"] = "completed";
  } else if (u < 0.92) {
    d["outcome"] = "red", d["stop"] = "completed";
  } else if (u < 0.97) {
    d["outcome"] = "superseded", d["stop"] = "superseded", s = secs * (0.2 + 0.6 * rng.uniform());
  } else if (u < 0.98) {
    d["outcome"] = "cancelled", s = secs * rng.uniform();
  } else if (u < 0.99) {
    d["outcome"] = "error", d["stop"] = "infra";
  } else {
    d["outcome"] = "red", d["stop"] = "killed_limit", s = 3600;
  }
  d["seconds"] = rng.uniform() < 0.8 ? nlohmann::json(static_cast<uint64_t>(std::round(s)))
                                     : nlohmann::json(std::round(s * 10) / 10);
  return d;
}

// A tenant's facts log: run ends of 10 repos x 20 checks on 4 backends among
// run starts, pushes, verdicts, decisions and load samples.
std::vector<core::Fact> traffic(uint64_t seed, size_t n) {
  SplitMix rng(seed);
  std::vector<core::Fact> out;
  out.reserve(n);
  uint64_t at = 1'700'000'000;
  while (out.size() < n) {
    at += 1 + rng.next() % 20;
    const std::string repo = fmt::format("org/repo-{}", rng.next() % 10);
    const size_t check = rng.next() % 20;
    const size_t backend = rng.next() % 4;
    const std::string id = fmt::format("f-{:08}", out.size());
    const double u = rng.uniform();
    if (u < 0.30) {
      const double secs = (30 + 20 * check) * (backend == 3 ? 0.5 : 1.0) * std::exp(0.3 * rng.normal());
      out.push_back(testing::make_fact("check_end", at, id, repo,
                                       traffic_end(rng, fmt::format("check-{}", check),
                                                   fmt::format("backend-{}", backend), secs)));
    } else if (u < 0.55) {
      out.push_back(testing::make_fact("check_start", at, id, repo, {{"check", fmt::format("check-{}", check)}}));
    } else if (u < 0.65) {
      out.push_back(testing::make_fact("push", at, id, repo, {{"branch", "main"}}));
    } else if (u < 0.75) {
      out.push_back(testing::make_fact("verdict", at, id, repo, {{"result", "green"}}));
    } else if (u < 0.85) {
      nlohmann::json offers = nlohmann::json::array();
      for (int b = 0; b < 4; ++b)
        offers.push_back(testing::offer_json(fmt::format("backend-{}", b), b == 3 ? "large" : "medium", 5 * b,
                                             60 + 10 * b, 1000 * b));
      out.push_back(testing::make_fact("brain_decision", at, id, repo,
                                       {{"decision", fmt::format("d-{}", out.size())},
                                        {"check", fmt::format("check-{}", check)},
                                        {"offers", offers},
                                        {"acted", fmt::format("backend-{}", backend)},
                                        {"project", "p"}}));
    } else {
      out.push_back(testing::make_fact("queue_sample", at, id, "", {{"depth", rng.next() % 30}}));
    }
  }
  return out;
}

// Twenty backends with `rounds` runs of one check each, and the question
// that offers all of them.
struct TwentyOffers {
  std::vector<core::Fact> history;
  PlaceQuestion question;
};

TwentyOffers twenty_offers(int rounds) {
  {
    TwentyOffers out;
    SplitMix rng(17);
    uint64_t at = 1'700'000'000;
    int n = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int b = 0; b < 20; ++b) {
        const double secs = (120 + 10 * b) * std::exp(0.3 * rng.normal());
        nlohmann::json d = traffic_end(rng, "cargo test", fmt::format("backend-{:02}", b), secs);
        d["size"] = b % 2 ? "large" : "medium";
        out.history.push_back(
            testing::make_fact("check_end", at += 30, fmt::format("f-{}", ++n), "acme/app", std::move(d)));
      }
    }
    out.question.job.repo = "acme/app";
    out.question.job.check = "cargo test";
    out.question.job.script = "cargo test --workspace";
    out.question.job.lockfiles = {{"Cargo.lock", 40'000}};
    out.question.job.demand.secs = 200;
    for (int b = 0; b < 20; ++b)
      out.question.offers.push_back(Offer{.backend = fmt::format("backend-{:02}", b),
                                          .size = b % 2 ? Size::large : Size::medium,
                                          .start_latency = 5.0 * b,
                                          .run_secs = 150.0 + b,
                                          .cost = static_cast<uint64_t>(1000 * b),
                                          .ephemeral = b % 5 == 0,
                                          .price_per_min = static_cast<uint64_t>(b % 3 ? 0 : 400)});
    return out;
  }
}

// Range 0: the model; range 1: runs per backend before the question; range
// 2: 0 for a job's first guess (two jobs asked in turn, a run of another
// check learned before each, so that nothing of the last guess is kept), 1
// for the same job asked again (a redraw of one decision).
void BM_PlaceGuess20Offers(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  const bool again = state.range(2) == 1;
  state.SetLabel(fmt::format("{}, {} runs a backend, {}", model_name(which), rounds,
                             again ? "asked again" : "first guess"));
  auto model = make(which);
  const TwentyOffers offers = twenty_offers(rounds);
  for (const core::Fact& f : offers.history) model->learn(f);
  for (const core::Fact& f : testing::FactStream(3).take(3000)) model->learn(f);
  PlaceQuestion other = offers.question;
  for (Offer& o : other.offers) o.start_latency += 1;
  const std::array<DecisionQuestion, 2> qs{offers.question, other};
  std::vector<double> micros, cpu;
  micros.reserve(1 << 16);
  cpu.reserve(1 << 16);
  uint64_t key = 0;
  SplitMix filler(5);
  for (auto _ : state) {
    const DecisionQuestion& q = qs[again ? 0 : key % 2];
    if (!again) {
      nlohmann::json d = traffic_end(filler, "lint", "backend-00", 20 + 10 * filler.uniform());
      d["outcome"] = "green", d["stop"] = "completed";
      model->learn(testing::make_fact("check_end", 1'800'000'000 + key, fmt::format("g-{}", key), "acme/other",
                                      std::move(d)));
    }
    const double c0 = cpu_micros();
    const auto t0 = std::chrono::steady_clock::now();
    auto a = model->guess(DecisionType::place, q, model_seed(std::to_string(++key), model->name(), model->semver()));
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(cpu_micros() - c0);
    benchmark::DoNotOptimize(a);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["cpu_p50_us"] = cpu[cpu.size() / 2];
  state.counters["cpu_p99_us"] = cpu[std::min(cpu.size() - 1, cpu.size() * 99 / 100)];
}
BENCHMARK(BM_PlaceGuess20Offers)
    ->Args({0, 300, 0})
    ->Args({1, 0, 0})
    ->Args({1, 40, 0})
    ->Args({1, 300, 0})
    ->Args({1, 40, 1})
    ->Iterations(20000);

// Reds with their failure texts and labels, and run ends with the
// resources they used: what the failure-text and sizing models learn from.
std::vector<core::Fact> reds_and_resources(uint64_t seed, size_t n) {
  static const std::array<std::string_view, 8> words{"timeout", "connection", "refused", "assertion", "failed",
                                                     "expected", "segfault", "network"};
  SplitMix rng(seed);
  std::vector<core::Fact> out;
  out.reserve(n);
  uint64_t at = 1'700'000'000;
  for (size_t i = 0; out.size() < n; ++i) {
    const std::string head = fmt::format("{:040x}", i);
    const std::string repo = fmt::format("repo-{:02}", i % 20);
    const bool flaky = rng.uniform() < 0.3;
    std::string text = fmt::format("test_{} at line {}:", i % 500, i % 97);
    for (int w = 0; w < 12; ++w) text += fmt::format(" {}", words[(flaky ? 0 : 3) + rng.next() % 5]);
    core::Fact red = testing::make_fact("signature", at += 5, fmt::format("s-{}", i), repo,
                                        {{"failure", "red"}, {"sample", text}});
    red.change = head;
    out.push_back(std::move(red));
    core::Fact label = flaky ? testing::make_fact("verdict", at += 5, fmt::format("v-{}", i), repo,
                                                  {{"result", "green"}})
                             : testing::make_fact("correction", at += 5, fmt::format("c-{}", i), repo,
                                                  nlohmann::json::object());
    label.change = head;
    if (!flaky) {
      label = testing::make_fact("verdict", at, fmt::format("v-{}", i), repo, {{"result", "red"}, {"branch", "b"}});
      label.change = head;
      out.push_back(std::move(label));
      label = testing::make_fact("push", at += 5, fmt::format("p-{}", i), repo, {{"branch", "b"}});
      label.change = head + "x";
    }
    out.push_back(std::move(label));
    const uint32_t vcpus = 2u << (rng.next() % 3);
    out.push_back(testing::make_fact(
        "check_end", at += 5, fmt::format("e-{}", i), repo,
        {{"check", fmt::format("check-{}", i % 50)}, {"outcome", "green"}, {"stop", "completed"},
         {"seconds", 100.0 * 4 / std::min(vcpus, 4u)},
         {"used", {{"vcpus", vcpus}, {"cpu_avg", std::min(vcpus, 4u) * 0.9}, {"rss_peak", 1000 + rng.next() % 500}}}}));
  }
  out.resize(n);
  return out;
}

// Learning a tenant's log (range 1: 0), the tests' stream of every shape
// of run end, a third of them stopped, cut to the minute or failed (1), or
// reds with their labels and run ends with their resources (2).
void BM_Learn(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  static const std::vector<core::Fact> log = traffic(5, 200'000);
  static const std::vector<core::Fact> shapes = testing::FactStream(5).take(100'000);
  static const std::vector<core::Fact> reds = reds_and_resources(7, 100'000);
  const int stream = static_cast<int>(state.range(1));
  const std::vector<core::Fact>& facts = stream == 0 ? log : stream == 1 ? shapes : reds;
  state.SetLabel(fmt::format("{} on {}", model_name(which),
                             stream == 0 ? "a tenant's log" : stream == 1 ? "every shape" : "reds and resources"));
  size_t learned = 0;
  size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto model = make(which);
    state.ResumeTiming();
    for (const core::Fact& f : facts) model->learn(f);
    learned += facts.size();
    state.PauseTiming();
    // What it keeps: the bytes of its saved state.
    std::string text;
    if (model->write_state_text(text)) kept = text.size();
    state.ResumeTiming();
    benchmark::DoNotOptimize(model);
  }
  state.SetItemsProcessed(static_cast<int64_t>(learned));
  state.counters["state_bytes"] = static_cast<double>(kept);
}
void learn_args(benchmark::internal::Benchmark* b) {
  for (int stream : {0, 1, 2})
    for (int m = 0; m < static_cast<int>(all_models().size()); ++m) b->Args({m, stream});
}
BENCHMARK(BM_Learn)->Apply(learn_args)->Unit(benchmark::kMillisecond);

// 10,000 checks of 100 repos, each run three times on one of three backends,
// with decisions, ratings and put-first requests between them.
const BayesModel& ten_thousand_checks() {
  static const BayesModel m = [] {
    BayesModel b;
    SplitMix rng(11);
    uint64_t at = 1'700'000'000;
    int n = 0;
    for (int run = 0; run < 3; ++run) {
      for (int c = 0; c < 10'000; ++c) {
        const nlohmann::json d = {{"check", fmt::format("check-{:04}", c % 100)},
                                  {"backend", fmt::format("backend-{}", c % 3)},
                                  {"outcome", rng.uniform() < 0.85 ? "green" : "red"},
                                  {"stop", "completed"},
                                  {"seconds", std::round(30 * (1 + c % 7) * std::exp(0.3 * rng.normal()))}};
        b.learn(testing::make_fact("check_end", at += 5, fmt::format("f-{}", ++n),
                                   fmt::format("repo-{:03}", c / 100), d));
      }
    }
    testing::FactStream s(2);
    for (const core::Fact& f : s.take(2000)) b.learn(f);
    return b;
  }();
  return m;
}

void BM_BayesSaveState(benchmark::State& state) {
  const BayesModel& m = ten_thousand_checks();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value_text(*m.save_state());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["cells"] = static_cast<double>(m.state().cells.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BayesSaveState)->Unit(benchmark::kMillisecond);

void BM_BayesSaveValueOnly(benchmark::State& state) {
  const BayesModel& m = ten_thousand_checks();
  for (auto _ : state) benchmark::DoNotOptimize(m.save_state());
}
BENCHMARK(BM_BayesSaveValueOnly)->Unit(benchmark::kMillisecond);

void BM_BayesLoadState(benchmark::State& state) {
  const std::string text = value_text(*ten_thousand_checks().save_state());
  for (auto _ : state) {
    BayesModel fresh;
    auto v = base::json_value_from_str(text);
    auto st = fresh.load_state(std::move(*v));
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(fresh);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BayesLoadState)->Unit(benchmark::kMillisecond);

void BM_BayesLoadValueOnly(benchmark::State& state) {
  const nlohmann::json v = *ten_thousand_checks().save_state();
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json copy = v;
    BayesModel fresh;
    state.ResumeTiming();
    auto st = fresh.load_state(std::move(copy));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_BayesLoadValueOnly)->Unit(benchmark::kMillisecond);

}  // namespace
