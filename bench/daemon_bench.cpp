// Figures of the daemon's access code: checking a bearer token against a
// tenant's file of 1,000 stored tokens, once the file has settled (what every
// API call pays) and when the file must be read and parsed again (the first
// call after a change).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/digest.hpp"
#include "daemon/tokens.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::bench_daemon {

constexpr uint64_t kNow = 1'700'000'000;

struct TokenHome {
  explicit TokenHome(size_t count) {
    disk = std::make_shared<store::DiskStore>(dir.path());
    place = TokenPlace::of(seam::TenantStore{*seam::parse_tenant_id("bench"), disk});
    std::vector<TokenEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      TokenEntry e;
      e.id = fmt::format("{:012x}", i);
      std::string token = fmt::format("hvx_{:048x}", i * 7919 + 1);
      e.hash = base::sha256_hex(token);
      e.who = fmt::format("agent-{}", i);
      e.scopes = {TokenScope::read, TokenScope::operate};
      e.split = true;
      e.kind = TokenKind::agent;
      e.via = TokenVia::token;
      e.logins = {"bot"};
      entries.push_back(std::move(e));
      if (i == count / 2) probe = token;
    }
    (void)disk->write(place.key(), encode_tokens(entries));
  }

  testing::TempDir dir{"hx-daemon-bench"};
  std::shared_ptr<store::DiskStore> disk;
  TokenPlace place;
  std::string probe;
};

