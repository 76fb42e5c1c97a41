// Figures of the daemon's access code: checking a bearer token against a
// tenant's file of 1,000 stored tokens, once the file has settled (what every
// API call pays) and when the file must be read and parsed again (the first
// call after a change).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/tokens.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::bench_daemon {

constexpr uint64_t kNow = 1'700'000'000;

struct TokenHome {
  explicit TokenHome(size_t count) {
    char tmpl[] = "/tmp/hx-daemon-bench-XXXXXX";
    if (::mkdtemp(tmpl)) dir = tmpl;
    disk = std::make_shared<store::DiskStore>(dir);
    place = TokenPlace::of(seam::TenantStore{*seam::parse_tenant_id("bench"), disk});
    std::vector<TokenEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      TokenEntry e;
      e.id = fmt::format("{:012x}", i);
      std::string token = fmt::format("hvx_{:048x}", i * 7919 + 1);
      e.hash = sha256_hex(token);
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
  ~TokenHome() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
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
