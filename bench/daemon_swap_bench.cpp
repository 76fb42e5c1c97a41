// A release swapped in under load: the built `halvorix supervise` runs the
// daemon with one tenant on the fake GitHub over loopback, a local backend of
// 8 job slots and 200 pull requests opened at once (their one check sleeps
// 2 s). Once 8 checks run, a signed release of the same binary (another
// version stamped in, its key trusted through HALVORIX_RELEASE_KEYS) is
// staged. One iteration, measured once.
//
// Counters:
//   no_answer_max_s   the longest stretch, from the staging to the end, in
//                     which /healthz (asked every 50 ms) gave no answer
//   no_answer_total_s all such stretches added
//   swap_s            staging to the new engine answering
//   landed            pull requests landed at the end (200 when none was lost)
//   lost              pull requests that never landed
//   twice_landed      landings beyond one per pull request
//   check_runs        runs of the check, by its own log
// HALVORIX_BENCH_PULLS (200), HALVORIX_BENCH_SLOTS (8).

#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/build_version.hpp"
#include "base/utf8.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/supervise/daemon_health.hpp"
#include "daemon/supervise/release_intake.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/stamped_release.hpp"
#include "daemon/tests/train_road_fixture.hpp"
#include "testing/fake_github.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::bench_daemon_swap {

namespace road = train_road;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<json> run_file(const std::filesystem::path& home) {
  auto run = json::parse(slurp(home / "run" / "daemon.json"), nullptr, false);
  if (!run.is_object() || !run["url"].is_string()) return std::nullopt;
  return run;
}

void stop(benchmark::State& state, const std::string& why) { state.SkipWithError(why.c_str()); }

void BM_SwapUnderLoadTwoHundredPullsEightSlots(benchmark::State& state) {
  const int pulls = road::env_number("HALVORIX_BENCH_PULLS", 200);
  const uint32_t slots = static_cast<uint32_t>(road::env_number("HALVORIX_BENCH_SLOTS", 8));
  for (auto _ : state) {
    testing::TempDir dir("hx-swap-bench");
    testing::FakeGitHub gh;
    const std::filesystem::path log = road::queue_log(dir.path());
    auto site = road::stand_up_queue(dir.path(), gh, slots, fmt::format("echo \"$HALVORIX_FROM\" >> {}; sleep 2", log.string()));
    if (!site) return stop(state, site.error().to_string());
    const std::filesystem::path home = site->home, ca = site->ca;
    road::ForgeRepo* repo = &*site->repo;

    // The signer, and the release: the built binary with 9.9.9 stamped in.
    auto pub = release_keygen(dir.path() / "signer");
    if (!pub) return stop(state, pub.error().to_string());
    const std::string seed(base::trim_unicode_space(slurp(dir.path() / "signer")));
    put(dir.path() / "keys.pub", *pub + "\n");
    const std::string bytes = stamped_release::stamped_binary("9.9.9");
    if (bytes.empty()) return stop(state, "no version stamp in the binary");
    const auto release = dir.path() / "release" / "halvorix";
    put(release, bytes);
    put(sig_path(release), *sign_with_key(seed, bytes) + "\n");

    daemon_proc::DaemonProc sup(home,
                                {{"SSL_CERT_FILE", ca.string()},
                                 {"GIT_SSL_CAINFO", std::nullopt},
                                 {"HALVORIX_RELEASE_KEYS", (dir.path() / "keys.pub").string()}},
                                {"supervise", "--bind", "127.0.0.1:0"});
    if (!sup.wait_for("serving 1 tenant(s)", 60s)) return stop(state, "the daemon did not start: " + sup.err());
    std::vector<std::string> names;
    for (int i = 0; i < pulls; ++i) names.push_back(fmt::format("p{:03}", i));
    for (const std::string& name : names) road::open_pull(gh, repo->work, repo->bare, "acme/app", name);
    const auto lines = [&] {
      std::ifstream in(log);
      size_t n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      return n;
    };
    const auto busy_until = std::chrono::steady_clock::now() + 300s;
    while (lines() < slots && std::chrono::steady_clock::now() < busy_until) {
      sup.drain();
      std::this_thread::sleep_for(50ms);
    }
    if (lines() < slots) return stop(state, "the checks did not start: " + sup.err());

    auto staged = stage_release_file(home, {*pub}, release);
    if (!staged) return stop(state, "staging: " + staged.error().to_string());
    const auto t0 = std::chrono::steady_clock::now();
    double longest = 0, total = 0, swap_s = -1;
    // Seconds since the staging at which the current silence began; -1 while
    // the daemon answers.
    double silent_since = -1;
    const auto landed_now = [&] { return road::landed_of(repo->bare, names); };
    int landed = 0;
    const auto limit = t0 + 1200s;
    for (int round = 0; std::chrono::steady_clock::now() < limit; ++round) {
      sup.drain();
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      auto run = run_file(home);
      auto body = run ? get_healthz((*run)["url"].get<std::string>(), std::nullopt) : std::nullopt;
      if (!body) {
        if (silent_since < 0) silent_since = now;
      } else {
        if (silent_since >= 0) {
          longest = std::max(longest, now - silent_since);
          total += now - silent_since;
          silent_since = -1;
        }
        if (swap_s < 0 && (*body)["engine"] == "9.9.9") swap_s = now;
      }
      if (round % 20 == 0) {
        landed = landed_now();
        if (landed == pulls && swap_s >= 0) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    landed = landed_now();
    (void)daemon_proc::eventually(
        sup, [&] { return road::facts_of(home, "landed").size() >= static_cast<size_t>(landed); }, 20s, 100ms);
    const auto facts = road::facts_of(home, "landed");
    std::set<std::string> once;
    for (const auto& f : facts) once.insert(f["data"].value("branch", ""));
    if (auto run = run_file(home); run && (*run)["pid"].is_number_unsigned())
      ::kill(static_cast<pid_t>((*run)["pid"].get<uint64_t>()), SIGKILL);
    sup.kill_now();
    state.counters["no_answer_max_s"] = longest;
    state.counters["no_answer_total_s"] = total;
    state.counters["swap_s"] = swap_s;
    state.counters["landed"] = landed;
    state.counters["lost"] = pulls - landed;
    state.counters["twice_landed"] = static_cast<double>(facts.size() - once.size());
    state.counters["check_runs"] = static_cast<double>(lines());
    if (swap_s < 0) return stop(state, "the release was not swapped in:\n" + sup.err());
  }
}
BENCHMARK(BM_SwapUnderLoadTwoHundredPullsEightSlots)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace halvorix::daemon::bench_daemon_swap
