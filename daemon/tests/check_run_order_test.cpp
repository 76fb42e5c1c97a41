/*
 * Checks the order in which a branch's checks run, the line that explains each place, and the time
 * limits. Each test starts from three checks without history in a tenant store, then changes the
 * branch file, the recorded durations or the inputs and calls check_run_order. The branch file
 * goes in by reference and can gain an implicit check, so assertions look at it as well as at the
 * returned order.
 */
#include "daemon/service/judging/check_run_order.hpp"

#include <gtest/gtest.h>

#include "config/check.hpp"
#include "core/error_records.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "store/series.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::daemon::check_run_order_test {

class CheckRunOrderTest : public store::testing_fixture::TenantStoreTest {
 protected:
  void SetUp() override {
    TenantStoreTest::SetUp();
    file.to = "main";
    file.checks = {{"unit", config::check_from_run("cargo nextest run")},
                   {"fmt", config::check_from_run("cargo fmt --check")},
                   {"docs", config::check_from_run("make docs")}};
  }
  // The key must match the repository in inputs() and the branch in file.to, or the recorded runs
  // would not count as this check's history. A failed ASSERT here leaves only this helper, and the
  // test goes on.
  void durations(std::string_view check, std::vector<double> secs) {
    for (double s : secs) ASSERT_TRUE(store::record_duration(ts, hashed_run_key("acme/web", "main", check), s));
  }
  CheckRunOrderInputs inputs() { return CheckRunOrderInputs{"acme/web", std::nullopt, 3600, false, false}; }

  config::BranchFile file;
};

TEST_F(CheckRunOrderTest, FastestFirstWithLinesAndLearnedLimits) {
  // Sorted, these are 10, 10, 11, 12, 14, so the median is 11, which is the figure the first order
  // line reports.
  durations("docs", {10, 12, 11, 10, 14});
  auto order = check_run_order(file, ts, inputs());
  ASSERT_TRUE(order) << order.error().to_string();
  EXPECT_EQ(order->names, (std::vector<std::string>{"docs", "fmt", "unit"}));
  EXPECT_EQ(order->lines[0], "order 1. docs: about 11s (median of its recorded runs)");
  EXPECT_EQ(order->lines[2],
            "order 3. unit: expected slow (its command is a test, release build or bench; no history yet)");
  EXPECT_EQ(order->limits.at("docs").secs, 60u);
  // With no recorded runs, unit keeps the 3600 seconds passed in inputs(), and so does fmt, making
  // the total 60 + 3600 + 3600 = 7260.
  EXPECT_EQ(order->limits.at("unit").secs, 3600u);
  EXPECT_EQ(order->limits_total, 60u + 3600 + 3600);

  // One check alone: no order lines.
  config::BranchFile one = file;
  std::erase_if(one.checks, [](const auto& c) { return c.first != "fmt"; });
  auto single = check_run_order(one, ts, inputs());
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->lines.empty());
}

TEST_F(CheckRunOrderTest, AfterStillHoldsAndOneAskedCheckBringsItsNeeds) {
  file.checks["fmt"].after = {"unit"};
  file.checks["docs"].needs = {"fmt"};
  auto order = check_run_order(file, ts, inputs());
  ASSERT_TRUE(order);
  EXPECT_EQ(order->names, (std::vector<std::string>{"unit", "fmt", "docs"}));

  CheckRunOrderInputs only = inputs();
  only.only = "docs";
  only.has_cargo_toml = true;  // no probe for one asked check
  auto asked = check_run_order(file, ts, only);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->names, (std::vector<std::string>{"unit", "fmt", "docs"}));
  // With `after` cleared, unit drops out: docs still pulls in fmt through `needs`, but nothing
  // links fmt to unit any more. Above, `after` alone was enough to bring unit in.
  file.checks["fmt"].after.clear();
  auto asked_alone = check_run_order(file, ts, only);
  ASSERT_TRUE(asked_alone);
  EXPECT_EQ(asked_alone->names, (std::vector<std::string>{"fmt", "docs"}));
  EXPECT_FALSE(file.checks.contains("compile-probe"));
}

TEST_F(CheckRunOrderTest, TheCompileProbeJoinsAWholeJudging) {
  CheckRunOrderInputs in = inputs();
  in.has_cargo_toml = true;
  in.has_cargo_lock = true;
  auto order = check_run_order(file, ts, in);
  ASSERT_TRUE(order);
  // Without history docs comes after fmt, whereas in the first test its recorded 11s median put it
  // ahead.
  EXPECT_EQ(order->names, (std::vector<std::string>{"compile-probe", "fmt", "docs", "unit"}));
  EXPECT_EQ(file.checks.at("compile-probe").run, "cargo check --workspace --all-targets --locked");
  EXPECT_NE(order->lines[0].find("; implicit probe: a compile error comes back"), std::string::npos);
}

// A cycle of `needs` and `after` is the branch file's error, typed as one:
// the judging reports it rather than waiting on it.
TEST_F(CheckRunOrderTest, ACycleIsAConfigurationError) {
  for (const bool by_after : {false, true}) {
    // A fresh copy per pass keeps the `needs` edge of the first cycle out of the second, which
    // must be closed by `after` alone.
    config::BranchFile cyclic = file;
    cyclic.checks["fmt"].needs = {"docs"};
    if (by_after) cyclic.checks["docs"].after = {"fmt"};
    else cyclic.checks["docs"].needs = {"fmt"};
    auto order = check_run_order(cyclic, ts, inputs());
    ASSERT_FALSE(order) << by_after;
    EXPECT_NE(order.error().payload_as<core::Config>(), nullptr) << order.error().to_string();
    EXPECT_NE(order.error().to_string().find("form a cycle"), std::string::npos) << order.error().to_string();
  }
}

}  // namespace halvorix::daemon::check_run_order_test
