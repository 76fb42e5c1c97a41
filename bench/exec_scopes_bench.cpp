// Figures of the job output readers and the grant controller: cutting a
// large lanes job's output back into its steps (MB/s), reading per-test
// results from a large test log (MB/s), and one share decision beside many
// running checks.

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "exec/cpu_grant.hpp"
#include "exec/lanes_script.hpp"
#include "exec/test_results.hpp"

namespace halvorix::exec::bench_scopes {

// A lanes job's output: `steps` steps of `lines` tagged lines each,
// interleaved as steps running beside each other print them, with the
// runner's markers, a few stray lines and the closing summary.
std::string lanes_output(uint64_t steps, uint64_t lines) {
  std::string out = "::halvorix-runner:: slots 8\n";
  for (uint64_t i = 0; i < steps; ++i) out += fmt::format("::halvorix-runner:: start {} {}\n", i, i ? i - 1 : 0);
  for (uint64_t l = 0; l < lines; ++l) {
    for (uint64_t i = 0; i < steps; ++i)
      out += fmt::format("@@hvx:{}@@    Compiling crate-{} v0.1.{} (/work/tree/crates/crate-{})\n", i, l, i, l);
    if (l % 1000 == 0) out += "bash: warning: a stray line of the job's own\n";
  }
  for (uint64_t i = 0; i < steps; ++i) out += fmt::format("::halvorix-runner:: end {} 0 {} 0 0\n", i, 10 + i);
  out += "::halvorix-runner:: took 120\n";
  return out;
}

void BM_ParseLanesOutput(benchmark::State& state) {
  const uint64_t steps = 16;
  const std::string output = lanes_output(steps, static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    LanesRun run = parse_lanes_output(output, steps);
    benchmark::DoNotOptimize(run);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
  state.counters["output_MB"] = static_cast<double>(output.size()) / 1e6;
}
BENCHMARK(BM_ParseLanesOutput)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadTestResults(benchmark::State& state) {
  std::string log;
  for (int64_t i = 0; i < state.range(0); ++i) {
    log += fmt::format("        PASS [   0.{:03}s] crate-{} tests::case_{}\n", i % 1000, i % 50, i);
    if (i % 97 == 0) log += fmt::format("        FAIL [   1.000s] crate-{} tests::case_{}\n", i % 50, i);
    if (i % 11 == 0) log += "warning: unused variable `x`\n";
  }
  log += "     Summary [  12.000s] tests run\n";
  for (auto _ : state) {
    auto results = read_test_results(log);
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ReadTestResults)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CpuShareDecision(benchmark::State& state) {
  LoadMeter meter = new_load_meter(64, {});
  std::vector<RunningShare> peers;
  for (int64_t i = 0; i < state.range(0); ++i) peers.push_back(RunningShare{1.0, 1, i % 7 == 0});
  for (auto _ : state) {
    auto share = cpu_share_for(meter, "box", peers, 2.0, false);
    benchmark::DoNotOptimize(share);
  }
}
BENCHMARK(BM_CpuShareDecision)->Arg(8)->Arg(200);

}  // namespace halvorix::exec::bench_scopes
