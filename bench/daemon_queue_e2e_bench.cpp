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

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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
    testing::FakeGitHub gh;
    const std::filesystem::path log = road::queue_log(dir.path());
    auto site = road::stand_up_queue(dir.path(), gh, kSlots, fmt::format("echo \"$HALVORIX_FROM\" >> {}; sleep 1", log.string()));
    if (!site) return stop(state, site.error().to_string());
    const std::filesystem::path home = site->home, ca = site->ca;
    const seam::TenantStore ts = site->ts();
    road::ForgeRepo* repo = &*site->repo;
    road::note_pushes(repo->bare, dir.path() / "pushed");

    auto daemon = daemon_proc::start_trusting(home, ca);
    if (!daemon->wait_for("serving 1 tenant(s)")) return stop(state, "the daemon did not start: " + daemon->err());

    std::vector<std::string> names;
    for (int i = 0; i < kPulls; ++i) names.push_back(fmt::format("p{:02}", i));
    const auto landed_now = [&] { return road::landed_of(repo->bare, names); };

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


// ---- 100 pull requests at once, 5 bad, 8 slots ---------------------------------
//
// The same road at scale: 100 pull requests opened at once, 5 of them bad
// (their check fails), a local backend of 8 slots, checks of 1 s. Each check
// run writes its start and its end (wall clock) with the move and the commit
// it ran for; the fake notes when each status was posted and the bare repo's
// hook when main moved. From those:
//   drain_s               first pull opened to the last change landed
//   floor_s               what the slots allow: each check run made, 1 s
//                         plus what the daemon spent around it holding its
//                         slot, on 8 slots
//   drain_over_floor      drain_s / floor_s (target: at most 1.5)
//   floor_checks_s        the check runs alone, 1 s each, on 8 slots, and
//   drain_over_checks_floor  drain_s over it
//   run_cost_p50_s/p90_s  a run's cost to the daemon: its slot taken to its
//                         check's start, plus its check's end to its slot
//                         given back (runs_costed: the runs whose slot was
//                         found; a run not found, or stopped before its end,
//                         counts at the median in floor_s)
//   busy_slots_avg        slots held by jobs on average while changes waited
//                         (from the first check's start to the last one's
//                         start), from the local backend's takes and gives
//   busy_slots_7plus_share share of that time with at least 7 slots held
//   busy_avg              checks running on average over the same time
//   busy_7plus_share      share of that time with at least 7 checks running
//   acted_p50_s/p90_s     a change's own check ended to its status said
//   batch_acted_p50_s/p90 a batch (a later run for a move) ended to the next
//                         landing or check start
//   landed, bad_landed, untested_landings, twice_landed
//   daemon_cpu_ms_per_landed, children_cpu_ms_per_landed
//   check_runs, check_runs_ended (those that wrote their end)
// HALVORIX_BENCH_PULLS (100), HALVORIX_BENCH_BAD (5), HALVORIX_BENCH_SLOTS (8);
// HALVORIX_BENCH_DAEMON_LOG names a file that gets the daemon's standard
// error (and, beside it with ".checks", the checks' own log, and with
// ".pushed", each value main took with its wall time, and with ".slots", each
// slot the local backend took and gave back).

namespace scale {

struct CheckRun {
  std::string from, commit, dir;
  double start = 0, end = -1;
  bool passed = false;
};

// "start <t> <from> <commit> <dir>" / "end <t> <from> <commit> <exit>".
std::vector<CheckRun> read_runs(const std::filesystem::path& log) {
  std::vector<CheckRun> runs;
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> open;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what, from, commit;
    double t = 0;
    int code = 0;
    words >> what >> t >> from >> commit;
    if (what == "start") {
      open[{from, commit}].push_back(runs.size());
      runs.push_back(CheckRun{from, commit, "", t});
      words >> runs.back().dir;
    } else if (what == "end") {
      words >> code;
      auto& list = open[{from, commit}];
      if (list.empty()) continue;
      CheckRun& r = runs[list.front()];
      list.erase(list.begin());
      r.end = t;
      r.passed = code == 0;
    }
  }
  return runs;
}

