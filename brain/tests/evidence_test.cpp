// The champion-challenger detectors and the evidence entries shown for them.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/evidence.hpp"

namespace halvorix::brain {
namespace {

// The seven r values bet 1/2, 1/4 down to 1/128 on x: each becomes (1 + r) * (1 + bet * x), and
// the detector's value is their mean. From 0 with x = 1 the first goes to 1.5, then to (1 + 1.5) *
// 1.5 = 3.75.
TEST(Detectors, ShiryaevRobertsUpdates) {
  Detector d;
  EXPECT_EQ(detector_value(d), 0);
  detector_update(d, 1);
  EXPECT_EQ(d.r, (std::vector<double>{1.5, 1.25, 1.125, 1.0625, 1.03125, 1.015625, 1.0078125}));
  EXPECT_NEAR(detector_value(d), 7.9921875 / 7, 1e-15);
  detector_update(d, 1);
  EXPECT_EQ(d.r[0], 3.75);
  EXPECT_EQ(d.r[1], 2.8125);
  // x is held to -1..1, so 5 counts as 1 and -3 as -1, which gives 1 * (1 - 0.5) = 0.5. NaN counts
  // as 0 and leaves 1.
  Detector clamp_hi, clamp_lo, nan;
  detector_update(clamp_hi, 5);
  detector_update(clamp_lo, -3);
  detector_update(nan, std::nan(""));
  EXPECT_EQ(clamp_hi.r[0], 1.5);
  EXPECT_EQ(clamp_lo.r[0], 0.5);
  EXPECT_EQ(nan.r[0], 1.0);
  // With x = 0 every r still grows by 1 per update, so the value equals the number of updates.
  Detector flat;
  for (int k = 1; k <= 5; ++k) {
    detector_update(flat, 0);
    EXPECT_EQ(detector_value(flat), k);
  }
  // Growth stops at 1e300, so a long run of wins stays finite.
  Detector big;
  for (int k = 0; k < 3000; ++k) detector_update(big, 1);
  EXPECT_EQ(big.r[0], 1e300);
  // With two values where seven are needed, r starts again from zeros, while n goes on from 4 to
  // 5.
  Detector odd{{1, 2}, 4};
  detector_update(odd, 0);
  EXPECT_EQ(odd.r, std::vector<double>(7, 1.0));
  EXPECT_EQ(odd.n, 5u);
}

TEST(Detectors, PairVerdicts) {
  const Thresholds th{10, 20, 3};
  Pair p;
  // A scale of 0 makes any difference a full bet.
  auto r = pair_observe(p, 3, false, 1000, th, 2, 1, 0, 0);
  EXPECT_EQ(p.live.r[0], 1.5);
  EXPECT_EQ(r.verdict, PairVerdict::nothing);
  EXPECT_EQ(p.since, 1000u);
  EXPECT_EQ(p.live_since, 1000u);
  EXPECT_EQ(p.runs, 3u);
  PairObservation last;
  for (int i = 0; i < 10 && last.verdict == PairVerdict::nothing; ++i)
    last = pair_observe(p, 1, false, 1001 + i, th, 1, 0, 1, 0);
  EXPECT_EQ(last.verdict, PairVerdict::live);
  // The first call stood for 3 runs yet added its loss of 2 once: losses are summed per
  // observation, not per run.
  EXPECT_EQ(p.sum_champion, 2 + static_cast<double>(p.n - 1));

  // Replay evidence: confirm and screen.
  Pair q;
  PairObservation rv;
  uint64_t t = 500;
  while (detector_value(q.replay) < th.confirm) rv = pair_observe(q, 1, true, ++t, th, 0.5, 0.5, 1, 0);
  // Equal losses raise the replay value by 1 per call, and screened keeps the time of the call
  // that first reached confirm.
  EXPECT_EQ(q.screened, t);
  EXPECT_EQ(rv.verdict, PairVerdict::nothing);
  while (rv.verdict == PairVerdict::nothing) rv = pair_observe(q, 1, true, ++t, th, 0.5, 0.5, 1, 0);
  EXPECT_EQ(rv.verdict, PairVerdict::replay);
  // A screened pair a week into its live phase confirms at the lower bar.
  EXPECT_EQ(pair_observe(q, 1, false, 10'000, th, 0, 0, 1, 0).verdict, PairVerdict::nothing);
  EXPECT_EQ(pair_observe(q, 1, false, 10'000 + 604'799, th, 0, 0, 1, 0).verdict, PairVerdict::nothing);
  // This third live call with equal losses brings the live value to 3, just enough for the 3 in
  // th, and the week of 604,800 seconds counts from the first live call at 10,000.
  EXPECT_EQ(pair_observe(q, 1, false, 10'000 + 604'800, th, 0, 0, 1, 0).verdict, PairVerdict::screened_week);
  // The placebo fires and starts again.
  Pair pl;
  bool fired = false;
  for (int i = 0; i < 20 && !fired; ++i) fired = pair_observe(pl, 1, false, 1, th, 1, 0, 1, 1).placebo_fired;
  EXPECT_TRUE(fired);
  EXPECT_EQ(pl.placebo, Detector{});
}

TEST(Detectors, EvidenceEntries) {
  std::map<std::string, Pair> seat;
  seat["gbm"] = Pair{};
  Pair played;
  pair_observe(played, 2, true, 5, {100, 100, 100}, 1.0, 0.0, 1, 0);
  seat["bayes"] = played;
  const auto entries = challenger_evidence_entries(seat, 48, 3, 1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["model"], "bayes");
  EXPECT_NEAR(entries[0]["log_e"].get<double>(), std::log(detector_value(played.replay)), 1e-12);
  // The threshold is 48 * 365 * 3 = 52,560; in the quiet case below, 0.2 and the zeros leave it at
  // 365.
  EXPECT_NEAR(entries[0]["log_threshold"].get<double>(), std::log(52560.0), 1e-12);
  EXPECT_EQ(entries[0]["mean_loss"], 0.0);
  EXPECT_EQ(entries[0]["mean_loss_champion"], 1.0);
  EXPECT_EQ(entries[0]["replayed"], 1);
  EXPECT_EQ(entries[1]["unit"], 0);
  EXPECT_TRUE(entries[1]["mean_loss"].is_null());
  EXPECT_TRUE(entries[1]["screened"].is_null());
  // A fresh pair has a value of 0, which is raised to 1e-300 so that its log is finite.
  EXPECT_NEAR(entries[1]["log_e"].get<double>(), -690.7755, 1e-3);
  const auto quiet = challenger_evidence_entries(seat, 0.2, 0, 0);
  EXPECT_NEAR(quiet[0]["log_threshold"].get<double>(), std::log(365.0), 1e-12);
}

}  // namespace
}  // namespace halvorix::brain
