// The built daemon after a real landing: `flow`, `unshipped` and `events`
// answer through `halvorix call` and through MCP over the daemon's own
// listener, from what the landing wrote (goal records, the mirror's
// branches) and from the event runs kept in the store.

#include <nlohmann/json.hpp>

#include "bound/http.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/service/judging/event_runs.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

using json = nlohmann::json;

class FlowRoadTest : public CheckJobsRoadTest {
 protected:
  // One tools/call over MCP with the tenant's own token: its structured
  // content, or null when it is an error.
  json mcp_tool(const std::string& url, const std::string& token, const std::string& tool, const json& args) {
    const auto post = [&](const json& body, std::optional<std::string> version) {
      auto req = bound::http_request(bound::bounded_http_agent(30s), "POST", url + "/mcp");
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
                              {"clientInfo", {{"name", "flow-road"}, {"version", "1"}}}}}},
                           std::nullopt);
    const std::string version = init["result"].value("protocolVersion", "2025-06-18");
    const json r = post({{"jsonrpc", "2.0"},
                         {"id", 2},
                         {"method", "tools/call"},
                         {"params", {{"name", tool}, {"arguments", args}}}},
                        version);
    EXPECT_EQ(r["result"].value("isError", true), false) << tool << ": " << r.dump().substr(0, 600);
    return r["result"].value("structuredContent", json());
  }
  json call_op(const std::vector<std::string>& args) {
    std::vector<std::string> full{"call", "--tenant", "acme"};
    full.insert(full.end(), args.begin(), args.end());
    const auto done = halvorix(full);
    EXPECT_EQ(done.code(), 0) << done.out << done.err;
    return json::parse(done.out, nullptr, false);
  }
};

TEST_F(FlowRoadTest, FlowUnshippedAndEventsAnswerAfterARealLanding) {
  backends(2);
  // Changes go into main; main's own file names `release` as the branch it
  // is promoted to, by hand (no `promote: auto`).
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"},
                        {"main", "to: release\nchecks:\n  lint: {run: 'true'}\n"}});
  const std::string base = bare->rev("main");
  bare->git({"branch", "release", base});
  gh.set_branch("acme/app", "release", base);
  // The last runs of two events of main, stored out of event order.
  const std::string folder = event_runs_prefix("acme/app", "main");
  ASSERT_TRUE(seam::store_write(ts(), folder + "a.json",
                                json{{"repo", "acme/app"}, {"to", "main"}, {"event", "tag v*"}, {"state", "green"},
                                     {"blocks", false}, {"reds", json::array()}}
                                    .dump()));
  ASSERT_TRUE(seam::store_write(ts(), folder + "b.json",
                                json{{"repo", "acme/app"}, {"to", "main"}, {"event", "push"}, {"state", "green"},
                                     {"blocks", true}, {"reds", json::array()}}
                                    .dump()));

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return bare->rev("main") != base; }, 120s)) << daemon->err();
  const std::string landed = bare->rev("main");

  // flow: the landing is counted in the last hour, for the tenant and the repo.
  json flow;
  ASSERT_TRUE(eventually(*daemon, [&] {
    flow = call_op({"flow"});
    return flow.is_object() && flow["windows"].is_array() && !flow["windows"].empty() &&
           flow["windows"][0].value("landings", 0) >= 1;
  })) << flow.dump().substr(0, 2000) << daemon->err();
  EXPECT_EQ(flow["windows"][0]["name"], "1h");
  EXPECT_EQ(flow["windows"].size(), 3u);
  EXPECT_EQ(flow["repos"]["acme/app"]["windows"][0]["landings"], 1) << flow["repos"].dump();
  EXPECT_GE(flow["windows"][0]["green_to_landed"].value("n", 0), 1) << flow["windows"][0].dump();
  EXPECT_TRUE(flow.contains("claim_backlog"));
  EXPECT_TRUE(flow.contains("live_pending"));
  const json one_window = call_op({"flow", "--repo", "acme/app", "--hours", "2"});
  ASSERT_EQ(one_window["windows"].size(), 1u) << one_window.dump().substr(0, 600);
  EXPECT_EQ(one_window["windows"][0]["name"], "2h");
  EXPECT_EQ(one_window["repo"], "acme/app");

  // unshipped: the merged change waits at main → release, nothing promotes it.
  json unshipped;
  const auto promoting = [&](const json& answer) -> json {
    if (!answer.is_object() || !answer["repos"].is_object() || !answer["repos"].contains("acme/app")) return json();
    for (const json& item : answer["repos"]["acme/app"]["items"])
      if (item.value("stage", "") == "promoting") return item;
    return json();
  };
  ASSERT_TRUE(eventually(*daemon, [&] {
    unshipped = call_op({"unshipped", "--repo", "acme/app"});
    return promoting(unshipped).is_object();
  })) << unshipped.dump().substr(0, 2000);
  const json item = promoting(unshipped);
  EXPECT_EQ(item.value("head", ""), head) << item.dump();
  EXPECT_NE(item.dump().find("nothing promotes main to release"), std::string::npos) << item.dump();
  const auto missing = halvorix({"call", "--tenant", "acme", "unshipped", "--repo", "acme/none"});
  EXPECT_NE(missing.code(), 0);
  EXPECT_NE((missing.out + missing.err).find("no repo `acme/none` here"), std::string::npos) << missing.out << missing.err;

  // events: the stored runs, in event order.
  const json events = call_op({"events"});
  ASSERT_TRUE(events.is_array()) << events.dump();
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(events[0]["event"], "push");
  EXPECT_EQ(events[1]["event"], "tag v*");

  // The same answers through MCP on the daemon's listener.
  auto run = parse_run_file(slurp(run_file_path(home())));
  ASSERT_TRUE(run);
  const std::string token = run->tenants.at("acme");
  const json by_mcp = mcp_tool(run->url, token, "flow", json::object());
  EXPECT_GE(by_mcp["windows"][0].value("landings", 0), 1) << by_mcp.dump().substr(0, 600);
  EXPECT_TRUE(promoting(mcp_tool(run->url, token, "unshipped", {{"repo", "acme/app"}})).is_object());
  // A list answers under `result`.
  const json events_mcp = mcp_tool(run->url, token, "events", json::object());
  EXPECT_EQ(events_mcp, (json{{"result", events}})) << events_mcp.dump();
  daemon->kill_now();
  EXPECT_FALSE(landed.empty());
}

}  // namespace halvorix::daemon::check_jobs_road_test
