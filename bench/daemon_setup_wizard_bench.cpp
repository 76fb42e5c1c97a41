// The setup wizard's pages as the router answers them (the server's time to
// the whole answer, without the network) and their weight in bytes: the
// claim form, the sign-in form, each step's page and the closing panel.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/install_record.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/web/web_state.hpp"
#include "testing/temp_home.hpp"

namespace bench_daemon_setup_wizard {

using namespace halvorix::daemon;

// Two homes under one temporary directory, built once and shared by the benchmarks below, so what
// a request changes in a state stays for the next.
struct Wizard {
  std::filesystem::path dir = halvorix::testing::make_temp_dir("hx-wizard-bench");
  WebState fresh;    // unclaimed
  WebState claimed;  // claimed, with a tenant
  std::string token;
  Wizard() {
    auto a = open_home_store(dir / "fresh");
    // The opened home is moved into shared ownership first; the path is then read from its new
    // place, not from the moved-from result.
    fresh.host = std::make_shared<Home>(std::move(*a));
    fresh.home = fresh.host->path;
    // This record puts the home in the unclaimed state whose /setup page is the claim form.
    InstallRecord waiting;
    waiting.claim = ClaimUnclaimed{"ABCD-EFGH-JKMN"};
    (void)write_install_json(fresh.home, waiting);
    // The tenant has to be added before issue_setup_code runs, because its presence is what makes
    // the home count as claimed.
    auto b = open_home_store(dir / "claimed");
    claimed.host = std::make_shared<Home>(std::move(*b));
    claimed.home = claimed.host->path;
    (void)add_tenant(*claimed.host, "acme");
    (void)issue_setup_code(claimed.home, claimed.host->store);  // adopted: it has a tenant
    // Minted in the claimed home's own store, the one its requests are answered from.
    token = mint_at_shell(TokenPlace::host(claimed.host->store), "ops", {TokenScope::admin}, 0,
                          halvorix::core::now_unix_secs())
                ->token;
  }
  ~Wizard() { std::filesystem::remove_all(dir); }
};

// Built on the first call, which the benchmarks make before their timing loop, so the setup is in
// no figure.
Wizard& wizard() {
  static Wizard w;
  return w;
}

HttpRequest get(std::string target, std::string_view token) {
  HttpRequest r;
  r.method = HttpMethod::get;
  r.target = std::move(target);
  r.headers.emplace("host", "127.0.0.1");
  // An empty token sends no cookie at all, which makes the request a signed-out one.
  if (!token.empty()) r.headers.emplace("cookie", fmt::format("hvxh={}", token));
  return r;
}

void run(benchmark::State& state, WebState& web, const HttpRequest& request) {
  size_t bytes = 0;
  for (auto _ : state) {
    HttpResponse out = route_request(web, request);
    bytes = out.body.size();
    benchmark::DoNotOptimize(out);
  }
  // A plain counter, not a rate: the body size of the last answer, headers left out.
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ClaimForm(benchmark::State& state) { run(state, wizard().fresh, get("/setup", "")); }
BENCHMARK(BM_ClaimForm)->Unit(benchmark::kMicrosecond);

// Same request as the claim form's; only the state differs.
void BM_SignInForm(benchmark::State& state) { run(state, wizard().claimed, get("/setup", "")); }
BENCHMARK(BM_SignInForm)->Unit(benchmark::kMicrosecond);

void BM_StepPage(benchmark::State& state) {
  static constexpr std::string_view kSteps[] = {"address", "tenants", "backends", "forge", "repos",
                                                "webhooks", "updates",  "cloud",    "agent"};
  // The argument indexes the nine names, so DenseRange(0, 8) below must change along with the
  // list.
  const std::string_view step = kSteps[state.range(0)];
  state.SetLabel(std::string(step));
  Wizard& w = wizard();
  run(state, w.claimed, get(fmt::format("/setup?step={}", step), w.token));
}
BENCHMARK(BM_StepPage)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

void BM_ClosingPanel(benchmark::State& state) {
  Wizard& w = wizard();
  run(state, w.claimed, get("/setup?step=complete", w.token));
}
BENCHMARK(BM_ClosingPanel)->Unit(benchmark::kMicrosecond);

}  // namespace bench_daemon_setup_wizard
