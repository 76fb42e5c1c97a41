// `halvorix call moves` against a local install: the whole command's wall
// time (start, login choice, TLS with the pinned CA, the op, the answer).
// The install is a `halvorix daemon` child on 127.0.0.1 with one tenant:
// either without moves, or with 10,000 stored moves (100 repos of 100, in a
// mix of states), loaded as the started daemon loads them. The target with
// 10,000 moves is under 150 ms. Each figure is the median of 20 single runs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bound/child_process.hpp"
#include <fmt/core.h>

#include "daemon/boot/home.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "seam/store.hpp"
#include "testing/temp_home.hpp"

// Times whole runs of the halvorix command as child processes. A LocalInstall builds an install in
// a temporary directory, starts its daemon, logs a client in, and turns ready only when all of
// that worked. The call benchmarks then time client commands through its run method, and skip with
// an error when it is not ready. The benchmarks of 10,000 moves share one install, so both builds
// they compare query the same daemon and data. The process start benchmark needs no install.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns the temporary directory and the daemon child. The constructor reports failure only by
// returning early with ready still false; the destructor runs even then, and a daemon of -1 tells
// it there is no child to stop.
struct LocalInstall {
  fs::path dir = halvorix::testing::make_temp_dir("hx-cli-bench");
  pid_t daemon = -1;
  bool ready = false;

  halvorix::bound::Command command(std::vector<std::string> args, bool host, std::string bin = HALVORIX_BIN) const {
    halvorix::bound::Command c(std::move(bin), std::move(args));
    c.env = {{"HOME", dir.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"HALVORIX_URL", std::nullopt},
             {"HALVORIX_TOKEN", std::nullopt}, {"SSL_CERT_FILE", std::nullopt}};
    // With host true the command works on the install's own directory, as the tenant and token
    // steps need. With false it gets no install home, so a client call has to go by the login that
    // init set up.
    c.env["HALVORIX_HOME"] = host ? std::optional<std::string>((dir / "install").string()) : std::nullopt;
    return c;
  }
  // Returns the child's standard output. A run that gave no result and one that ended without
  // success both become nullopt, so callers need one test.
  std::optional<std::string> run(std::vector<std::string> args, bool host, std::string input = "",
                                 std::string bin = HALVORIX_BIN) const {
    auto done = halvorix::bound::run_bounded(command(std::move(args), host, std::move(bin)), input, 60s);
    if (!done || !done->success()) return std::nullopt;
    return done->out;
  }

  // Stores `repos` repos of `each` moves in the tenant, before the daemon
  // opens the home.
  bool store_moves(int repos, int each) const {
    namespace d = halvorix::daemon;
    auto home = d::open_home_store(dir / "install");
    if (!home) return false;
    auto tenant = halvorix::seam::parse_tenant_id("acme");
    if (!tenant) return false;
    const halvorix::seam::TenantStore ts{*tenant, home->store};
    static constexpr std::string_view kStates[] = {"queued", "waiting", "judging", "green", "red"};
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    for (int r = 0; r < repos; ++r) {
      const std::string name = fmt::format("acme/app-{:03}", r);
      auto repo = d::new_repo(name);
      if (!repo) return false;
      repo->forge = d::GithubForge{"https://127.0.0.1:9"};
      repo->targets = {"main"};
      if (!d::save_repo(ts, *repo, std::nullopt)) return false;
      std::vector<d::MoveView> moves;
      for (int n = 0; n < each; ++n) {
        d::MoveView m;
        m.repo = name;
        m.from = fmt::format("feature-{:03}", n);
        m.to = "main";
        // Each head is a distinct 40-digit hex number as long as a repo has at most 1000 moves: r
        // = 2, n = 5 gives 2006, which is 7d6 after 37 zeros.
        m.head = fmt::format("{:040x}", static_cast<uint64_t>(r) * 1000 + static_cast<uint64_t>(n) + 1);
        m.change = static_cast<uint64_t>(n + 1);
        m.url = fmt::format("https://github.com/{}/pull/{}", name, n + 1);
        // The states repeat every five moves, so 100 moves hold 20 of each, and n = 4, 9, 14 and
        // so on are red.
        m.state = std::string(kStates[static_cast<size_t>(n) % std::size(kStates)]);
        m.why = m.state == "red" ? "lint is red" : "behind 3 moves for main";
        m.author = fmt::format("dev-{}", n % 17);
        m.as_of = now;
        moves.push_back(std::move(m));
      }
      // One write stores all moves of a repo under that repo's key, so 100 repos take 100 writes.
      if (!halvorix::seam::store_write(ts, d::moves_key(name), d::move_views_json(moves))) return false;
    }
    return true;
  }

