// Joined hosts over the host wire on 127.0.0.1: a no-op run on a joined
// host beside the same script run on this machine, check output streamed
// from a host to the install, and joined hosts holding their links idle.
// The install's listener and the hosts' agents share this process (the
// idle figures are therefore both ends together, an upper bound of the
// install's own share).

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/file_read.hpp"
#include "bound/child_process.hpp"
#include "config/backend.hpp"
#include "core/clock.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/pull/host_agent.hpp"
#include "daemon/pull/host_connect.hpp"
#include "daemon/pull/host_join.hpp"
#include "daemon/pull/net_address.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_tls.hpp"
#include "exec/host_link.hpp"
#include "seam/cancel.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::hosts_bench {

namespace fs = std::filesystem;

class CaRouter : public RequestHandler {
 public:
  explicit CaRouter(std::string pem) : pem_(std::move(pem)) {}
  HttpResponse route_request(const HttpRequest& request) override {
    HttpResponse out;
    if (request.path() == "/ca.crt") out.body = pem_;
    else out.status = 404;
    return out;
  }

 private:
  std::string pem_;
};

// One install on a loopback listener, and the hosts joined to it, each
// with its agent on a thread of its own.
struct Install {
  fs::path dir = halvorix::testing::make_temp_dir("hx-hosts-bench");
  std::shared_ptr<UiTlsState> ui;
  ListenerHandle listener;
  std::string url, pin;
  fs::path sudo;
  std::vector<std::shared_ptr<AgentSettings>> agents;
  std::vector<std::thread> threads;

  Install() {
    set_install_version_text("0.1.0");
    ui = *start_ui_tls(dir, "127.0.0.1:0");
    const std::string ca = *current_ca_pem(*ui);
    pin = *ca_pin(*first_pem_certificate(ca));
    auto context = std::make_shared<ListenerContext>();
    context->home = dir;
    context->live = std::make_shared<LiveTenants>();
    context->ui = ui;
    context->router = std::make_shared<CaRouter>(ca);
    context->hosts = make_host_service(dir);
    ListenLimits limits;
    limits.max_long_lived = 256;
    limits.per_peer = 256;  // every host here comes from 127.0.0.1
    listener = *start_listener_with(context, *bind_ui_listener("127.0.0.1:0"), limits);
    url = fmt::format("https://127.0.0.1:{}", parse_bind_addr(listener.local_address).second);
    sudo = dir / "sudo";
    std::ofstream(sudo) << "#!/bin/bash\nshift 4\n[ \"$1\" = id ] && { echo 4242; exit 0; }\nexec \"$@\"\n";
    fs::permissions(sudo, fs::perms::owner_all);
  }
  ~Install() {
    for (auto& a : agents) a->stop->store(true);
    for (auto& t : threads) t.join();
    listener = ListenerHandle{};
    fs::remove_all(dir);
  }

