// Figures of the repo step of a repo with many open changes: one repo whose
// n pull requests each add a file of their own off main, a local backend of
// 8 job slots whose checks do not end (8 moves judging, the rest queued for
// compute), and a forge of our own in memory (the listing is what a live
// webhook's cache hands the step: no forge round trip is in the figure).
// The move judge of the daemon's boot is not installed: the checks of a job
// hold their slot until the job is cancelled. After the rounds that judge
// and start everything, the figure is a round in
// which nothing moved: its wall time, the CPU of the process and of its git
// children, and how many git processes it started, by subcommand. The second
// argument says whether the repo's webhook is live: a polled repo's step
// fetches its mirror narrowly each round, a hooked one's only when something
// came for it. The third says how many seconds the service's clock (a set
// clock) moves on before each measured step; 0 leaves the service on the
// program's clock.
//
// Counters:
//   step_ms, pass_ms          wall time of one repo step / one whole repo pass
//   step_cpu_ms               the process's CPU and its children's per step
//   pass_cpu_ms               the same per whole repo pass (mean)
//   pass_cpu_median_ms        its median, and pass_thread_cpu_ms the median
//                             CPU of the thread that runs the pass alone
//   step_thread_cpu_ms        the CPU of the thread that runs the step alone
//   step_thread_queued_ms     the time that thread was ready to run but
//                             waited for a CPU (another thread of ours, or of
//                             the machine, on its core); the rest of the wall
//                             past these two it waited on something
//   judged_per_step           moves the step judged (once each when nothing
//                             ended in it)
//   memo_hits_per_step        the share of measured steps that judged no move
//                             (the last step's views stood)
//   git_per_step              git processes one unchanged step started
//   git_per_pass              the same for the whole pass
//   forge_calls_per_pass      calls the forge was asked per measured round (a step and a pass)
//   git_first_pass_per_change git processes of the first pass (every change
//                             new, judged and merged) per open change
//   git_moved_step, git_moved_per_change, moved_step_ms
//                             one step after main took a commit on the forge
//                             (noted owed, as a delivery notes it): its git
//                             processes, per open change, and its wall time
//
// HALVORIX_BENCH_DUMP prints the git commands of the counted step by
// subcommand, and the CPU each other thread of the process took during the
// measured steps, by thread name. HALVORIX_PERF_CTL names the control fifo of a `perf record
// --control=fifo:...` started disabled: the measured rounds alone are
// recorded. HALVORIX_PERF_ACK names its acknowledgement fifo. Under
// callgrind, `--collect-atstart=no --toggle-collect='*measured_step*'` counts
// the instructions of the measured steps alone.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "daemon/events/events.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/service.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"
#include "testing/set_clock.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::bench_daemon_step {

// The repo's open changes from memory; statuses taken, everything else
// answered as a quiet forge would.
class MemoryForge final : public testing::StubForge {
 public:
  std::string url;
  std::vector<forge::ForgeChange> changes;
  std::atomic<uint64_t> calls{0};
  // The calls by method (under the dump).
  std::mutex by_lock;
  std::map<std::string, uint64_t> by_method;
  void count(const char* method) {
    ++calls;
    const std::lock_guard lock(by_lock);
    ++by_method[method];
  }

  std::string clone_url(std::string_view) const override { return url; }
  Result<std::vector<forge::ForgeChange>> list_open_changes(std::string_view) override {
    count("list_open_changes");
    return changes;
  }
  Result<std::vector<forge::ForgeChange>> open_changes_with_statuses(std::string_view) override {
    count("open_changes_with_statuses");
    return changes;
  }
  Status set_status(std::string_view, std::string_view, forge::StatusState, std::string_view,
                    const std::optional<std::string>&) override {
    count("set_status");
    return ok();
  }
  Result<std::optional<forge::StatusState>> combined_status(std::string_view, std::string_view) override {
    count("combined_status");
    return std::optional<forge::StatusState>(forge::StatusState::pending);
  }
  Result<bool> approvals(std::string_view, uint64_t) override {
    count("approvals");
    return false;
  }
  Result<forge::TargetRules> branch_rules(std::string_view, std::string_view) override {
    count("branch_rules");
    return forge::TargetRules{};
  }
  Result<std::vector<forge::MergeMethod>> merge_methods(std::string_view) override {
    count("merge_methods");
    return std::vector<forge::MergeMethod>{forge::MergeMethod::merge};
  }
};

