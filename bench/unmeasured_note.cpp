// Part of every benchmark program built with HALVORIX_BENCH_MEASURED=OFF
// (bench/CMakeLists.txt): such a build only shows that the benchmarks still
// compile and link. Its benchmark bodies, and the templates they instantiate,
// are built without optimisation, so its figures say nothing about the code;
// the program says so before it runs anything and in its report's context.
#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

const bool unmeasured_noted = [] {
  std::fputs(
      "***WARNING*** this benchmark was built without optimisation "
      "(HALVORIX_BENCH_MEASURED=OFF): its figures are not to be taken; build with "
      "-DHALVORIX_BENCH_MEASURED=ON to measure\n",
      stderr);
  benchmark::AddCustomContext("halvorix_build",
                              "UNOPTIMISED (HALVORIX_BENCH_MEASURED=OFF): figures not to be taken");
  return true;
}();

}  // namespace
