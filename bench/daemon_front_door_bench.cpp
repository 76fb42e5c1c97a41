// Fifty clients behind one address (a reverse proxy, a NAT): the built
// `halvorix daemon` with one tenant, and 50 kept-alive TLS connections, all
// from 127.0.0.71, asking a read op (`repos`) over and over for 30 s. One
// iteration, measured once.
//
// Counters:
//   requests   answers received in all
//   per_s      answers a second
//   p50_ms     the median answer time
//   p99_ms     the 99th percentile
//   resets     connections the daemon cut (a reset, or an end without an
//              answer to the request sent); the client connects again
//   refused    answers other than 200
// HALVORIX_BENCH_SECS (30), HALVORIX_BENCH_CLIENTS (50).

#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "daemon/boot/run_file.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::bench_daemon_front_door {

using namespace std::chrono_literals;
using web_fixture::Client;

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_FiftyKeptAliveClientsFromOneAddress(benchmark::State& state) {
  const int secs = env_number("HALVORIX_BENCH_SECS", 30);
  const int clients = env_number("HALVORIX_BENCH_CLIENTS", 50);
  // A write on a connection the daemon cut is counted, not the end of us.
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    testing::TempDir dir("hx-front-door-bench");
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / "store" / "t" / "acme");
    std::ofstream(home / "store" / "t" / "acme" / "tenant.json") << R"({"tenant":"acme"})";
    daemon_proc::DaemonProc daemon(home, {});
    if (!daemon.wait_for("serving 1 tenant(s) on 127.0.0.1:", 60s)) {
      state.SkipWithError(("the daemon did not start: " + daemon.err()).c_str());
      return;
    }
    auto run = parse_run_file(slurp(run_file_path(home)));
    if (!run || !run->tenants.contains("acme")) {
      state.SkipWithError("no run file");
      return;
    }
    const uint16_t port = static_cast<uint16_t>(std::stoi(run->url.substr(run->url.rfind(':') + 1)));
    const std::string ca = slurp(home / "tls" / "ca.crt");
    const std::string ask =
        fmt::format("GET /api/repos HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port,
                    run->tenants.at("acme"));

    std::atomic<uint64_t> resets{0}, refused{0};
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::latch go(clients);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        std::vector<double>& mine = times[static_cast<size_t>(i)];
        auto client = std::make_unique<Client>(port, ca, 10000ms, "127.0.0.71");
        go.arrive_and_wait();
        while (std::chrono::steady_clock::now() < until) {
          if (!client->handshaken()) {
            resets += 1;
            client = std::make_unique<Client>(port, ca, 10000ms, "127.0.0.71");
            continue;
          }
          const auto t0 = std::chrono::steady_clock::now();
          client->send(ask);
          auto a = client->answer();
          if (!a) {
            resets += 1;
            client = std::make_unique<Client>(port, ca, 10000ms, "127.0.0.71");
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          if (a->status != 200) refused += 1;
        }
      });
    for (auto& t : threads) t.join();

    std::vector<double> all;
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())))];
    };
    state.counters["requests"] = static_cast<double>(all.size());
    state.counters["per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["resets"] = static_cast<double>(resets.load());
    state.counters["refused"] = static_cast<double>(refused.load());
  }
}
BENCHMARK(BM_FiftyKeptAliveClientsFromOneAddress)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace halvorix::daemon::bench_daemon_front_door
