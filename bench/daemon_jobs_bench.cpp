// Figures of the check jobs: how soon the next queued job starts once a job
// ends (200 jobs queued on 8 slots), and what a no-op check costs through the
// whole road (work request, admission, the job worker and its working clone,
// the judge: trial merge, branch file, choice of backend, the lanes job
// script run in its own process group, the reap, the booked verdict) beside
// running the same command directly; with the road's pieces on their own.

#include <fstream>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bound/child_process.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/judging/check_runs.hpp"
#include "daemon/service/service.hpp"
#include "exec/compute_backend.hpp"
#include "exec/lanes_script.hpp"
#include "store/disk_store.hpp"
#include "store/series.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::bench_daemon_jobs {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Jobs run a login shell, which reads the user's profile: the figures are
// the road's own, so the user's home is an empty one (as on a machine whose
// check user has no profile of its own).
struct QuietHome {
  QuietHome() { ::setenv("HOME", dir.path().c_str(), 1); }
  testing::TempDir dir{"hx-jobs-bench-home"};
};
const QuietHome quiet_home;

// A tenant service on a fresh home with one registered repo, its mirror (a
// bare clone of a work repo whose main carries `.ci/default.yaml`), and a
// local backend of `capacity` slots.
struct JobsHome {
  JobsHome(uint32_t capacity, std::string_view checks) {
    disk = std::make_shared<store::DiskStore>(dir.path() / "data");
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), dir.path(), disk, ForgeClientFactory{});
    service->heals = std::make_shared<HealLog>();
    service->panics = std::make_shared<PanicLog>();
    repo = *new_repo("acme/app");
    repo.config = ConfigSource::target;
    (void)save_repo(service->tenant_store(), repo, std::nullopt);
    std::filesystem::create_directories(dir.path() / "work");
    // The install's own compute, which the tenant's checks run on.
    std::ofstream(dir.path() / "backends.yaml", std::ios::trunc)
        << fmt::format("backends:\n  here: {{kind: local, unsafe_same_user: true, workdir: {}, capacity: {}}}\n",
                       (dir.path() / "work").string(), capacity);
    main = work.commit_files({{".ci/default.yaml", fmt::format("to: main\nchecks:\n{}", checks)}}, "first");
    work.branch("feature", "main");
    work.checkout("feature");
    head = work.commit_files({{"x", std::string("1\n")}}, "change");
    work.checkout("main");
    mirror = repo_mirror_path(*service, repo.repo);
    std::filesystem::create_directories(mirror.parent_path());
    testing::run_git_in(dir.path(), {"clone", "-q", "--bare", work.dir().string(), mirror.string()});
    testing::run_git_in(mirror, {"fetch", "-q", work.dir().string(), "+refs/heads/*:refs/heads/*"});
    install_check_run_judge(service);
  }

  testing::TempDir dir{"hx-jobs-bench"};
  std::shared_ptr<store::DiskStore> disk;
  std::shared_ptr<TenantService> service;
  testing::GitRepo work = testing::GitRepo::init();
  Repo repo;
  std::string main;
  std::string head;
  std::filesystem::path mirror;
};

