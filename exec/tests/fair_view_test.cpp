#include "exec/fair_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exec/fair_share.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::fair_view_test {

class FairView : public ::testing::Test {
 protected:
  testing::TempDir home{"fair-view"};
  FairKey key(std::string_view name) { return fair_key(home.path(), "acme", name); }
};

TEST_F(FairView, SlotsAndBudgetDivideBetweenTheKeysThatUseThem) {
  const uint64_t now = 2'000'000;
  EXPECT_TRUE(fair_backend_rows(home.path(), "pool", true, 10, 5, now).rows.empty());  // no entry

  (void)fair_note_usage(key("a"), "pool");
  (void)fair_note_usage(key("c"), "pool");
  fair_note_waiting(key("b"), "pool", now - 59);
  fair_note_waiting(key("d"), "pool", now - 60);  // too long ago: no row
  // e made a creation in the window and runs nothing now.
  ASSERT_EQ(fair_budget_check(key("e"), "pool", FairWindow{3600, 5, 0, false}, 1, false, now), std::nullopt);
  const FairTicket made = fair_note_usage(key("e"), "pool");
  save_fair_usage(made, now - 10);
  fair_release(made, now);

  const FairRows got = fair_backend_rows(home.path(), "pool", true, 10, 5, now);
  ASSERT_EQ(got.rows.size(), 4u);
  const double third = 10.0 / 3.0;
  EXPECT_EQ(got.rows[0], (FairRow{"acme/a", 1, false, 0, third, std::nullopt}));
  EXPECT_EQ(got.rows[1], (FairRow{"acme/b", 0, true, 0, third, 2}));
  EXPECT_EQ(got.rows[2], (FairRow{"acme/c", 1, false, 0, third, std::nullopt}));
  EXPECT_EQ(got.rows[3], (FairRow{"acme/e", 0, false, 1, std::nullopt, 2}));
  EXPECT_EQ(got.resets_at, now - 10 + 3600);
  EXPECT_EQ(fair_row_json(got.rows[1]).dump(),
            R"({"tenant":"acme/b","running":0,"waiting":true,"made":0,"fair_slots":3.3333333333333335,"fair_made":2})");

  // Slots unknown, no budget: no shares at all.
  for (const FairRow& r : fair_backend_rows(home.path(), "pool", false, 0, 0, now).rows) {
    EXPECT_EQ(r.fair_slots, std::nullopt) << r.tenant;
    EXPECT_EQ(r.fair_made, std::nullopt) << r.tenant;
  }
  // A budget of 1 shared by two still gives each 1.
  EXPECT_EQ(fair_backend_rows(home.path(), "pool", true, 10, 1, now).rows[3].fair_made, 1u);

  std::map<std::string, FairTotals> totals;
  add_fair_rows(totals, "pool", got.rows);
  add_fair_rows(totals, "other", {FairRow{"acme/b", 2, true, 1, 1.5, std::nullopt}});
  EXPECT_EQ(totals["acme/b"], (FairTotals{2, 1, third + 1.5, {"pool", "other"}}));
  EXPECT_EQ(totals["acme/e"], (FairTotals{0, 1, std::nullopt, {}}));
}

TEST_F(FairView, TheBudgetResetsAWindowAfterItsFirstCreation) {
  const uint64_t now = 3'000'000;
  ASSERT_EQ(fair_budget_check(key("a"), "made", FairWindow{600, 3, 0, false}, 1, false, now), std::nullopt);
  const FairTicket t = fair_note_usage(key("a"), "made");
  save_fair_usage(t, now - 100);
  save_fair_usage(t, now - 700);  // outside the window
  fair_release(t, now);
  const FairRows got = fair_backend_rows(home.path(), "made", true, 2, 3, now);
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].made, 1u);
  EXPECT_EQ(got.resets_at, now - 100 + 600);
}

}  // namespace halvorix::exec::fair_view_test
