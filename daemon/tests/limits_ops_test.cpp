// The ops of limits and budgets through the call path: the limits a live
// forge client reports beside the overrides, the tenant's and the install's
// overrides files, a repo's daily caps, the agents' daily budget and the
// agent hosts that call the tenant.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "daemon/costs/limits.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/agent_records.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/agent_budget.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/stub_forge.hpp"

namespace halvorix::daemon::limits_ops_test {
namespace {

using json = nlohmann::json;
using op_fixture::holder;

// A forge whose usage answer the test sets.
class ReportingForge : public halvorix::testing::StubForge {
 public:
  // The report is fixed for the life of the stub; `nullopt` makes it a client that reports no
  // pools, as for the Gitea repo.
  explicit ReportingForge(std::optional<json> report) : report_(std::move(report)) {}
  std::optional<json> budget_report() override { return report_; }

 private:
  std::optional<json> report_;
};

// Runs ops as the tenant "acme" against a `TenantService` whose forge clients are stubs, so the
// pools in the `limits` view come from `github_report` and not from a network call.
class LimitsOps : public op_fixture::AcmeOpsTest {
 protected:
  // The home has to be open before the service is built from its path and store, and `ctx` comes
  // last because it carries the finished service.
  void SetUp() override {
    open_acme("hx-limits-ops");
    // The GitHub repos' client reports its pools; the Gitea client reports
    // none, as Gitea's does.
    ForgeClientFactory factory = [this](const Repo& repo, bool, const std::optional<std::string>&) {
      // The stub is picked by the forge variant saved with the repo. `github_report` is read when
      // a client is made, so a change to it reaches only clients made later.
      const bool gitea = std::holds_alternative<GiteaForge>(repo.forge);
      return Result<ForgeConnection>(ForgeConnection{
          std::make_shared<ReportingForge>(gitea ? std::nullopt : std::optional<json>(github_report)), {}});
    };
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home.path, home.store, factory);
    ctx = OpContext{service, home.secrets, CallerVia::token};
  }
  // Registers a repo for the tenant through the registry, not through an op. A failed ASSERT here
  // returns from `add` only; the calling test runs on.
  void add(const std::string& name, ForgeKind forge) {
    auto repo = new_repo(name);
    ASSERT_TRUE(repo);
    repo->forge = std::move(forge);
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
  }
  // Calls with both scopes, since the setting ops need `manage`: with `read` alone `set_limits`
  // answers 403.
  op_fixture::Answered as_manager(std::string_view op, const json& args = json::object()) {
    return call_as(holder({TokenScope::manage, TokenScope::read}), op, args);
  }

  // A quarter of the core pool is left, so the view must show 15000 × (1 − 0.25) = 11250 used. The
  // null graphql limit is a pool whose size is not known yet.
  json github_report = {{"limit", {{"core", 15000}, {"graphql", nullptr}}}, {"left", {{"core", 0.25}}}};
};

TEST_F(LimitsOps, TheViewShowsOverridesAndWhatTheLiveClientReports) {
  add("acme/app", GithubForge{});
  add("acme/gt", GiteaForge{"https://gitea.example.com"});
  auto set = as_manager("set_limits", {{"text", "limits:\n- {provider: github, account: bob, kind: rest_per_hour, "
                                                "value: 800}\n- {provider: gitea, kind: rest_per_hour, value: 600}\n"}});
  ASSERT_EQ(set.status, 200) << set.body.dump();
  // An override given without an account comes back with the empty account, not with the tenant's
  // name.
  EXPECT_EQ(set.body, json::parse(R"({"limits":[{"provider":"github","account":"bob","kind":"rest_per_hour","value":800},
                                                {"provider":"gitea","account":"","kind":"rest_per_hour","value":600}]})"));