  explicit LocalInstall(int repos = 0, int each = 0) {
    // The order matters: the tenant comes first, then its moves, and the daemon last, because it
    // loads stored moves when it starts.
    if (!run({"tenant", "acme"}, true)) return;
    if (repos > 0 && !store_moves(repos, each)) return;
    auto token = run({"token", "--tenant", "acme", "--who", "me", "--scope", "read"}, true);
    if (!token) return;
    const std::string home = "HALVORIX_HOME=" + (dir / "install").string();
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.push_back(home);
    std::vector<char*> envp;
    // Pointers are taken only after the last string is in env_s; a later push_back could move the
    // strings and leave these dangling. The list must end in a null pointer.
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Port 0 lets the system pick a free port, so the real address has to be read from the run
    // file below. These are named strings because argv needs writable char pointers.
    std::string bin = HALVORIX_BIN, cmd = "daemon", bind = "--bind", addr = "127.0.0.1:0";
    char* argv[] = {bin.data(), cmd.data(), bind.data(), addr.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns an error number, and the pid is unspecified on failure, so it is set
    // back to -1 for the destructor.
    if (posix_spawn(&daemon, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) daemon = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (daemon < 0) return;
    std::optional<halvorix::daemon::RunFile> rf;
    // Polls for up to 20 seconds (200 waits of 100 ms). While the file does not exist the text is
    // empty, and the loop goes on until a text parses.
    for (int i = 0; i < 200 && !rf; ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream in(halvorix::daemon::run_file_path(dir / "install"));
      std::ostringstream text;
      text << in.rdbuf();
      rf = halvorix::daemon::parse_run_file(text.str());
    }
    if (!rf) return;
    ready = run({"init", "https://" + rf->url.substr(7)}, false, *token).has_value();
  }
  // Waits for the daemon to end before deleting the directory it works in. The error code overload
  // keeps a failed delete from throwing out of the destructor.
  ~LocalInstall() {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_CallMoves(benchmark::State& state) {
  // Static, because each repetition calls this function again: the install is built once, before
  // the timed loop, and lives until the program exits.
  static LocalInstall install;
  if (!install.ready) {
    state.SkipWithError("the local install did not start");
    return;
  }
  for (auto _ : state) {
    auto out = install.run({"call", "moves"}, false);
    if (!out) {
      state.SkipWithError("halvorix call moves failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
// One run an iteration, 20 of them: the median is the figure to report.
BENCHMARK(BM_CallMoves)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

// Built on first use, so a filter that leaves out both users never pays for storing the moves.
LocalInstall& install_with_10k_moves() {
  static LocalInstall install(100, 100);
  return install;
}

void call_moves_10k(benchmark::State& state, const std::string& bin) {
  LocalInstall& install = install_with_10k_moves();
  if (!install.ready) {
    state.SkipWithError("the local install with 10,000 moves did not start");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = install.run({"call", "moves"}, false, "", bin);
    if (!out) {
      state.SkipWithError("halvorix call moves failed");
      break;
    }
    // Keeps the size of the last answer, which lets two builds be compared on output as well as
    // time.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_CallMoves10k(benchmark::State& state) { call_moves_10k(state, HALVORIX_BIN); }
BENCHMARK(BM_CallMoves10k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

void BM_CallMoves10kBaseline(benchmark::State& state) {
  const char* baseline = std::getenv("HALVORIX_BENCH_BASELINE");
  if (!baseline || !*baseline) {
    state.SkipWithError("HALVORIX_BENCH_BASELINE names no other build");
    return;
  }
  // Only the client binary changes here; the daemon is still the one started from HALVORIX_BIN.
  call_moves_10k(state, baseline);
}
BENCHMARK(BM_CallMoves10kBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// The floor under it: the process alone (loading, static set-up, the
// command tree), with nothing asked of any install.
void BM_ProcessStart(benchmark::State& state) {
  for (auto _ : state) {
    auto done = halvorix::bound::run_bounded_no_input(halvorix::bound::Command(HALVORIX_BIN, {"--version"}), 60s);
    if (!done || !done->success()) {
      state.SkipWithError("halvorix --version failed");
      break;
    }
  }
}
BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
