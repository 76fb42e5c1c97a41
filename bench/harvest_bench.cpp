// The history harvest of a big repo from the fake GitHub: one pass over
// 10,000 commits and 2,000 pull requests with their check runs (wall time,
// forge calls, archive bytes against the raw pages, peak memory), the
// derivation of facts from that archive (facts a second), and the archive's
// spool itself: that pass's pages recorded again into a fresh archive and
// sealed, with and without dictionaries trained on another repo's pages of
// the tenant, in one seal a stream (a first pass) or a seal every 10 pages
// (small later passes): MB a second of spool lines and the ratio of line
// bytes to sealed bytes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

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

// Another repo of the tenant, with another past: what its dictionaries are
// trained on.
halvorix::testing::HistoryFixtureOptions other_options() {
  halvorix::testing::HistoryFixtureOptions o;
  o.direct = 1500;
  o.merged = 400;
  o.closed = 40;
  o.start = 1'700'000'000;
  return o;
}

// A repo's past on a fake GitHub of its own, and the tenant it is harvested for.
struct Harvested {
  halvorix::testing::HistoryFixture fixture;
  std::string name;
  halvorix::testing::FakeGitHub gh;
  halvorix::testing::TempDir dir{"hx-harvest-bench"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path() / "store")};
  harvest::HarvestHome home = *harvest::make_history_dict(ts, dir.path() / "work");
  harvest::PassRepo repo;
  std::shared_ptr<forge::GithubClient> forge;
  Harvested(const halvorix::testing::HistoryFixtureOptions& options, std::string repo_name)
      : fixture(halvorix::testing::make_history_fixture(options)), name(std::move(repo_name)) {
    halvorix::testing::load_history_fixture(gh, name, fixture);
    halvorix::testing::write_test_ca(dir.path() / "ca.pem");
    forge = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()),
                                     nullptr);
    repo = {name,
            "",
            forge->clone_url(name),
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

Harvested& big() {
  static Harvested b(big_options(), "acme/web");
  return b;
}

Harvested& other() {
  static Harvested o(other_options(), "acme/other");
  return o;
}

void BM_HarvestPass(benchmark::State& state) {
  Harvested& b = big();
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
  Harvested& b = big();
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

// The pages of a harvested archive: the pass runs first if the archive
// holds none yet.
struct Page {
  harvest::Entry entry;
  std::string body;
};
std::vector<Page> harvested_pages(Harvested& h) {
  std::vector<Page> out;
  auto archive = harvest::open_harvest_archive(h.home.archive_store_for_repo(h.name), h.home.dict_store, 1);
  if (!archive) return out;
  auto manifest = (*archive)->store().read("MANIFEST.json");
  if (manifest && !*manifest) (void)harvest::run_harvest_pass(h.home, h.repo, h.forge, {});
  (void)(*archive)->replay([](const harvest::Entry&) { return true; },
                           [&](const harvest::Entry& e, std::string_view body) -> Status {
                             out.push_back({e, std::string(body)});
                             out.back().entry.sha.clear();
                             return ok();
                           });
  return out;
}
const std::vector<Page>& big_pages() {
  static const std::vector<Page> pages = harvested_pages(big());
  return pages;
}
const std::vector<Page>& other_pages() {
  static const std::vector<Page> pages = harvested_pages(other());
  return pages;
}

// Trains every stream's first dictionary on the other repo's pages, as the
// tenant's first seals would once they had gathered 1000 samples: its spool
// lines, taken again and again up to 999 samples, then one seal more.
Status train_on_other_repo(const harvest::HarvestHome& home) {
  auto trainer = harvest::open_harvest_archive(home.archive_store_for_repo("acme/other"), home.dict_store, 1);
  if (!trainer) return std::unexpected(trainer.error());
  for (const Page& p : other_pages()) HX_TRY((*trainer)->record_page(p.entry, p.body));
  HX_ASSIGN(std::vector<std::string> spools, (*trainer)->store().list("spool"));
  for (const std::string& name : spools) {
    const std::string stream = name.substr(6, name.size() - 6 - 7);
    HX_ASSIGN(std::optional<std::string> read, (*trainer)->store().read(name));
    const std::string text = read.value_or("");
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, std::min<size_t>((nl == std::string::npos ? text.size() : nl) - at, 131072)));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    if (lines.empty()) continue;
    std::string samples;
    for (size_t i = 0; i < 999; ++i) samples += nlohmann::json(lines[i % lines.size()]).dump() + "\n";
    samples.pop_back();
    HX_TRY(home.dict_store.write(stream + ".samples", samples));
  }
  return (*trainer)->flush_spools();
}

