// The decision ledger: the two additions a learned outcome makes, its form
// in the state file, and its view with no yardstick.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "brain/board.hpp"
#include "brain/board_fold.hpp"
#include "brain/board_status.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain::ledger_test {
namespace {

using nlohmann::json;

TEST(Ledger, AnOutcomeAddsToItsBackendAndToEachPolicyCharged) {
  Ledger l;
  add_backend_outcome(l, "own", 1000, 2, 30, true);
  add_backend_outcome(l, "own", 500, 4, 10, false);
  add_backend_outcome(l, "cloud", 0, 0, 5, false);
  EXPECT_EQ(l.backends.at("own"), (LedgerBackend{2, 1, 1500, 6, 40}));
  EXPECT_EQ(l.backends.at("cloud"), (LedgerBackend{1, 0, 0, 0, 5}));
  // Weighted, and only where the flag says the policy would have acted so;
  // a policy charged without it counts the decision alone.
  const std::vector<std::pair<std::string, bool>> charged{{"bayes", true}, {"baseline", false}};
  add_policy_outcome(l, 1000, 2, 30, 3, charged);
  add_policy_outcome(l, 1000, 2, 30, 3, charged);
  EXPECT_EQ(l.policies.at("bayes"), (Policy{2, 6000, 192}));
  EXPECT_EQ(l.policies.at("baseline"), (Policy{2, 0, 0}));
}

TEST(Ledger, ItsFormAndItsViewWithoutAYardstick) {
  Ledger l;
  l.backends["own"] = LedgerBackend{3, 2, 1.5e6, std::numeric_limits<double>::infinity(), 30};
  l.policies["bayes"] = Policy{0, 0, 0};
  l.policies["baselines"] = Policy{4, 4e6, 240};
  EXPECT_EQ(form::to_value(l), json::parse(R"({"backends":{"own":{"n":3,"judged":2,"cost":1500000.0,"wait":null,)"
                                           R"("run":30.0}},"policies":{"bayes":{"n":0,"cost":0.0,"secs":0.0},)"
                                           R"("baselines":{"n":4,"cost":4000000.0,"secs":240.0}}})"));
  const json v = ledger_view(l);
  EXPECT_EQ(v["backends"]["own"]["wait_secs_each"], nullptr);
  EXPECT_EQ(v["backends"]["own"]["dollars"], 1.5);
  // A count of zero divides as one; no policy is named exactly baseline.
  EXPECT_EQ(v["policies"]["bayes"], json::parse(R"({"decisions":0,"dollars_each":0.0,"minutes_each":0.0,)"
                                                R"("saved_vs_baseline":null})"));
  EXPECT_EQ(v["policies"]["baselines"]["saved_vs_baseline"], nullptr);
  EXPECT_EQ(ledger_view(Ledger{}), json::parse(R"({"backends":{},"policies":{}})"));
}

}  // namespace
}  // namespace halvorix::brain::ledger_test
