// Figures of the merge train: one train step over 200 waiting changes once
// the chain of prefix commits is built (the pass after the one that built
// it: the tip and the heads did not move, so every merge and ancestry
// answer comes from the zazo store's caches and no git runs). The step's
// store writes (recipes, the asked set, the train list) are in the figure;
// the forge is not (no train refs asked, no landing). The counter
// "git_runs" is how many git processes one such step started.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/train/train_run.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::bench_daemon_train {

// A tenant service whose repo's mirror holds main and `n` changes, each one
// file of its own off main; train jobs run until they are cancelled.
struct TrainHome {
  explicit TrainHome(int n) {
    disk = std::make_shared<store::DiskStore>(dir.path() / "data");
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), dir.path(), disk, ForgeClientFactory{});
    service->heals = std::make_shared<HealLog>();
    service->panics = std::make_shared<PanicLog>();
    repo = *new_repo("acme/app");
    repo.config = ConfigSource::target;
    (void)save_repo(service->tenant_store(), repo, std::nullopt);
    // The install's own compute, which the tenant's checks run on.
    std::ofstream(dir.path() / "backends.yaml", std::ios::trunc)
        << "backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 8}\n";
    work.commit_files({{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: 'true'}\n")}}, "first");
    for (int i = 0; i < n; ++i) {
      const std::string from = fmt::format("m{:03}", i);
      work.git({"checkout", "-q", "-B", from, "main"});
      TrainEntry e;
      e.from = from;
      e.to = "main";
      e.train_key = "k1";
      e.head = work.commit_files({{"change-" + from, from + "\n"}}, "change " + from);
      e.config_branch = "main";
      e.change.number = static_cast<uint64_t>(i + 1);
      e.change.head_sha = e.head;
      e.eta_secs = 60;
      entries.push_back(e);
      MoveView v;
      v.repo = repo.repo;
      v.from = from;
      v.to = "main";
      v.head = e.head;
      v.change = e.change.number;
      v.state = "green";
      views.push_back(v);
    }
    work.checkout("main");
    mirror = repo_mirror_path(*service, repo.repo);
    std::filesystem::create_directories(mirror.parent_path());
    testing::run_git_in(dir.path(), {"clone", "-q", "--bare", work.dir().string(), mirror.string()});
    (*service->mirror_refs.lock())[repo.repo] = std::make_shared<const MirrorRefs>(*mirror_refs_snapshot(mirror));
    *service->job_body_override.lock() = [](const TrainJobRequest&) -> TrainJobBody {
      return [](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle& handle,
                const std::function<void(std::string_view)>&) -> Status {
        while (!handle.cancel_flag().is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ok();
      };
    };
  }
  ~TrainHome() {
    cancel_jobs_where(*service, repo.repo, [](const TrainJobLook&) { return true; }, "the bench ends", "");
    for (int i = 0; i < 400 && !service->jobs.lock()->empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Status step() {
    std::vector<MoveView> v = views;
    return run_train(*service, TrainPass{repo, mirror}, entries, v);
  }

  testing::TempDir dir{"hx-train-bench"};
  std::shared_ptr<store::DiskStore> disk;
  std::shared_ptr<TenantService> service;
  testing::GitRepo work = testing::GitRepo::init();
  Repo repo;
  std::vector<TrainEntry> entries;
  std::vector<MoveView> views;
  std::filesystem::path mirror;
};

// Counts the git processes started while it lives: PATH leads to a `git`
// that notes each run and hands over to the real one.
struct GitCounter {
  GitCounter() {
    const std::string real = std::filesystem::exists("/usr/bin/git") ? "/usr/bin/git" : "/bin/git";
    std::ofstream(dir.path() / "git") << "#!/bin/sh\necho x >> " << (dir.path() / "runs").string() << "\nexec "
                                      << real << " \"$@\"\n";
    std::filesystem::permissions(dir.path() / "git", std::filesystem::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  ~GitCounter() { ::setenv("PATH", old_path.c_str(), 1); }
  size_t runs() const {
    std::ifstream in(dir.path() / "runs");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  testing::TempDir dir{"hx-train-bench-git"};
  std::string old_path;
};

void BM_TrainStep(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  TrainHome home(static_cast<int>(state.range(0)));
  const auto t1 = std::chrono::steady_clock::now();
  // The first step builds the chain with git; the second settles what the
  // first started (jobs, asked set), so the timed ones repeat the same pass.
  if (auto r = home.step(); !r) {
    state.SkipWithError(r.error().to_string().c_str());
    return;
  }
  const auto t2 = std::chrono::steady_clock::now();
  (void)home.step();
  const auto t3 = std::chrono::steady_clock::now();
  size_t git_runs = 0;
  {
    GitCounter counter;
    (void)home.step();
    git_runs = counter.runs();
  }
  for (auto _ : state) {
    auto r = home.step();
    benchmark::DoNotOptimize(r);
  }
  state.counters["git_runs"] = static_cast<double>(git_runs);
  const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  state.counters["setup_ms"] = ms(t0, t1);
  state.counters["first_step_ms"] = ms(t1, t2);
  state.counters["second_step_ms"] = ms(t2, t3);
}
// 200 waiting changes: the figure to report. 20: for comparison. A fixed
// count of iterations: the library then calls the function once per
// argument, so the home (hundreds of commits and a clone) and the two
// steps that build the chain are made once, outside the timed loop.
BENCHMARK(BM_TrainStep)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace halvorix::daemon::bench_daemon_train
