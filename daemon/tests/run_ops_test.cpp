// The run ops through the op call path: a bad `run` argument is the caller's
// to mend (400) before anything is looked up, and cancelling another's run
// needs the Operate scope while one's own does not.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/jobs/asked_runs.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "daemon/tests/op_call_fixture.hpp"

namespace halvorix::daemon::run_ops_test {

using nlohmann::json;
using op_fixture::holder;

// Queued runs are written straight to the tenant's store, loaded into the service, and then acted
// on through `call_as` under different token holders. A run's stored `by` is matched against the
// holder's name, so "ann" owns both runs while "bob" and "ops" do not.
class RunOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-run-ops"); }
  // A failed ASSERT_TRUE returns from this helper only; the calling test carries on.
  void store_queued(const std::string& id, const std::string& by) {
    OnDemandRun r;
    r.id = id;
    r.repo = "acme/app";
    r.ref = "main";
    r.sha = std::string(40, 'a');
    r.steps = {RunStep{"script", "true", {}}};
    r.timeout = 60;
    r.by = by;
    r.state = "queued";
    r.queued = 1;
    ASSERT_TRUE(write_run(ts(), r));
  }
};

TEST_F(RunOps, ArgumentsAreCheckedFirstAndOnlyTheOperateScopeCancelsAnothersRun) {
  const TokenHolder agent = holder({TokenScope::agent}, "ann");
  const TokenHolder other = holder({TokenScope::agent}, "bob");
  const TokenHolder operate = holder({TokenScope::agent, TokenScope::operate}, "ops");
  // Git allows no `..` in a branch name, so the text alone is enough to refuse this ref.
  auto bad = call_as(agent, "run", json{{"repo", "acme/app"}, {"ref", "a..b"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.dump().find("`a..b` is not a branch or a commit"), std::string::npos) << bad.body;

  store_queued("r01", "ann");
  store_queued("r02", "ann");
  // Both records must be in the store before this call, which brings them into the service.
  restore_stored_runs(*service);
  // The refusal comes first: r01 must survive it still queued, as `was` shows in ann's own cancel.
  auto refused = call_as(other, "run_cancel", json{{"id", "r01"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.body.dump().find("run r01 is ann's: cancelling another's run needs the Operate scope"),
            std::string::npos)
      << refused.body;
  auto own = call_as(agent, "run_cancel", json{{"id", "r01"}});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body["was"], "queued");
  auto by_operator = call_as(operate, "run_cancel", json{{"id", "r02"}});
  EXPECT_EQ(by_operator.status, 200) << by_operator.body;
  // "ops" here is the holder's name, not the scope's.
  EXPECT_EQ(read_run(ts(), "r02").value()->why, "cancelled by ops before it started");

  // With two runs stored, one result rules out 0 meaning either none or no limit.
  auto listed = call_as(agent, "runs", json{{"limit", 0}});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.size(), 1u);  // a limit below 1 counts as 1
}

}  // namespace halvorix::daemon::run_ops_test
