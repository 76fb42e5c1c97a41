/*
 * Checks how job offers are ranked and when a job should wait for another one. Costs are whole
 * millionths of the currency, and a wait value per hour turns seconds into the same unit, so price
 * and time add up to one score, lower first. The ranking, spot and better-slot tests pass plain
 * values in and compare the answers. The hold and brain tests work on state kept between calls, so
 * their steps depend on order and they clear what they set.
 */
#include "exec/offers.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "exec/chooser_brain.hpp"
#include "exec/tests/chooser_fixtures.hpp"

namespace halvorix::exec {
namespace test_offers {

// Leaves the other fields at their defaults, so the offer is no market offer, has a known price
// and is of the large size until a test changes that.
Offer offer_of(std::string backend, uint64_t cost, double start, double run) {
  Offer o;
  o.backend = std::move(backend);
  o.cost = cost;
  o.start_latency = start;
  o.run_secs = run;
  return o;
}

TEST(OfferRanking, OrderByCase) {
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    // Indices into `offers`, best first.
    std::vector<size_t> want;
    // The last row passes 0: time then adds nothing to the score, both offers score 5, and only
    // the tie-break on run time can order them.
    double wait_per_hour = kDefaultWaitValuePerHour;
  };
  // Its cost of 0 would give it the lowest score (about 27,778 against 927,778), so only the flag
  // can put it last.
  Offer unknown = offer_of("u", 0, 0, 10);
  unknown.price_unknown = true;
  const std::vector<Case> cases = {
      {"equal cost and time keep the given order", {offer_of("a", 5, 0, 10), offer_of("b", 5, 0, 10)}, {0, 1}},
      {"an unknown price after a dearer known one", {unknown, offer_of("k", 900'000, 0, 10)}, {1, 0}},
      // 10 s of waiting is worth 27,777.8 millionths at 10 an hour.
      {"10 s sooner is not worth 27,779 more", {offer_of("dear", 127'779, 0, 90), offer_of("cheap", 100'000, 0, 100)},
       {1, 0}},
      {"10 s sooner is worth 27,777 more", {offer_of("dear", 127'777, 0, 90), offer_of("cheap", 100'000, 0, 100)},
       {0, 1}},
      {"equal score: the shorter first", {offer_of("slow", 5, 0, 100), offer_of("fast", 5, 0, 50)}, {1, 0}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(default_rank(c.wait_per_hour, ChoiceRequest{}, c.offers).order, c.want) << c.name;
}

TEST(OfferRanking, TheInterruptionFactorAndItsEdges) {
  // The last argument of offer_order below is the wait value per second. At 0 only cost times the
  // interruption factor counts, which is how 1948 and 1949 can bracket 1948.18.
  const auto spot = [](uint64_t cost, double run, double rate) {
    Offer o = offer_of("s", cost, 0, run);
    o.market = true;
    o.interruptions_per_hour = rate;
    return o;
  };
  // No rate, or no time: the factor is 1 and the offers tie.
  EXPECT_EQ(offer_order(spot(500, 60, 0), offer_of("p", 500, 0, 60), 1), 0);
  // Over a run of 0 s even five interruptions an hour give no chance of one.
  EXPECT_EQ(offer_order(spot(500, 0, 5), offer_of("p", 500, 0, 0), 1), 0);
  EXPECT_EQ(offer_order(spot(500, 60, -3), offer_of("p", 500, 0, 60), 1), 0);  // a negative rate counts as 0
  // One an hour over an hour: 1 + 1.5 (1 - 1/e) = 1.948 of 1000.
  EXPECT_EQ(offer_order(spot(1000, 3600, 1), offer_of("p", 1948, 0, 3600), 0), 1);
  EXPECT_EQ(offer_order(spot(1000, 3600, 1), offer_of("p", 1949, 0, 3600), 0), -1);
  // A negative time is no chance of a take-back, but it still counts in the score.
  EXPECT_EQ(offer_order(spot(0, -100, 1), offer_of("p", 0, 0, 0), 1), -1);
  // An unknown price goes last, even with a score of 0.
  Offer unknown = offer_of("u", 0, 0, 0);
  unknown.price_unknown = true;
  EXPECT_EQ(offer_order(unknown, offer_of("p", 1'000'000, 0, 9999), 1), 1);
}

TEST(OfferRanking, WhyTextsAndInterruptionRisk) {
  // Half an hour at one interruption an hour: 1 - e^-0.5 = 0.3935. The factor is 1 + 1.5 x 0.3935
  // = 1.590, so a cost of 0.100 shows as 0.159 at risk.
  Offer spot = offer_of("pool", 100'000, 0, 1800);
  spot.market = true;
  spot.interruptions_per_hour = 1;
  spot.observed_hours = 50;
  EXPECT_NEAR(interruption_chance(spot), 0.3935, 1e-4);
  Offer rented = offer_of("cloud", 20'000, 75, 100);
  rented.size = SizeClass::small;
  Offer unknown = offer_of("mystery", 0, 0, 100);
  unknown.price_unknown = true;

  const Offer offers[] = {spot, rented, unknown};
  const RankAnswer r = default_rank(kDefaultWaitValuePerHour, ChoiceRequest{}, offers);
  // The rented offer scores 20,000 + 175 s x 2,777.8 = 506,111, its 75 s start included. The pool
  // scores about 5,159,000, and the unknown price goes last although it would finish first.
  EXPECT_EQ(r.order, (std::vector<size_t>{1, 0, 2}));
  EXPECT_EQ(r.why,
            "now (small): done in 175 s for 0.020 vs pool (large) 1800 s 0.100, may be taken back (39.3% over its "
            "run: 0.159 at risk), mystery (large) 100 s price unknown");
  EXPECT_FALSE(r.subject);
  EXPECT_FALSE(r.ask_person);

  // A steady request keeps an interruptible offer only when the spot rule passes it.
  ChoiceRequest steady;
  steady.demand.steady = true;
  // The refused offer is left out of the order, not moved to its end.
  EXPECT_EQ(default_rank(10, steady, offers).order, (std::vector<size_t>{1, 2}));  // p90 not known
  steady.demand.p90 = 60;  // 1.7 % over 60 s at one an hour
  EXPECT_EQ(default_rank(10, steady, offers).order, (std::vector<size_t>{1, 0, 2}));

  EXPECT_EQ(default_rank(10, ChoiceRequest{}, {}).why, "");
}

TEST(OfferRanking, WaitValueOfThePolicy) {
  PlacementPolicy p;
  EXPECT_EQ(policy_wait_value_per_hour(p), 10);
  // A negative or NaN setting counts as 0, so waiting never earns a discount and no NaN reaches
  // the score comparisons.
  p.wait_value_per_hour = -3;
  EXPECT_EQ(policy_wait_value_per_hour(p), 0);
  p.wait_value_per_hour = std::nan("");
  EXPECT_EQ(policy_wait_value_per_hour(p), 0);
  // 36 an hour is 36,000,000 millionths over 3,600 s, or 10,000 a second.
  p.wait_value_per_hour = 36;
  EXPECT_EQ(wait_value_per_second(policy_wait_value_per_hour(p)), 10'000);
}

TEST(BetterSlotHold, HoldsForTheSecondsAskedThenLetsGo) {
  // No seconds: not held, and nothing kept (the next ask starts a hold).
  EXPECT_FALSE(hold_for_better_slot("hold-test/zero", 1000, 0));
  EXPECT_TRUE(hold_for_better_slot("hold-test/zero", 1000, 10));
  // Holds outlive the call that made them, under their key, so each one started here is dropped
  // again.
  forget_better_slot("hold-test/zero");
  EXPECT_FALSE(hold_for_better_slot("hold-test/nan", 1000, std::nan("")));

  EXPECT_TRUE(hold_for_better_slot("hold-test/a", 1000, 120.2));
  EXPECT_TRUE(hold_for_better_slot("hold-test/a", 1120, 5));  // the first end stands
  // Had the ask at 1120 restarted the hold with its 5 s, this would still be held. The refusal
  // also ends the hold, which lets the next ask start a new one.
  EXPECT_FALSE(hold_for_better_slot("hold-test/a", 1121, 120.2));
  EXPECT_TRUE(hold_for_better_slot("hold-test/a", 1122, 3));  // gone: a new hold
  forget_better_slot("hold-test/a");
  // The hold begun at 1122 for 3 s would have run out by now and given false; true shows that
  // forgetting removed it.
  EXPECT_TRUE(hold_for_better_slot("hold-test/a", 2000, 3));
  forget_better_slot("hold-test/a");
}

TEST(SpotRule, VerdictsAndTexts) {
  struct Case {
    std::optional<double> p90;
    std::optional<double> rate;
    double hours;
    SpotFit want;
  };
  // At one interruption an hour the 5% limit falls near 185 s: 180 s gives 4.9% and fits, 200 s
  // gives 5.4% and does not, though both print as 3 min. A p90 of 0 is a measurement, while a
  // negative or non-finite one counts as none.
  const std::vector<Case> cases = {
      {180, 1, 10, {SpotVerdict::fits, "fits spot: p90 3 min vs ~1 interruption per 60 min"}},
      {200, 1, 10,
       {SpotVerdict::too_long,
        "too long for spot: p90 3 min vs ~1 interruption per 60 min (5% chance of an interruption, over 5%)"}},
      {3600, 0.5, 10,
       {SpotVerdict::too_long,
        "too long for spot: p90 60 min vs ~1 interruption per 2 h (39% chance of an interruption, over 5%)"}},
      {99'999, 0, 12, {SpotVerdict::fits, "fits spot: p90 28 h vs no interruption in 12 h observed"}},
      {0, 1, 10, {SpotVerdict::fits, "fits spot: p90 0 s vs ~1 interruption per 60 min"}},
      {60, 0, 0, {SpotVerdict::not_known, "the pool's interruptions are not observed yet"}},
      {60, std::nullopt, 5, {SpotVerdict::not_known, "the pool's interruptions are not observed yet"}},
      {std::nullopt, 1, 5, {SpotVerdict::not_known, "its run time is not measured yet"}},
      {-1, 1, 5, {SpotVerdict::not_known, "its run time is not measured yet"}},
      {INFINITY, 1, 5, {SpotVerdict::not_known, "its run time is not measured yet"}},
      {std::nan(""), 1, 5, {SpotVerdict::not_known, "its run time is not measured yet"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(default_spot_fit(c.p90, c.rate, c.hours), c.want) << c.want.text;

  EXPECT_EQ(spot_duration_text(45), "45 s");
  EXPECT_EQ(spot_duration_text(3000), "50 min");
  // 1.67 h keeps a decimal, while 5.56 h below rounds to a whole hour.
  EXPECT_EQ(spot_duration_text(6000), "1.7 h");
  EXPECT_EQ(spot_duration_text(7300), "2 h");
  EXPECT_EQ(spot_duration_text(20000), "6 h");
}

TEST(BetterSlotRule, WaitsOnlyForACheaperSlotThatIsClearlySooner) {
  // Each total is given as run time with no start latency.
  auto now = [](double total) { return offer_of("here", 100, 0, total); };
  auto later = [](std::string name, double total, uint64_t cost = 100) { return offer_of(std::move(name), cost, 0, total); };
  const Offer a[] = {later("x", 560)};
  EXPECT_EQ(better_later_slot(now(600), a), (LaterSlot{0, 560, 600}));
  // The gain needed is no fixed number of seconds: 25 s off 600 is too little, yet 20 s off 200 is
  // enough.
  const Offer b[] = {later("x", 575)};
  EXPECT_FALSE(better_later_slot(now(600), b));
  const Offer c[] = {later("x", 180)};
  EXPECT_TRUE(better_later_slot(now(200), c));
  const Offer d[] = {later("x", 190)};
  EXPECT_FALSE(better_later_slot(now(200), d));
  // An equal cost is accepted above, but one millionth more is refused even at 590 s sooner.
  const Offer dearer[] = {later("x", 10, 101)};
  EXPECT_FALSE(better_later_slot(now(600), dearer));
  const Offer ties[] = {later("dear", 100, 500), later("x", 300), later("y", 300), later("z", 400)};
  // The index counts the whole list, the skipped dearer offer at 0 included, and of two equal
  // times the first wins.
  EXPECT_EQ(better_later_slot(now(600), ties)->index, 1u);
  EXPECT_FALSE(better_later_slot(now(600), {}));
}

TEST(BrainHandle, InstallReplacesAndHoldersKeepTheirs) {
  EXPECT_EQ(current_brain(), nullptr);
  auto first = std::make_shared<chooser_fixtures::ScriptedBrain>();
  install_brain(first);
  std::shared_ptr<ChoiceBrain> held = current_brain();
  EXPECT_EQ(held.get(), first.get());
  // Drops the test's own reference, so that after the replacement `held` is the sole owner and the
  // count of 1 below can hold.
  first.reset();
  install_brain(std::make_shared<chooser_fixtures::ScriptedBrain>());
  EXPECT_NE(current_brain(), held);
  EXPECT_EQ(held.use_count(), 1);  // still alive in its holder
  // The brain is shared by the whole process, and this test itself starts by expecting none.
  install_brain(nullptr);
  EXPECT_EQ(current_brain(), nullptr);
}

}  // namespace test_offers
}  // namespace halvorix::exec
