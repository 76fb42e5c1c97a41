// The scoring rules on hand-computed cases: calibration bins and their
// summary, the PIT of five quantiles and its calibration, the quantile
// (pinball) score of five quantiles, the quantiles of a sample, the
// model-versus-baseline verdicts, and the records' compact forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/json_text.hpp"
#include "brain/score.hpp"
#include "brain/tests/json_helpers.hpp"
#include "brain/versus.hpp"

namespace halvorix::brain {
namespace {

// Feeds small observations into running accumulators and checks both the raw sums they keep and
// the figures later drawn from them. Calib and DistCalib take one observation at a time, Score
// takes guesses and fills a DistCalib of its own, and Versus takes units of paired losses. The
// accumulators hold sums and counts, so the division, the intervals and the verdicts come only in
// the summary step. Summaries turn a figure that is undefined or not finite into JSON null, which
// is why NaN and infinity recur as inputs here.
constexpr double kScoreNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kScoreInf = std::numeric_limits<double>::infinity();

TEST(Calibration, ObservingClampsAndBins) {
  Calib c;
  // A probability that is not finite is dropped before anything changes: the record still equals a
  // fresh one, its bins not even allocated.
  calib_observe(c, kScoreNan, true);
  calib_observe(c, kScoreInf, true);
  calib_observe(c, -kScoreInf, false);
  EXPECT_EQ(c, Calib{});
  // Finite values outside 0 to 1 are clamped, not dropped: -0.2 lands in bin 0 as 0.0 and 1.7 in
  // bin 99 as 1.0. A probability of exactly 1.0 shares the last bin with 0.995, since there is no
  // bin 100.
  calib_observe(c, -0.2, false);
  calib_observe(c, 1.7, true);
  calib_observe(c, 0.995, true);
  calib_observe(c, 1.0, false);
  calib_observe(c, 0.015, true);
  ASSERT_EQ(c.bins.size(), 100u);
  EXPECT_EQ(c.bins[0], (Bin{1, 0.0, 0.0}));
  EXPECT_EQ(c.bins[99].n, 3u);
  // The bin sums the clamped probabilities. The comparison is exact, so the terms stand in the
  // order they were observed.
  EXPECT_EQ(c.bins[99].p, 1.0 + 0.995 + 1.0);
  EXPECT_EQ(c.bins[1], (Bin{1, 0.015, 1.0}));
  EXPECT_EQ(c.n, 5u);
  // The field is a running sum of squared errors, not a mean. The terms follow the calls: 0, 0,
  // 0.005 squared, 1 for the certain miss, and 0.985 squared.
  EXPECT_DOUBLE_EQ(c.brier, 0 + 0 + 0.005 * 0.005 + 1 + 0.985 * 0.985);
  // A record read back with another number of bins starts its bins again.
  Calib odd{{Bin{4, 1, 1}}, 9, 2.5};
  calib_observe(odd, 0.5, true);
  EXPECT_EQ(odd.bins.size(), 100u);
  EXPECT_EQ(odd.bins[50], (Bin{1, 0.5, 1}));
  // Only the bins restart. The count goes from 9 to 10 and the Brier sum from 2.5 to 2.75, so
  // after this the bins no longer add up to n.
  EXPECT_EQ(odd.n, 10u);
  EXPECT_EQ(odd.brier, 2.75);
}

TEST(Calibration, SummaryDecomposesTheBrierScore) {
  EXPECT_TRUE(calib_summary(Calib{}).is_null());
  Calib one_bin;
  for (int i = 0; i < 10; ++i) calib_observe(one_bin, 0.42, i < 4);
  EXPECT_EQ(calib_groups(one_bin).size(), 1u);

  Calib half;
  // Half of the eight come true, so said and seen agree (reliability 0) and the single group
  // matches the base rate (resolution 0). Only the uncertainty 0.5 x 0.5 is left.
  for (int i = 0; i < 8; ++i) calib_observe(half, 0.5, i % 2 == 0);
  const nlohmann::json s = calib_summary(half);
  EXPECT_EQ(s["reliability"], 0.0);
  EXPECT_EQ(s["resolution"], 0.0);
  EXPECT_EQ(s["uncertainty"], 0.25);
  EXPECT_EQ(s["brier"], 0.25);
  EXPECT_EQ(s["within"], 0.0);

  Calib three;
  // Brier is (0.01 + 0.01 + 0.64) / 3 = 0.22. Each group holds one observation, so reliability is
  // the same 0.22 and nothing varies within a group. With a base rate of 1/3, resolution is (1/9 +
  // 4/9 + 1/9) / 3 = 2/9, equal to the uncertainty 1/3 x 2/3, and the two cancel.
  calib_observe(three, 0.1, false);
  calib_observe(three, 0.9, true);
  calib_observe(three, 0.8, false);
  const nlohmann::json t = calib_summary(three);
  EXPECT_EQ(t["n"], 3);
  EXPECT_EQ(t["bins"].size(), 3u);
  // Groups come out by rising probability, not by order of observation: 0.8 was observed last but
  // stands second.
  EXPECT_EQ(t["bins"][1]["said"], 0.8);
  EXPECT_EQ(t["bins"][1]["seen"], 0.0);
  EXPECT_NEAR(t["brier"].get<double>(), 0.22, 1e-12);
  EXPECT_NEAR(t["reliability"].get<double>(), 0.22, 1e-12);
  EXPECT_NEAR(t["resolution"].get<double>(), 2.0 / 9, 1e-12);
  EXPECT_NEAR(t["uncertainty"].get<double>(), 2.0 / 9, 1e-12);
  EXPECT_NEAR(t["within"].get<double>(), 0, 1e-12);
  EXPECT_EQ(value_text(calib_summary(three)).substr(0, 9), R"({"bins":[)");
}

TEST(Calibration, PitFromFiveQuantiles) {
  const Quantiles q{1, 2, 3, 4, 5};
  EXPECT_EQ(pit_from_quantiles(q, 1), 0.1);
  EXPECT_EQ(pit_from_quantiles(q, 2), 0.25);
  EXPECT_EQ(pit_from_quantiles(q, 3), 0.5);
  EXPECT_EQ(pit_from_quantiles(q, 4), 0.75);
  // At the top quantile the result lies 1e-10 above 0.9. The 1e-15 tolerance is tight enough that
  // a plain 0.9 would fail.
  EXPECT_NEAR(pit_from_quantiles(q, 5), 0.9 + 1e-10, 1e-15);
  // Between two quantiles the level is interpolated linearly: halfway from 3 (0.5) to 4 (0.75)
  // gives 0.625.
  EXPECT_EQ(pit_from_quantiles(q, 3.5), 0.625);
  EXPECT_LT(pit_from_quantiles(q, -5), 1e-6);
  EXPECT_GT(pit_from_quantiles(q, 12), 0.999999);
  // On tied quantiles the higher level wins, here 0.5 over 0.25. Where the outer quantiles
  // coincide with the median the tail has no width, so a value beyond them gets exactly 0 or 1.
  EXPECT_EQ(pit_from_quantiles(Quantiles{1, 3, 3, 4, 5}, 3), 0.5);
  EXPECT_EQ(pit_from_quantiles(Quantiles{2, 2, 2, 4, 5}, 1), 0);
  EXPECT_EQ(pit_from_quantiles(Quantiles{1, 2, 3, 3, 3}, 4), 1);
}

TEST(Calibration, DistributionCalibration) {
  EXPECT_TRUE(dist_calib_summary(DistCalib{}).is_null());
  DistCalib d;
  // 2.5 has PIT 0.625 and goes to bin 6; 3.5 has 0.825 and goes to bin 8. Both lie within q10 to
  // q90 (0 to 4), but only 2.5 lies within q25 to q75 (1 to 3).
  dist_calib_observe(d, Quantiles{0, 1, 2, 3, 4}, 2.5);
  dist_calib_observe(d, Quantiles{0, 1, 2, 3, 4}, 3.5);
  EXPECT_EQ(d.pit[6], 1u);
  EXPECT_EQ(d.pit[8], 1u);
  EXPECT_EQ(d.in50, 1u);
  EXPECT_EQ(d.in80, 2u);
  const nlohmann::json s = dist_calib_summary(d);
  EXPECT_EQ(s["coverage50"], 0.5);
  EXPECT_EQ(s["coverage80"], 1.0);
  // Widths are averaged on the log scale and then exponentiated, so they read as the ratio of the
  // interval's upper end to its lower one.
  EXPECT_DOUBLE_EQ(s["width50"].get<double>(), std::exp(2.0));
  EXPECT_DOUBLE_EQ(s["width80"].get<double>(), std::exp(4.0));
  EXPECT_EQ(value_text(s["pit"]), "[0,0,0,0,0,0,1,0,1,0]");
  // A log width of 1e300 overflows the exponential to infinity, which the summary must give as
  // null.
  DistCalib huge{{}, 1, 0, 0, 1e300, 1};
  EXPECT_TRUE(dist_calib_summary(huge)["width50"].is_null());
  EXPECT_NE(value_text(dist_calib_summary(huge)).find(R"("width50":null)"), std::string::npos);
}

TEST(Calibration, SampleQuantiles) {
  // Samples without a finite logarithm are skipped; when none remain there are no quantiles at
  // all.
  const std::vector<double> junk{0, -3, kScoreInf, kScoreNan};
  EXPECT_EQ(sample_quantiles(junk), std::nullopt);
  const std::vector<double> one{7};
  const double l7 = std::log(7.0);
  EXPECT_EQ(sample_quantiles(one), (Quantiles{l7, l7, l7, l7, l7}));
  // The logs are sorted to 0, ln 10 and 2 ln 10, and each level is read at position level x (n -
  // 1): 0.1 x 2 = 0.2 gives 0.2 ln 10, and 0.9 x 2 = 1.8 gives 1.8 ln 10.
  const std::vector<double> three{100, 1, 10};
  const Quantiles q = *sample_quantiles(three);
  const double l10 = std::log(10.0);
  EXPECT_NEAR(q.q10, 0.2 * l10, 1e-12);
  EXPECT_NEAR(q.q25, 0.5 * l10, 1e-12);
  EXPECT_NEAR(q.q50, l10, 1e-12);
  EXPECT_NEAR(q.q75, 1.5 * l10, 1e-12);
  EXPECT_NEAR(q.q90, 1.8 * l10, 1e-12);
  EXPECT_EQ(sample_quantiles(std::vector<double>{}), std::nullopt);
  EXPECT_NEAR(erf_approx(0), 0, 2e-9);
  EXPECT_NEAR(erf_approx(-1), -0.8427007, 3e-7);
}

// The board's quantile score of a duration guess: 2/5 of the summed pinball
// losses of ln(seconds) against the five quantiles (a five-point CRPS).
TEST(Calibration, QuantileScoreOfFiveQuantiles) {
  // Scores one guess on a fresh Score, so its sums are that guess's own figures. The quantiles are
  // in ln seconds but the outcome is in plain seconds, hence the exp() in the calls.
  auto scored = [](const Quantiles& q, double secs) {
    ScoredGuess g;
    g.kind = 0;
    g.q = q;
    g.y = secs;
    Score s;
    score_add(s, g, false, 0);
    return s;
  };
  // ln s = 2.5 against 0, 1, 2, 3, 4: pinball 0.25, 0.375, 0.25, 0.125, 0.15.
  const Score s = scored(Quantiles{0, 1, 2, 3, 4}, std::exp(2.5));
  EXPECT_NEAR(s.quantile, 0.4 * 1.15, 1e-12);
  EXPECT_EQ(s.finished, 1u);
  EXPECT_NEAR(s.ln_err, 0.5, 1e-12);
  EXPECT_EQ(s.dist.pit[6], 1u);
  EXPECT_EQ(s.dist.in50, 1u);
  // Below every quantile: (1 - tau) x the distance for each.
  EXPECT_NEAR(scored(Quantiles{1, 1, 1, 1, 1}, std::exp(-1.0)).quantile, 0.4 * 2 * (0.9 + 0.75 + 0.5 + 0.25 + 0.1),
              1e-12);
  // A single sample's quantiles score 0 at the sample; its PIT there is 1.
  const Quantiles one = *sample_quantiles(std::vector<double>{30});
  const Score at = scored(one, 30);
  EXPECT_NEAR(at.quantile, 0, 1e-12);
  EXPECT_EQ(at.dist.pit[9], 1u);
  // 0 seconds is scored as 0.001 s.
  EXPECT_NEAR(scored(Quantiles{}, 0).quantile, 0.4 * -std::log(0.001) * (0.9 + 0.75 + 0.5 + 0.25 + 0.1), 1e-12);
  EXPECT_TRUE(dist_calib_summary(Score{}.dist).is_null());
}

TEST(Versus, VerdictsOnKnownUnits) {
  auto summary = [](const Versus& v) { return versus_summary(v); };
  const nlohmann::json fresh = summary(Versus{});
  EXPECT_EQ(fresh["units"], 0);
  EXPECT_EQ(fresh["verdict"], "not enough data");
  for (const char* k : {"ci", "diff", "mean_loss", "mean_loss_baseline", "skill"}) EXPECT_TRUE(fresh[k].is_null()) << k;

  std::map<std::string, Versus> all;
  // Adds one unit holding a single item, with the loss of the baseline and of the model.
  auto unit = [&](double base, double model) { versus_add_unit(all, {{{"baseline", base}, {"bayes", model}}}); };
  unit(1.0, 0.9);
  nlohmann::json one = summary(all["bayes"]);
  EXPECT_TRUE(one["ci"].is_null());
  // The difference is baseline minus model, so a positive one means the model lost less. One unit
  // has no spread, hence no interval and no verdict yet.
  EXPECT_NEAR(one["diff"].get<double>(), 0.1, 1e-12);
  EXPECT_EQ(one["mean_loss"], 0.9);
  EXPECT_EQ(one["verdict"], "not enough data");
  unit(1.0, 0.9);
  // Two equal differences have no variance, so the interval shrinks to the point 0.1. It lies
  // wholly above zero, which is enough for a verdict from two units.
  EXPECT_EQ(summary(all["bayes"])["verdict"], "works");
  all.clear();
  unit(1.0, 1.1);
  unit(1.0, 1.1);
  EXPECT_EQ(summary(all["bayes"])["verdict"], "worse");
  all.clear();
  unit(0.0, 0.0);
  unit(0.0, 0.0);
  const nlohmann::json same = summary(all["bayes"]);
  EXPECT_EQ(value_text(same["ci"]), "[0.0,0.0]");
  EXPECT_EQ(same["verdict"], "no better");
  // Skill is measured relative to the baseline's loss, which is 0 here, so it is undefined.
  EXPECT_TRUE(same["skill"].is_null());
  all.clear();
  // The differences are 0.3 and -0.1: mean 0.1, squared deviations 0.04 + 0.04 = 0.08, standard
  // error 0.2. The interval runs from about -0.29 to 0.49 and spans zero, so the verdict stays
  // open.
  unit(1.0, 0.7);
  unit(1.0, 1.1);
  const Versus& v = all["bayes"];
  EXPECT_NEAR(v.mean, 0.1, 1e-12);
  EXPECT_NEAR(v.m2, 0.08, 1e-12);
  const nlohmann::json wide = summary(v);
  EXPECT_NEAR(wide["ci"][0].get<double>(), 0.1 - 1.959963984540054 * std::sqrt(0.08 / 2), 1e-12);
  EXPECT_EQ(wide["verdict"], "not enough data");
  EXPECT_NEAR(wide["skill"].get<double>(), 1 - 0.9, 1e-12);
}

TEST(Versus, UnitsThatPairNothingOrAreNotFinite) {
  std::map<std::string, Versus> all;
  // Losses pair only within one item. Here the baseline and the model stand in different items, so
  // no entry is made.
  versus_add_unit(all, {{{"baseline", 1.0}}, {{"gbm", 2.0}}});
  EXPECT_TRUE(all.empty());
  versus_add_unit(all, {{{"baseline", 1.0}, {"gbm", kScoreNan}}});
  // The NaN loss leaves an entry, but an untouched one. The count must be checked first, because
  // operator[] would itself insert a default entry.
  ASSERT_EQ(all.count("gbm"), 1u);
  EXPECT_EQ(all["gbm"], Versus{});
  EXPECT_EQ(all.count("baseline"), 0u);
  // A unit counts once per model whatever its items.
  versus_add_unit(all, {{{"baseline", 1.0}, {"gbm", 0.5}}, {{"baseline", 3.0}, {"gbm", 0.5}}, {{"gbm", 9.0}}});
  EXPECT_EQ(all["gbm"].n, 1u);
  // The unit adds its mean over the paired items: (1 + 3) / 2 for the baseline and 0.5 for the
  // model. The item with 9.0 has no baseline and is left out.
  EXPECT_EQ(all["gbm"].sum_baseline, 2.0);
  EXPECT_EQ(all["gbm"].sum_model, 0.5);
}

TEST(Versus, NotFiniteFiguresAreNull) {
  // Only the baseline's sum is finite, so its mean 1.0 / 2 survives while the figures built on the
  // others become null. The interval stays a pair of nulls, unlike the plain null given for too
  // few units.
  const nlohmann::json s = versus_summary(Versus{2, 1.0, kScoreInf, kScoreInf, kScoreNan});
  EXPECT_EQ(value_text(s["ci"]), "[null,null]");
  EXPECT_TRUE(s["diff"].is_null());
  EXPECT_TRUE(s["mean_loss"].is_null());
  EXPECT_EQ(s["mean_loss_baseline"], 0.5);
  EXPECT_TRUE(s["skill"].is_null());
  EXPECT_EQ(s["verdict"], "not enough data");
  EXPECT_NE(value_text(s).find(R"("mean_loss":null)"), std::string::npos);
}

TEST(Scores, CompactFormsAndTheirReaders) {
  std::string text;
  // The writer appends to this string, so it is cleared before each new form.
  TextOut o(text);
  bin_write_json(o, Bin{3, 1.5, kScoreNan});
  EXPECT_EQ(text, R"({"n":3,"p":1.5,"y":null})");
  text.clear();
  Calib c;
  calib_observe(c, 0.25, true);
  calib_write_json(o, c);
  // Empty bins are written out too, so bin 0 appears although the one observation fell elsewhere.
  EXPECT_TRUE(text.starts_with(R"({"bins":[{"n":0,"p":0.0,"y":0.0},)")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"n":1,"brier":0.5625})")) << text;
  text.clear();
  calib_write_json(o, Calib{});
  EXPECT_EQ(text, R"({"bins":[],"n":0,"brier":0.0})");
  text.clear();
  dist_calib_write_json(o, DistCalib{{0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, 3, 2, 3, 1.5, kScoreInf});
  EXPECT_EQ(text, R"({"pit":[0,1,0,0,0,0,0,0,0,2],"n":3,"in50":2,"in80":3,"width50":1.5,"width80":null})");
  text.clear();
  versus_write_json(o, Versus{2, 1.5, 1.25, 0.125, kScoreNan});
  EXPECT_EQ(text, R"({"n":2,"sum_baseline":1.5,"sum_model":1.25,"mean":0.125,"m2":null})");
  for (const auto& [found, want] : std::vector<std::pair<std::string, std::string>>{
           {testing::error_of<Bin>("7"), "invalid type: integer `7`, expected struct Bin"},
           {testing::error_of<Calib>(R"("x")"), "invalid type: string \"x\", expected struct Calib"},
           {testing::error_of<DistCalib>("true"), "invalid type: boolean `true`, expected struct DistCalib"},
           {testing::error_of<Versus>("null"), "invalid type: null, expected struct Versus"},
       })
    EXPECT_EQ(found, want);
}

}  // namespace
}  // namespace halvorix::brain
