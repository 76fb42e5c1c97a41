// The merge queue end to end: the built `halvorix daemon` with one tenant on
// the fake GitHub over loopback, real git and a local backend of 4 job slots.
// 20 pull requests each add a file of their own; the repo's one check sleeps
// a second (and notes the move it ran for). One iteration, measured once.
//
// Counters:
//   first_open_to_last_landing_s  seconds from the first pull request opened
//                                 to main holding all the landed changes
//   landed                        changes main holds at the end (all 20 when
//                                 nothing went wrong)
//   job_runs                      job runs the usage ledger booked (hits and
//                                 skips and the landed cars' savings records
//                                 left out)
//   job_runs_stopped              of those, the ones cancelled or superseded
//   landing_records               the landed cars' records (no check run)
//   check_runs                    runs of the check, by its own log
//   runs_per_landing              job_runs / landed

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/usage_ledger.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/train_road_fixture.hpp"
#include "testing/fake_github.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::bench_daemon_queue_e2e {

namespace road = train_road;
using namespace std::chrono_literals;

constexpr int kPulls = 20;
constexpr uint32_t kSlots = 4;

void stop(benchmark::State& state, const std::string& why) { state.SkipWithError(why.c_str()); }

void BM_QueueTwentyPullsOneSecondChecksFourSlots(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir("hx-queue-e2e");
    const std::filesystem::path home = dir.path() / "home", ca = dir.path() / "ca.pem";
    const std::filesystem::path log = dir.path() / "checks.log";
    testing::FakeGitHub gh;
    auto store = road::seed_acme_home(home, ca, gh);
    if (!store) return stop(state, "seeding the home: " + store.error().to_string());
    const seam::TenantStore ts = road::acme_store(*store);
    if (auto w = road::write_backends(home, dir.path() / "work", kSlots); !w)
      return stop(state, "backends: " + w.error().to_string());
    const std::string check =
        fmt::format("to: main\nchecks:\n  lint: {{run: 'echo \"$HALVORIX_FROM\" >> {}; sleep 1'}}\n", log.string());
    auto repo = road::add_forge_repo(gh, ts, "acme/app", {{"default", check}});
    if (!repo) return stop(state, "the repo: " + repo.error().to_string());
    road::note_pushes(repo->bare, dir.path() / "pushed");

    auto daemon = daemon_proc::start_trusting(home, ca);
    if (!daemon->wait_for("serving 1 tenant(s)")) return stop(state, "the daemon did not start: " + daemon->err());

    std::vector<std::string> names;
    for (int i = 0; i < kPulls; ++i) names.push_back(fmt::format("p{:02}", i));
    const auto landed_now = [&] {
      const std::string tip = repo->bare.rev("main");
      int n = 0;
      for (const std::string& name : names) n += road::holds(repo->bare, tip, "change-" + name) ? 1 : 0;
      return n;
    };

    const auto first_open = std::chrono::steady_clock::now();
    for (const std::string& name : names) road::open_pull(gh, repo->work, repo->bare, "acme/app", name);
    // Polled every 50 ms: the last landing is seen within that.
    int landed = 0;
    auto last_landing = first_open;
    const auto limit = first_open + 600s;
    while (std::chrono::steady_clock::now() < limit) {
      daemon->drain();
      const int n = landed_now();
      if (n != landed) {
        landed = n;
        last_landing = std::chrono::steady_clock::now();
      }
      if (landed == kPulls) break;
      std::this_thread::sleep_for(50ms);
    }
    // A landing's facts and usage are written just after main moves.
    (void)daemon_proc::eventually(
        *daemon, [&] { return road::facts_of(home, "landed").size() >= static_cast<size_t>(landed); }, 20s, 100ms);
    std::this_thread::sleep_for(1s);
    daemon->kill_now();

    const double seconds = std::chrono::duration<double>(last_landing - first_open).count();
    auto records = core::read_usage_records(ts, "0000-00-00", "9999-12-31");
    uint64_t job_runs = 0, stopped = 0, landing_records = 0;
    if (records)
      for (const core::Record& r : core::fold_usage_records(std::move(*records))) {
        if (r.kind == core::RunKind::hit || r.kind == core::RunKind::skipped) continue;
        // The train books one record per landed car (no check, no minutes):
        // a landing's savings, not a run.
        if (r.check.empty() && r.minutes == 0) {
          ++landing_records;
          continue;
        }
        ++job_runs;
        if (r.outcome == core::RunOutcome::cancelled || r.outcome == core::RunOutcome::superseded) ++stopped;
      }
    uint64_t check_runs = 0;
    {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) ++check_runs;
    }
    state.counters["first_open_to_last_landing_s"] = seconds;
    state.counters["landed"] = landed;
    state.counters["landed_facts"] = static_cast<double>(road::facts_of(home, "landed").size());
    state.counters["main_pushes"] = static_cast<double>(road::main_heads(dir.path() / "pushed").size());
    state.counters["job_runs"] = static_cast<double>(job_runs);
    state.counters["job_runs_stopped"] = static_cast<double>(stopped);
    state.counters["landing_records"] = static_cast<double>(landing_records);
    state.counters["check_runs"] = static_cast<double>(check_runs);
    state.counters["runs_per_landing"] = landed ? static_cast<double>(job_runs) / landed : 0.0;
    if (landed != kPulls) {
      fmt::print(stderr, "{} of {} landed; main:\n{}\ndaemon:\n{}\n", landed, kPulls,
                 repo->bare.git({"log", "--oneline", "--first-parent", "main"}), daemon->err());
      return stop(state, fmt::format("{} of {} landed", landed, kPulls));
    }
  }
}
BENCHMARK(BM_QueueTwentyPullsOneSecondChecksFourSlots)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace halvorix::daemon::bench_daemon_queue_e2e