  auto view = call_as(holder({TokenScope::read}), "limits");
  ASSERT_EQ(view.status, 200) << view.body.dump();
  EXPECT_EQ(view.body["tenant"], "acme");
  EXPECT_EQ(view.body["standards"], json({{"effective", "2026-10-12"}, {"version", "2026-10-12.1"}}));
  const json& rows = view.body["limits"];
  // GitHub's 8 limits are listed twice, for acme and for bob, whom an override names: 16 rows. The
  // other terms are gitea 1, brindlow 5, hetzner 2, aws 3 and agent-zazo 2, listed once, which
  // makes 29.
  ASSERT_EQ(rows.size(), 16u + 1 + 5 + 2 + 3 + 2) << rows.dump();
  EXPECT_EQ(rows[0]["source"], "observed");
  EXPECT_EQ(rows[0]["value"], 15000);
  EXPECT_EQ(rows[0]["left"], 0.25);
  EXPECT_EQ(rows[0]["used"], 11250);
  // A pool the client has not learned yet stays the standard.
  EXPECT_EQ(rows[1]["source"], "standard");
  // Rows 0 to 7 are acme's, so row 8 is bob's first kind, `rest_per_hour`. The live report belongs
  // to acme's account, hence bob's row has a value but no part left.
  EXPECT_EQ(rows[8]["account"], "bob");
  EXPECT_EQ(rows[8]["source"], "override");
  EXPECT_EQ(rows[8]["value"], 800);
  EXPECT_TRUE(rows[8]["left"].is_null());

  // The accountless override of 600 applies to acme's own row. Nothing is known to be used,
  // because the Gitea stub reports no pools.
  auto gitea = call_as(holder({TokenScope::read}), "limits", {{"provider", "gitea"}});
  ASSERT_EQ(gitea.body["limits"].size(), 1u) << gitea.body.dump();
  EXPECT_EQ(gitea.body["limits"][0]["value"], 600);
  EXPECT_EQ(gitea.body["limits"][0]["name"], "Gitea or Forgejo (forge)");
  EXPECT_TRUE(gitea.body["limits"][0]["used"].is_null());
  // An unknown provider is an empty list, not an error.
  auto none = call_as(holder({TokenScope::read}), "limits", {{"provider", "nope"}});
  EXPECT_EQ(none.body["limits"], json::array());
  EXPECT_EQ(none.body["tenant"], "acme");

  // The install's overrides, set by the operator, apply unless the tenant's
  // own say otherwise; a bad install file fails the view, never falls back.
  ASSERT_TRUE(set_install_limits(home.path, "limits:\n- {provider: github, kind: search_per_minute, value: 9}\n"));
  // Row 2 is GitHub's `search_per_minute`, which the tenant's overrides leave alone, so the
  // install's 9 comes through.
  EXPECT_EQ(call_as(holder({TokenScope::read}), "limits").body["limits"][2]["value"], 9);
  // Written straight to disk because `set_install_limits` refuses a text with an unknown limit.
  // The temporary stream closes at the end of the statement, so the next call reads the whole
  // text.
  std::ofstream(home.path / "limits.yaml") << "limits:\n- {provider: github, kind: gone, value: 1}\n";
  auto broken = call_as(holder({TokenScope::read}), "limits");
  EXPECT_EQ(broken.status, 400) << broken.body.dump();
  EXPECT_EQ(broken.body["error"], "limits.yaml: no limit `gone` of provider `github`");
}

// A text is checked before it is stored: after each refusal the earlier text must still be there,
// byte for byte. A missing `text` is an error, while an empty one is a valid value that clears the
// overrides.
TEST_F(LimitsOps, SetLimitsChecksFirstAndTakesTheEmptyText) {
  const std::string kept = "limits:\n- {provider: aws, kind: describe_per_second, value: 5}\n";
  ASSERT_EQ(as_manager("set_limits", {{"text", kept}}).status, 200);
  struct Case {
    json args;
    const char* error;
  } refused[] = {
      {json{{"text", "limits: [{provider: github, kind: nope, value: 1}]"}}, "no limit `nope` of provider `github`"},
      {json{{"text", "limits: [{provider: github, kind: rest_per_hour, value: -1}]"}}, "limits file: "},
      {json::object(), "`text` is required"},
  };
  for (const Case& c : refused) {
    auto r = as_manager("set_limits", c.args);
    EXPECT_EQ(r.status, 400) << c.args.dump();
    // Only the start is compared, since the parser's own detail follows the `limits file: `
    // prefix.
    EXPECT_TRUE(r.body.value("error", "").starts_with(c.error)) << r.body.dump();
    EXPECT_EQ(read_tenant_limits_text(ts()).value(), kept);
  }
  // The argument is one a manager may send, as the next call shows, so the 403 comes from the
  // missing scope alone.
  EXPECT_EQ(call_as(holder({TokenScope::read}), "set_limits", {{"text", ""}}).status, 403);
  auto cleared = as_manager("set_limits", {{"text", ""}});
  ASSERT_EQ(cleared.status, 200) << cleared.body.dump();
  EXPECT_EQ(cleared.body, json({{"limits", json::array()}}));
  EXPECT_EQ(read_tenant_limits_text(ts()).value(), "");
}

