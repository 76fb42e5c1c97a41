// Harvest passes over a repo with a past on the fake GitHub, with the real
// git: what one pass archives and derives, that a second adds nothing, that
// a pass cut by a kill, its call budget or the disk floor goes on to the
// same archive and facts, how forge faults are held, and that no person's
// name or address reaches anything the harvest writes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_query.hpp"
#include "forge/budget.hpp"
#include "forge/budget_share.hpp"
#include "forge/github_client.hpp"
#include "harvest/pass.hpp"
#include "store/disk_store.hpp"
#include "testing/history_fixture.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::harvest::pass_test {

using nlohmann::json;

// The slash becomes two underscores in file names, so the clone looked for below is acme__web.git.
// The fault paths and request counts spell this name out by hand, so a change here must be made
// there as well.
constexpr std::string_view kRepo = "acme/web";

// Everything one harvest writes, under a temporary directory of its own. The members are
// initialised in the order declared: the store needs the directory, and the harvest home needs the
// store.
struct Home {
  testing::TempDir dir{"hx-harvest"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path() / "store")};
  HarvestHome home;

  // A salt taken from another Home gives both the same pseudonyms, which is what lets their
  // archives and facts be compared for equality. Without one, each Home gets its own.
  explicit Home(std::optional<std::string> salt = std::nullopt) : home(make(ts, dir.path(), salt)) {}
  static HarvestHome make(const seam::TenantStore& ts, const std::filesystem::path& dir,
                          const std::optional<std::string>& salt) {
    // The salt has to be in the store before make_history_dict runs, since that call takes up a
    // salt it finds there and otherwise settles on a new one.
    if (salt) {
      EXPECT_TRUE(seam::store_write(ts, "history/salt", *salt));
    }
    return *make_history_dict(ts, dir / "work");
  }
  // Keyed by fact id with the whole written line as the value, so comparing two homes also catches
  // a fact that has the same id but a different time or data.
  std::map<std::string, std::string> facts() const {
    std::map<std::string, std::string> out;
    const std::vector<core::Fact> all = core::query_facts(ts, core::FactQuery{}).value();
    for (const core::Fact& f : all) out[f.id] = core::write_fact_line(f);
    return out;
  }
  // Reads the archive back by replaying every entry and keeps just the page hashes. As a set it
  // ignores fetch order and how pages were spread over sealed files, so a harvest done in many
  // passes can equal one done in a single pass.
  std::set<std::string> pages() const {
    auto archive = open_harvest_archive(home.archive_store_for_repo(kRepo), home.dict_store, 1);
    std::set<std::string> out;
    EXPECT_TRUE((*archive)->replay([](const Entry&) { return true; },
                                   [&](const Entry& e, std::string_view) {
                                     out.insert(e.sha);
                                     return ok();
                                   }));
    return out;
  }
};

// A clock that stands still but for the waits it is given: a forge budget's
// resets and cooling down pass exactly when the pass has waited them out.
struct StepClock {
  const uint64_t start_unix = core::now_unix_secs();
  const forge::MonoInstant start_mono = std::chrono::steady_clock::now();
  std::atomic<int64_t> waited_ns{0};

