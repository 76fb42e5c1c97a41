// Cancelling a running check: a job on this machine's backend (its job
// script, wrapper and login shell, as a check runs) that has started 50
// sleeping children, 25 of its own and 25 under a child shell, is cancelled
// through its flag; the time is from the cancel until none of the 50 is left
// (gone, or a zombie no process waits for any more). The runner stops a
// group with TERM and, 5 s on, KILL: the figure is to stay under 5.1 s.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "exec/machine_backend.hpp"
#include "testing/temp_home.hpp"

namespace bench_exec_cancel {

using namespace halvorix;

struct CancelHome {
  halvorix::testing::TempDir home{"halvorix-bench-cancel-home"};
  halvorix::testing::TempDir work{"halvorix-bench-cancel-work"};
  halvorix::testing::TempDir notes{"halvorix-bench-cancel-notes"};
  CancelHome() { ::setenv("HOME", home.path().c_str(), 1); }
};
CancelHome& cancel_home() {
  static CancelHome h;
  return h;
}

bool alive(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<pid_t> read_pids(const std::string& path) {
  std::vector<pid_t> out;
  std::ifstream in(path);
  for (long pid = 0; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

void cancel_job_with_50_processes(benchmark::State& state) {
  config::Backend e;
  e.kind = config::Kind::local;
  e.unsafe_same_user = true;
  e.workdir = cancel_home().work.path().string();
  exec::MachineBackend m("bench", e);
  const std::string pids = (cancel_home().notes.path() / "pids").string();
  const std::string script = fmt::format(
      "for i in $(seq 25); do sleep 300 & echo $! >> {0}; done\n"
      "( for i in $(seq 25); do sleep 300 & echo $! >> {0}; done; wait ) &\n"
      "wait\n",
      pids);
  for (auto _ : state) {
    std::remove(pids.c_str());
    auto lease = m.acquire("bench", "cancel");
    if (!lease) {
      state.SkipWithError("acquire");
      break;
    }
    exec::RunRequest req;
    req.name = lease->id;
    req.tenant = "bench";
    req.dir = lease->dir;
    req.script = script;
    req.limit_secs = 600;
    const seam::Cancel cancel = seam::new_cancel();
    std::thread run([&] { (void)m.run_cancellable(req, cancel); });
    std::vector<pid_t> started;
    for (int i = 0; i < 6000 && started.size() < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      started = read_pids(pids);
    }
    if (started.size() < 50) {
      cancel.cancel("the children never started");
      run.join();
      m.release(*lease);
      state.SkipWithError("the children never started");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    cancel.cancel("bench");
    for (;;) {
      bool any = false;
      for (pid_t pid : started) any = any || alive(pid);
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    run.join();
    m.release(*lease);
  }
}
BENCHMARK(cancel_job_with_50_processes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace bench_exec_cancel