// A measure left out of the call keeps its stored value, and minutes are cut to a whole number,
// not rounded: 90.7 becomes 90.
TEST_F(LimitsOps, SetBudgetKeepsWhatIsNotGivenAndDropsTheMinutesFraction) {
  add("acme/app", GithubForge{});
  auto first = as_manager("set_budget", {{"repo", "acme/app"}, {"dollars", 2.5}, {"minutes", 90.7}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["repo"], "acme/app");
  EXPECT_EQ(first.body["budget"], json({{"dollars", 2.5}, {"minutes", 90}}));
  // A number sent as text is taken too. Only the minutes change, from 90 to 30; the 2.5 dollars
  // stay.
  auto minutes_only = as_manager("set_budget", {{"repo", "acme/app"}, {"minutes", "30"}});
  ASSERT_EQ(minutes_only.status, 200) << minutes_only.body.dump();
  EXPECT_EQ(minutes_only.body["budget"], json({{"dollars", 2.5}, {"minutes", 30}}));
  struct Case {
    json args;
    int status;
    const char* error;
  } refused[] = {
      {json{{"repo", "acme/app"}, {"minutes", -1}}, 400, "minutes are 0 or more"},
      {json{{"repo", "acme/app"}, {"minutes", "soon"}}, 400, "`minutes` is a number"},
      {json{{"repo", "acme/app"}, {"dollars", "lots"}}, 400, "`dollars` is a number"},
      {json{{"dollars", 1}}, 400, "`repo` is required"},
      {json{{"repo", "acme/nope"}, {"dollars", 1}}, 404, "acme/nope is not registered"},
  };
  for (const Case& c : refused) {
    auto r = as_manager("set_budget", c.args);
    EXPECT_EQ(r.status, c.status) << c.args.dump() << r.body.dump();
    EXPECT_TRUE(r.body.value("error", "").starts_with(c.error)) << r.body.dump();
  }
  // Read back from the registry, to show that the refused calls left the last good budget of 2.5
  // dollars and 30 minutes in place.
  auto stored = find_repo(ts(), "acme/app").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->budget, (DayBudget{2.5, 30}));
}