  // Whole seconds only: 1,900,000,000 ns waited reads as one second more. The monotonic side below
  // adds the full nanoseconds, and both come from the one counter, so they move together.
  uint64_t unix_now() const { return start_unix + static_cast<uint64_t>(waited_ns.load() / 1'000'000'000); }
  void advance(std::chrono::nanoseconds d) { waited_ns += d.count(); }
};

// Each closure holds a share of the clock, so it lives as long as the budget using it. The third
// is the budget's sleep: it returns at once, having moved both times forward.
forge::BudgetClock budget_clock_of(std::shared_ptr<StepClock> c) {
  return forge::BudgetClock{[c] { return c->unix_now(); },
                            [c] { return c->start_mono + std::chrono::nanoseconds(c->waited_ns.load()); },
                            [c](std::chrono::nanoseconds d) { c->advance(d); }};
}

// Zero is a real limit here and means no calls at all, not unlimited calls.
PassOptions with_budget(uint64_t calls) {
  PassOptions o;
  o.call_budget = calls;
  return o;
}

// The probe reads through the shared pointer at each call, so a test can change the free space
// after the options were built. The path asked about is ignored.
PassOptions with_free_bytes(std::shared_ptr<uint64_t> free) {
  PassOptions o;
  o.free_bytes = [free](const std::filesystem::path&) { return std::optional<uint64_t>(*free); };
  return o;
}

class HarvestPass : public ::testing::Test {
 protected:
  // Built once for the suite, while the fake GitHub is a member and so new for each test: a fault
  // answer set in one test cannot reach the next.
  static void SetUpTestSuite() { fixture = new testing::HistoryFixture(testing::make_history_fixture({})); }
  static void TearDownTestSuite() { delete fixture; }

  void SetUp() override {
    testing::load_history_fixture(gh, std::string(kRepo), *fixture);
    testing::write_test_ca(ca.path() / "ca.pem");
    // The null last argument leaves this client without a forge budget; the rate limit test builds
    // a second client that has one.
    forge = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()),
                                     nullptr);
    repo.name = kRepo;
    repo.clone_url = forge->clone_url(kRepo);
    // The HTTP client takes the CA as text, but git needs it as a file. The next two settings keep
    // the machine's own git configuration out of the clone. The count must match the numbered key
    // and value pairs: git ignores a pair 1 unless the count is raised to 2.
    repo.git_env = {{"GIT_SSL_CAINFO", (ca.path() / "ca.pem").string()},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_CONFIG_GLOBAL", "/dev/null"},
                    {"GIT_CONFIG_COUNT", "1"},
                    {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                    {"GIT_CONFIG_VALUE_0", "Authorization: Bearer " + gh.token()}};
    repo.forge = "github";
  }

  // Calling this again with the same Home is the next pass: progress carries over through what
  // that Home holds, while the options start afresh.
  Result<PassResult> pass(Home& h, PassOptions o = {}) { return run_harvest_pass(h.home, repo, forge, std::move(o)); }

  // Passes until one is complete; gives how many it took.
  int until_complete(Home& h, const std::function<PassOptions()>& options) {
    // The options are made anew for every pass, so each gets its own call budget or kill point. A
    // pass that returns an error counts as one more cut and is followed by another; the cap of 200
    // turns a harvest that never advances into a failure instead of a hang.
    for (int n = 1; n <= 200; ++n) {
      auto r = pass(h, options());
      if (r && r->complete) return n;
    }
    ADD_FAILURE() << "no pass completed";
    return 0;
  }

  static testing::HistoryFixture* fixture;
  testing::FakeGitHub gh;
  testing::TempDir ca{"hx-harvest-ca"};
  std::shared_ptr<forge::GithubClient> forge;
  PassRepo repo;
};
testing::HistoryFixture* HarvestPass::fixture = nullptr;

TEST_F(HarvestPass, OnePassHarvestsThePastAtItsTimesAndASecondAddsNothing) {
  Home h;
  auto first = pass(h);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->complete) << json(first->held).dump();
  EXPECT_EQ(first->derived.commits, fixture->commits);
  // These 70 are the 60 forge merges and the 10 closed without merging that are counted below.
  EXPECT_EQ(first->derived.prs, 70u);
  EXPECT_EQ(first->derived.ci, "actions");
  EXPECT_GT(first->derived.added, 0u);
  EXPECT_GT(first->pages["git:commits"], 0u);
  EXPECT_GT(first->bytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "work" / "acme__web.git"));  // the run is over: no clone

  std::map<std::string, size_t> kinds;
  size_t forge_landings = 0, durations = 0;
  const std::vector<core::Fact> all = core::query_facts(h.ts, core::FactQuery{}).value();
  for (const core::Fact& f : all) {
    EXPECT_EQ(f.source, "backfill");
    ++kinds[f.kind];
    if (f.kind == "landed" && core::fact_data_str(f, "how") == "forge_merge") {
      ++forge_landings;
      // The number leads back to the fixture's pull request, so the fact's time is checked against
      // the past and not against the time of the pass.
      const uint64_t number = *core::fact_data_u64(f, "number");
      EXPECT_EQ(f.at, *fixture->history.pulls.at(number).merged);  // at the time it merged
    }
    // Adds one only where the seconds are a number, so a test check without a duration makes the
    // total fall short of the fixture's list.
    if (f.kind == "ext_check" && core::fact_data_str(f, "check") == "test") durations += f.data["seconds"].is_number();
  }
  EXPECT_EQ(forge_landings, 60u);
  EXPECT_EQ(kinds["pr_closed"], 10u);
  EXPECT_EQ(kinds["pr_opened"], 70u);
  EXPECT_EQ(kinds["commit"], fixture->commits);
  EXPECT_EQ(kinds["touch"], 70u);
  EXPECT_EQ(kinds["ci_config"], 2u);
  EXPECT_EQ(durations, fixture->test_secs.size());

  auto second = pass(h);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->derived.added, 0u);
  // The second pass derives the whole archive again and finds each fact already there. Had the
  // first added 500 and skipped 3, the second must add 0 and skip 503.
  EXPECT_EQ(second->derived.skipped, first->derived.added + first->derived.skipped)
      << json(first->pages).dump() << " then " << json(second->pages).dump()
      << serialize_derive_counts(first->derived).dump() << " then " << serialize_derive_counts(second->derived).dump();

  // No person's name or address in anything the harvest wrote.
  std::vector<std::string> needles;
  for (const auto& p : fixture->people) needles.insert(needles.end(), {p.name, p.email});
  size_t files = 0;
  // The walk starts at the Home's root and so covers both the store and the work directory,
  // searching the bytes as they lie on disk.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(h.dir.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& n : needles) EXPECT_EQ(bytes.find(n), std::string::npos) << n << " in " << entry.path();
  }
  // Keeps the search from passing because there was nothing to search.
  EXPECT_GT(files, 5u);
}

