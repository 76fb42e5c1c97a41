// Figures of operator tasks: a no-op task run from `halvorix run -- true`
// on the daemon's host to its exit code at the caller, beside the same run
// asked for in the daemon's own process and beside a no-op check job on the
// same local backend (acquire, the job script in its process group, the
// reap, release); and the tasks thread's processor time while 1,000 cron
// jobs are none of them due.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/tasks/task_jobs.hpp"
#include "exec/compute_backend.hpp"
#include "store/secret_store.hpp"
#include "testing/temp_home.hpp"

#ifndef HALVORIX_BIN
#error "HALVORIX_BIN names the halvorix executable under test"
#endif

extern char** environ;

namespace halvorix::daemon::bench_daemon_tasks {

namespace fs = std::filesystem;

// A home whose install has one local backend of four slots.
struct TaskHome {
  TaskHome() {
    ::setenv("HOME", dir.path().c_str(), 1);
    home = std::make_unique<Home>(*open_home_store(dir.path() / "home"));
    std::ofstream(home->path / "backends.yaml") << "backends:\n  here:\n    kind: local\n    workdir: \""
                                                << (dir.path() / "work").string()
                                                << "\"\n    unsafe_same_user: true\n    capacity: 4\n";
  }
  testing::TempDir dir{"hx-tasks-bench"};
  std::unique_ptr<Home> home;
};

void BM_NoopTaskRunInTheDaemon(benchmark::State& state) {
  TaskHome h;
  auto scope = install_task_scope(h.home->path, h.home->store, h.home->secrets);
  if (!scope) return state.SkipWithError(scope.error().to_string().c_str());
  for (auto _ : state) {
    auto added = task_op(*scope, "runs_add", {{"argv", {"true"}}}, "bench");
    if (!added) return state.SkipWithError(added.error().to_string().c_str());
    const std::string id = (*added)["id"];
    // The run leaves the registry once its record says done.
    while (task_run_registered(id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto run = read_task_run(*scope, id);
    if (!run || !*run || (*run)->state != "done") return state.SkipWithError("the run left the registry undone");
  }
}
BENCHMARK(BM_NoopTaskRunInTheDaemon)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The check job's own road on the backend, as the job workers run it.
void BM_NoopCheckJobOnTheSameBackend(benchmark::State& state) {
  TaskHome h;
  config::Backend entry;
  entry.kind = config::Kind::local;
  entry.unsafe_same_user = true;
  entry.workdir = (h.dir.path() / "work").string();
  entry.capacity = 4;
  auto backend = exec::open_backend("here", entry);
  for (auto _ : state) {
    auto lease = backend->acquire_with("acme", "noop", exec::JobNeed{});
    if (!lease) return state.SkipWithError(lease.error().to_string().c_str());
    exec::RunRequest run;
    run.name = lease->id;
    run.tenant = "acme";
    run.dir = lease->dir;
    run.script = "exec true\n";
    run.limit_secs = 60;
    auto r = backend->run_check(run, seam::new_cancel(), exec::OutputSink{}, exec::CheckContext{});
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    backend->release(*lease);
  }
}
BENCHMARK(BM_NoopCheckJobOnTheSameBackend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// `halvorix run --operator -- true` against a running daemon: the command
// line's start, its call, placement, the run, and its following to the end.
void BM_NoopTaskRunFromTheCommandLine(benchmark::State& state) {
  TaskHome h;
  ::setenv("HALVORIX_HOME", h.home->path.c_str(), 1);
  const std::string bin = HALVORIX_BIN;
  std::vector<char*> argv{const_cast<char*>(bin.c_str()), const_cast<char*>("daemon"), const_cast<char*>("--bind"),
                          const_cast<char*>("127.0.0.1:0"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0)
    return state.SkipWithError("the daemon did not start");
  posix_spawn_file_actions_destroy(&fa);
  bound::Command run(HALVORIX_BIN, {"run", "--operator", "--", "true"});
  for (int i = 0; i < 100; ++i) {
    auto first = bound::run_bounded_no_input(run, std::chrono::seconds(30));
    if (first && first->success()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto _ : state) {
    auto done = bound::run_bounded_no_input(run, std::chrono::seconds(30));
    if (!done || !done->success()) {
      state.SkipWithError("the run did not end 0");
      break;
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unsetenv("HALVORIX_HOME");
}
BENCHMARK(BM_NoopTaskRunFromTheCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

double cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One cycle of the tasks thread over the install's scope with 1,000 cron
// jobs, none due; the counter is the processor time a minute (12 cycles).
void BM_TasksThreadIdleWith1000CronJobs(benchmark::State& state) {
  TaskHome h;
  auto scope = install_task_scope(h.home->path, h.home->store, h.home->secrets);
  if (!scope) return state.SkipWithError(scope.error().to_string().c_str());
  std::string text = "tasks:\n";
  for (int i = 0; i < 1000; ++i) text += fmt::format("  job-{}:\n    run: [\"true\"]\n    schedule: \"0 3 * * *\"\n", i);
  if (auto set = task_op(*scope, "tasks_set", {{"text", text}}, "bench"); !set)
    return state.SkipWithError(set.error().to_string().c_str());
  // 04:00 UTC: the first cycle takes each schedule as new, then none is due.
  const uint64_t now = 1767240000 + 4 * 3600;
  tasks_cycle(*scope, now);
  double spent = 0;
  for (auto _ : state) {
    const double before = cpu_secs();
    tasks_cycle(*scope, now + 60);
    spent += cpu_secs() - before;
  }
  state.counters["cpu_ms_a_minute"] = spent / static_cast<double>(state.iterations()) * 12 * 1000;
}
BENCHMARK(BM_TasksThreadIdleWith1000CronJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace halvorix::daemon::bench_daemon_tasks
