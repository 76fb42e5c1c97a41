// The built `halvorix daemon` judging a change whose test fails in its suite
// and passes when run alone on the same tree: the check is flaky, never red
// on the change; the flake ledger counts it, `flakes` shows it, a second
// flaked sighting quarantines the test and a person's `unquarantine` lifts
// it.

#include <algorithm>

#include "bound/http.hpp"
#include "core/clock.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/tokens.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class FlakeRoadTest : public CheckJobsRoadTest {
 protected:
  json tenant_op(const std::string& op, const json& args = json::object(),
                 const std::optional<std::string>& token = std::nullopt) {
    auto answer = call_as(op, args, token);
    EXPECT_TRUE(answer) << op << ": " << answer.error().to_string();
    return answer ? *answer : json();
  }
  // The booked outcome word of the check on the branch's head, if any.
  std::optional<std::string> booked(const std::string& branch, const std::string& head, const std::string& check) {
    auto verdicts = list_repo_verdicts(ts(), "acme/app");
    if (!verdicts) return std::nullopt;
    for (const auto& v : *verdicts)
      if (v.from == branch && v.head == head)
        for (const auto& [name, word] : v.checks)
          if (name == check) return word;
    return std::nullopt;
  }
  bool ever_red(const std::string& head) {
    for (const auto& s : road().statuses("acme/app", head))
      if (s.context == "ci" && s.state == "failure") return true;
    return false;
  }
};

TEST_F(FlakeRoadTest, ATestThatFailsInItsSuiteAndPassesAloneIsFlakyAndCountedNeverRed) {
  backends(2);
  // A nextest suite: on a change its test fails in the whole suite and
  // passes when run alone ($HALVORIX_ONLY names it then).
  add_repo("acme/app",
           {{"default", fmt::format("to: main\nchecks:\n  unit: {{run: 'echo \"nextest ${{HALVORIX_ONLY:-all}}\" >> {0}; "
                                    "if ls change-* >/dev/null 2>&1 && [ -z \"$HALVORIX_ONLY\" ]; then echo \"FAIL [   "
                                    "0.010s] app tests::works\"; exit 100; fi; echo \"PASS [   0.010s] app "
                                    "tests::works\"'}}\n",
                                    log.string())}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();

  const std::string test = "app tests::works";
  const std::string first = open_pull("acme/app", "first");
  ASSERT_TRUE(eventually(*daemon, [&] { return booked("first", first, "unit").has_value(); }, 120s))
      << daemon->err();
  EXPECT_EQ(booked("first", first, "unit"), "flaky");
  EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", first) == "success"; })) << daemon->err();
  EXPECT_FALSE(ever_red(first));
  const auto move = move_of("acme/app", "first");
  ASSERT_TRUE(move);
  EXPECT_NE(move->value("state", ""), "red") << move->dump();
  // It ran in the suite, then alone.
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "nextest binary_id(=app) & test(=tests::works)"), 1)
      << lines.size();
  // One sighting, flaked: counted, not yet quarantined.
  auto entry = read_flake_record(ts(), test);
  ASSERT_TRUE(entry && *entry) << (entry ? "none" : entry.error().to_string());
  ASSERT_EQ((*entry)->seen.size(), 1u);
  EXPECT_EQ((*entry)->seen[0].head, first);
  EXPECT_TRUE((*entry)->seen[0].flaked);
  json rows = tenant_op("flakes");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["test"], test);
  EXPECT_EQ(rows[0]["failures"], 1);
  EXPECT_EQ(rows[0]["flakes"], 1);
  EXPECT_EQ(rows[0]["quarantined"], false);
  EXPECT_EQ(rows[0]["last"]["head"], first);
  EXPECT_EQ(rows[0]["last"]["flaked"], true);
  // A person lifts a quarantine, never an agent's token; a test the ledger
  // does not know has none to lift.
  const TokenPlace tenant = TokenPlace::of(ts());
  auto alice = mint_at_shell(tenant, "alice", {TokenScope::operate}, 0, core::now_unix_secs());
  auto robot = mint_at_shell(tenant, "robot", {TokenScope::agent, TokenScope::operate}, 0, core::now_unix_secs());
  ASSERT_TRUE(alice && robot);
  auto refused = call_as("unquarantine", {{"test", test}}, robot->token);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("a quarantine is lifted by a person, never an agent's token"),
            std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(tenant_op("unquarantine", {{"test", "tests::unknown"}}, alice->token), (json{{"lifted", false}}));

  // A second change flakes the same way: the test is quarantined, and a
  // person's unquarantine lifts it.
  const std::string second = open_pull("acme/app", "second");
  ASSERT_TRUE(eventually(*daemon, [&] { return booked("second", second, "unit").has_value(); }, 120s))
      << daemon->err();
  EXPECT_FALSE(ever_red(second));
  rows = tenant_op("flakes");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["flakes"], 2);
  EXPECT_EQ(rows[0]["quarantined"], true);
  EXPECT_EQ(tenant_op("unquarantine", {{"test", test}}, alice->token), (json{{"lifted", true}}));
  rows = tenant_op("flakes");
  EXPECT_EQ(rows[0]["flakes"], 0);
  EXPECT_EQ(rows[0]["quarantined"], false);
  EXPECT_EQ(rows[0]["failures"], 2);
}

}  // namespace halvorix::daemon::check_jobs_road_test