void BM_AuthenticateAmong1000(benchmark::State& state) {
  TokenHome home(1000);
  // The daemon's steady state: the token file last changed a while ago.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  if (!authenticate_token(home.place, home.probe, kNow)) state.SkipWithError("token refused");
  for (auto _ : state) {
    auto h = authenticate_token(home.place, home.probe, kNow);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_AuthenticateAmong1000);

void BM_AuthenticateAmong1000FileJustChanged(benchmark::State& state) {
  TokenHome home(1000);
  set_token_cache_settle_secs(INT64_MAX / 2);
  for (auto _ : state) {
    auto h = authenticate_token(home.place, home.probe, kNow);
    benchmark::DoNotOptimize(h);
  }
  set_token_cache_settle_secs(3);
}
BENCHMARK(BM_AuthenticateAmong1000FileJustChanged)->Unit(benchmark::kMicrosecond);

void BM_UnknownTokenAmong1000(benchmark::State& state) {
  TokenHome home(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  const std::string unknown = "hvx_" + std::string(48, 'f');
  for (auto _ : state) {
    auto h = authenticate_token(home.place, unknown, kNow);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_UnknownTokenAmong1000);

}  // namespace halvorix::daemon::bench_daemon

// ---- an idle tenant's pass --------------------------------------------------
//
// A tenant with 20 registered repos whose mirrors are current: what one pass
// costs the daemon's own process (the git children it starts are separate
// processes and not counted), and the daemon's resident memory after the
// passes.


#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "daemon/service/pass/pass.hpp"
#include "zazo/hardened.hpp"
#include "daemon/tests/service_fixture.hpp"

namespace halvorix::daemon::bench_daemon {

double cpu_ms(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
}

// A line of a process's status in MB ("VmRSS", "RssAnon", "RssFile").
double process_status_mb(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  return 0;
}

// The resident memory of a process in MB.
double process_rss_mb(pid_t pid) { return process_status_mb(pid, "VmRSS"); }

// Registers `count` repos "bench/repo-00".. for the tenant; their names, or
// none when one could not be registered.
std::optional<std::vector<std::string>> register_repos(const seam::TenantStore& ts, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(fmt::format("bench/repo-{:02}", i));
    auto repo = new_repo(names.back());
    if (!repo || !save_repo(ts, *repo, std::nullopt)) return std::nullopt;
  }
  return names;
}

void BM_IdleTenantPass20Repos(benchmark::State& state) {
  const testing::TempDir dir("hx-daemon-bench");
  if (dir.path().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path& home = dir.path();
  auto disk = std::make_shared<store::DiskStore>(home / "data");
  auto forge = std::make_shared<service_test::RemoteForge>();
  const seam::TenantStore ts{*seam::parse_tenant_id("bench"), disk};
  const auto names = register_repos(ts, 20);
  if (!names) {
    state.SkipWithError("registering a repo failed");
    return;
  }
  std::vector<service_test::Remote> remotes;
  for (const auto& name : *names) {
    remotes.push_back(service_test::Remote::make());
    forge->set_url(name, remotes.back().url());
  }
  {
    auto service = start_tenant_service(*seam::parse_tenant_id("bench"), home, disk,
                                        [forge](const Repo&, bool, const std::optional<std::string>&)
                                            -> Result<ForgeConnection> { return ForgeConnection{forge, {}}; });
    run_pass(service);  // makes the mirrors; every later pass finds them current
    rusage self_before{}, children_before{};
    ::getrusage(RUSAGE_SELF, &self_before);
    ::getrusage(RUSAGE_CHILDREN, &children_before);
    for (auto _ : state) run_pass(service);
    rusage self_after{}, children_after{};
    ::getrusage(RUSAGE_SELF, &self_after);
    ::getrusage(RUSAGE_CHILDREN, &children_after);
    const double passes = static_cast<double>(state.iterations());
    state.counters["self_cpu_ms_per_pass"] = (cpu_ms(self_after) - cpu_ms(self_before)) / passes;
    state.counters["git_cpu_ms_per_pass"] = (cpu_ms(children_after) - cpu_ms(children_before)) / passes;
    state.counters["rss_mb"] = process_rss_mb(::getpid());
    state.counters["outcomes"] = static_cast<double>(service->pass_outcomes.lock()->size());
  }
}
BENCHMARK(BM_IdleTenantPass20Repos)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The pass's own work with git taken out: the same tenant, each repo's work
// lock held (as by a step), so every `pass {repo}` thread is started and
// gives way at once: registry, fan-out, threads, housekeeping and facts.
void BM_IdleTenantPassMachinery20Repos(benchmark::State& state) {
  const testing::TempDir dir("hx-daemon-bench");
  if (dir.path().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path& home = dir.path();
  auto disk = std::make_shared<store::DiskStore>(home / "data");
  const seam::TenantStore ts{*seam::parse_tenant_id("bench"), disk};
  const auto names = register_repos(ts, 20);
  if (!names) {
    state.SkipWithError("registering a repo failed");
    return;
  }
  {
    auto service = start_tenant_service(*seam::parse_tenant_id("bench"), home, disk, {});
    std::vector<bound::CheckedGuard> held;
    std::vector<std::shared_ptr<bound::CheckedMutex>> locks;
    for (const auto& name : *names) {
      auto lock = std::make_shared<bound::CheckedMutex>(200);
      (*service->work_locks.lock())[name] = lock;
      locks.push_back(lock);
    }
    for (auto& l : locks) held.push_back(l->lock());
    run_pass(service);
    for (auto _ : state) run_pass(service);
    state.counters["rss_mb"] = process_rss_mb(::getpid());
    held.clear();
  }
}
BENCHMARK(BM_IdleTenantPassMachinery20Repos)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// What starting one git command costs the daemon's own process (git's own
// work excluded): the unit the pass above pays per command.
void BM_OneGitCommandSelfCpu(benchmark::State& state) {
  auto repo = testing::GitRepo::init({.bare = true});
  for (auto _ : state) {
    auto out = zazo::hardened_git_text(repo.dir(), {"symbolic-ref", "HEAD"});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OneGitCommandSelfCpu)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace halvorix::daemon::bench_daemon

// ---- a repo pass over many open pull requests --------------------------------
//
// One repo with n open pull requests on a fake forge (over TLS on loopback)
// and no new commits since the last pass: the wall time of a repo pass and
// the forge calls it makes. 200 on GitHub; 100 on Gitea beside 100 on
// GitHub in the same run (Gitea reads each change's statuses with a call of
// its own where GitHub reads them all in one GraphQL query a page).

#include "daemon/registry.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/cloned_forge.hpp"
#include "forge/gitea_client.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "testing/fake_gitea.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::bench_daemon {

void repo_pass_over_open_pulls(benchmark::State& state, testing::FakeForge& fake, forge::ForgeHandle client,
                               int pulls) {
  const testing::TempDir dir("hx-repopass-bench");
  if (dir.path().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path& home = dir.path();
  auto work = testing::GitRepo::init();
  work.commit_files({{"README", std::string("hello\n")},
                     {".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")}},
                    "first");
  const std::string main_head = work.rev("main");
  fake.add_repo("bench/app");
  fake.set_branch("bench/app", "main", main_head);
  for (int i = 0; i < pulls; ++i) {
    const std::string branch = fmt::format("change-{:03}", i);
    work.git({"checkout", "-q", "-b", branch, "main"});
    const std::string head = work.commit_files({{branch + ".txt", std::string("x\n")}}, branch);
    fake.set_branch("bench/app", branch, head);
    testing::FakePull pull;
    pull.title = branch;
    pull.head = branch;
    pull.base = "main";
    fake.add_pull("bench/app", pull);
  }
  work.git({"checkout", "-q", "main"});
  auto bare = work.clone(true);
  work.git({"push", "-q", bare.dir().string(), "refs/heads/*:refs/heads/*"});

  auto disk = std::make_shared<store::DiskStore>(home / "data");
  const seam::TenantStore ts{*seam::parse_tenant_id("bench"), disk};
  auto repo = new_repo("bench/app");
  if (!repo) {
    state.SkipWithError("no repo record");
    return;
  }
  repo->targets = {"main"};
  repo->config = ConfigSource::target;
  if (!save_repo(ts, *repo, std::nullopt)) {
    state.SkipWithError("registering the repo failed");
    return;
  }
  auto cloned = std::make_shared<cloned_forge::ClonedForge>(client);
  cloned->set_url("bench/app", "file://" + bare.dir().string());
  auto service = start_tenant_service(*seam::parse_tenant_id("bench"), home, disk,
                                      [cloned](const Repo&, bool, const std::optional<std::string>&)
                                          -> Result<ForgeConnection> { return ForgeConnection{cloned, {}}; });
  const Repo registered = **find_repo(ts, "bench/app");
  fake.clear_requests();
  const auto first_start = std::chrono::steady_clock::now();
  if (repo_pass(*service, registered)) {  // mirrors, trial merges, head states and statuses once
    state.SkipWithError("the first pass failed");
    return;
  }
  state.counters["first_pass_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
  state.counters["first_pass_forge_calls"] = static_cast<double>(fake.requests().size());
  fake.clear_requests();
  uint64_t passes = 0;
  for (auto _ : state) {
    if (repo_pass(*service, registered)) state.SkipWithError("a pass failed");
    ++passes;
  }
  state.counters["forge_calls_per_pass"] =
      passes ? static_cast<double>(fake.requests().size()) / static_cast<double>(passes) : 0;
  state.counters["moves"] = static_cast<double>(service->moves.lock()->at("bench/app").size());
}

forge::ForgeHandle github_client_of(const testing::FakeGitHub& gh) {
  return forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()),
                                  nullptr);
}

void BM_RepoPass200OpenPullRequests(benchmark::State& state) {
  testing::FakeGitHub gh;
  repo_pass_over_open_pulls(state, gh, github_client_of(gh), 200);
}
BENCHMARK(BM_RepoPass200OpenPullRequests)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Argument 0: GitHub; 1: Gitea.
void BM_RepoPass100OpenPullRequests(benchmark::State& state) {
  if (state.range(0) == 0) {
    state.SetLabel("github");
    testing::FakeGitHub gh;
    repo_pass_over_open_pulls(state, gh, github_client_of(gh), 100);
    return;
  }
  state.SetLabel("gitea");
  testing::FakeGitea gt;
  repo_pass_over_open_pulls(state, gt, forge::gitea_new(gt.api_root(), gt.token(), forge::direct_transport(gt.ca_pem())),
                            100);
}
BENCHMARK(BM_RepoPass100OpenPullRequests)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace halvorix::daemon::bench_daemon

// ---- the running daemon, idle ---------------------------------------------------
//
// The built `halvorix daemon` as a child process ($HALVORIX_BIN, else the
// executable this build made) on a home with one tenant and 20 repos
// on the fake GitHub, their git served by git's own HTTP backend, once every
// mirror is current: the daemon's resident memory, the CPU its own process
// spends per loop pass with no new commits (its git children are separate
// processes and not counted: /proc/<pid>/stat utime+stime), and the time from
// starting it on that existing home to its serving line.

#include <cstdlib>
#include <functional>

namespace halvorix::daemon::bench_daemon {

inline const char* daemon_binary() {
  static const std::string path = [] {
    if (const char* set = std::getenv("HALVORIX_BIN"); set && *set) return std::string(set);
    return std::string(HALVORIX_BIN);
  }();
  return path.c_str();
}

}  // namespace halvorix::daemon::bench_daemon

// Only for this file: the other benchmarks of this program run the built one.
#pragma push_macro("HALVORIX_BIN")
#undef HALVORIX_BIN
#define HALVORIX_BIN ::halvorix::daemon::bench_daemon::daemon_binary()
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "store/secret_store.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::daemon::bench_daemon {

struct ProcessTimes {
  double self_ms = 0;
  double children_ms = 0;
};

// utime+stime and cutime+cstime of a process, in milliseconds.
ProcessTimes process_times(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks[18] = {};
  for (int i = 3; i <= 17 && (fields >> f); ++i) ticks[i] = std::strtod(f.c_str(), nullptr);
  const double ms_per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(ticks[14] + ticks[15]) * ms_per_tick, (ticks[16] + ticks[17]) * ms_per_tick};
}

// Keeps taking in the daemon's standard error for `span`, or until `done`
// says so.
void drain_for(daemon_proc::DaemonProc& daemon, std::chrono::seconds span,
               const std::function<bool()>& done = [] { return false; }) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!done() && std::chrono::steady_clock::now() < until) {
    daemon.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void BM_RunningDaemonIdle20Repos(benchmark::State& state) {
  if (::access(daemon_binary(), X_OK) != 0) {
    state.SkipWithError("no halvorix executable (set HALVORIX_BIN)");
    return;
  }
  // The loop's pause is 20 s: the window covers this many passes.
  const int passes = std::getenv("HALVORIX_BENCH_PASSES") ? std::atoi(std::getenv("HALVORIX_BENCH_PASSES")) : 3;
  const testing::TempDir tmp("hx-daemon-idle");
  const std::filesystem::path& dir = tmp.path();
  const std::filesystem::path home = dir / "home", ca = dir / "ca.pem";
  {
    testing::FakeGitHub gh;
    testing::write_test_ca(ca);
    {
      std::filesystem::create_directories(home);
      std::ofstream(home / "seams.yaml") << "forge_roots:\n  - " << gh.api_root() << "\n";
      auto opened = open_home_store(home);
      if (!opened || !add_tenant(*opened, "bench") ||
          !opened->secrets->put_secret(*seam::parse_tenant_id("bench"), "HALVORIX_FORGE_TOKEN", gh.token(), {})) {
        state.SkipWithError("the home could not be made");
        return;
      }
      const seam::TenantStore ts{*seam::parse_tenant_id("bench"), opened->store};
      auto work = testing::GitRepo::init();
      work.commit_files({{"README", std::string("hello\n")}}, "first");
      std::vector<testing::GitRepo> bares;
      for (int i = 0; i < 20; ++i) {
        const std::string name = fmt::format("bench/repo-{:02}", i);
        bares.push_back(work.clone(true));
        gh.add_repo(name);
        gh.set_branch(name, "main", work.rev("main"));
        gh.serve_git(name, bares.back().dir().string());
        auto repo = new_repo(name);
        if (!repo) continue;
        repo->forge = GithubForge{gh.api_root()};
        repo->targets = {"main"};
        (void)save_repo(ts, *repo, std::nullopt);
      }
      const daemon_proc::Env env{{"SSL_CERT_FILE", ca.string()}, {"GIT_SSL_CAINFO", ca.string()}};
      auto all_current = [&] {
        for (int i = 0; i < 20; ++i) {
          const auto key = repo_file_key(fmt::format("bench/repo-{:02}", i));
          if (!std::filesystem::exists(home / "mirrors" / "bench" / (key + ".git") / "HEAD") ||
              !std::filesystem::exists(home / "store" / "t" / "bench" / "state" / "moves" / (key + ".json")))
            return false;
        }
        return true;
      };
      {
        // First run: makes the mirrors.
        daemon_proc::DaemonProc first(home, env);
        drain_for(first, std::chrono::seconds(180), all_current);
        if (!all_current()) {
          state.SkipWithError("the mirrors were not made");
          return;
        }
        first.kill_now();
      }
      for (auto _ : state) {
        // Start-up on the existing home, then the idle window.
        daemon_proc::DaemonProc daemon(home, env);
        if (!daemon.wait_for("serving 1 tenant(s)", std::chrono::seconds(60))) {
          state.SkipWithError("the daemon did not serve");
          return;
        }
        state.counters["startup_ms"] = static_cast<double>(daemon.since_start().count());
        // Let the first pass (which finds every mirror current) end.
        drain_for(daemon, std::chrono::seconds(10));
        gh.clear_requests();
        const double before = process_times(daemon.pid()).self_ms;
        drain_for(daemon, std::chrono::seconds(20 * passes));
        const double spent = process_times(daemon.pid()).self_ms - before;
        state.counters["self_cpu_ms_per_pass"] = spent / passes;
        state.counters["self_cpu_pct"] = spent / (20.0 * passes * 1000.0) * 100.0;
        state.counters["rss_mb"] = process_rss_mb(daemon.pid());
        // Requests of the window only (the API and git over HTTP alike).
        if (std::getenv("HALVORIX_BENCH_DUMP")) {
          std::map<std::string, int> by;
          for (const auto& r : gh.requests()) {
            std::string t = r.method + " " + r.target;
            if (auto q = t.find('?'); q != std::string::npos) t.resize(q);
            for (int i = 0; i < 20; ++i) {
              const std::string n = fmt::format("repo-{:02}", i);
              if (auto at = t.find(n); at != std::string::npos) t.replace(at, n.size(), "repo-N");
            }
            ++by[t];
          }
          for (const auto& [t, n] : by) fmt::print(stderr, "{:6} {}\n", n, t);
        }
        state.counters["forge_calls_per_pass"] = static_cast<double>(gh.requests().size()) / passes;
        daemon.kill_now();
      }
    }
  }
}
BENCHMARK(BM_RunningDaemonIdle20Repos)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace halvorix::daemon::bench_daemon

// ---- the running daemon, 100 idle repos, with live webhooks and without --------
//
// The built daemon on a home with one tenant and 100 repos on the fake GitHub
// (git over HTTP through git's own backend), each with its config branch and
// every mirror current, nothing pushed and no pull request open. Arg 0: no webhooks, so the daemon polls.
// Arg 1: the home has a public URL, so the daemon registers one hook per repo
// at the fake at start; each repo then gets one delivery signed with the
// secret the fake was given, after which its hook counts as delivering (it
// stays so while no poll finds a change the deliveries missed, and nothing
// changes here). Over an idle window after the first passes settle, per
// minute: the daemon's own CPU and its waited-for children's
// (/proc/<pid>/stat utime+stime, cutime+cstime), the git processes it starts
// (a `git` first on its PATH that notes each run, then runs the real one)
// and the fake's requests, API and git over HTTP apart; and the daemon's
// resident memory at the window's end (rss_mb).
//
// Knobs: HALVORIX_BENCH_REPOS (100), HALVORIX_BENCH_WINDOW_SECS (60 polled;
// 300 hooked, so that the window holds one whole round of the full syncs a
// hooked repo still makes every 300 s: a shorter one can fall between them
// and leave their git processes out), HALVORIX_BENCH_SETTLE_SECS (20),
// HALVORIX_BENCH_DUMP (per-route counts).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "daemon/tests/github_deliveries.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/webhook/webhook_settings.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon::bench_daemon {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A port free on 127.0.0.1 right now.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The subcommand of a git command line as the wrapper noted it (options
// before it, "-c k=v" and "-C dir" with their values, skipped).
std::string git_subcommand(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string w;
  while (words >> w) {
    if (w == "-c" || w == "-C") {
      words >> w;
      continue;
    }
    if (w.starts_with("-")) continue;
    // ls-remote's first option tells the ref watcher's listing (--heads)
    // from the mirror sync's (--symref).
    std::string next;
    if (w == "ls-remote" && (words >> next) && next.starts_with("--")) w += " " + next;
    return w;
  }
  return "?";
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One home of idle repos, made once and shared by both variants: the fake
// GitHub, the repos' bare clones it serves, and the home whose mirrors a
// first daemon run made current.
struct IdleFleet {
  int count = 0;
  testing::TempDir tmp{"hx-daemon-idle100"};
  std::filesystem::path home, ca, bin, git_log;
  testing::FakeGitHub gh;
  std::vector<testing::GitRepo> bares;
  std::string error;

  std::string name(int i) const { return fmt::format("bench/repo-{:03}", i); }
  seam::TenantStore tenant_store(const std::shared_ptr<seam::Store>& store) const {
    return seam::TenantStore{*seam::parse_tenant_id("bench"), store};
  }
  daemon_proc::Env env() const {
    const char* path = std::getenv("PATH");
    return {{"SSL_CERT_FILE", ca.string()},
            {"GIT_SSL_CAINFO", ca.string()},
            {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  explicit IdleFleet(int repos) : count(repos) {
    home = tmp.path() / "home";
    ca = tmp.path() / "ca.pem";
    bin = tmp.path() / "bin";
    git_log = tmp.path() / "git.log";
    testing::write_test_ca(ca);
    // The git the daemon finds first: notes the command line, runs the real one.
    std::string real_git;
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (::access((std::string(dir) + "/git").c_str(), X_OK) == 0) {
        real_git = std::string(dir) + "/git";
        break;
      }
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << git_log.string() << "'\nexec " << real_git
                               << " \"$@\"\n";
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);

    std::filesystem::create_directories(home);
    std::ofstream(home / "seams.yaml") << "forge_roots:\n  - " << gh.api_root() << "\n";
    auto opened = open_home_store(home);
    if (!opened || !add_tenant(*opened, "bench") ||
        !opened->secrets->put_secret(*seam::parse_tenant_id("bench"), "HALVORIX_FORGE_TOKEN", gh.token(), {})) {
      error = "the home could not be made";
      return;
    }
    const seam::TenantStore ts = tenant_store(opened->store);
    auto work = testing::GitRepo::init();
    work.commit_files({{"README", std::string("hello\n")}}, "first");
    // The config branch the repos read their (here no) branch files from:
    // without it every pass would stop at "not on the forge".
    work.git({"branch", "ci-config", "main"});
    for (int i = 0; i < count; ++i) {
      bares.push_back(work.clone(true));
      gh.add_repo(name(i));
      gh.set_branch(name(i), "main", work.rev("main"));
      gh.set_branch(name(i), "ci-config", work.rev("main"));
      gh.serve_git(name(i), bares.back().dir().string());
      auto repo = new_repo(name(i));
      if (!repo) continue;
      repo->forge = GithubForge{gh.api_root()};
      repo->targets = {"main"};
      (void)save_repo(ts, *repo, std::nullopt);
    }
    daemon_proc::DaemonProc first(home, env());
    drain_for(first, std::chrono::seconds(600), [&] { return all_current(); });
    if (!all_current()) error = "the mirrors were not made";
    first.kill_now();
  }

  // Every repo's moves file was written at or after `since`: each repo's
  // pass ended at least once.
  bool all_current() const {
    for (int i = 0; i < count; ++i) {
      const auto key = repo_file_key(name(i));
      if (!std::filesystem::exists(home / "mirrors" / "bench" / (key + ".git") / "HEAD") ||
          !std::filesystem::exists(home / "store" / "t" / "bench" / "state" / "moves" / (key + ".json")))
        return false;
    }
    return true;
  }

  // Sets the home's public URL (none with an empty text).
  bool set_public_url(const std::string& url) {
    auto opened = open_home_store(home);
    return opened && write_public_url(tenant_store(opened->store), url).has_value();
  }

  // Every repo has exactly one hook at the fake.
  bool all_hooked() const {
    for (int i = 0; i < count; ++i)
      if (gh.hooks(name(i)).size() != 1) return false;
    return true;
  }

  // One ping per repo, signed with its hook's secret as GitHub signs it;
  // how many the daemon took.
  int ping_all(uint16_t port) {
    const auto ping = github_deliveries::ping();
    int taken = 0;
    for (int i = 0; i < count; ++i) {
      std::string body = ping.body;
      for (size_t at; (at = body.find("acme/widget")) != std::string::npos;) body.replace(at, 11, name(i));
      const auto hooks = gh.hooks(name(i));
      if (hooks.empty()) continue;
      const std::string signature = "sha256=" + forge::hmac_sha256_hex(hooks.front().secret, body);
      web_fixture::Client client(port);
      client.send(fmt::format("POST /hook/bench HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GitHub-Event: ping\r\n"
                              "X-GitHub-Delivery: idle-ping-{}\r\nX-Hub-Signature-256: {}\r\nConnection: close\r\n"
                              "Content-Length: {}\r\n\r\n{}",
                              i, signature, body.size(), body));
      if (auto answer = client.answer(); answer && answer->status / 100 == 2) ++taken;
    }
    return taken;
  }
};

IdleFleet& idle_fleet() {
  static IdleFleet fleet(env_int("HALVORIX_BENCH_REPOS", 100));
  return fleet;
}

void BM_RunningDaemonIdle100Repos(benchmark::State& state) {
  const bool hooked = state.range(0) == 1;
  if (::access(daemon_binary(), X_OK) != 0) {
    state.SkipWithError("no halvorix executable (set HALVORIX_BIN)");
    return;
  }
  IdleFleet& fleet = idle_fleet();
  if (!fleet.error.empty()) {
    state.SkipWithError(fleet.error.c_str());
    return;
  }
  const int window = env_int("HALVORIX_BENCH_WINDOW_SECS", hooked ? 300 : 60);
  const int settle = env_int("HALVORIX_BENCH_SETTLE_SECS", 20);
  for (auto _ : state) {
    const uint16_t port = free_port();
    if (!fleet.set_public_url(hooked ? fmt::format("http://127.0.0.1:{}", port) : "")) {
      state.SkipWithError("the public URL could not be set");
      return;
    }
    daemon_proc::DaemonProc daemon(fleet.home, fleet.env(), {"daemon", "--bind", fmt::format("127.0.0.1:{}", port)});
    if (!daemon.wait_for("serving 1 tenant(s)", std::chrono::seconds(60))) {
      state.SkipWithError("the daemon did not serve");
      return;
    }
    if (hooked) {
      drain_for(daemon, std::chrono::seconds(120), [&] { return fleet.all_hooked(); });
      if (!fleet.all_hooked()) {
        state.SkipWithError("the daemon did not register every hook");
        return;
      }
      // The sweep notes each registration right after the fake answers.
      drain_for(daemon, std::chrono::seconds(2));
      const int taken = fleet.ping_all(port);
      state.counters["deliveries_taken"] = taken;
      if (taken != fleet.count) {
        state.SkipWithError("the daemon refused a delivery");
        return;
      }
    }
    // The first pass after a start syncs every mirror in full; the window
    // opens once the passes after it fetched or listed twice per repo, and
    // a little later. An unchanged pass writes no record, so the fetches tell the
    // passes. A hooked repo fetches only for what came for it, and a ping
    // brings nothing to fetch: its mirror is synced in full again (a
    // listing, a fetch only when the forge differs) once the 300 s after
    // its last full sync are over. With hooks the window opens once every
    // repo's sync after the pings was made, and a little later. A sync's
    // listing is git's ls-remote, or the daemon's own over HTTP (its agent
    // tells it from git's).
    const size_t settled_from = file_lines(fleet.git_log).size();
    fleet.gh.clear_requests();
    const auto passes_done = [&] {
      const auto lines = file_lines(fleet.git_log);
      size_t fetches = 0, syncs = 0;
      for (size_t i = settled_from; i < lines.size(); ++i) {
        const std::string sub = git_subcommand(lines[i]);
        fetches += sub == "fetch" ? 1 : 0;
        syncs += sub == "ls-remote --symref" ? 1 : 0;
      }
      for (const auto& r : fleet.gh.requests())
        if (r.method == "POST" && r.target.ends_with(".git/git-upload-pack") &&
            r.headers.contains("user-agent") && r.headers.at("user-agent") == "git/halvorix")
          ++syncs;
      const auto repos = static_cast<size_t>(fleet.count);
      // A polled pass lists the forge before it fetches, and fetches only
      // what moved: its listings tell the passes as well as its fetches.
      return hooked ? syncs >= repos : fetches + syncs >= 2 * repos;
    };
    drain_for(daemon, std::chrono::seconds(hooked ? 420 : 300), passes_done);
    // 0 when the passes had not come round by then (a loaded machine): the
    // window then still holds start-up work.
    state.counters["settled"] = passes_done() ? 1 : 0;
    drain_for(daemon, std::chrono::seconds(settle));

    fleet.gh.clear_requests();
    const size_t git_before = file_lines(fleet.git_log).size();
    const ProcessTimes before = process_times(daemon.pid());
    const auto started = std::chrono::steady_clock::now();
    drain_for(daemon, std::chrono::seconds(window));
    const ProcessTimes after = process_times(daemon.pid());
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
    const auto requests = fleet.gh.requests();
    const auto git_lines = file_lines(fleet.git_log);
    state.counters["rss_mb"] = process_rss_mb(daemon.pid());
    // Of it, what the daemon allocated and what maps its program's files.
    state.counters["rss_anon_mb"] = process_status_mb(daemon.pid(), "RssAnon");
    state.counters["rss_file_mb"] = process_status_mb(daemon.pid(), "RssFile");
    daemon.kill_now();

    std::map<std::string, int> git_by, api_by;
    for (size_t i = git_before; i < git_lines.size(); ++i) ++git_by[git_subcommand(git_lines[i])];
    double api = 0, git_http = 0, own_listings = 0;
    for (const auto& r : requests) {
      if (auto agent = r.headers.find("user-agent");
          agent != r.headers.end() && agent->second == "git/halvorix" && r.method == "POST")
        ++own_listings;
      std::string t = r.method + " " + r.target;
      if (auto q = t.find('?'); q != std::string::npos) t.resize(q);
      if (auto at = t.find("repo-"); at != std::string::npos) t.replace(at, 8, "repo-N");
      if (r.target.find(".git/") != std::string::npos) ++git_http;
      else ++api;
      ++api_by[t];
    }
    const double repos = fleet.count;
    const double git = static_cast<double>(git_lines.size() - git_before);
    const double self = (after.self_ms - before.self_ms) / minutes, children =
        (after.children_ms - before.children_ms) / minutes;
    state.counters["daemon_cpu_ms_per_min"] = self;
    state.counters["daemon_cpu_pct"] = self / 60'000.0 * 100.0;
    state.counters["children_cpu_ms_per_min"] = children;
    state.counters["children_cpu_pct"] = children / 60'000.0 * 100.0;
    state.counters["git_per_min"] = git / minutes;
    state.counters["git_ls_remote_heads_per_min"] = git_by["ls-remote --heads"] / minutes;
    state.counters["git_ls_remote_symref_per_min"] = git_by["ls-remote --symref"] / minutes;
    state.counters["git_fetch_per_min"] = git_by["fetch"] / minutes;
    state.counters["api_calls_per_min"] = api / minutes;
    state.counters["git_http_per_min"] = git_http / minutes;
    state.counters["own_listings_per_min"] = own_listings / minutes;
    state.counters["api_per_repo_min"] = api / minutes / repos;
    state.counters["git_per_repo_min"] = git / minutes / repos;
    if (std::getenv("HALVORIX_BENCH_DUMP")) {
      fmt::print(stderr, "-- {} over {:.2f} min: git by subcommand\n", hooked ? "hooked" : "polled", minutes);
      for (const auto& [k, n] : git_by) fmt::print(stderr, "{:7} {}\n", n, k);
      fmt::print(stderr, "-- requests by route\n");
      for (const auto& [k, n] : api_by) fmt::print(stderr, "{:7} {}\n", n, k);
    }
  }
}
BENCHMARK(BM_RunningDaemonIdle100Repos)
    ->ArgName("hooks")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace halvorix::daemon::bench_daemon

#include <nlohmann/json.hpp>

#include "daemon/api/op_call.hpp"
#include "daemon/service/jobs/backends.hpp"

namespace halvorix::daemon::bench_daemon {

// A tenant op as the API answers it: the gate that reads the compute the
// answer may name (the tenant's backends, its hosts, the install's compute
// offered to it), the arm, and the reviewed view; and the gate alone.
struct OpTenant {
  halvorix::testing::TempDir dir{"hx-op-bench"};
  Home home;
  std::shared_ptr<TenantService> service;
  OpContext ctx;
  OpTenant() {
    home = std::move(*open_home_store(dir.path() / "home"));
    (void)add_tenant(home, "acme");
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home.path, home.store,
                                              ForgeClientFactory{});
    (void)seam::store_write(service->tenant_store(), "config/backends.yaml",
                            "backends:\n  r: {kind: brindlow, key_secret: RUNNER_KEY}\n");
    std::ofstream(home.path / "backends.yaml") << "backends:\n  box: {kind: local, run_as: ci, workdir: /w}\n";
    ctx = OpContext{service, home.secrets, CallerVia::token};
  }
};

void BM_TenantAnswerGate(benchmark::State& state) {
  OpTenant t;
  for (auto _ : state) benchmark::DoNotOptimize(tenant_answer_gate(*t.service));
}
BENCHMARK(BM_TenantAnswerGate)->Unit(benchmark::kMicrosecond);

void BM_TenantOpRepos(benchmark::State& state) {
  OpTenant t;
  TokenHolder reader;
  reader.id = "t0";
  reader.who = "ann";
  reader.scopes = {TokenScope::read};
  for (auto _ : state) benchmark::DoNotOptimize(call_op(t.ctx, reader, "repos", nlohmann::json::object()));
}
BENCHMARK(BM_TenantOpRepos)->Unit(benchmark::kMicrosecond);

}  // namespace halvorix::daemon::bench_daemon

// ---- the running daemon under traffic for an hour, and one large delivery -----
//
// The built daemon on a home of 20 hooked repos (the fleet above, made for
// them), under steady traffic: every HALVORIX_BENCH_TICK_SECS (3) one repo in
// turn gets a new commit on main, pushed to the bare clone the fake serves,
// and the signed push delivery that says so; a pull request delivery opening
// a change (and one closing the change it opened five rounds before); a
// health look, a page asked without a session, and three reading calls of
// the API (repos, moves, facts) with a tenant's token. Its resident memory is
// sampled once a minute over HALVORIX_BENCH_SOAK_SECS (3600), then after
// HALVORIX_BENCH_IDLE_SECS (120) without traffic: rss_start_mb (after the
// first passes settled), rss_20min_mb, rss_end_mb, rss_idle_mb,
// rss_growth_last_half_mb (end less the middle: what a leak keeps adding),
// the deliveries taken. The series goes to standard error, one
// "minute rss_mb" line a sample. HALVORIX_BENCH_DAEMON_ENV ("K=V;K=V") adds
// to the daemon's environment (a heap profiler's preload).
//
// BM_RunningDaemonLargeDelivery: one signed push of HALVORIX_BENCH_BODY_MB
// (15) to the same daemon: rss before it, right after its answer and 10 s
// later, and the process's peak (VmHWM) by its answer.

namespace halvorix::daemon::bench_daemon {

struct SoakFleet {
  IdleFleet fleet{20};
  std::vector<testing::GitRepo> work;  // a clone of each repo's bare, to commit on
  std::string token;                   // the tenant's, to read through the API
  uint64_t pushes = 0;

  SoakFleet() {
    if (!fleet.error.empty()) return;
    for (const auto& bare : fleet.bares) work.push_back(bare.clone(false));
    auto opened = open_home_store(fleet.home);
    auto minted = opened ? mint_at_shell(TokenPlace::of(fleet.tenant_store(opened->store)), "soak", {TokenScope::read},
                                         0, core::now_unix_secs())
                         : Result<MintedToken>(fail("the home does not open"));
    if (!minted) fleet.error = "no token could be minted";
    else token = minted->token;
  }

  // A push delivery for the repo, its head at `after`, padded with commits
  // until it holds at least `bytes`.
  std::string push_body(int i, const std::string& after, size_t bytes = 0) const {
    std::string body = github_deliveries::push().body;
    auto swap = [&](std::string_view from, std::string_view to) {
      for (size_t at = 0; (at = body.find(from, at)) != std::string::npos; at += to.size()) body.replace(at, from.size(), to);
    };
    swap("refs/heads/spin-fast", "refs/heads/main");
    swap(github_deliveries::kHead, after);
    swap("acme/widget", fleet.name(i));
    const std::string commit = R"({"id": "0123456789abcdef0123456789abcdef01234567", "distinct": true, )"
                               R"("message": "a commit among many", "timestamp": "2024-05-01T12:02:09+02:00", )"
                               R"("author": {"name": "Ann Dev", "email": "ann@example.org", "username": "ann-dev"}, )"
                               R"("added": ["src/a.rs"], "removed": [], "modified": ["src/lib.rs", "README.md"]}, )";
    if (body.size() < bytes) {
      std::string many;
      many.reserve(bytes);
      while (body.size() + many.size() < bytes) many += commit;
      body.insert(body.find(R"("commits": [)") + 12, many);
    }
    return body;
  }

  // A pull request delivery of the repo: opened (or closed) change `number`
  // whose head is `head`.
  std::string pull_body(int i, uint64_t number, const std::string& head, bool opened) const {
    std::string body = opened ? github_deliveries::pull_opened().body : github_deliveries::pull_closed().body;
    auto swap = [&](std::string_view from, std::string_view to) {
      for (size_t at = 0; (at = body.find(from, at)) != std::string::npos; at += to.size()) body.replace(at, from.size(), to);
    };
    swap(R"("number": 42)", fmt::format(R"("number": {})", number));
    swap("pulls/42", fmt::format("pulls/{}", number));
    swap("pull/42", fmt::format("pull/{}", number));
    swap(github_deliveries::kHead, head);
    swap("acme/widget", fleet.name(i));
    return body;
  }

  // Sends a delivery signed with the repo's hook secret; its status (0 when
  // no answer came).
  int deliver(uint16_t port, int i, const std::string& body, const std::string& id,
              std::string_view event = "push") const {
    const auto hooks = fleet.gh.hooks(fleet.name(i));
    if (hooks.empty()) return 0;
    const std::string signature = "sha256=" + forge::hmac_sha256_hex(hooks.front().secret, body);
    web_fixture::Client client(port, std::nullopt, std::chrono::milliseconds(60'000));
    client.send(fmt::format("POST /hook/bench HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GitHub-Event: {}\r\n"
                            "X-GitHub-Delivery: {}\r\nX-Hub-Signature-256: {}\r\nConnection: close\r\n"
                            "Content-Length: {}\r\n\r\n{}",
                            event, id, signature, body.size(), body));
    auto answer = client.answer();
    return answer ? answer->status : 0;
  }

  // One tick of traffic: a commit pushed to the next repo and its delivery,
  // a health look and a page without a session. Whether the delivery was
  // taken.
  bool tick(uint16_t port) {
    const int i = static_cast<int>(pushes++ % work.size());
    testing::GitRepo& w = work[static_cast<size_t>(i)];
    const std::string sha = w.commit_files({{fmt::format("soak/{}.txt", pushes), fmt::format("push {}\n", pushes)}},
                                           fmt::format("soak push {}", pushes));
    w.git({"push", "-q", "origin", "HEAD:main"});
    fleet.gh.set_branch(fleet.name(i), "main", sha);
    const int status = deliver(port, i, push_body(i, sha), fmt::format("soak-{}", pushes));
    // A pull request opened on the repo, and the one opened five rounds
    // before closed.
    (void)deliver(port, i, pull_body(i, pushes, sha, true), fmt::format("soak-open-{}", pushes), "pull_request");
    if (pushes > 5 * work.size())
      (void)deliver(port, i, pull_body(i, pushes - 5 * work.size(), sha, false), fmt::format("soak-close-{}", pushes),
                    "pull_request");
    for (const char* path : {"/healthz", "/"}) {
      web_fixture::Client client(port);
      client.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path));
      (void)client.answer();
    }
    for (const char* op : {"repos", "moves", "facts"}) {
      web_fixture::Client client(port);
      client.send(fmt::format("POST /api/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                              "Content-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{{}}",
                              op, token));
      (void)client.answer();
    }
    return status / 100 == 2;
  }
};

SoakFleet& soak_fleet() {
  static SoakFleet fleet;
  return fleet;
}

// The daemon of the soak fleet, started and hooked; none (with the reason
// set on `state`) when it could not be.
std::unique_ptr<daemon_proc::DaemonProc> start_soak_daemon(benchmark::State& state, SoakFleet& soak, uint16_t port) {
  if (::access(daemon_binary(), X_OK) != 0) {
    state.SkipWithError("no halvorix executable (set HALVORIX_BIN)");
    return nullptr;
  }
  if (!soak.fleet.error.empty()) {
    state.SkipWithError(soak.fleet.error.c_str());
    return nullptr;
  }
  if (!soak.fleet.set_public_url(fmt::format("http://127.0.0.1:{}", port))) {
    state.SkipWithError("the public URL could not be set");
    return nullptr;
  }
  daemon_proc::Env env = soak.fleet.env();
  if (const char* more = std::getenv("HALVORIX_BENCH_DAEMON_ENV"))
    for (std::string_view kv : base::split_at(more, ';'))
      if (const size_t eq = kv.find('='); eq != std::string_view::npos)
        env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  auto daemon = std::make_unique<daemon_proc::DaemonProc>(
      soak.fleet.home, std::move(env), std::vector<std::string>{"daemon", "--bind", fmt::format("127.0.0.1:{}", port)});
  if (!daemon->wait_for("serving 1 tenant(s)", std::chrono::seconds(60))) {
    state.SkipWithError("the daemon did not serve");
    return nullptr;
  }
  drain_for(*daemon, std::chrono::seconds(120), [&] { return soak.fleet.all_hooked(); });
  if (!soak.fleet.all_hooked()) {
    state.SkipWithError("the daemon did not register every hook");
    return nullptr;
  }
  drain_for(*daemon, std::chrono::seconds(env_int("HALVORIX_BENCH_SETTLE_SECS", 60)));
  return daemon;
}

void BM_RunningDaemonTrafficHour20Repos(benchmark::State& state) {
  SoakFleet& soak = soak_fleet();
  const int soak_secs = env_int("HALVORIX_BENCH_SOAK_SECS", 3600);
  const int tick_secs = std::max(1, env_int("HALVORIX_BENCH_TICK_SECS", 3));
  const int idle_secs = env_int("HALVORIX_BENCH_IDLE_SECS", 120);
  for (auto _ : state) {
    const uint16_t port = free_port();
    auto daemon = start_soak_daemon(state, soak, port);
    if (!daemon) return;
    const pid_t pid = daemon->pid();
    const double start = process_rss_mb(pid);
    fmt::print(stderr, "0 {:.1f}\n", start);
    std::vector<double> minutes{start};
    uint64_t taken = 0, sent = 0;
    const auto began = std::chrono::steady_clock::now();
    auto next_sample = began + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(soak_secs)) {
      const auto tick_at = std::chrono::steady_clock::now();
      ++sent;
      taken += soak.tick(port) ? 1 : 0;
      const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tick_at);
      drain_for(*daemon, std::max(std::chrono::seconds(0), std::chrono::seconds(tick_secs) - spent));
      if (std::chrono::steady_clock::now() >= next_sample) {
        minutes.push_back(process_rss_mb(pid));
        fmt::print(stderr, "{} {:.1f}\n", minutes.size() - 1, minutes.back());
        next_sample += std::chrono::minutes(1);
      }
    }
    const double end = process_rss_mb(pid);
    drain_for(*daemon, std::chrono::seconds(idle_secs));
    state.counters["rss_start_mb"] = start;
    state.counters["rss_20min_mb"] = minutes.size() > 20 ? minutes[20] : end;
    state.counters["rss_end_mb"] = end;
    state.counters["rss_idle_mb"] = process_rss_mb(pid);
    state.counters["rss_anon_idle_mb"] = process_status_mb(pid, "RssAnon");
    state.counters["rss_growth_last_half_mb"] = end - minutes[minutes.size() / 2];
    state.counters["deliveries_sent"] = static_cast<double>(sent);
    state.counters["deliveries_taken"] = static_cast<double>(taken);
    daemon->kill_now();
  }
}
BENCHMARK(BM_RunningDaemonTrafficHour20Repos)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_RunningDaemonLargeDelivery(benchmark::State& state) {
  SoakFleet& soak = soak_fleet();
  const size_t bytes = static_cast<size_t>(env_int("HALVORIX_BENCH_BODY_MB", 15)) << 20;
  for (auto _ : state) {
    const uint16_t port = free_port();
    auto daemon = start_soak_daemon(state, soak, port);
    if (!daemon) return;
    const pid_t pid = daemon->pid();
    testing::GitRepo& w = soak.work[0];
    const std::string sha = w.commit_files({{"large.txt", std::string("large\n")}}, "a large push");
    w.git({"push", "-q", "origin", "HEAD:main"});
    soak.fleet.gh.set_branch(soak.fleet.name(0), "main", sha);
    const std::string body = soak.push_body(0, sha, bytes);
    state.counters["body_mb"] = static_cast<double>(body.size()) / (1 << 20);
    state.counters["rss_before_mb"] = process_rss_mb(pid);
    const int status = soak.deliver(port, 0, body, fmt::format("large-{}", sha));
    state.counters["status"] = status;
    state.counters["rss_after_mb"] = process_rss_mb(pid);
    state.counters["rss_peak_mb"] = process_status_mb(pid, "VmHWM");
    drain_for(*daemon, std::chrono::seconds(10));
    state.counters["rss_10s_later_mb"] = process_rss_mb(pid);
    daemon->kill_now();
  }
}
BENCHMARK(BM_RunningDaemonLargeDelivery)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace halvorix::daemon::bench_daemon

#pragma pop_macro("HALVORIX_BIN")
