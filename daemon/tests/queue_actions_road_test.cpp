// The built `halvorix daemon` with real git and the fake forge: a red held
// as a known issue of the engine shows in `holds` and is released by a
// rejudge; a test that flips between runs has its history in
// `test_history`; `forget_results` makes the next run of a check run it
// again; the checks red on the target itself are listed by `standing`.

#include <fstream>

#include "bound/http.hpp"
#include "core/clock.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class QueueActionsRoadTest : public CheckJobsRoadTest {
 protected:
  json tenant_op(const std::string& op, const json& args = json::object()) {
    auto answer = call_as(op, args, std::nullopt);
    EXPECT_TRUE(answer) << op << ": " << answer.error().to_string();
    return answer ? *answer : json();
  }
  std::string refusal(const std::string& op, const json& args, const std::optional<std::string>& token = {}) {
    auto answer = call_as(op, args, token);
    EXPECT_FALSE(answer) << op << " " << args.dump() << ": " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error().to_string();
  }
  // The booked verdicts of the branch at its head.
  size_t booked(const std::string& branch, const std::string& head) {
    auto verdicts = list_repo_verdicts(ts(), "acme/app");
    if (!verdicts) return 0;
    return std::count_if(verdicts->begin(), verdicts->end(),
                         [&](const auto& v) { return v.from == branch && v.head == head; });
  }
  std::string state_of(const std::string& branch) {
    const auto move = move_of("acme/app", branch);
    return move ? move->value("state", "") : "";
  }
  size_t runs_counted(const std::filesystem::path& counter) {
    std::ifstream in(counter);
    size_t n = 0;
    in >> n;
    return n;
  }
};

