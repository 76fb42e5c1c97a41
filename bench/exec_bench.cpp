// Overhead of the check runner's road against starting a program directly:
// a no-op script through a machine backend's admission, its job wrapper in a
// process group of its own with pumped and capped output, the notes after
// the run and the release, beside posix_spawn of `true` and a wait.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "exec/machine_backend.hpp"
#include "exec/machine_script.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace bench_exec {

using namespace halvorix;

// Jobs run as login shells: the runs get an empty home, so the figures are
// the runner's and not this machine's login profile.
struct BenchHome {
  halvorix::testing::TempDir home{"halvorix-bench-home"};
  halvorix::testing::TempDir work{"halvorix-bench-work"};
  BenchHome() { ::setenv("HOME", home.path().c_str(), 1); }
};
BenchHome& bench_home() {
  static BenchHome h;
  return h;
}

exec::MachineBackend here() {
  config::Backend e;
  e.kind = config::Kind::local;
  e.unsafe_same_user = true;
  e.workdir = bench_home().work.path().string();
  return exec::MachineBackend("bench", e);
}

void spawn_true_directly(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(spawn_true_directly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A probe's road: the script as it is on bash's standard input, raw.
void script_on_machine(benchmark::State& state) {
  exec::MachineBackend m = here();
  for (auto _ : state) {
    auto r = exec::run_script_on_machine(m, "true\n", 60, seam::new_cancel());
    if (!r || !r->exited) state.SkipWithError("run");
  }
}
BENCHMARK(script_on_machine)->Unit(benchmark::kMillisecond)->UseRealTime();

// A job's whole road: acquire a slot, run the no-op job (its job script, mark,
// wrapper, login shell, reap, notes), release.
void job_on_machine(benchmark::State& state) {
  exec::MachineBackend m = here();
  for (auto _ : state) {
    auto lease = m.acquire("bench", "noop");
    if (!lease) state.SkipWithError("acquire");
    exec::RunRequest req;
    req.name = lease->id;
    req.tenant = "bench";
    req.dir = lease->dir;
    req.script = "true\n";
    req.limit_secs = 60;
    auto r = m.run(req);
    if (!r || !r->exited) state.SkipWithError("run");
    m.release(*lease);
  }
}
BENCHMARK(job_on_machine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_exec