// A slot of the local backend held: its directory, taken at, given back at
// (-1: still held when the daemon was killed).
struct SlotHold {
  std::string dir;
  double take = 0, give = -1;
};

// "take <t> <dir>" / "give <t> <dir>".
std::vector<SlotHold> read_holds(const std::filesystem::path& log) {
  std::vector<SlotHold> holds;
  std::map<std::string, size_t> open;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what, dir;
    double t = 0;
    words >> what >> t >> dir;
    if (what == "take") {
      open[dir] = holds.size();
      holds.push_back(SlotHold{dir, t});
    } else if (what == "give") {
      if (auto it = open.find(dir); it != open.end()) {
        holds[it->second].give = t;
        open.erase(it);
      }
    }
  }
  return holds;
}

// The hold a run's check ran in: on the directory the check ran under, taken
// before the check started and not given back before it did.
const SlotHold* hold_of(const std::vector<SlotHold>& holds, const CheckRun& r) {
  for (const SlotHold& h : holds) {
    if (h.take > r.start || (h.give >= 0 && h.give < r.start)) continue;
    if (r.dir == h.dir || (r.dir.starts_with(h.dir) && r.dir[h.dir.size()] == '/')) return &h;
  }
  return nullptr;
}

// The time-weighted average over [first, last] of a count that each edge
// (time, +1/-1) moves, and the share of that time it was at least 7.
std::pair<double, double> average_count(std::vector<std::pair<double, int>> edges, double first, double last) {
  if (last <= first) return {0, 0};
  std::sort(edges.begin(), edges.end());
  int count = 0;
  double at = first, weighted = 0, seven = 0;
  for (const auto& [t, d] : edges) {
    const double from = std::max(at, first), to = std::min(t, last);
    if (to > from) {
      weighted += count * (to - from);
      if (count >= 7) seven += to - from;
    }
    at = t;
    count += d;
  }
  if (at < last) {
    weighted += count * (last - std::max(at, first));
    if (count >= 7) seven += last - std::max(at, first);
  }
  return {weighted / (last - first), seven / (last - first)};
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::llround(static_cast<double>(v.size() - 1) * q))];
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// utime+stime and cutime+cstime of a process, in milliseconds.
std::pair<double, double> cpu_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks[18] = {};
  for (int i = 3; i <= 17 && (fields >> f); ++i) ticks[i] = std::strtod(f.c_str(), nullptr);
  const double ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(ticks[14] + ticks[15]) * ms, (ticks[16] + ticks[17]) * ms};
}

}  // namespace scale

