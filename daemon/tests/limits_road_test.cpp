// The built daemon with a priced local backend and a repo on the fake
// GitHub: the tenant's limit overrides are in force in the `limits` view,
// and a repo whose daily budget is spent holds its next change, saying why,
// while the change it ran before stays judged.

#include <fstream>

#include "bound/http.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {
namespace {

class LimitsRoadTest : public CheckJobsRoadTest {
 protected:
  // `halvorix call --tenant acme <words>`, its answer as JSON.
  json call(const std::vector<std::string>& words) {
    std::vector<std::string> args{"call", "--tenant", "acme"};
    args.insert(args.end(), words.begin(), words.end());
    const bound::Finished done = halvorix(args);
    auto parsed = json::parse(done.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << done.out << done.err;
    return parsed;
  }
  // One tools/call over MCP on the daemon's listener with the tenant's own
  // token: its structured content.
  json mcp_tool(const std::string& tool, const json& args) {
    auto run = parse_run_file(slurp(run_file_path(home())));
    EXPECT_TRUE(run);
    if (!run) return json();
    const std::string token = run->tenants.at("acme");
    const auto post = [&](const json& body, std::optional<std::string> version) {
      auto req = bound::http_request(bound::bounded_http_agent(30s), "POST", run->url + "/mcp");
      req.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
      if (version) req.headers.emplace_back("MCP-Protocol-Version", *version);
      auto answer = bound::bounded_http_request_text(req, body.dump());
      EXPECT_TRUE(answer) << answer.error().to_string();
      return answer ? json::parse(answer->body, nullptr, false) : json();
    };
    const json init = post({{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "initialize"},
                            {"params",
                             {{"protocolVersion", "2025-06-18"},
                              {"capabilities", json::object()},
                              {"clientInfo", {{"name", "limits-road"}, {"version", "1"}}}}}},
                           std::nullopt);
    const std::string version = init["result"].value("protocolVersion", "2025-06-18");
    const json r = post(
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}},
        version);
    EXPECT_EQ(r["result"].value("isError", true), false) << tool << ": " << r.dump().substr(0, 600);
    return r["result"].value("structuredContent", json());
  }
};

TEST_F(LimitsRoadTest, OverridesApplyAndASpentBudgetHoldsNewWorkWithItsReason) {
  // Every started minute on the machine costs a cent.
  backends(2, true, "    price_per_min: 0.01\n");
  const std::string file = fmt::format("to: main\nchecks:\n  lint: {{run: 'sleep 1; echo \"$HALVORIX_FROM\" >> {}'}}\n",
                                       log.string());
  add_repo("acme/app", {{"one", file}, {"two", file}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();

  // The tenant's override is the value in force for its own account.
  const json set = call({"set_limits", "--text",
                         "limits:\n- {provider: github, kind: search_per_minute, value: 12}\n"
                         "- {provider: brindlow, account: byo, kind: concurrent_jobs, value: 4}\n"});
  ASSERT_EQ(set["limits"].size(), 2u) << set.dump();
  const json shown = call({"limits", "--provider", "github"});
  ASSERT_TRUE(shown["limits"].is_array()) << shown.dump();
  json search;
  for (const json& row : shown["limits"])
    if (row["kind"] == "search_per_minute" && row["account"] == "acme") search = row;
  EXPECT_EQ(search.value("value", 0), 12) << shown.dump();
  EXPECT_EQ(search.value("source", ""), "override") << shown.dump();
  // The same through MCP.
  const json by_mcp = mcp_tool("limits", {{"provider", "brindlow"}});
  ASSERT_TRUE(by_mcp["limits"].is_array()) << by_mcp.dump();
  EXPECT_EQ(by_mcp["limits"].size(), 10u) << by_mcp.dump();  // acme's and byo's
  EXPECT_EQ(by_mcp["limits"][5].value("account", ""), "byo");
  EXPECT_EQ(by_mcp["limits"][5].value("value", 0), 4);
  EXPECT_TRUE(mcp_tool("agents", json::object())["result"].is_array());
  const bound::Finished refused =
      halvorix({"call", "--tenant", "acme", "set_limits", "--text", "limits: [{provider: github, kind: nope, value: 1}]"});
  EXPECT_FALSE(refused.success());
  EXPECT_TRUE(refused.err.contains("no limit `nope` of provider `github`")) << refused.err;

  // The first change runs and is booked at its price.
  const std::string one = open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", one) == "success"; })) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    for (const json& r : usage_records(home()))
      if (r.value("repo", "") == "acme/app" && r.value("cost_actual", uint64_t{0}) > 0) return true;
    return false;
  })) << json(usage_records(home())).dump();

  // A budget below today's spend: the next change waits on it.
  const json budget = call({"set_budget", "--repo", "acme/app", "--dollars", "0.001"});
  EXPECT_EQ(budget["budget"]["dollars"], 0.001) << budget.dump();
  const std::string two = open_pull("acme/app", "two");
  std::optional<json> held;
  EXPECT_TRUE(eventually(*daemon, [&] {
    held = move_of("acme/app", "two");
    return held && held->value("why", "").contains("daily budget $0.00 for acme/app spent; resets 00:00 UTC");
  })) << (held ? held->dump() : "") << "\n" << daemon->err();
  ASSERT_TRUE(passes_ran(*daemon, 1)) << daemon->err();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"one"}));
  EXPECT_NE(ci_state("acme/app", two), "success");
  // The same reason is what the tenant reads through its own call.
  const json move = call({"move", "--repo", "acme/app", "--from", "two"});
  EXPECT_TRUE(move.dump().contains("daily budget $0.00 for acme/app spent")) << move.dump();

  // Lifting the cap lets it run.
  call({"set_budget", "--repo", "acme/app", "--dollars", "0"});
  EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", two) == "success"; })) << daemon->err();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace halvorix::daemon::check_jobs_road_test