TEST_F(QueueActionsRoadTest, AKnownIssueHoldsARedUntilARejudgeAndTheTargetsOwnRedsStand) {
  backends(2);
  // `unit` fails on a change only; `e2e` fails on main itself too.
  add_repo("acme/app", {{"default",
                         "to: main\nchecks:\n"
                         "  unit: {run: 'if ls change-* >/dev/null 2>&1; then echo \"FAIL [   0.010s] app tests::own\"; "
                         "exit 1; fi; echo \"PASS [   0.010s] app tests::own\"'}\n"
                         "  e2e: {run: 'echo \"FAIL [   0.010s] app tests::always\"; exit 1'}\n"}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();

  const std::string head = open_pull("acme/app", "feat");
  ASSERT_TRUE(eventually(*daemon, [&] { return booked("feat", head) > 0 && state_of("feat") == "red"; }, 120s))
      << daemon->err() << " " << state_of("feat");

  // What `hold_known` refuses, before anything is held.
  const TokenPlace tenant = TokenPlace::of(ts());
  auto reader = mint_at_shell(tenant, "rita", {TokenScope::read}, 0, core::now_unix_secs());
  ASSERT_TRUE(reader);
  struct Refused {
    json args;
    std::string says;
  };
  const json base = {{"repo", "acme/app"}, {"from", "feat"}, {"reason", "the merge driver drops a hunk"},
                     {"fix", "#177"}};
  for (const Refused& r : std::vector<Refused>{
           {{{"reason", "   "}}, "`reason` says what is wrong in Halvorix"},
           {{{"fix", "soon"}}, "`fix` names a Halvorix PR (`#177`) or an engine version (`0.4.30`)"},
           {{{"from", "nowhere"}}, "acme/app has no move nowhere"},
       }) {
    json args = base;
    args.update(r.args);
    const std::string said = refusal("hold_known", args);
    EXPECT_NE(said.find(r.says), std::string::npos) << said;
  }
  EXPECT_NE(refusal("hold_known", base, reader->token).find("403"), std::string::npos);
  EXPECT_EQ(tenant_op("holds"), json::array());

  // Held: listed with its label, not yet live in this engine.
  EXPECT_EQ(tenant_op("hold_known", base),
            (json{{"held", true},
                  {"line", "held: known Halvorix issue (the merge driver drops a hunk); fix #177; rejudged when it's live"}}));
  json holds = tenant_op("holds");
  ASSERT_EQ(holds.size(), 1u) << holds.dump();
  EXPECT_EQ(holds[0]["repo"], "acme/app");
  EXPECT_EQ(holds[0]["from"], "feat");
  EXPECT_EQ(holds[0]["head"], head);
  EXPECT_EQ(holds[0]["fix"], "#177");
  EXPECT_EQ(holds[0]["live"], false);
  EXPECT_FALSE(holds[0]["by"].get<std::string>().empty());
  EXPECT_TRUE(holds[0]["change"].is_number()) << holds.dump();
  // `halvorix call` lists them the same.
  const bound::Finished listed = call_here(home(), {"holds"});
  ASSERT_EQ(listed.code(), 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out), holds);
  // A reader sees the holds too.
  auto seen = call_as("holds", json::object(), reader->token);
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(seen->size(), 1u);

  // The target's own red stands: `e2e` red on main, seen on the change's
  // judgement; `unit` is the change's own and does not.
  const json standing = tenant_op("standing", {{"repo", "acme/app"}});
  EXPECT_EQ(standing["repo"], "acme/app");
  EXPECT_EQ(standing["base"], "main");
  ASSERT_EQ(standing["checks"].size(), 1u) << standing.dump();
  EXPECT_EQ(standing["checks"][0]["check"], "e2e");
  EXPECT_EQ(standing["checks"][0]["seen_on"], json::array({"feat"}));
  EXPECT_GT(standing["checks"][0]["last_seen"].get<uint64_t>(), 0u);
  // Another target has none; a repo that is not registered is refused.
  EXPECT_EQ(tenant_op("standing", {{"repo", "acme/app"}, {"base", "release"}})["checks"], json::array());
  EXPECT_NE(refusal("standing", {{"repo", "acme/other"}}).find("acme/other"), std::string::npos);

  // A rejudge releases the hold, and the move is judged again.
  const json forgot = tenant_op("rejudge", {{"repo", "acme/app"}, {"from", "feat"}});
  EXPECT_GE(forgot["forgotten"].get<uint64_t>(), 1u) << forgot.dump();
  EXPECT_EQ(tenant_op("holds"), json::array());
  EXPECT_TRUE(eventually(*daemon, [&] { return booked("feat", head) > 0 && state_of("feat") == "red"; }, 120s))
      << daemon->err();
}

TEST_F(QueueActionsRoadTest, AFlippingTestsHistoryAndForgottenResultsRunAgain) {
  backends(2);
  // The test passes on odd runs of the check and fails on even ones; the
  // check itself stays green, so nothing runs it again by itself.
  const std::filesystem::path counter = dir / "runs";
  add_repo("acme/app",
           {{"default", fmt::format("to: main\nchecks:\n  unit: {{run: 'n=$(cat {0} 2>/dev/null || echo 0); "
                                    "n=$((n+1)); echo $n > {0}; if [ $((n % 2)) = 0 ]; then echo \"FAIL [   0.020s] "
                                    "app suite::flip\"; else echo \"PASS [   0.010s] app suite::flip\"; fi; "
                                    "echo \"PASS [   0.010s] app suite::flip_two\"'}}\n",
                                    counter.string())}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();

  const std::string head = open_pull("acme/app", "feat");
  ASSERT_TRUE(eventually(*daemon, [&] { return booked("feat", head) > 0; }, 120s)) << daemon->err();
  ASSERT_EQ(runs_counted(counter), 1u);

  json history = tenant_op("test_history", {{"repo", "acme/app"}, {"test", "suite::flip"}});
  ASSERT_EQ(history["runs"].size(), 1u) << history.dump();
  const std::string key = history["runs"][0]["log"];
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(history["runs"][0]["outcome"], "pass");
  EXPECT_EQ(history["runs"][0]["move"], "feat");
  ASSERT_EQ(history["runs"][0]["verdicts"].size(), 1u) << history.dump();
  EXPECT_EQ(history["runs"][0]["verdicts"][0]["head"], head);
  EXPECT_EQ(history["runs"][0]["verdicts"][0]["green"], true);

  // A rejudge alone reuses the stored green result: the check does not run.
  tenant_op("rejudge", {{"repo", "acme/app"}, {"from", "feat"}});
  ASSERT_TRUE(eventually(*daemon, [&] { return booked("feat", head) > 0; }, 120s)) << daemon->err();
  EXPECT_EQ(runs_counted(counter), 1u);

  // What `forget_results` refuses; a key never stored forgets nothing.
  for (const json& args : {json::object(), json{{"key", key}, {"red_log", "x"}}, json{{"red_log", "  "}}})
    EXPECT_NE(refusal("forget_results", args).find("give `key` or `red_log` (one of them, not empty)"),
              std::string::npos)
        << args.dump();
  EXPECT_NE(refusal("forget_results", {{"key", "results/../x"}}).find("`results/../x` is not a store key"),
            std::string::npos);
  EXPECT_EQ(tenant_op("forget_results", {{"key", "never/stored"}}), (json{{"forgotten", 0}, {"keys", json::array()}}));

  // Forgotten, the result runs again at the next judging: the test fails
  // this time, after one earlier passing run.
  EXPECT_EQ(tenant_op("forget_results", {{"key", key}}), (json{{"forgotten", 1}, {"keys", {key}}}));
  tenant_op("rejudge", {{"repo", "acme/app"}, {"from", "feat"}});
  ASSERT_TRUE(eventually(*daemon, [&] { return booked("feat", head) > 0 && runs_counted(counter) == 2; }, 120s))
      << daemon->err();

  history = tenant_op("test_history", {{"repo", "acme/app"}, {"test", "flip"}});
  EXPECT_EQ(history["test"], "flip");
  EXPECT_EQ(history["names"], json::array({"app suite::flip"}));
  EXPECT_EQ(history["counts"], (json{{"runs", 2}, {"passed", 1}, {"failed", 1}, {"skipped", 0}})) << history.dump();
  ASSERT_EQ(history["runs"].size(), 2u);
  EXPECT_EQ(history["runs"][0]["outcome"], "fail");
  EXPECT_EQ(history["runs"][0]["prior"], "passed 1/1 before; first failure here");
  EXPECT_EQ(history["runs"][1]["outcome"], "pass");
  EXPECT_GE(history["runs"][0]["at"].get<uint64_t>(), history["runs"][1]["at"].get<uint64_t>());
  // The limit bounds the list, never the counts; a name that only ends like
  // the test's is not it.
  history = tenant_op("test_history", {{"repo", "acme/app"}, {"test", "suite::flip"}, {"limit", 0}});
  EXPECT_EQ(history["runs"].size(), 1u);
  EXPECT_EQ(history["counts"]["runs"], 2);
  EXPECT_EQ(tenant_op("test_history", {{"repo", "acme/app"}, {"test", "lip"}})["counts"]["runs"], 0);
  EXPECT_EQ(tenant_op("test_history", {{"repo", "acme/app"}, {"test", "flip_two"}})["counts"]["runs"], 2);
  EXPECT_NE(refusal("test_history", {{"repo", "acme/app"}, {"test", "flip"}, {"limit", "ten"}}).find("`limit` is a number"),
            std::string::npos);
}

}  // namespace halvorix::daemon::check_jobs_road_test
