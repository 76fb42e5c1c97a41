#include "exec/fair_view.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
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

// The whole view over three backends: shares of a backend's slots, one
// whose slots are unknown, idle costs by billing, the budget's quota, and
// the tenants asked for, one of which uses nothing.
TEST_F(FairView, TheViewShowsEachBackendItsKeysAndTheTenants) {
  auto local = [&](uint32_t capacity, config::Billing billing, double price) {
    config::Backend b;
    b.kind = config::Kind::local;
    b.workdir = (home.path() / "work").string();
    b.unsafe_same_user = true;
    b.capacity = capacity;
    b.billing = billing;
    b.price_per_min = price;
    return b;
  };
  std::map<std::string, config::Backend> backends;
  backends["pool"] = local(10, config::Billing::per_hour_min, 0.5);
  backends["pool"].limits = config::Limits{};
  backends["pool"].limits->creations_per_hour = 5;
  backends["bare"] = local(0, config::Billing::sunk, 1.0);
  backends["paid"] = local(4, config::Billing::per_minute, 2.0);
  backends["paid"].enabled = false;

  const FairKey acme = fair_key_parts(home.path(), "acme");
  const FairKey beta = fair_key_parts(home.path(), "beta");
  const FairTicket a = fair_note_usage(acme, "pool");
  const FairTicket b = fair_note_usage(beta, "pool");
  fair_note_waiting(fair_key_parts(home.path(), "gamma"), "pool");
  const FairTicket bare = fair_note_usage(acme, "bare");

  auto view = fair_view(home.path(), backends, {"acme", "nobody"},
                        [](std::string_view tenant) { return tenant == "acme"; });
  fair_release(a);
  fair_release(b);
  fair_release(bare);
  ASSERT_TRUE(view) << view.error().to_string();
  const auto& shown = (*view)["backends"];
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["name"], "bare");
  EXPECT_EQ(shown[1]["name"], "paid");
  EXPECT_EQ(shown[2]["name"], "pool");
  for (const auto& s : shown) EXPECT_TRUE(s["id"].get<std::string>().starts_with("halvorix-")) << s.dump();

  // No slots known: no idle figures, no share of slots.
  EXPECT_TRUE(shown[0]["slots"].is_null());
  EXPECT_TRUE(shown[0]["idle_slots"].is_null());
  EXPECT_TRUE(shown[0]["idle_cost_per_hour"].is_null());
  ASSERT_EQ(shown[0]["tenants"].size(), 1u);
  EXPECT_TRUE(shown[0]["tenants"][0]["fair_slots"].is_null());
  // Billed per minute: idle costs nothing; a backend switched off answers
  // nothing to new work.
  EXPECT_EQ(shown[1]["idle_cost_per_hour"], 0u);
  EXPECT_TRUE(shown[1]["accept"].is_null());
  EXPECT_EQ(shown[1]["billing"], "per_minute");
  // Two keys run and one waits on ten slots: a third each. Eight slots idle
  // at 0.5 a minute billed by the hour.
  const auto& pool = shown[2];
  EXPECT_EQ(pool["kind"], "local");
  EXPECT_EQ(pool["slots"], 10u);
  EXPECT_EQ(pool["running"], 0u);
  EXPECT_EQ(pool["idle_slots"], 10u);
  EXPECT_EQ(pool["idle_cost_per_hour"], 10u * 500000u * 60u);
  EXPECT_EQ(pool["accept"]["accept"], "now");
  ASSERT_EQ(pool["tenants"].size(), 3u);
  for (const auto& row : pool["tenants"]) EXPECT_NEAR(row["fair_slots"].get<double>(), 10.0 / 3.0, 1e-9) << row.dump();
  EXPECT_EQ(pool["quota"]["limit"], 5u);
  EXPECT_EQ(pool["quota"]["used"], 0u);
  EXPECT_EQ(pool["quota"]["left"], 5u);
  EXPECT_EQ(pool["quota"]["period_secs"], 3600u);
  EXPECT_TRUE(pool["quota"]["unread"].is_null());
  EXPECT_TRUE(shown[0]["quota"].is_null());
  EXPECT_EQ((*view)["idle_cost_per_hour"], 10u * 500000u * 60u);

  // acme runs on two backends and its share of the pool counts; nobody uses
  // nothing.
  const auto& tenants = (*view)["tenants"];
  ASSERT_EQ(tenants.size(), 2u);
  EXPECT_EQ(tenants[0]["tenant"], "acme");
  EXPECT_EQ(tenants[0]["compute_on"], true);
  EXPECT_EQ(tenants[0]["running"], 2u);
  EXPECT_NEAR(tenants[0]["fair_slots"].get<double>(), 10.0 / 3.0, 1e-9);
  EXPECT_EQ(tenants[1].dump(),
            R"({"tenant":"nobody","compute_on":false,"running":0,"made":0,"fair_slots":null,"waiting_for":[]})");

  const auto& machine = (*view)["machine"];
  EXPECT_TRUE(machine["why"].get<std::string>().starts_with("CPU pressure ")) << machine.dump();
  EXPECT_TRUE(machine["why"].get<std::string>().ends_with(
      fmt::format("so {} CPUs of checks at once", machine["takes"].get<uint32_t>())));
}

}  // namespace halvorix::exec::fair_view_test
