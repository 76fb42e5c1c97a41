// The rows of the `costs` and `spend` answers, read through the ops.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/registry.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/stub_forge.hpp"

namespace halvorix::daemon::cost_ops_test {
namespace {

using json = nlohmann::json;

// Every test starts on a freshly opened `acme` tenant and fills its ledger through `book`, so the
// ops under test read stored records and not values handed to them.
class CostOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-cost-ops"); }
  // The end time is derived from the start and the minutes, so a record booked for 2 minutes ends
  // 120 seconds after it starts. A failed append ends only this helper, since ASSERT returns from
  // the function it stands in.
  void book(std::string repo, core::SizeClass size, uint64_t started, uint64_t minutes, uint64_t cost,
            bool elastic = false, std::optional<core::Waste> waste = std::nullopt) {
    core::Record r;
    r.id = fmt::format("r-{}", ++n);
    r.tenant = ts().tenant;
    r.repo = std::move(repo);
    r.move = "feat";
    r.check = "unit";
    r.backend = "pool";
    r.size = size;
    r.started = started;
    r.ended = started + minutes * 60;
    r.minutes = minutes;
    r.cost_actual = cost;
    r.waste = waste;
    // A job is what puts a record in the elastic view: the test below books three records and only
    // the two with a job are counted there.
    if (elastic) {
      core::Job job;
      job.id = fmt::format("j{}", n);
      r.job = job;
    }
    ASSERT_TRUE(core::append_usage_record(ts(), r));
  }
  // Counts the bookings of one test, which keeps the record and job ids distinct.
  int n = 0;
};

TEST_F(CostOps, SpendAndCostRowsShareTheirShapeAndCountEveryFigure) {
  const uint64_t now = core::now_unix_secs();
  // Rounding down to the full hour keeps all three starts within one clock hour, whatever the time
  // of the run. The expected peak of 2 jobs per hour depends on that.
  const uint64_t hour = now - now % 3600;
  book("b/web", core::SizeClass::small, hour, 2, 200, true);
  book("b/web", core::SizeClass::small, hour + 1, 1, 100, true, core::Waste::infra);
  book("B/api", core::SizeClass::large, hour + 2, 3, 0);
  const auto reader = op_fixture::holder({TokenScope::read});
  auto spend = call_as(reader, "spend");
  ASSERT_EQ(spend.status, 200) << spend.body;
  const json& rows = spend.body["rows"];
  ASSERT_EQ(rows.size(), 2u);  // by repo first: a capital before a small letter
  EXPECT_EQ(rows[0]["repo"], "B/api");
  // Comparing the whole object also fails on an added or missing figure. A repo that cost nothing
  // still gets its row.
  EXPECT_EQ(rows[0]["rollup"], (json{{"minutes", 3}, {"saved_minutes", 0}, {"runs", 1}, {"hits", 0},
                                     {"waste_minutes", 0}, {"agent_attempts", 0}, {"cost_actual", 0}}));
  EXPECT_EQ(rows[1]["rollup"]["waste_minutes"], 1);
  const json& elastic = spend.body["view"]["elastic"];
  ASSERT_EQ(elastic.size(), 1u);
  json one = elastic[0];
  one.erase("backend");  // shown by the backends' own names; this one is gone
  // The two elastic records add up: 2 + 1 minutes and 200 + 100 in cost.
  EXPECT_EQ(one, (json{{"jobs", 2}, {"billed_minutes", 3}, {"cost_actual", 300}, {"peak_jobs_per_hour", 2}}));
  // Only the second record carries a waste class, so its minute and its 100 are all that is
  // listed.
  EXPECT_EQ(spend.body["view"]["compute"]["wasted"]["by_class"],
            (json{{{"class", "infra"}, {"runs", 1}, {"minutes", 1}, {"cost_actual", 100}}}));

  auto costs = call_as(reader, "costs", {{"days", 1}});
  ASSERT_EQ(costs.status, 200) << costs.body;
  // The days run oldest first, so the last one is the newest.
  const json& day = costs.body["by_day"].back();
  EXPECT_EQ(day["cost"], day["cost_actual"].get<uint64_t>() + day["cost_reference"].get<uint64_t>());
  for (const char* key : {"day", "runs", "hits", "agent_attempts", "minutes", "cost_actual", "cost_reference", "cost"})
    EXPECT_TRUE(day.contains(key)) << key;
  const json& spent = costs.body["spend"]["rows"];
  ASSERT_EQ(spent.size(), 2u);
  EXPECT_EQ(spent[0]["rollup"].size(), 7u);
  EXPECT_EQ(spent[0]["repo"], "B/api");
}

// A forge that keeps an API budget.
class BudgetForge : public testing::StubForge {
 public:
  std::optional<json> budget_report() override { return json{{"left", 0.75}, {"per_hour", {{"calls", 12}}}}; }
};

// `api_usage` names every repo: its budget, or why it has no client; a
// repo in shadow is asked through a guest client.
TEST_F(CostOps, ApiUsageAnswersEveryRepoAndKeepsGoingPastOneWithoutAClient) {
  // Notes each repo the connector is asked for and whether as a guest, to be compared with the
  // shadow flags at the end.
  std::vector<std::pair<std::string, bool>> asked;
  service = std::make_shared<TenantService>(
      *seam::parse_tenant_id("acme"), home.path, home.store,
      [&](const Repo& repo, bool guest, const std::optional<std::string>&) -> Result<ForgeConnection> {
        asked.emplace_back(repo.repo, guest);
        if (repo.repo == "acme/broken") return fail("no token for {}", repo.repo);
        return ForgeConnection{std::make_shared<BudgetForge>(), {}};
      });
  // The context holds the service too, so it is built again around the new one.
  ctx = OpContext{service, home.secrets, CallerVia::token};
  for (const char* name : {"acme/broken", "acme/shadowed", "acme/web"}) {
    auto repo = new_repo(name);
    ASSERT_TRUE(repo);
    // The view makes this a comparison of text; two bare `const char*` would compare addresses.
    repo->shadow = std::string_view(name) == "acme/shadowed";
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
  }
  auto usage = call_as(op_fixture::holder({TokenScope::read}), "api_usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  ASSERT_EQ(usage.body.size(), 3u) << usage.body;
  EXPECT_EQ(usage.body["acme/broken"]["guest"], false);
  // The default turns a missing error into an empty text, so the check fails with the body
  // printed. Searching for the message leaves room for words around it.
  EXPECT_NE(usage.body["acme/broken"]["usage"].value("error", "").find("no token for acme/broken"), std::string::npos)
      << usage.body;
  EXPECT_EQ(usage.body["acme/shadowed"]["guest"], true);
  EXPECT_EQ(usage.body["acme/web"]["usage"]["left"], 0.75) << usage.body;
  EXPECT_EQ(usage.body["acme/web"]["guest"], false);
  for (const auto& [repo, guest] : asked) EXPECT_EQ(guest, repo == "acme/shadowed") << repo;
}

}  // namespace
}  // namespace halvorix::daemon::cost_ops_test
