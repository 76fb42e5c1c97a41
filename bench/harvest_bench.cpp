// The history harvest of a big repo from the fake GitHub: one pass over
// 10,000 commits and 2,000 pull requests with their check runs (wall time,
// forge calls, archive bytes against the raw pages, peak memory), and the
// derivation of facts from that archive (facts a second).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>

#include "harvest/pass.hpp"
#include "forge/github_client.hpp"
#include "store/disk_store.hpp"
#include "testing/history_fixture.hpp"
#include "testing/test_tls.hpp"

namespace {

using namespace halvorix;

halvorix::testing::HistoryFixtureOptions big_options() {
  halvorix::testing::HistoryFixtureOptions o;
  o.direct = 6200;
  o.merged = 1800;
  o.closed = 200;
  return o;
}

struct Big {
  halvorix::testing::HistoryFixture fixture = halvorix::testing::make_history_fixture(big_options());
  halvorix::testing::FakeGitHub gh;
  halvorix::testing::TempDir dir{"hx-harvest-bench"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path() / "store")};
  harvest::HarvestHome home = *harvest::make_history_dict(ts, dir.path() / "work");
  harvest::PassRepo repo;
  std::shared_ptr<forge::GithubClient> forge;
  Big() {
    halvorix::testing::load_history_fixture(gh, "acme/web", fixture);
    halvorix::testing::write_test_ca(dir.path() / "ca.pem");
    forge = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()),
                                     nullptr);
    repo = {"acme/web",
            "",
            forge->clone_url("acme/web"),
            {{"GIT_SSL_CAINFO", (dir.path() / "ca.pem").string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_CONFIG_COUNT", "1"},
             {"GIT_CONFIG_KEY_0", "http.extraHeader"},
             {"GIT_CONFIG_VALUE_0", "Authorization: Bearer " + gh.token()}},
            {},
            "github"};
  }
};

Big& big() {
  static Big b;
  return b;
}

void BM_HarvestPass(benchmark::State& state) {
  Big& b = big();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = harvest::run_harvest_pass(b.home, b.repo, b.forge, {});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    if (!r->complete) {
      std::string held = "held:";
      for (const std::string& h : r->held) held += " " + h;
      std::fprintf(stderr, "%s\n", held.c_str());
    }
    uint64_t calls = 0;
    for (const auto& [pool, n] : r->calls) calls += n;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["commits"] = double(b.fixture.commits);
    state.counters["prs"] = double(b.fixture.history.pulls.size());
    state.counters["wall_s"] = secs;
    state.counters["forge_calls"] = double(calls);
    state.counters["raw_bytes"] = double(r->raw_bytes);
    state.counters["archive_bytes"] = double(r->bytes);
    state.counters["raw_per_archive"] = double(r->raw_bytes) / double(std::max<uint64_t>(r->bytes, 1));
    state.counters["peak_rss_MiB"] = double(u.ru_maxrss) / 1024.0;
    state.counters["facts"] = double(r->derived.added);
  }
}
BENCHMARK(BM_HarvestPass)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DeriveFacts(benchmark::State& state) {
  Big& b = big();
  auto archive = harvest::open_harvest_archive(b.home.archive_store_for_repo("acme/web"), b.home.dict_store, 1);
  if (!archive) return state.SkipWithError(archive.error().to_string().c_str());
  uint64_t facts = 0;
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto counts = harvest::derive_history_facts(b.home, "acme/web", **archive);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!counts) return state.SkipWithError(counts.error().to_string().c_str());
    facts += counts->added + counts->skipped;
  }
  state.counters["facts_per_s"] = double(facts) / secs;
}
BENCHMARK(BM_DeriveFacts)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