TEST_F(HarvestPass, APassCutByAKillTheBudgetOrTheDiskGoesOnToTheSameArchiveAndFacts) {
  // The uncut reference. Its salt goes to each Home below, or the pseudonyms would differ and no
  // comparison could hold.
  Home whole;
  ASSERT_TRUE(pass(whole)->complete);
  const auto want_facts = whole.facts();
  const auto want_pages = whole.pages();

  // A fixed seed gives the same sequence of kill points on every run.
  std::mt19937 rng(42);
  {
    Home cut(whole.home.salt);
    auto pages_left = std::make_shared<int>(0);
    const int passes = until_complete(cut, [&] {
      *pages_left = static_cast<int>(rng() % 4);
      PassOptions o;
      // With 2 left, the first two polls say no and the third says kill; the count then goes below
      // zero, so later polls say kill too. A draw of 0 kills at the first poll.
      o.killed = [pages_left] { return (*pages_left)-- <= 0; };
      return o;
    });
    // Shows that the kills really cut the harvest, without which the equalities below would prove
    // little.
    EXPECT_GT(passes, 2);
    EXPECT_EQ(cut.pages(), want_pages);
    EXPECT_EQ(cut.facts(), want_facts);
  }
  {
    Home budget(whole.home.salt);
    // A spent budget is no error: the pass succeeds, is not complete and gives its reason in held.
    auto r = pass(budget, with_budget(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->held, std::vector<std::string>{"the API calls given are spent"});
    EXPECT_FALSE(r->complete);
    EXPECT_TRUE(r->calls.empty() || r->calls.begin()->second == 0);
    EXPECT_GT(until_complete(budget, [] { return with_budget(2); }), 1);
    EXPECT_EQ(budget.pages(), want_pages);
    EXPECT_EQ(budget.facts(), want_facts);
  }
  {
    Home disk(whole.home.salt);
    auto free = std::make_shared<uint64_t>(100'000);
    auto r = pass(disk, with_free_bytes(free));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->complete);
    ASSERT_FALSE(r->held.empty());
    // Only the part of the message that comes from the probe is compared, so the floor itself can
    // change without breaking this.
    EXPECT_TRUE(r->held[0].starts_with("the disk has 100000 bytes free, under the ")) << r->held[0];
    *free = uint64_t{1} << 40;
    // With 2^40 bytes free, a single pass finishes, so the one held by the disk left nothing that
    // blocks the next.
    EXPECT_EQ(until_complete(disk, [free] { return with_free_bytes(free); }), 1);
    EXPECT_EQ(disk.pages(), want_pages);
    EXPECT_EQ(disk.facts(), want_facts);
  }
}

TEST_F(HarvestPass, ForgeFaultsAreHeldWhatWasFetchedStaysAndTheNextPassGoesOn) {
  Home h;
  // A 500 on the second page of the CI runs; GraphQL answers of the wrong
  // shape, whatever the page size the changes stream lowers to.
  gh.answer_next("GET", "repos/acme/web/actions/runs?per_page=100&page=2", 500, R"({"message":"boom"})");
  // Stays in force until stop_answering, which must come before the next pass or that one would be
  // held as well. The checks stream also asks through GraphQL, so this one answer holds two
  // streams.
  gh.answer_every("POST", "graphql", 200, R"({"data":{"search":"oops"}})");
  auto r = pass(h);
  gh.stop_answering("POST", "graphql");
  // Faults of single streams do not fail the pass; they are listed in held and only keep it from
  // being complete.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->complete);
  std::string held = json(r->held).dump();
  EXPECT_NE(held.find("runs: GitHub GET repos/acme/web/actions/runs?per_page=100&page=2"), std::string::npos) << held;
  EXPECT_NE(held.find("changes: GitHub history: an answer with no data"), std::string::npos) << held;
  EXPECT_NE(held.find("checks: GitHub history: checks answered with no data"), std::string::npos) << held;
  EXPECT_EQ(r->pages["runs"], 1u);  // the first page stays
  EXPECT_FALSE(r->covered.ci);
  // From here on the counts cover the next pass alone.
  gh.clear_requests();
  auto next = pass(h);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_TRUE(next->complete) << json(next->held).dump();
  EXPECT_EQ(gh.count("GET", "repos/acme/web/actions/runs?per_page=100&page=1"), 0u);  // it goes on from page 2
  EXPECT_EQ(gh.count("GET", "repos/acme/web/actions/runs?per_page=100&page=2"), 1u);

  // A rate limit: the stream holds it; the next pool waits out its reset
  // (and the cooling down it brings) and completes. The forge's budget and
  // the pass's waits share one clock of the test's, moved only by the waits.
  auto clock = std::make_shared<StepClock>();
  auto clocked = forge::github_with_roots(
      gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()),
      forge::attach_forge_budget(forge::new_forge_budget(forge::github_hourly_calls, std::nullopt, budget_clock_of(clock)),
                                 gh.api_root(), gh.token()));
  const auto clocked_pass = [&](Home& home) {
    PassOptions o;
    // The pass sleeps on the same clock the budget reads. With a real sleep the budget's time
    // would stand still and its reset would never come.
    o.sleep = [clock](std::chrono::nanoseconds d) { clock->advance(d); };
    return run_harvest_pass(home.home, repo, clocked, std::move(o));
  };
  Home limited;
  gh.answer_next("POST", "graphql", 403, R"({"message":"API rate limit exceeded"})",
                 {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-resource", "graphql"},
                  {"x-ratelimit-reset", std::to_string(clock->unix_now() + 1)}});
  auto held_back = clocked_pass(limited);
  ASSERT_TRUE(held_back);
  EXPECT_FALSE(held_back->complete);
  EXPECT_NE(json(held_back->held).dump().find("changes: "), std::string::npos) << json(held_back->held).dump();
  auto waited_out = clocked_pass(limited);
  ASSERT_TRUE(waited_out) << waited_out.error().to_string();
  EXPECT_TRUE(waited_out->complete) << json(waited_out->held).dump();
  // The reset was set one second ahead of a clock that only waits can move, so completing takes at
  // least 1,000,000,000 ns of waiting.
  EXPECT_GE(clock->waited_ns.load(), 1'000'000'000);
}

}  // namespace halvorix::harvest::pass_test