// A measure of 0 or less is removed from the file, tokens lose their fraction (2.7 is stored as 2)
// and a count too large for 64 bits stops at the largest one (1e30). Keys the call does not name
// survive, such as `attempts_per_day`. A `budget` or a whole file that is valid JSON but no object
// is replaced by one.
TEST_F(LimitsOps, SetAgentBudgetEditsOnlyItsMeasuresAndNeverABrokenFile) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    json args;
    json stored;
  } cases[] = {
      {std::nullopt, {{"dollars", 5}}, {{"budget", {{"dollars", 5.0}}}}},
      {R"({"budget":{"dollars":5,"tokens":100000}})", {{"tokens", 0}}, {{"budget", {{"dollars", 5}}}}},
      {R"({"budget":{"dollars":5,"tokens":100000}})", {{"dollars", 0}}, {{"budget", {{"tokens", 100000}}}}},
      {R"({"budget":{"dollars":5}})", {{"dollars", -2}}, {{"budget", json::object()}}},
      {std::nullopt, {{"tokens", 2.7}}, {{"budget", {{"tokens", 2}}}}},
      {R"({"budget":{"tokens":9}})", {{"tokens", -3}}, {{"budget", json::object()}}},
      {std::nullopt, {{"tokens", 1e30}}, {{"budget", {{"tokens", UINT64_MAX}}}}},
      {R"({"budget":"lots","attempts_per_day":4})", {{"tokens", 7}},
       {{"budget", {{"tokens", 7}}}, {"attempts_per_day", 4}}},
      {R"([1,2])", {{"dollars", 1.5}}, {{"budget", {{"dollars", 1.5}}}}},
      {R"({"budget":{"dollars":3},"attempts_per_day":2})", json::object(),
       {{"budget", {{"dollars", 3}}}, {"attempts_per_day", 2}}},
  };
  // Every case first writes or removes the agents file, so none depends on what the case before it
  // left.
  for (const Case& c : cases) {
    if (c.file) ASSERT_TRUE(seam::store_write(ts(), kAgentsKey, *c.file));
    else ASSERT_TRUE(seam::store_remove(ts(), kAgentsKey));
    auto r = as_manager("set_agent_budget", c.args);
    ASSERT_EQ(r.status, 200) << c.args.dump() << " " << r.body.dump();
    auto text = seam::store_read(ts(), kAgentsKey).value();
    ASSERT_TRUE(text);
    // Compared as parsed JSON, so the order of keys does not matter here; the layout has its own
    // check below.
    EXPECT_EQ(json::parse(*text), c.stored) << c.file.value_or("(none)") << " " << c.args.dump();
    EXPECT_TRUE(text->starts_with("{\n  \"")) << *text;  // pretty, two spaces
  }
  // Text that does not parse is different from JSON of the wrong shape: the op fails and leaves
  // the bytes as they are, so a damaged file is not overwritten with a fresh budget.
  ASSERT_TRUE(seam::store_write(ts(), kAgentsKey, "{\"budget\": "));
  auto broken = as_manager("set_agent_budget", {{"dollars", 1}});
  EXPECT_NE(broken.status, 200);
  EXPECT_TRUE(broken.body.value("error", "").starts_with("parsing config/agents.json: ")) << broken.body.dump();
  EXPECT_EQ(seam::store_read(ts(), kAgentsKey).value(), std::optional<std::string>("{\"budget\": "));
}

// Joins two records: the calls noted for each host and the open work by its `claimed_by`.
TEST_F(LimitsOps, AgentsListsEachHostWithTheWorkItHolds) {
  EXPECT_EQ(call_as(holder({TokenScope::read}), "agents").body, json::array());
  // Two calls by bot-a, at 100 and 160, must fold into one entry with first 100, last 160, two
  // calls and the later op.
  ASSERT_TRUE(note_agent_host(ts(), "bot-a", std::nullopt, "claim", 100));
  ASSERT_TRUE(note_agent_host(ts(), "bot-a", std::nullopt, "report", 160));
  ASSERT_TRUE(note_agent_host(ts(), "bot-b", std::nullopt, "work", 120));
  // Builds open work that differs only in its branch and its claimant; without a claimant nobody
  // holds it.
  auto held = [](std::string from, std::optional<std::string> by) {
    Work w;
    w.repo = "acme/app";
    w.from = std::move(from);
    w.to = "main";
    w.head = "h1";
    w.claimed_by = std::move(by);
    return w;
  };
  for (const Work& w : {held("fix-1", "bot-a"), held("fix-2", std::nullopt), held("fix-3", "bot-a")})
    ASSERT_TRUE(write_open_work(ts(), w));
  auto listed = call_as(holder({TokenScope::read}), "agents");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  ASSERT_EQ(listed.body.size(), 2u) << listed.body.dump();
  const json& a = listed.body[0];
  EXPECT_EQ(a["who"], "bot-a");
  EXPECT_EQ(a["first"], 100);
  EXPECT_EQ(a["last"], 160);
  EXPECT_EQ(a["calls"], 2);
  EXPECT_EQ(a["last_op"], "report");
  // `fix-2` has no claimant and so shows up under neither host.
  EXPECT_EQ(a["holds"], json::parse(R"([{"repo":"acme/app","from":"fix-1"},{"repo":"acme/app","from":"fix-3"}])"));
  EXPECT_EQ(listed.body[1]["who"], "bot-b");
  // A host that has called but claimed nothing is still listed, with an empty list and not null.
  EXPECT_EQ(listed.body[1]["holds"], json::array());
}

}  // namespace
}  // namespace halvorix::daemon::limits_ops_test
