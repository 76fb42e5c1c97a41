// Cost of the checked locks on the uncontended path, against the raw mutex.
#include <benchmark/benchmark.h>

#include <mutex>

#include "bound/checked_lock.hpp"
#include "bound/outbound.hpp"

namespace {

void raw_mutex_pair(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(raw_mutex_pair);

void checked_mutex_pair(benchmark::State& state) {
  halvorix::bound::CheckedMutex m(1100);
  for (auto _ : state) {
    auto g = m.lock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(checked_mutex_pair);

// The same with two locks already held, as deep in a pass.
void checked_mutex_pair_nested(benchmark::State& state) {
  halvorix::bound::CheckedMutex a(300), b(1100), m(1400);
  auto ga = a.lock();
  auto gb = b.lock();
  for (auto _ : state) {
    auto g = m.lock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(checked_mutex_pair_nested);

void checked_rwlock_read_pair(benchmark::State& state) {
  halvorix::bound::CheckedRwLock m(1100);
  for (auto _ : state) {
    auto g = m.read();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(checked_rwlock_read_pair);

// Each thread its own lock: the token counter is the only shared state.
void checked_mutex_pair_threads(benchmark::State& state) {
  struct alignas(64) Padded {
    halvorix::bound::CheckedMutex m{1100};
  };
  static Padded locks[16];
  for (auto _ : state) {
    auto g = locks[state.thread_index()].m.lock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(checked_mutex_pair_threads)->Threads(4);

void outbound_call_begin_end(benchmark::State& state) {
  for (auto _ : state) {
    auto call = halvorix::bound::begin_outbound_call("git", "git -C /repo status");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(outbound_call_begin_end);

}  // namespace