  // Joins one more host and starts its agent; its id.
  std::string add_host(int n) {
    // Every host here joins from 127.0.0.1, which the install lets join ten
    // times a minute: the window is moved past the joins so far.
    const std::string key =
        fmt::format("{}|{}", dir.string(), join_address_key(*peer_ip_address("127.0.0.1:1")));
    (void)join_limiter().allow(key, SIZE_MAX, JoinLimiter::Clock::now() + std::chrono::hours(1) +
                                                   std::chrono::seconds(61) * n);
    JoinTokenAsk ask;
    ask.approve = false;
    auto mint = mint_join_token(dir, ask, core::now_unix_secs());
    if (!mint) {
      std::fprintf(stderr, "mint: %s\n", mint.error().to_string().c_str());
      std::abort();
    }
    auto minted = *mint;
    JoinAsk join;
    join.url = url;
    join.token = minted.second;
    join.name = fmt::format("box{}", n);
    join.workdir = "/tmp";
    join.pin = pin;
    join.host_dir = dir / fmt::format("host{}", n);
    auto join_result = join_host(join);
    if (!join_result) {
      std::fprintf(stderr, "join: %s\n", join_result.error().to_string().c_str());
      std::abort();
    }
    const Joined joined = *join_result;
    auto identity = *load_host_identity(join.host_dir);
    auto s = std::make_shared<AgentSettings>();
    s->joined = identity.first;
    s->key = identity.second;
    s->host_dir = join.host_dir;
    s->sudo = sudo.string();
    agents.push_back(s);
    threads.emplace_back([s] { (void)run_host_agent(*s); });
    while (!exec::find_host_link(joined.id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return joined.id;
  }
};

Install& install() {
  static auto* i = new Install();
  return *i;
}

const std::string& one_host() {
  static const std::string id = install().add_host(0);
  return id;
}

void BM_NoOpJobOnJoinedHost(benchmark::State& state) {
  const std::string id = one_host();
  const std::string user = config::check_user_name("acme");
  for (auto _ : state) {
    auto r = exec::run_on_host("host-box0", id, "acme", user, "exit 0\n", 60, seam::new_cancel(), std::nullopt);
    if (!r || r->exit != 0) state.SkipWithError("the run failed");
  }
}
BENCHMARK(BM_NoOpJobOnJoinedHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoOpJobOnThisMachine(benchmark::State& state) {
  for (auto _ : state) {
    auto r = bound::run_bounded_with_input(bound::Command("bash", {"--noprofile", "--norc", "-s"}), "exit 0\n",
                                           std::chrono::seconds(60));
    if (!r || !r->success()) state.SkipWithError("the run failed");
  }
}
BENCHMARK(BM_NoOpJobOnThisMachine)->Unit(benchmark::kMillisecond)->UseRealTime();

// Output from the host to the install: bytes of check output a second, and
// the process's CPU a MB (both ends).
void BM_OutputStreaming(benchmark::State& state) {
  const std::string id = one_host();
  const std::string user = config::check_user_name("acme");
  const int64_t bytes = 64 << 20;
  auto link = exec::find_host_link(id);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto job = link->start("acme", user, true);
    if (!job) {
      state.SkipWithError("no start");
      break;
    }
    (void)(*job)->write(fmt::format("head -c {} /dev/zero\n", bytes));
    (*job)->finish_input();
    int64_t got = 0;
    while ((*job)->state().running) {
      got += int64_t((*job)->take_output().size());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    got += int64_t((*job)->take_output().size());
    if (got != bytes) state.SkipWithError("output lost");
  }
  getrusage(RUSAGE_SELF, &after);
  const double cpu = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                            before.ru_stime.tv_sec) +
                     double(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                            before.ru_stime.tv_usec) / 1e6;
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["cpu_ms_per_MB"] = 1000.0 * cpu / (double(state.iterations()) * double(bytes) / 1e6);
}
BENCHMARK(BM_OutputStreaming)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

long rss_kb() {
  auto text = base::read_file_if_exists("/proc/self/status");
  if (!text || !*text) return 0;
  const size_t at = (*text)->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol((*text)->substr(at + 6));
}

// Fifty hosts connected and idle for five seconds.
void BM_FiftyIdleHosts(benchmark::State& state) {
  for (auto _ : state) {
    const long rss0 = rss_kb();
    for (int i = 1; i <= 50; ++i) install().add_host(i);
    const long rss1 = rss_kb();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    getrusage(RUSAGE_SELF, &after);
    const double cpu = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                              before.ru_stime.tv_sec) +
                       double(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                              before.ru_stime.tv_usec) / 1e6;
    state.counters["core_pct_per_host"] = 100.0 * cpu / 5.0 / 50.0;
    state.counters["rss_kb_per_host"] = double(rss1 - rss0) / 50.0;
  }
}
BENCHMARK(BM_FiftyIdleHosts)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace halvorix::daemon::hosts_bench
