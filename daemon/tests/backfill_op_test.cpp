// The `backfill` op over a repo with a past on the fake GitHub: it
// harvests and derives, appends its index line, a second call adds nothing
// and starts from what the first covered; and after it the brain's guesses
// of the repo's check durations are closer to the runs that come next.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "brain/baseline.hpp"
#include "core/clock.hpp"
#include "core/facts_query.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/facts/history_op.hpp"
#include "daemon/registry.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "forge/github_client.hpp"
#include "testing/eventually.hpp"
#include "testing/history_fixture.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::daemon::backfill_op_test {

using nlohmann::json;
using op_fixture::holder;

class BackfillOp : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    fixture = testing::make_history_fixture({});
    testing::load_history_fixture(gh, "acme/web", fixture);
    testing::write_test_ca(ca.path() / "ca.pem");
    open_acme("hx-backfill-op");
    const std::string ca_file = (ca.path() / "ca.pem").string();
    service = std::make_shared<TenantService>(
        *seam::parse_tenant_id("acme"), home.path, home.store,
        [this, ca_file](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
          ForgeConnection c;
          c.forge = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                             forge::direct_transport(gh.ca_pem()), nullptr);
          c.git_env = {{"GIT_SSL_CAINFO", ca_file},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_COUNT", "1"},
                       {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                       {"GIT_CONFIG_VALUE_0", "Authorization: Bearer " + gh.token()}};
          return c;
        });
    ctx = OpContext{service, home.secrets, CallerVia::token};
    auto repo = new_repo("acme/web");
    ASSERT_TRUE(repo);
    repo->forge = GithubForge{gh.api_root()};
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
  }
  json backfill(json args) {
    args["repo"] = "acme/web";
    auto a = call_as(holder({TokenScope::operate}), "backfill", args);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }

  // The last line of the history index, as the pass wrote it.
  json last_index_line() {
    auto bytes = seam::store_read(ts(), facts::kHistoryIndexKey);
    if (!bytes || !*bytes) return nullptr;
    std::string_view text = **bytes;
    while (text.ends_with('\n')) text.remove_suffix(1);
    return json::parse(text.substr(text.rfind('\n') + 1));
  }

  testing::HistoryFixture fixture;
  testing::FakeGitHub gh;
  testing::TempDir ca{"hx-backfill-ca"};
};

// The median guess of a baseline for the fixture's "test" check, in seconds.
double median_guess(const brain::BaselineModel& m, std::optional<double> quote) {
  brain::RunQuestion q;
  q.repo = "acme/web";
  q.check = "test";
  auto a = m.guess(brain::DecisionType::duration, q, brain::ModelSeed{});
  if (a && *a) {
    if (auto* s = std::get_if<brain::SpreadAnswer>(&(*a)->kind)) return std::exp(s->q.q50);
    if (auto* s = std::get_if<brain::SecondsAnswer>(&(*a)->kind)) return s->secs;
  }
  return quote.value_or(0);
}

TEST_F(BackfillOp, HarvestsOnceAndTheBrainLearnsThePast) {
  const json first = backfill({});
  EXPECT_EQ(first["repo"], "acme/web");
  EXPECT_EQ(first["complete"], true) << last_index_line().dump();
  EXPECT_GT(first["derived"]["added"].get<uint64_t>(), 0u);
  EXPECT_EQ(first["derived"]["prs"], 70);
  EXPECT_EQ(first["schema"], 1);
  const json covered = first["covered"];
  EXPECT_TRUE(covered["git"].is_number() && covered["lifecycle"].is_number() && covered["ci"].is_number());

  const json second = backfill({});
  EXPECT_EQ(second["derived"]["added"], 0) << second.dump();
  // The index says how far each family is covered: the next call goes on
  // from the latest run.
  const auto last = facts::read_last_coverage(ts(), "acme/web");
  EXPECT_EQ(last.covered.lifecycle, second["covered"]["lifecycle"].get<uint64_t>());
  EXPECT_GE(*last.covered.lifecycle, covered["lifecycle"].get<uint64_t>());

  // Derived again from the archive alone: nothing new, nothing fetched.
  gh.clear_requests();
  const json derived = backfill({{"derive", true}});
  EXPECT_EQ(last_index_line()["pages"], json::object());
  EXPECT_EQ(last_index_line()["calls"], json::object());
  EXPECT_EQ(derived["derived"]["added"], 0);
  EXPECT_EQ(gh.requests().size(), 0u);

  // The brain's guesses of the "test" check, before and after it learns
  // the backfilled facts, against the runs that came after the harvested
  // past. Before, it has only the backend's quote.
  const double quote = 600;
  brain::BaselineModel before, after;
  const std::vector<core::Fact> all = core::query_facts(ts(), core::FactQuery{}).value();
  for (const core::Fact& f : all) after.learn(f);
  const double guess_before = median_guess(before, quote), guess_after = median_guess(after, quote);
  double err_before = 0, err_after = 0;
  for (uint64_t secs : fixture.tail_secs) {
    err_before += std::abs(guess_before - double(secs));
    err_after += std::abs(guess_after - double(secs));
  }
  err_before /= double(fixture.tail_secs.size());
  err_after /= double(fixture.tail_secs.size());
  std::printf("duration guesses for acme/web test over %zu held-out runs: mean error %.0f s before the backfill "
              "(the quote), %.0f s after (median guess %.0f s)\n",
              fixture.tail_secs.size(), err_before, err_after, guess_after);
  EXPECT_LT(err_after, err_before / 4);
}