// Takes away the dictionaries and samples, so every seal goes without one.
void forget_dictionaries(const harvest::ArchiveStore& dicts) {
  for (const std::string& name : dicts.list("").value_or(std::vector<std::string>{})) (void)dicts.remove(name);
}

void spool_pages(benchmark::State& state, bool with_dict, size_t seal_every) {
  const std::vector<Page>& pages = big_pages();
  if (pages.empty() || other_pages().empty()) return state.SkipWithError("no harvested pages");
  uint64_t lines = 0, sealed = 0;
  double secs = 0, seal_secs = 0;
  size_t dictionaries = 0;
  for (auto _ : state) {
    halvorix::testing::TempDir dir{"hx-spool-bench"};
    seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path() / "store")};
    auto home = harvest::make_history_dict(ts, dir.path() / "work");
    if (!home) return state.SkipWithError(home.error().to_string().c_str());
    if (with_dict)
      if (auto trained = train_on_other_repo(*home); !trained)
        return state.SkipWithError(trained.error().to_string().c_str());
    dictionaries = 0;
    for (const std::string& name : home->dict_store.list("").value_or(std::vector<std::string>{}))
      dictionaries += name.ends_with(".zstd-dict");
    auto archive = harvest::open_harvest_archive(home->archive_store_for_repo("acme/web"), home->dict_store, 2);
    if (!archive) return state.SkipWithError(archive.error().to_string().c_str());
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pages.size(); ++i) {
      auto n = (*archive)->record_page(pages[i].entry, pages[i].body);
      if (!n) return state.SkipWithError(n.error().to_string().c_str());
      lines += *n;
      if (seal_every && (i + 1) % seal_every == 0) {
        const auto s0 = std::chrono::steady_clock::now();
        if (auto f = (*archive)->flush_spools(); !f) return state.SkipWithError(f.error().to_string().c_str());
        seal_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        if (!with_dict) forget_dictionaries(home->dict_store);
      }
    }
    const auto s0 = std::chrono::steady_clock::now();
    if (auto f = (*archive)->flush_spools(); !f) return state.SkipWithError(f.error().to_string().c_str());
    const auto t1 = std::chrono::steady_clock::now();
    seal_secs += std::chrono::duration<double>(t1 - s0).count();
    secs += std::chrono::duration<double>(t1 - t0).count();
    sealed += (*archive)->sealed_bytes();
  }
  state.counters["commits"] = double(big().fixture.commits);
  state.counters["pages"] = double(pages.size());
  state.counters["dictionaries"] = double(dictionaries);
  state.counters["line_MB"] = double(lines) / double(state.iterations()) / 1e6;
  state.counters["sealed_MB"] = double(sealed) / double(state.iterations()) / 1e6;
  state.counters["spooled_MB_per_s"] = double(lines) / secs / 1e6;
  state.counters["seal_share"] = seal_secs / secs;
  state.counters["ratio"] = double(lines) / double(std::max<uint64_t>(sealed, 1));
}

// After the pass and the derivation, so that they measure a first pass.
void BM_SpoolOneSealAStream(benchmark::State& state) { spool_pages(state, state.range(0) != 0, 0); }
BENCHMARK(BM_SpoolOneSealAStream)->ArgName("dict")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kSecond);

void BM_SpoolASealEvery10Pages(benchmark::State& state) { spool_pages(state, state.range(0) != 0, 10); }
BENCHMARK(BM_SpoolASealEvery10Pages)->ArgName("dict")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