void BM_QueueHundredPullsFiveBadEightSlots(benchmark::State& state) {
  using namespace scale;
  const int pulls = road::env_number("HALVORIX_BENCH_PULLS", 100);
  const int bad = road::env_number("HALVORIX_BENCH_BAD", 5);
  const uint32_t slots = static_cast<uint32_t>(road::env_number("HALVORIX_BENCH_SLOTS", 8));
  for (auto _ : state) {
    testing::TempDir dir("hx-queue-e2e100");
    const std::filesystem::path log = road::queue_log(dir.path()), pushed = dir.path() / "pushed";
    testing::FakeGitHub gh;
    // A bad change carries a file "BAD-<name>": its check fails.
    const std::string script = fmt::format(
        "echo \"start $(date +%s.%N) $HALVORIX_FROM $HALVORIX_COMMIT $PWD\" >> {0}; sleep 1; "
        "if ls BAD-* >/dev/null 2>&1; then c=1; else c=0; fi; "
        "echo \"end $(date +%s.%N) $HALVORIX_FROM $HALVORIX_COMMIT $c\" >> {0}; exit $c",
        log.string());
    auto site = road::stand_up_queue(dir.path(), gh, slots, script);
    if (!site) return stop(state, site.error().to_string());
    const std::filesystem::path home = site->home, ca = site->ca;
    road::ForgeRepo* repo = &*site->repo;
    // Each value main takes, with the wall time it took it.
    {
      const std::filesystem::path hook = repo->bare.dir() / "hooks" / "post-receive";
      std::ofstream(hook, std::ios::trunc) << "#!/bin/sh\nwhile read old new ref; do echo \"$(date +%s.%N) $old $new "
                                              "$ref\" >> "
                                           << pushed.string() << "; done\n";
      std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    }

    // The pull requests' branches and commits are made before the daemon
    // starts; they are opened on the fake all at once.
    std::vector<std::string> names;
    std::map<std::string, std::string> head_of;
    std::set<std::string> bad_names;
    for (int i = 0; i < pulls; ++i) names.push_back(fmt::format("p{:03}", i));
    for (int i = 0; i < bad; ++i) bad_names.insert(names[static_cast<size_t>((i * 2 + 1) * pulls / (2 * bad))]);
    for (const std::string& name : names) {
      repo->work.checkout("main");
      repo->work.branch(name, "main");
      repo->work.checkout(name);
      std::map<std::string, std::optional<std::string>> files{{"change-" + name, name + "\n"}};
      if (bad_names.contains(name)) files["BAD-" + name] = std::string("bad\n");
      head_of[name] = repo->work.commit_files(files, "change " + name);
      repo->work.git({"push", "-q", "-f", repo->bare.dir().string(), "HEAD:refs/heads/" + name});
    }
    repo->work.checkout("main");

    // The local backend notes each slot it takes and gives back.
    const std::filesystem::path slot_log = dir.path() / "slots";
    auto daemon = std::make_unique<daemon_proc::DaemonProc>(
        home, daemon_proc::Env{{"SSL_CERT_FILE", ca.string()},
                               {"GIT_SSL_CAINFO", std::nullopt},
                               {"HALVORIX_BENCH_SLOT_LOG", slot_log.string()}});
    if (!daemon->wait_for("serving 1 tenant(s)")) return stop(state, "the daemon did not start: " + daemon->err());
    // Let the first pass over the empty repo end.
    (void)daemon_proc::eventually(*daemon, [] { return false; }, 3s, 100ms);

    const auto cpu0 = cpu_of(daemon->pid());
    const double opened_at = wall_now();
    const auto steady_opened = std::chrono::steady_clock::now();
    for (const std::string& name : names) {
      gh.set_branch("acme/app", name, head_of[name]);
      testing::FakePull pull;
      pull.title = name;
      pull.head = name;
      pull.head_sha = head_of[name];
      gh.add_pull("acme/app", pull);
    }
    const int want = pulls - bad;
    // Main's tree is read again only when main moved: the bench's own git
    // stays off the machine the daemon runs on.
    std::string counted_tip;
    int counted = 0;
    const auto landed_now = [&] {
      const std::string tip = repo->bare.rev("main");
      if (tip == counted_tip) return counted;
      counted_tip = tip;
      int& n = counted;
      n = 0;
      for (const std::string& name : names)
        if (!bad_names.contains(name)) n += road::holds(repo->bare, tip, "change-" + name) ? 1 : 0;
      return n;
    };
    int landed = 0;
    double last_landing = opened_at;
    const auto limit = std::chrono::steady_clock::now() + 900s;
    while (std::chrono::steady_clock::now() < limit) {
      daemon->drain();
      const int n = landed_now();
      if (n != landed) {
        landed = n;
        last_landing = wall_now();
      }
      if (landed == want) break;
      std::this_thread::sleep_for(100ms);
    }
    const auto cpu1 = cpu_of(daemon->pid());
    std::this_thread::sleep_for(1s);
    daemon->kill_now();
    if (const char* keep = std::getenv("HALVORIX_BENCH_DAEMON_LOG")) {
      std::ofstream(keep, std::ios::trunc) << daemon->err();
      std::filesystem::copy_file(log, std::string(keep) + ".checks", std::filesystem::copy_options::overwrite_existing);
      if (std::filesystem::exists(pushed))
        std::filesystem::copy_file(pushed, std::string(keep) + ".pushed",
                                   std::filesystem::copy_options::overwrite_existing);
      if (std::filesystem::exists(slot_log))
        std::filesystem::copy_file(slot_log, std::string(keep) + ".slots",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The checks, the statuses and main's moves.
    const std::vector<CheckRun> runs = read_runs(log);
    const std::vector<SlotHold> holds = read_holds(slot_log);
    const auto requests = gh.requests();
    // Wall time of a request: the fake's steady clock, offset from the opening.
    const auto wall_of = [&](std::chrono::steady_clock::time_point at) {
      return opened_at + std::chrono::duration<double>(at - steady_opened).count();
    };
    std::map<std::string, std::vector<std::pair<double, std::string>>> posts;  // head -> (time, body)
    for (const auto& r : requests) {
      if (r.method != "POST") continue;
      const std::string prefix = "repos/acme/app/statuses/";
      const size_t at = r.target.find(prefix);
      if (at == std::string::npos) continue;
      posts[r.target.substr(at + prefix.size())].emplace_back(wall_of(r.at), r.body);
    }
    std::vector<std::pair<double, std::string>> main_moves;  // (time, new head)
    {
      std::ifstream in(pushed);
      for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        double t = 0;
        std::string old, now, ref;
        w >> t >> old >> now >> ref;
        if (ref == "refs/heads/main") main_moves.emplace_back(t, now);
      }
    }
    std::set<std::string> seen_from;
    std::vector<double> acted, batch_acted;
    std::set<std::string> passed_commits;
    for (const CheckRun& r : runs)
      if (r.passed) passed_commits.insert(r.commit);
    for (const CheckRun& r : runs) {
      if (r.end < 0) continue;
      const bool own = seen_from.insert(r.from).second;
      if (own) {
        auto it = head_of.find(r.from);
        if (it == head_of.end()) continue;
        // The first status said for the head after its check ended that
        // says something else than the last one before.
        std::string before;
        for (const auto& [t, body] : posts[it->second]) {
          if (t <= r.end) {
            before = body;
            continue;
          }
          if (body == before) continue;
          acted.push_back(t - r.end);
          break;
        }
      } else {
        double next = -1;
        for (const auto& [t, head] : main_moves)
          if (t > r.end && (next < 0 || t < next)) next = t;
        for (const CheckRun& o : runs)
          if (o.start > r.end && (next < 0 || o.start < next)) next = o.start;
        if (next > 0) batch_acted.push_back(next - r.end);
      }
    }
    // While changes waited: from the first check's start to the last check's
    // start. Checks running there (a run stopped before its end counted for
    // 1 s), and slots held by jobs (a slot still held at the end counted to
    // the window's end).
    double first = 0, last = 0;
    if (!runs.empty()) {
      first = last = runs.front().start;
      for (const CheckRun& r : runs) {
        first = std::min(first, r.start);
        last = std::max(last, r.start);
      }
    }
    std::vector<std::pair<double, int>> check_edges, slot_edges;
    for (const CheckRun& r : runs) {
      check_edges.emplace_back(r.start, 1);
      check_edges.emplace_back(r.end < 0 ? r.start + 1 : r.end, -1);
    }
    for (const SlotHold& h : holds) {
      slot_edges.emplace_back(h.take, 1);
      if (h.give >= 0) slot_edges.emplace_back(h.give, -1);
    }
    const auto [busy_avg, busy7] = average_count(check_edges, first, last);
    const auto [busy_slots_avg, busy_slots7] = average_count(slot_edges, first, last);
    // Each run's cost to the daemon: what it spent holding the run's slot
    // around its check.
    std::vector<double> costs;
    std::vector<bool> costed(runs.size(), false);
    for (size_t i = 0; i < runs.size(); ++i) {
      const CheckRun& r = runs[i];
      if (r.end < 0) continue;
      const SlotHold* h = hold_of(holds, r);
      if (!h || h->give < 0) continue;
      costs.push_back((r.start - h->take) + (h->give - r.end));
      costed[i] = true;
    }
    const double median_cost = costs.empty() ? 0 : quantile(costs, 0.5);
    double slot_seconds = 0;
    for (size_t i = 0; i < runs.size(); ++i) slot_seconds += 1.0 + (costed[i] ? 0 : median_cost);
    for (double c : costs) slot_seconds += c;
    // Landings: every value main took was a tested commit that passed; no
    // change's file was added to main by two of its first-parent commits.
    uint64_t untested = 0;
    for (const auto& [t, head] : main_moves)
      if (!passed_commits.contains(head)) ++untested;
    uint64_t twice = 0, bad_landed = 0;
    const std::string first_parents = repo->bare.git({"log", "--first-parent", "--format=%H", "main"});
    std::map<std::string, int> adds;
    {
      std::istringstream commits(first_parents);
      for (std::string c; std::getline(commits, c);) {
        if (c.empty()) continue;
        // Against the first parent only (a merge's diff against its second
        // parent would list what main took before).
        if (repo->bare.git({"rev-list", "--parents", "-n", "1", c}).find(' ') == std::string::npos) continue;
        std::istringstream files(repo->bare.git(
            {"diff-tree", "--no-commit-id", "--name-only", "-r", "--diff-filter=A", c + "^1", c}));
        for (std::string f; std::getline(files, f);)
          if (f.starts_with("change-")) ++adds[f];
      }
    }
    for (const auto& [f, k] : adds) {
      if (k > 1) ++twice;
      if (bad_names.contains(f.substr(7))) ++bad_landed;
    }
    const double floor_s = slot_seconds / static_cast<double>(slots);
    const double floor_checks_s = static_cast<double>(runs.size()) / static_cast<double>(slots);
    const double drain = last_landing - opened_at;
    state.counters["drain_s"] = drain;
    state.counters["floor_s"] = floor_s;
    state.counters["drain_over_floor"] = floor_s > 0 ? drain / floor_s : 0;
    state.counters["floor_checks_s"] = floor_checks_s;
    state.counters["drain_over_checks_floor"] = floor_checks_s > 0 ? drain / floor_checks_s : 0;
    state.counters["run_cost_p50_s"] = quantile(costs, 0.5);
    state.counters["run_cost_p90_s"] = quantile(costs, 0.9);
    state.counters["runs_costed"] = static_cast<double>(costs.size());
    state.counters["busy_slots_avg"] = busy_slots_avg;
    state.counters["busy_slots_7plus_share"] = busy_slots7;
    state.counters["busy_avg"] = busy_avg;
    state.counters["busy_7plus_share"] = busy7;
    state.counters["acted_p50_s"] = quantile(acted, 0.5);
    state.counters["acted_p90_s"] = quantile(acted, 0.9);
    state.counters["acted_n"] = static_cast<double>(acted.size());
    state.counters["batch_acted_p50_s"] = quantile(batch_acted, 0.5);
    state.counters["batch_acted_p90_s"] = quantile(batch_acted, 0.9);
    state.counters["landed"] = landed;
    state.counters["bad_landed"] = static_cast<double>(bad_landed);
    state.counters["untested_landings"] = static_cast<double>(untested);
    state.counters["twice_landed"] = static_cast<double>(twice);
    state.counters["main_moves"] = static_cast<double>(main_moves.size());
    state.counters["check_runs"] = static_cast<double>(runs.size());
    // The runs that ran to their end: a run stopped before its end (a batch
    // superseded or no longer needed) is counted in the floor all the same.
    state.counters["check_runs_ended"] =
        static_cast<double>(std::count_if(runs.begin(), runs.end(), [](const CheckRun& r) { return r.end >= 0; }));
    state.counters["daemon_cpu_ms_per_landed"] = landed ? (cpu1.first - cpu0.first) / landed : 0;
    state.counters["children_cpu_ms_per_landed"] = landed ? (cpu1.second - cpu0.second) / landed : 0;
    if (landed != want) {
      fmt::print(stderr, "{} of {} landed; daemon:\n{}\n", landed, want, daemon->err());
      return stop(state, fmt::format("{} of {} landed", landed, want));
    }
  }
}
BENCHMARK(BM_QueueHundredPullsFiveBadEightSlots)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace halvorix::daemon::bench_daemon_queue_e2e
