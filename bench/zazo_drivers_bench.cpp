// Figures of the merge drivers: settling a 5,000-line Rust file with 20
// conflicting items, (a) 20 functions both sides edited on different lines
// (each merged line by line through git) and (b) 20 places where both sides
// added a function.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "zazo/resolve/registry.hpp"
#include "zazo/resolve/rust_driver.hpp"
#include "zazo/resolve/sitter.hpp"

namespace zazo_drivers_bench {

namespace hz = halvorix::zazo;

// 500 functions of 10 lines. `edit(i)` gives function i's two edited lines
// (its first and last statement), `added(i)` a function after function i.
struct RustFile {
  std::string base, ours, theirs;
};

std::string function(int i, const std::string& first, const std::string& last) {
  std::string s = fmt::format("fn item_{}(x: u64) -> u64 {{\n", i);
  s += "    " + first + "\n";
  for (int k = 0; k < 6; ++k) s += fmt::format("    let v{} = x + {};\n", k, k * i);
  s += "    " + last + "\n";
  return s + "}\n";
}

RustFile make_file(bool edits) {
  RustFile f;
  for (int i = 0; i < 500; ++i) {
    bool hit = i % 25 == 0;
    std::string first = fmt::format("let a = {};", i), last = fmt::format("a + {}", i);
    f.base += function(i, first, last);
    if (edits && hit) {
      f.ours += function(i, fmt::format("let a = {} * 2;", i), last);
      f.theirs += function(i, first, fmt::format("a + {} + 1", i));
    } else {
      f.ours += function(i, first, last);
      f.theirs += function(i, first, last);
    }
    if (!edits && hit) {
      f.ours += function(10000 + i, "let a = 1;", "a");
      f.theirs += function(20000 + i, "let a = 2;", "a");
    }
  }
  return f;
}

void settle(benchmark::State& state, bool edits) {
  RustFile f = make_file(edits);
  auto driver = hz::make_rust_driver();
  hz::MergeInput in{"src/lib.rs", f.ours, f.theirs, std::string_view(f.base)};
  for (auto _ : state) {
    auto merged = driver->merge(in);
    if (!merged) state.SkipWithError("the driver refused the file");
    benchmark::DoNotOptimize(merged);
  }
}

void BM_RustSettleBothEdited(benchmark::State& state) { settle(state, true); }
BENCHMARK(BM_RustSettleBothEdited)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_RustSettleBothAdded(benchmark::State& state) { settle(state, false); }
BENCHMARK(BM_RustSettleBothAdded)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// What one version costs: the parse alone, and the whole split.
void BM_RustParseVersion(benchmark::State& state) {
  RustFile f = make_file(false);
  for (auto _ : state) benchmark::DoNotOptimize(hz::parse_clean(hz::Grammar::rust, f.ours));
}
BENCHMARK(BM_RustParseVersion)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RustSplitVersion(benchmark::State& state) {
  RustFile f = make_file(false);
  for (auto _ : state) benchmark::DoNotOptimize(hz::split_rust_file(f.ours));
}
BENCHMARK(BM_RustSplitVersion)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace zazo_drivers_bench
