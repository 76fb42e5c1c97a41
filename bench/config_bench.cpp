// Figures of config/: loading and validating a branch file.
#include <benchmark/benchmark.h>

#include <string>

#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"

namespace config_bench {

namespace hc = halvorix::config;

// A branch file of `n` checks: each needs the one before it and comes after
// the one before that, names rules, outputs and requirements; half run on a
// move, the rest are pulled in through `needs`, a tenth also run on a push,
// and a schedule, a tag and a landed entry name a few.
std::string branch_file_text(int n) {
  std::string t = "to: main\ndeadline: 45m\nguarded: [docs/**, schema/*.json]\n";
  t += "env: {RUST_LOG: info, PIP_CACHE: \"${cache}/pip\"}\nsetup: [export CARGO_TERM_COLOR=never]\n";
  t += "checks:\n";
  for (int i = 0; i < n; ++i) {
    std::string name = "check-" + std::to_string(i);
    t += "  " + name + ":\n";
    t += "    run: cargo test -p crate-" + std::to_string(i) + " -- --nocapture\n";
    if (i > 0) t += "    needs: [check-" + std::to_string(i - 1) + "]\n";
    if (i > 1) t += "    after: [check-" + std::to_string(i - 2) + "]\n";
    t += "    rules: [rules/limits-" + std::to_string(i % 20) + ".toml]\n";
    t += "    outputs: [target/out-" + std::to_string(i) + "/]\n";
    t += "    requires: [python3-venv, node22]\n";
    t += "    inputs: [Cargo.lock]\n";
    if (i % 7 == 0) t += "    image: rust:1.80\n    history: all\n";
    if (i % 5 == 0) t += "    debounce: 20s\n    priority: high\n";
  }
  t += "on:\n  move: [";
  for (int i = n / 2; i < n; ++i) t += (i > n / 2 ? ", check-" : "check-") + std::to_string(i);
  t += "]\n  push:\n";
  for (int i = 0; i < n; i += 10) t += "    - {checks: [check-" + std::to_string(i) + "], blocks: true}\n";
  t += "  schedule: [{checks: [check-1, check-2], cron: '0 3 * * 1-5'}]\n";
  t += "  tag: [{checks: [check-3], tags: [v*, release-*]}]\n";
  t += "  landed: [check-4, {notify: ops}]\n";
  return t;
}

void BM_ParseBranchFile300(benchmark::State& state) {
  const std::string text = branch_file_text(300);
  for (auto _ : state) {
    auto f = hc::parse_branch_file(text);
    if (!f) state.SkipWithError(f.error().to_string().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBranchFile300)->Unit(benchmark::kMicrosecond);

// The same number of checks written tersely: a command and one need each,
// every check on a move.
std::string terse_branch_file_text(int n) {
  std::string t = "to: main\nchecks:\n";
  for (int i = 0; i < n; ++i) {
    t += "  c" + std::to_string(i) + ": {run: make c" + std::to_string(i);
    if (i > 0) t += ", needs: [c" + std::to_string(i - 1) + "]";
    t += "}\n";
  }
  return t;
}

void BM_ParseTerseBranchFile300(benchmark::State& state) {
  const std::string text = terse_branch_file_text(300);
  for (auto _ : state) {
    auto f = hc::parse_branch_file(text);
    if (!f) state.SkipWithError(f.error().to_string().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTerseBranchFile300)->Unit(benchmark::kMicrosecond);

void BM_ReadBranchFile300WithoutChecks(benchmark::State& state) {
  const std::string text = branch_file_text(300);
  for (auto _ : state) {
    auto f = hc::read_branch_file_yaml(text);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ReadBranchFile300WithoutChecks)->Unit(benchmark::kMicrosecond);

void BM_ChecksForMove300(benchmark::State& state) {
  auto f = hc::parse_branch_file(branch_file_text(300));
  if (!f) {
    state.SkipWithError(f.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto cut = hc::branch_file_for_event(*f, hc::Event::move());
    benchmark::DoNotOptimize(cut);
  }
}
BENCHMARK(BM_ChecksForMove300)->Unit(benchmark::kMicrosecond);

}  // namespace config_bench
