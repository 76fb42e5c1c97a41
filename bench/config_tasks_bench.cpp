// Figures of the tasks file: writing it (on every task save) and reading it
// back, for many tasks and for one task with many environment entries.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <fmt/core.h>

#include "config/tasks.hpp"

namespace config_tasks_bench {

namespace hc = halvorix::config;

// Builds a task with one plain and one secret environment entry, so both kinds pass through the
// writer and the parser. Only the make target depends on i.
hc::Task task(int i) {
  hc::Task t;
  t.run = {"/usr/bin/make", fmt::format("target-{}", i)};
  t.env["LEVEL"] = hc::Env{std::string("info")};
  t.env["TOKEN"] = hc::Env{hc::EnvSecret{"deploy-token"}};
  t.schedule = "0 3 * * *";
  return t;
}

// `n` tasks of two environment entries each.
std::map<std::string, hc::Task> many_tasks(int n) {
  // Six-digit padding keeps the map's text order equal to the number order: task-000002 sorts
  // before task-000010, where task-2 would sort after task-10.
  std::map<std::string, hc::Task> out;
  for (int i = 0; i < n; ++i) out.emplace(fmt::format("task-{:06}", i), task(i));
  return out;
}

// One task with `n` environment entries.
std::map<std::string, hc::Task> one_wide_task(int n) {
  // Starts from the two entries of task(0), so the task ends up with n + 2: 10,002 for an n of
  // 10,000.
  hc::Task t = task(0);
  for (int i = 0; i < n; ++i) t.env.emplace(fmt::format("VAR_{:06}", i), hc::Env{fmt::format("value-{}", i)});
  return {{"wide", std::move(t)}};
}

// The map is built before the loop, so only the writing is timed.
void BM_WriteTasksFile(benchmark::State& state) {
  const auto tasks = many_tasks(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hc::write_tasks_file(tasks));
}
// Each size doubles the one before, which shows how the cost grows: linear work takes about twice
// as long per step, quadratic work about four times.
BENCHMARK(BM_WriteTasksFile)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_ReadTasksFile(benchmark::State& state) {
  // The input comes from the writer itself, outside the timed loop, so the parser reads just the
  // form that a save produces.
  const std::string text = hc::write_tasks_file(many_tasks(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(hc::parse_tasks_file(text));
}
BENCHMARK(BM_ReadTasksFile)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_WriteTaskWithManyEnvEntries(benchmark::State& state) {
  const auto tasks = one_wide_task(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hc::write_tasks_file(tasks));
}
BENCHMARK(BM_WriteTaskWithManyEnvEntries)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_ReadTaskWithManyEnvEntries(benchmark::State& state) {
  const std::string text = hc::write_tasks_file(one_wide_task(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(hc::parse_tasks_file(text));
}
BENCHMARK(BM_ReadTaskWithManyEnvEntries)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace config_tasks_bench