// Turns a waiting profiler on or off through its control fifo, when one is
// named; with an acknowledgement fifo named too, waits for its answer, so
// that the rounds measured are the rounds recorded.
void perf_control(const char* word) {
  const char* fifo = std::getenv("HALVORIX_PERF_CTL");
  if (!fifo) return;
  std::ofstream(fifo) << word << "\n" << std::flush;
  if (const char* ack = std::getenv("HALVORIX_PERF_ACK")) {
    std::ifstream in(ack);
    std::string line;
    std::getline(in, line);
  }
}

// Notes each git command line started while it lives: PATH leads to a `git`
// that writes its arguments and hands over to the real one.
struct GitLog {
  GitLog() {
    const std::string real = std::filesystem::exists("/usr/bin/git") ? "/usr/bin/git" : "/bin/git";
    std::ofstream(dir.path() / "git") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir.path() / "runs").string()
                                      << "'\nexec " << real << " \"$@\"\n";
    std::filesystem::permissions(dir.path() / "git", std::filesystem::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  ~GitLog() { ::setenv("PATH", old_path.c_str(), 1); }
  // The lines noted since the last call.
  std::vector<std::string> take() {
    auto all = lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return out;
  }
  std::vector<std::string> lines() const {
    std::ifstream in(dir.path() / "runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  testing::TempDir dir{"hx-step-bench-git"};
  std::string old_path;
  size_t seen = 0;
};

// The subcommand of a noted git command line ("-c k=v" and "-C dir" skipped).
std::string subcommand(const std::string& line) {
  std::istringstream words(line);
  std::string w;
  while (words >> w) {
    if (w == "-c" || w == "-C") {
      words >> w;
      continue;
    }
    if (!w.starts_with("-")) return w;
  }
  return "?";
}

double cpu_ms(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
}

double process_and_children_cpu_ms() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return cpu_ms(self) + cpu_ms(children);
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The time (on a CPU, waiting for one) in ms of a thread of this process, from its
// scheduler figures; zeros where the kernel keeps none.
std::pair<double, double> thread_sched_ms(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/schedstat");
  double run = 0, wait = 0;
  in >> run >> wait;
  return {run / 1e6, wait / 1e6};
}

// The steal time (ms) the kernel counts for the CPU this thread is on: time
// the machine's host gave that CPU to someone else.
double cpu_steal_ms() {
  const int cpu = ::sched_getcpu();
  std::ifstream in("/proc/stat");
  const std::string want = "cpu" + std::to_string(cpu);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name != want) continue;
    uint64_t v[8] = {};
    for (uint64_t& x : v) words >> x;
    return static_cast<double>(v[7]) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// Every thread of the process: tid -> (name, ms on a CPU).
std::map<std::string, std::pair<std::string, double>> threads_on_cpu() {
  std::map<std::string, std::pair<std::string, double>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string tid = e.path().filename().string();
    std::string name;
    std::getline(std::ifstream(e.path() / "comm"), name);
    out[tid] = {name, thread_sched_ms(tid).first};
  }
  return out;
}

// One measured step, a function of its own so that a profiler can count
// inside it alone.
[[gnu::noinline]] Result<MoveList> measured_step(TenantService& service, const Repo& repo) {
  return repo_step(service, repo);
}

struct StepHome {
  explicit StepHome(int n, bool hooked, bool set_clock) {
    if (set_clock) clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
    work.commit_files({{"README", std::string("hello\n")},
                       {".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")}},
                      "first");
    for (int i = 0; i < n; ++i) {
      const std::string branch = fmt::format("change-{:03}", i);
      work.git({"checkout", "-q", "-b", branch, "main"});
      const std::string head = work.commit_files({{branch + ".txt", std::string("x\n")}}, branch);
      forge::ForgeChange c;
      c.number = static_cast<uint64_t>(i + 1);
      c.head = branch;
      c.head_sha = head;
      c.base = "main";
      c.title = branch;
      c.author = "dev";
      c.url = fmt::format("https://forge.example/bench/app/pull/{}", i + 1);
      c.own_status = forge::StatusState::pending;
      forge->changes.insert(forge->changes.begin(), c);
    }
    work.git({"checkout", "-q", "main"});
    bare = work.clone(true);
    forge->url = "file://" + bare->dir().string();

    disk = std::make_shared<store::DiskStore>(dir.path() / "data");
    const seam::TenantStore ts{*seam::parse_tenant_id("bench"), disk};
    auto made = new_repo("bench/app");
    repo = *made;
    repo.targets = {"main"};
    repo.config = ConfigSource::target;
    (void)save_repo(ts, repo, std::nullopt);
    std::filesystem::create_directories(dir.path() / "work");
    // The install's own compute, which the tenant's checks run on (a
    // tenant's own file cannot name a machine of this one).
    std::ofstream(dir.path() / "backends.yaml", std::ios::trunc)
        << fmt::format("backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n"
                       "    workdir: {}\n    capacity: 8\n",
                       (dir.path() / "work").string());
    auto f = forge;
    service = start_tenant_service(*seam::parse_tenant_id("bench"), dir.path(), disk,
                                   [f](const Repo&, bool, const std::optional<std::string>&)
                                       -> Result<ForgeConnection> { return ForgeConnection{f, {}}; },
                                   clock);
    repo = **find_repo(ts, "bench/app");
    if (hooked) {
      events::EventsHooks hooks = *events::events_hooks(*service);
      hooks.webhook_live = [](TenantService&, std::string_view) { return true; };
      events::set_events_hooks(*service, hooks);
    }
    // The checks of a move run until their job is cancelled.
    set_move_judge(*service, [this](const JudgedMove&, const JudgeResources& r, const EarlyRedHook*,
                                    const LogSink&) -> Result<Judgement> {
      ++started;
      while (!(r.job && r.job->cancel_flag().is_cancelled()) && !ending.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Judgement{};
    });
  }
  ~StepHome() {
    ending = true;
    if (!service) return;
    cancel_jobs_where(*service, repo.repo, [](const TrainJobLook&) { return true; }, "the bench ends", "");
    for (int i = 0; i < 400 && !service->jobs.lock()->empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A job's thread holds the service until it ends, and may still be
    // writing in the home: the home goes once the last one let go.
    const std::weak_ptr<TenantService> held = service;
    service.reset();
    for (int i = 0; i < 6000 && !held.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  size_t checks_started() const { return started.load(); }

  testing::TempDir dir{"hx-step-bench"};
  testing::GitRepo work = testing::GitRepo::init();
  std::optional<testing::GitRepo> bare;
  std::shared_ptr<MemoryForge> forge = std::make_shared<MemoryForge>();
  std::shared_ptr<store::DiskStore> disk;
  std::shared_ptr<TenantService> service;
  // The service's clock when the bench moves it (else the program's).
  std::shared_ptr<testing::SetClock> clock;
  Repo repo;
  std::atomic<size_t> started{0};
  std::atomic<bool> ending{false};
};

// Where the writes to the service's state were made in the measured steps
// (HALVORIX_BENCH_DUMP): "file:line" of each guarded write, "store key" of
// each store write, with their counts, those of the passes between the
// steps under "pass". The check jobs' threads write too.
std::mutex state_writers_lock;
std::atomic<bool> writes_in_pass{false};
std::map<std::string, int>& state_writers() {
  static std::map<std::string, int> at;
  return at;
}
void note_guarded_writer(const bound::WriteEpoch&, const std::source_location& at) {
  const std::lock_guard lock(state_writers_lock);
  ++state_writers()[fmt::format("{}{}:{}", writes_in_pass.load() ? "pass " : "", at.file_name(), at.line())];
}
void note_store_writer(std::string_view key) {
  const std::lock_guard lock(state_writers_lock);
  std::string_view family = key.substr(0, key.find('/'));
  ++state_writers()[fmt::format("{}store {}", writes_in_pass.load() ? "pass " : "", family)];
}

void BM_RepoStepUnchanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Noted from the start (the check jobs' own git keeps working after the
  // figure is taken); only the lines of the measured rounds are counted.
  GitLog log;
  const uint64_t clock_step = static_cast<uint64_t>(state.range(2));
  StepHome home(n, state.range(1) != 0, clock_step > 0);
  // The first pass plans, merges and starts what it can; the next ones see
  // the jobs running and the rest queued. The round measured is one after.
  const auto t0 = std::chrono::steady_clock::now();
  if (auto failed = repo_pass(*home.service, home.repo)) {
    state.SkipWithError(("the first pass failed: " + failed->why).c_str());
    return;
  }
  const auto t1 = std::chrono::steady_clock::now();
  // The round that judged every change new: its git processes per change.
  const size_t git_first = log.take().size();
  // Until every slot's check runs (each job's clone made), and two more.
  const size_t slots = std::min<size_t>(static_cast<size_t>(n), 8);
  for (int i = 0; i < 20 && home.checks_started() < slots; ++i) {
    (void)repo_pass(*home.service, home.repo);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (home.checks_started() < slots) {
    for (const MoveView& m : home.service->moves.lock()->at(home.repo.repo))
      fmt::print(stderr, "{} {}: {}\n", m.from, m.state, m.why);
    for (const auto& [id, j] : *home.service->jobs.lock())
      fmt::print(stderr, "job {} {} stop={} runs_on={} blocked={} checks={} waiting={}\n", id, j.move,
                 j.stop_text.value_or("-"), j.runs_on.value_or("-"), j.blocked_by.value_or("-"), j.checks.size(),
                 j.waiting_until.value_or(0));    state.SkipWithError("the checks did not start");
    return;
  }
  // The moves judged in the measured steps (not in the passes between them).
  // The hook that counts them is set before the rounds that settle: setting
  // it is a write to the service's state, which would end the kept step.
  std::atomic<uint64_t> judged{0};
  std::atomic<bool> stepping{false};
  *repo_tables(*home.service).before_judging.lock() = [&](std::string_view, std::string_view) {
    if (stepping.load()) ++judged;
  };
  for (int i = 0; i < 2; ++i) (void)repo_pass(*home.service, home.repo);
  size_t git_step = 0, git_pass = 0;
  std::map<std::string, int> by;
  (void)log.take();
  {
    (void)repo_step(*home.service, home.repo);
    const auto lines = log.take();
    git_step = lines.size();
    for (const auto& l : lines) ++by[subcommand(l)];
    if (std::getenv("HALVORIX_BENCH_DUMP"))
      for (const auto& l : lines) fmt::print(stderr, "  git {}\n", l);
  }
  (void)repo_pass(*home.service, home.repo);
  git_pass = log.take().size();
  const uint64_t calls_before = home.forge->calls.load();
  const std::map<std::string, uint64_t> calls_by_before = [&] {
    const std::lock_guard lock(home.forge->by_lock);
    return home.forge->by_method;
  }();
  std::vector<double> step_ms, pass_ms, thread_ms, queued_ms, pass_cpu_ms, pass_thread_ms;
  double cpu = 0, pass_cpu = 0;
  const std::string own_tid = std::to_string(::gettid());
  const bool dump = std::getenv("HALVORIX_BENCH_DUMP") != nullptr;
  // name -> ms on a CPU during the measured steps, the step's thread left out.
  std::map<std::string, double> beside;
  // How far the service's state-writes mark moved in the measured steps.
  double guarded_writes = 0, store_writes = 0;
  // And in the passes between them.
  double pass_guarded_writes = 0, pass_store_writes = 0;
  // The measured steps that judged no move.
  uint64_t memo_hits = 0;
  perf_control("enable");
  for (auto _ : state) {
    const auto others0 = dump ? threads_on_cpu() : decltype(threads_on_cpu()){};
    rusage own0{};
    ::getrusage(RUSAGE_THREAD, &own0);
    const double steal0 = dump ? cpu_steal_ms() : 0;
    const double c0 = process_and_children_cpu_ms();
    const double t0 = thread_cpu_ms();
    const double q0 = thread_sched_ms(own_tid).second;
    const StateWritesMark m0 = state_writes_mark(*home.service);
    if (dump) {
      bound::WriteEpoch::probe().store(note_guarded_writer);
      seam::store_write_probe().store(note_store_writer);
    }
    if (home.clock) home.clock->advance(clock_step);
    const uint64_t judged_before = judged.load();
    stepping = true;
    const auto a = std::chrono::steady_clock::now();
    auto stepped = measured_step(*home.service, home.repo);
    const auto b = std::chrono::steady_clock::now();
    stepping = false;
    if (judged.load() == judged_before) ++memo_hits;
    bound::WriteEpoch::probe().store(nullptr);
    seam::store_write_probe().store(nullptr);
    const StateWritesMark m1 = state_writes_mark(*home.service);
    guarded_writes += static_cast<double>(m1.guarded - m0.guarded);
    store_writes += static_cast<double>(m1.stored - m0.stored);
    thread_ms.push_back(thread_cpu_ms() - t0);
    queued_ms.push_back(thread_sched_ms(own_tid).second - q0);
    cpu += process_and_children_cpu_ms() - c0;
    if (dump) {
      rusage own1{};
      ::getrusage(RUSAGE_THREAD, &own1);
      const auto ms = [](const timeval& a, const timeval& b) {
        return static_cast<double>(b.tv_sec - a.tv_sec) * 1000.0 + static_cast<double>(b.tv_usec - a.tv_usec) / 1000.0;
      };
      fmt::print(stderr, "step: user {:.1f} sys {:.1f} ms, {} minor faults, {} switches ({} forced), steal {:.0f} ms\n",
                 ms(own0.ru_utime, own1.ru_utime), ms(own0.ru_stime, own1.ru_stime),
                 own1.ru_minflt - own0.ru_minflt, own1.ru_nvcsw - own0.ru_nvcsw, own1.ru_nivcsw - own0.ru_nivcsw,
                 cpu_steal_ms() - steal0);
      for (const auto& [tid, named] : threads_on_cpu()) {
        if (tid == own_tid) continue;
        const auto was = others0.find(tid);
        beside[named.first] += named.second - (was == others0.end() ? 0.0 : was->second.second);
      }
    }
    benchmark::DoNotOptimize(stepped);
    if (!stepped) {
      // A step that failed is no figure of an unchanged round.
      state.SkipWithError(("a measured step failed: " + stepped.error().to_string()).c_str());
      break;
    }
    // The daemon holds no step's views beside its own tables.
    stepped = MoveList();
    const StateWritesMark p_m0 = state_writes_mark(*home.service);
    if (dump) {
      writes_in_pass = true;
      bound::WriteEpoch::probe().store(note_guarded_writer);
      seam::store_write_probe().store(note_store_writer);
    }
    const double p0 = process_and_children_cpu_ms();
    const double pt0 = thread_cpu_ms();
    (void)repo_pass(*home.service, home.repo);
    const auto c = std::chrono::steady_clock::now();
    pass_thread_ms.push_back(thread_cpu_ms() - pt0);
    pass_cpu_ms.push_back(process_and_children_cpu_ms() - p0);
    pass_cpu += pass_cpu_ms.back();
    if (dump)
      fmt::print(stderr, "round: pass cpu {:.2f} ms (its thread {:.2f}), moves judged {}\n", pass_cpu_ms.back(),
                 pass_thread_ms.back(), judged.load() - judged_before);
    bound::WriteEpoch::probe().store(nullptr);
    seam::store_write_probe().store(nullptr);
    writes_in_pass = false;
    const StateWritesMark p_m1 = state_writes_mark(*home.service);
    pass_guarded_writes += static_cast<double>(p_m1.guarded - p_m0.guarded);
    pass_store_writes += static_cast<double>(p_m1.stored - p_m0.stored);
    step_ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    pass_ms.push_back(std::chrono::duration<double, std::milli>(c - b).count());
  }
  perf_control("disable");
  *repo_tables(*home.service).before_judging.lock() = nullptr;
  const uint64_t calls_after = home.forge->calls.load();
  const std::map<std::string, uint64_t> calls_by_after = [&] {
    const std::lock_guard lock(home.forge->by_lock);
    return home.forge->by_method;
  }();
  // A round after the target moved: main takes a commit on the forge (a
  // hooked repo hears of it as a delivery would tell it), then one step.
  size_t git_moved = 0;
  double moved_ms = 0;
  if (!state.error_occurred()) {
    home.work.commit_files({{"moved.txt", std::string("moved\n")}}, "main moves");
    home.work.git({"push", "-q", home.bare->dir().string(), "main:main"});
    note_fetch_owed(*home.service, home.repo.repo);
    (void)log.take();
    const auto a = std::chrono::steady_clock::now();
    (void)repo_step(*home.service, home.repo);
    moved_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    const auto lines = log.take();
    git_moved = lines.size();
    if (std::getenv("HALVORIX_BENCH_DUMP")) {
      std::map<std::string, int> moved_by;
      for (const auto& l : lines) ++moved_by[subcommand(l)];
      for (const auto& [k, v] : moved_by) fmt::print(stderr, "moved {:6} {}\n", v, k);
      for (const auto& l : lines) fmt::print(stderr, "  moved git {}\n", l);
    }
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double rounds = static_cast<double>(state.iterations());
  state.counters["first_pass_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
  state.counters["step_ms"] = median(step_ms);
  state.counters["pass_ms"] = median(pass_ms);
  state.counters["step_cpu_ms"] = rounds ? cpu / rounds : 0;
  state.counters["pass_cpu_ms"] = rounds ? pass_cpu / rounds : 0;
  state.counters["pass_cpu_median_ms"] = median(pass_cpu_ms);
  state.counters["pass_thread_cpu_ms"] = median(pass_thread_ms);
  state.counters["step_thread_cpu_ms"] = median(thread_ms);
  state.counters["step_thread_queued_ms"] = median(queued_ms);
  state.counters["guarded_writes_per_step"] = rounds ? guarded_writes / rounds : 0;
  state.counters["store_writes_per_step"] = rounds ? store_writes / rounds : 0;
  state.counters["guarded_writes_per_pass"] = rounds ? pass_guarded_writes / rounds : 0;
  state.counters["store_writes_per_pass"] = rounds ? pass_store_writes / rounds : 0;
  state.counters["judged_per_step"] = rounds ? static_cast<double>(judged.load()) / rounds : 0;
  state.counters["memo_hits_per_step"] = rounds ? static_cast<double>(memo_hits) / rounds : 0;
  state.counters["git_per_step"] = static_cast<double>(git_step);
  state.counters["git_per_pass"] = static_cast<double>(git_pass);
  state.counters["git_first_pass_per_change"] = static_cast<double>(git_first) / n;
  state.counters["git_moved_step"] = static_cast<double>(git_moved);
  state.counters["git_moved_per_change"] = static_cast<double>(git_moved) / n;
  state.counters["moved_step_ms"] = moved_ms;
  state.counters["forge_calls_per_pass"] =
      rounds ? static_cast<double>(calls_after - calls_before) / rounds : 0;
  state.counters["moves"] = static_cast<double>(home.service->moves.lock()->at(home.repo.repo).size());
  if (dump) {
    for (const auto& [k, v] : by) fmt::print(stderr, "{:6} {}\n", v, k);
    for (size_t i = 0; i < step_ms.size(); ++i)
      fmt::print(stderr, "step {}: wall {:.1f} thread {:.1f} queued {:.1f} ms\n", i, step_ms[i], thread_ms[i],
                 queued_ms[i]);
    {
      std::vector<std::pair<int, std::string>> writers;
      for (const auto& [at, n] : state_writers()) writers.emplace_back(n, at);
      std::sort(writers.rbegin(), writers.rend());
      for (const auto& [n, at] : writers) fmt::print(stderr, "state writes {:7} {}\n", n, at);
    }
    for (const auto& [name, ms] : beside)
      if (ms > 0.05) fmt::print(stderr, "beside the steps: {:8.2f} ms {}\n", ms, name);
    for (const auto& [method, n] : calls_by_after) {
      const auto was = calls_by_before.find(method);
      const uint64_t before = was == calls_by_before.end() ? 0 : was->second;
      if (n > before) fmt::print(stderr, "forge calls in the measured rounds: {:6} {}\n", n - before, method);
    }
  }
}
BENCHMARK(BM_RepoStepUnchanged)
    ->ArgNames({"open", "hooked", "clock_step"})
    ->ArgsProduct({{10, 100, 500}, {0, 1}, {0}})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// A hooked repo with 1,000 open changes and nothing new: beside the 100 above
// in one run (--benchmark_filter='RepoStepUnchanged/open:(100|1000)/hooked:1'),
// on the program's clock and on a set one moved 30 s before each step, over
// rounds enough for a running daemon's figure: the medians are the pass
// with nothing new. (The first round past a new second stamps a copy of the
// views the later ones stamp in place; 300 s on, the state the forge last
// gave of each head is no longer fresh while no delivery came, and the step
// judges every move again.)
BENCHMARK(BM_RepoStepUnchanged)
    ->ArgNames({"open", "hooked", "clock_step"})
    ->Args({1000, 1, 0})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RepoStepUnchanged)
    ->ArgNames({"open", "hooked", "clock_step"})
    ->ArgsProduct({{100, 1000}, {1}, {30}})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace halvorix::daemon::bench_daemon_step