TEST_F(BackfillOp, TheHandBookedFactAndItsRefusal) {
  auto a = call_as(holder({TokenScope::operate}), "fact", {{"why", "bypassed the queue"}, {"at", 100}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  auto facts = *core::query_facts(ts(), core::FactQuery{});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].kind, "intervention");
  EXPECT_EQ(facts[0].actor, "ann");
  EXPECT_EQ(facts[0].source, "operator");
  EXPECT_TRUE(facts[0].known_at.has_value());
  EXPECT_EQ(call_as(holder({TokenScope::operate}), "fact", json::object()).status, 400);
}

TEST_F(BackfillOp, InTheBackgroundOnePassRunsPerRepoAndAFailedOneIsAHealWithoutAnIndexLine) {
  service->heals = std::make_shared<HealLog>();
  service->event_threads_started = true;
  auto index_lines = [&] {
    auto bytes = seam::store_read(ts(), facts::kHistoryIndexKey);
    size_t n = 0;
    if (bytes && *bytes)
      for (char c : **bytes) n += c == '\n';
    return n;
  };
  auto failed = [&] {
    std::vector<Heal> out;
    for (Heal& h : failed_heals(*service->heals, ts(), core::now_unix_secs()))
      if (h.kind == "backfill.failed") out.push_back(std::move(h));
    return out;
  };

  // A pass that cannot make its work folder fails on its thread.
  std::ofstream(service->home / "history-work") << "in the way\n";
  EXPECT_EQ(backfill({})["started"], true);
  ASSERT_TRUE(testing::eventually([&] { return !failed().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(failed()[0].subject, "acme/web");
  EXPECT_NE(failed()[0].detail.find("history-work"), std::string::npos) << failed()[0].detail;
  EXPECT_EQ(index_lines(), 0u);
  std::filesystem::remove(service->home / "history-work");

  // While a pass runs (its clone held by the forge), a second is refused.
  gh.hang_every("GET", "/acme/web.git");
  ASSERT_TRUE(testing::eventually([&] { return backfill({})["started"] == true; }, std::chrono::seconds(30)));
  ASSERT_TRUE(testing::eventually([&] { return gh.count("GET", "/acme/web.git") > 0; }, std::chrono::seconds(60)));
  const json again = backfill({});
  EXPECT_EQ(again["started"], false);
  EXPECT_EQ(again["why"], "a backfill of this repo is already running");
  gh.stop_answering("GET", "/acme/web.git");
  ASSERT_TRUE(testing::eventually([&] { return index_lines() == 1; }, std::chrono::seconds(120)));
  EXPECT_EQ(last_index_line()["repo"], "acme/web");

  // The pass ended: the next one starts, and its line comes last.
  ASSERT_TRUE(testing::eventually([&] { return backfill({})["started"] == true; }, std::chrono::seconds(30)));
  ASSERT_TRUE(testing::eventually([&] { return index_lines() == 2; }, std::chrono::seconds(120)));
  EXPECT_EQ(last_index_line()["complete"], true);
  EXPECT_EQ(failed().size(), 1u);
}

}  // namespace halvorix::daemon::backfill_op_test