// 200 moves queued on 8 slots; each job's body takes a few milliseconds.
// When a job ends its worker marks the repo due; the driver, standing in for
// the repo's step, asks admission again for the queued moves in queue order
// and starts those admitted. Measured for each job started after the first
// eight: from the end of the latest job before it (its body returned) to the
// new job being registered with its worker running, and to its body
// starting (after its working clone is made ready).
void BM_NextJobStartsAfterOneEnds(benchmark::State& state) {
  constexpr int kJobs = 200;
  for (auto _ : state) {
    JobsHome home(8, "  noop: {run: 'true'}\n");
    TenantService& svc = *home.service;
    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point last_end{};
    int ended = 0;
    std::vector<double> to_registered, to_body;
    std::vector<Clock::time_point> registered_at(kJobs);
    std::vector<char> after_an_end(kJobs, 0);

    auto start = [&](int i) {
      JobSpec spec;
      spec.target = "main";
      const auto t = Clock::now();
      start_job_worker(home.service, home.repo, fmt::format("m{}", i), spec,
                       [&, i](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle&,
                              const TrailSink&) -> Status {
                         const auto body = Clock::now();
                         {
                           std::lock_guard lock(mu);
                           if (after_an_end[size_t(i)]) to_body.push_back(ms_between(last_end, body));
                         }
                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         std::lock_guard lock(mu);
                         last_end = Clock::now();
                         ++ended;
                         cv.notify_all();
                         return ok();
                       });
      std::lock_guard lock(mu);
      registered_at[size_t(i)] = t;
      if (ended > 0) {
        after_an_end[size_t(i)] = 1;
        to_registered.push_back(ms_between(last_end, Clock::now()));
      }
    };
    auto ask = [&](int i) {
      WorkRequest r;
      r.secs = 1;
      return admit_or_queue(svc, home.repo, fmt::format("m{}", i), std::nullopt, r, 0);
    };
    for (int i = 0; i < kJobs; ++i)
      if (ask(i)) start(i);
    int next = 0;
    while (true) {
      {
        std::unique_lock lock(mu);
        if (ended == kJobs) break;
      }
      // The step the due mark wakes: the queued moves asked again in order.
      bool due = false;
      {
        auto ev = svc.events.lock();
        due = !ev->pending_reasons.empty();
        ev->pending_reasons.clear();
      }
      if (!due) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::microseconds(200));
        continue;
      }
      std::vector<std::string> queued;
      for (const WaitEntry& e : *svc.waiting_queue.lock()) queued.push_back(e.from);
      for (const std::string& m : queued) {
        const int i = std::stoi(m.substr(1));
        if (!ask(i)) break;
        start(i);
        next = std::max(next, i);
      }
    }
    state.counters["registered_p50_ms"] = percentile(to_registered, 0.5);
    state.counters["registered_p95_ms"] = percentile(to_registered, 0.95);
    state.counters["registered_p99_ms"] = percentile(to_registered, 0.99);
    state.counters["body_p50_ms"] = percentile(to_body, 0.5);
    state.counters["body_p95_ms"] = percentile(to_body, 0.95);
    state.counters["body_p99_ms"] = percentile(to_body, 0.99);
    state.counters["starts_measured"] = double(to_registered.size());
    // Let the last workers give their slots back before the home goes.
    while (!svc.jobs.lock()->empty() || !svc.clone_slots.lock()->empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
BENCHMARK(BM_NextJobStartsAfterOneEnds)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A no-op check through the whole road of a move's job, per run: run each
// time (the result stored by the last run forgotten first), or, with the
// argument 1, taken from the stored result after the first run.
void BM_NoopCheckThroughTheRoad(benchmark::State& state) {
  JobsHome home(2, "  noop: {run: 'true'}\n");
  TenantService& svc = *home.service;
  std::string base = home.main;
  const bool reuse = state.range(0) == 1;
  for (auto _ : state) {
    if (!reuse) {
      state.PauseTiming();
      if (auto keys = seam::store_list(svc.tenant_store(), "results/"))
        for (const std::string& key : *keys) {
          std::string k = key.substr(key.rfind('/') + 1);
          if (k.ends_with(".json")) (void)store::forget_result(svc.tenant_store(), k.substr(0, k.size() - 5));
        }
      state.ResumeTiming();
    }
    MoveJobRequest request;
    request.head = home.head;
    request.base = base;
    request.target = "main";
    request.on = "main";
    request.judged = home.head;  // pinned with the others; the judge merges it
    if (!place_move_job(svc, home.repo, "feature", request)) {
      state.SkipWithError("not admitted");
      break;
    }
    while (!svc.jobs.lock()->empty() || !svc.clone_slots.lock()->empty())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto note = svc.wait_notes.lock();
  if (!note->empty()) state.SkipWithError(note->begin()->second.why.c_str());
}
BENCHMARK(BM_NoopCheckThroughTheRoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A move's job from its start to its check's command running, and from the
// command's end to the job's end (its verdict booked, its slot given back),
// on a mirror with 100 other branches. Each run judges a new head, so the
// result is never reused and the commit is new to the slot's work dir. The
// check writes the wall clock as it starts and as it ends.
void BM_JobStartUpAndWrapUp(benchmark::State& state) {
  testing::TempDir stamps_dir("hx-jobs-bench-stamps");
  const std::filesystem::path stamps = stamps_dir.path() / "stamps";
  JobsHome home(2, fmt::format("  stamp: {{run: 'date +%s.%N >> {0}; date +%s.%N >> {0}'}}\n", stamps.string()));
  TenantService& svc = *home.service;
  std::string tree = testing::run_git_in(home.mirror, {"rev-parse", home.main + "^{tree}"}).out;
  while (!tree.empty() && tree.back() == '\n') tree.pop_back();
  const auto commit_on_main = [&](const std::string& message) {
    std::string id = testing::run_git_in(home.mirror, {"commit-tree", tree, "-p", home.main, "-m", message}).out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  };
  for (int i = 0; i < 100; ++i)
    testing::run_git_in(home.mirror, {"update-ref", fmt::format("refs/heads/other{:03}", i),
                                      commit_on_main(fmt::format("other {}", i))});
  const auto wall = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  std::vector<double> startup, wrapup;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string head = commit_on_main(fmt::format("change {}", n++));
    testing::run_git_in(home.mirror, {"update-ref", "refs/heads/feature", head});
    std::filesystem::remove(stamps);
    state.ResumeTiming();
    const double began = wall();
    MoveJobRequest request;
    request.head = head;
    request.base = home.main;
    request.target = "main";
    request.on = "main";
    request.judged = head;
    if (!place_move_job(svc, home.repo, "feature", request)) {
      state.SkipWithError("not admitted");
      break;
    }
    while (!svc.jobs.lock()->empty() || !svc.clone_slots.lock()->empty())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double ended = wall();
    std::ifstream in(stamps);
    double ran = 0, done = 0;
    if (!(in >> ran >> done)) {
      auto note = svc.wait_notes.lock();
      state.SkipWithError(note->empty() ? "the check did not run" : note->begin()->second.why.c_str());
      break;
    }
    startup.push_back((ran - began) * 1000);
    wrapup.push_back((ended - done) * 1000);
  }
  state.counters["startup_p50_ms"] = percentile(startup, 0.5);
  state.counters["startup_p90_ms"] = percentile(startup, 0.9);
  state.counters["wrapup_p50_ms"] = percentile(wrapup, 0.5);
  state.counters["wrapup_p90_ms"] = percentile(wrapup, 0.9);
}
BENCHMARK(BM_JobStartUpAndWrapUp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same command run directly.
void BM_NoopCommandDirectly(benchmark::State& state) {
  for (auto _ : state) {
    auto done = bound::run_bounded_no_input(bound::Command("bash", {"-c", "true"}), std::chrono::seconds(10));
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_NoopCommandDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The road's pieces on their own: refreshing a job's working clone, and the
// local run of a one-step lanes job (job script, process group, reap).
void BM_PieceWorkingClone(benchmark::State& state) {
  JobsHome home(2, "  noop: {run: 'true'}\n");
  (void)job_work_clone(*home.service, home.repo.repo, 0);
  for (auto _ : state) benchmark::DoNotOptimize(job_work_clone(*home.service, home.repo.repo, 0));
}
BENCHMARK(BM_PieceWorkingClone)->Unit(benchmark::kMillisecond)->UseRealTime();

// `script` run again and again as a job on a local backend of two slots.
void run_locally(benchmark::State& state, const std::string& script, bool in_git_dir) {
  JobsHome home(2, "  noop: {run: 'true'}\n");
  config::Backend entry;
  entry.kind = config::Kind::local;
  entry.unsafe_same_user = true;
  entry.workdir = (home.dir.path() / "work").string();
  entry.capacity = 2;
  auto backend = exec::open_backend("here", entry);
  auto lease = backend->acquire_with("acme", "bench", exec::JobNeed{});
  if (!lease) {
    state.SkipWithError(lease.error().to_string().c_str());
    return;
  }
  if (in_git_dir) testing::run_git_in(home.dir.path(), {"init", "-q", lease->dir});
  for (auto _ : state) {
    exec::RunRequest run;
    run.name = lease->id;
    run.tenant = "acme";
    run.dir = lease->dir;
    run.script = script;
    run.limit_secs = 60;
    auto r = backend->run_check(run, seam::new_cancel(), exec::OutputSink{}, exec::CheckContext{});
    if (!r || !r->exited || r->code != 0) state.SkipWithError("the run failed");
  }
  backend->release(*lease);
}

void BM_PieceLocalLanesRun(benchmark::State& state) {
  exec::LaneStep step;
  step.script = "true\n";
  run_locally(state, *exec::build_lanes_script({step}, std::nullopt), true);
}
BENCHMARK(BM_PieceLocalLanesRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// The runner alone: `true` as a local job (job script, process group, the
// notes taken after the run), no lanes.
void BM_PieceLocalPlainRun(benchmark::State& state) { run_locally(state, "true\n", false); }
BENCHMARK(BM_PieceLocalPlainRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace halvorix::daemon::bench_daemon_jobs
