// Regression trees and ensembles: cut points, bins, gradients and row
// samples; the growth of a node; the fit on data whose answer is known (a
// step, a linear trend, constant targets, the holdout's edges); prediction
// through damaged trees; and the ensemble records as stored.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "brain/seed.hpp"
#include "brain/tree.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain::tree_test {
namespace {

using nlohmann::json;
using testing::J;
using Rows = std::vector<std::vector<double>>;

constexpr double kLow = std::numeric_limits<double>::lowest();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

Rows column(const std::vector<double>& xs) {
  Rows rows;
  for (double x : xs) rows.push_back({x});
  return rows;
}

std::vector<double> iota(size_t n, double from = 0) {
  std::vector<double> v;
  for (size_t i = 0; i < n; ++i) v.push_back(from + static_cast<double>(i));
  return v;
}

std::vector<uint64_t> bits(const std::vector<double>& v) {
  std::vector<uint64_t> out;
  for (double d : v) out.push_back(std::bit_cast<uint64_t>(d));
  return out;
}

TEST(TreeCuts, DistinctValuesWithoutTheLargestAndAtMost32) {
  // 10 distinct values (each twice): 9 cuts, the largest never one.
  std::vector<double> ten;
  for (int i = 0; i < 20; ++i) ten.push_back(i % 10);
  EXPECT_EQ(feature_cut_points(column(ten), 0), iota(9));
  // 33 distinct: all but the largest.
  EXPECT_EQ(feature_cut_points(column(iota(33)), 0), iota(32));
  // 34 distinct: the picks i * 33 / 33 = i for i = 1..32 skip the smallest.
  EXPECT_EQ(feature_cut_points(column(iota(34)), 0), iota(32, 1));
  // 67 distinct (66 candidates): the candidates at 2, 4, ..., 64.
  std::vector<double> even;
  for (int i = 1; i <= 32; ++i) even.push_back(2 * i);
  EXPECT_EQ(feature_cut_points(column(iota(67)), 0), even);
  EXPECT_EQ(pick_cut_points(iota(66), 66, 1, 32), even);
  EXPECT_EQ(pick_cut_points(iota(66), 66, 3, 4), (std::vector<double>{6, 8}));
  // Missing, infinite and NaN values are the lowest finite float; -0 sorts
  // before +0 as a value of its own; one value (or none) gives no cut.
  Rows mixed = {{}, {kInf}, {kNan}, {kLow}, {0.0}, {-0.0}, {3}};
  EXPECT_EQ(bits(feature_cut_points(mixed, 0)), bits({kLow, -0.0, 0.0}));
  EXPECT_TRUE(feature_cut_points(column({7, 7, 7}), 0).empty());
  EXPECT_TRUE(feature_cut_points(Rows{{}, {}}, 0).empty());
  EXPECT_TRUE(feature_cut_points(Rows{}, 0).empty());
}

TEST(TreeCuts, BinsCountTheCutsStrictlyBelow) {
  const std::vector<double> cuts = {1, 2, 5};
  struct Case {
    std::vector<double> row;
    uint8_t bin;
  };
  const Case cases[] = {
      {{0.5}, 0}, {{1}, 0},    {{1.5}, 1},  {{2}, 1},  {{5}, 2},    {{9}, 3},
      {{}, 0},    {{kInf}, 0}, {{-kInf}, 0}, {{kNan}, 0}, {{kLow}, 0},
  };
  Rows rows;
  std::vector<uint8_t> want;
  for (const auto& c : cases) {
    rows.push_back(c.row);
    want.push_back(c.bin);
  }
  EXPECT_EQ(bin_feature(rows, 0, cuts), want);
  EXPECT_EQ(bin_feature(rows, 0, {}), std::vector<uint8_t>(rows.size(), 0));
  // A value equal to cut k has code k: it goes left of that cut.
  EXPECT_EQ(bin_feature(column({2}), 0, cuts)[0], 1);
}

TEST(TreeSteps, GradientsOfBothLosses) {
  std::vector<double> g, h;
  loss_gradients(std::vector<double>{1, 2, 3}, std::vector<double>{0.5, 2, 7}, 1, 3, false, g, h);
  EXPECT_EQ(g, (std::vector<double>{0, -4}));
  EXPECT_EQ(h, (std::vector<double>{1, 1}));
  g.clear();
  h.clear();
  loss_gradients(std::vector<double>{0, 800, -800}, std::vector<double>{1, 0, 1}, 0, 3, true, g, h);
  EXPECT_EQ(g, (std::vector<double>{-0.5, 1, -1}));
  // A score far out still has a curvature of 0.000001, never 0.
  EXPECT_EQ(h, (std::vector<double>{0.25, 0.000001, 0.000001}));
}

TEST(TreeSteps, SampleRowsDrawsOncePerIndex) {
  // The draws are the splitmix64 stream's uniforms.
  uint64_t state = 42;
  SplitMix rng(42);
  std::vector<size_t> want;
  for (size_t i = 5; i < 105; ++i)
    if (0.8 > rng.uniform()) want.push_back(i);
  const auto kept = sample_rows(state, 5, 105, 0.8);
  EXPECT_EQ(kept, want);
  EXPECT_GT(kept.size(), 60u);
  EXPECT_LT(kept.size(), 95u);
  EXPECT_EQ(state, rng.state());
  // Rate 0 and NaN keep nothing, 1 and more keep all; the state moves by one
  // draw per index whatever is kept.
  for (double rate : {0.0, kNan, 1.0, 2.0}) {
    uint64_t s = 7;
    const auto k = sample_rows(s, 0, 10, rate);
    EXPECT_EQ(k.size(), rate >= 1 ? 10u : 0u) << rate;
    EXPECT_EQ(s, 7 + 10 * kGolden) << rate;
  }
}

TEST(TreeSteps, HoldoutLogLosses) {
  const Rows rows = {{0.2, 0.4}, {1e308, 1.7e308}, {0.5}, {}};
  // Empty weights: p = 0 clamped to 0.01.
  EXPECT_EQ(holdout_log_losses({}, rows, true), std::vector<double>(4, -std::log(0.01)));
  EXPECT_EQ(holdout_log_losses({}, rows, false), std::vector<double>(4, -std::log(0.99)));
  // 0.5*0.2 + 1*0.4; an overflowing sum counts as 0.5; a short row uses what
  // it has; 1 * 0.5 * ... clamps at 0.99.
  const auto l = holdout_log_losses(std::vector<double>{0.5, 1, 9}, rows, true);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_DOUBLE_EQ(l[0], -std::log(0.5));
  EXPECT_DOUBLE_EQ(l[1], -std::log(0.5));
  EXPECT_DOUBLE_EQ(l[2], -std::log(0.25));
  EXPECT_DOUBLE_EQ(l[3], -std::log(0.01));
  EXPECT_DOUBLE_EQ(holdout_log_losses(std::vector<double>{2}, Rows{{1}}, false)[0], -std::log(0.01));
}

// A builder over given codes (cuts 0..c-1 per feature) and gradients.
struct Grower {
  TreeParams params = kTreeParams;
  std::vector<std::vector<double>> cuts;
  std::vector<std::vector<uint8_t>> bins;
  std::vector<double> g, h;

  Grower(std::vector<std::vector<uint8_t>> codes, std::vector<double> grads) : bins(std::move(codes)), g(std::move(grads)) {
    h.assign(g.size(), 1.0);
    for (const auto& col : bins) {
      uint8_t top = 0;
      for (uint8_t c : col) top = std::max(top, c);
      cuts.push_back(iota(top, 100));
    }
  }
  std::pair<std::vector<Node>, uint64_t> grow(size_t n) {
    TreeBuilder b{params, cuts, bins, g, h, {}, 0};
    EXPECT_EQ(grow_node(b, iota_rows(n), 0), 0u);
    return {b.nodes, b.work};
  }
  static std::vector<size_t> iota_rows(size_t n) {
    std::vector<size_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(i);
    return v;
  }
};

TEST(TreeGrowth, LeafSizesAndLeafValues) {
  // 19 rows cannot split; 20 rows split only 10 / 10.
  std::vector<uint8_t> codes;
  std::vector<double> grads;
  for (int i = 0; i < 20; ++i) {
    codes.push_back(static_cast<uint8_t>(i));
    grads.push_back(i < 10 ? 1.0 : -1.0);
  }
  Grower g19({std::vector<uint8_t>(codes.begin(), codes.begin() + 19)}, std::vector<double>(grads.begin(), grads.begin() + 19));
  auto [leaf, no_work] = g19.grow(19);
  ASSERT_EQ(leaf.size(), 1u);
  EXPECT_FALSE(leaf[0].feature);
  // -(0.1 * (10 - 9)) / (19 + 1)
  EXPECT_DOUBLE_EQ(leaf[0].value, -0.1 / 20);
  EXPECT_EQ(no_work, 0u);

  Grower g20({codes}, grads);
  auto [nodes, work] = g20.grow(20);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].feature, 0);
  EXPECT_EQ(nodes[0].cut, 109);  // cut point k = 9
  EXPECT_EQ(nodes[0].left, 1u);
  EXPECT_EQ(nodes[0].right, 2u);
  EXPECT_EQ(nodes[0].value, 0);
  EXPECT_DOUBLE_EQ(nodes[1].value, -0.1 * 10 / 11);
  EXPECT_DOUBLE_EQ(nodes[2].value, 0.1 * 10 / 11);
  EXPECT_EQ(work, 20u);  // the root's histogram; children of 10 rows cannot split

  // No rows: a leaf of value 0 (not -0).
  Grower empty({codes}, grads);
  TreeBuilder b{empty.params, empty.cuts, empty.bins, empty.g, empty.h, {}, 0};
  grow_node(b, {}, 0);
  ASSERT_EQ(b.nodes.size(), 1u);
  EXPECT_EQ(std::bit_cast<uint64_t>(b.nodes[0].value), 0u);
}

TEST(TreeGrowth, EqualGainsKeepTheEarlierSplit) {
  // Bins 0, 1, 2 of ten rows each with gradients +1, 0, -1: the cuts after
  // bin 0 and after bin 1 gain alike; the lower cut point wins.
  std::vector<uint8_t> codes;
  std::vector<double> grads;
  for (int i = 0; i < 30; ++i) {
    codes.push_back(static_cast<uint8_t>(i / 10));
    grads.push_back(i < 10 ? 1.0 : i < 20 ? 0.0 : -1.0);
  }
  Grower one({codes}, grads);
  one.params.max_depth = 1;
  auto [nodes, work] = one.grow(30);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].cut, 100);
  // Two features alike: the lower position wins, and a feature with no cut
  // point is skipped (no histogram work).
  Grower two({std::vector<uint8_t>(30, 0), codes, codes}, grads);
  two.params.max_depth = 1;
  auto [nodes2, work2] = two.grow(30);
  ASSERT_EQ(nodes2.size(), 3u);
  EXPECT_EQ(nodes2[0].feature, 1);
  EXPECT_EQ(work2, 60u);
  // Constant gradients: no split gains above 1e-12.
  Grower flat({codes}, std::vector<double>(30, 0.5));
  auto [leaf, w] = flat.grow(30);
  EXPECT_EQ(leaf.size(), 1u);
  EXPECT_EQ(w, 30u);
}

TEST(TreeLoss, HoldoutLossOfBothLosses) {
  const std::vector<double> targets = {9, 9, 1, 3};
  EXPECT_DOUBLE_EQ(ensemble_loss(std::vector<double>{2, 2}, targets, 2, Loss::Squared), (1.0 + 1.0) / 2);
  EXPECT_EQ(ensemble_loss({}, targets, 4, Loss::Squared), 0);
  const std::vector<double> ys = {1, 0, 0};
  // A certain wrong score is clamped at 1e-9, not infinite.
  EXPECT_NEAR(ensemble_loss(std::vector<double>{0, kInf}, ys, 1, Loss::Logistic),
              (std::log(2.0) - std::log(0.000000001)) / 2, 1e-6);
}

Tree split_tree(double cut, uint32_t left, uint32_t right, double lv = -1, double rv = 1) {
  Tree t;
  t.nodes.push_back(Node{0, cut, left, right, 0});
  t.nodes.push_back(Node{std::nullopt, 0, 0, 0, lv});
  t.nodes.push_back(Node{std::nullopt, 0, 0, 0, rv});
  return t;
}

TEST(TreePredict, WalksAndDamagedTrees) {
  const Tree t = split_tree(2, 1, 2);
  struct Case {
    std::vector<double> row;
    double want;
  };
  const Case cases[] = {{{1}, -1}, {{2}, -1}, {{2.5}, 1}, {{}, -1}, {{kNan}, -1}, {{kInf}, -1}, {{-kInf}, -1}};
  for (const auto& c : cases) EXPECT_EQ(predict_tree(t, c.row), c.want) << (c.row.empty() ? -9 : c.row[0]);
  // A NaN threshold sends every row left.
  EXPECT_EQ(predict_tree(split_tree(kNan, 1, 2), std::vector<double>{5}), -1);
  // Damaged: a child out of range, a split pointing at itself, a longer
  // cycle, and no nodes at all give 0.
  EXPECT_EQ(predict_tree(split_tree(2, 1, 9), std::vector<double>{5}), 0);
  Tree self;
  self.nodes.push_back(Node{0, 2, 0, 0, 7});
  EXPECT_EQ(predict_tree(self, std::vector<double>{5}), 0);
  Tree cycle = split_tree(2, 1, 2);
  cycle.nodes[1] = Node{0, 2, 2, 0, 0};
  cycle.nodes[2] = Node{0, 2, 0, 1, 0};
  EXPECT_EQ(predict_tree(cycle, std::vector<double>{1}), 0);
  EXPECT_EQ(predict_tree(Tree{}, std::vector<double>{1}), 0);
  // An ensemble adds its trees to its base; logistic gives the chance.
  Ensemble e{Loss::Squared, 0.5, {t, t}, 10, std::nullopt};
  EXPECT_EQ(predict_ensemble(e, std::vector<double>{3}), 2.5);
  e.trees.clear();
  EXPECT_EQ(predict_ensemble(e, std::vector<double>{3}), 0.5);
  e.loss = Loss::Logistic;
  e.base = std::log(3.0);
  EXPECT_DOUBLE_EQ(predict_ensemble(e, std::vector<double>{3}), 0.75);
}

TEST(TreeFit, RoundsFollowTheWorkBudget) {
  EXPECT_EQ(boosting_rounds(78, 160, kTreeParams), 300u);
  EXPECT_EQ(boosting_rounds(78, 3277, kTreeParams), 48u);
  EXPECT_EQ(boosting_rounds(78, 80129, kTreeParams), 1u);  // 78 x 80129 x 4 > 25,000,000
  EXPECT_EQ(boosting_rounds(0, 0, kTreeParams), 300u);
  EXPECT_EQ(boosting_rounds(1000000, 1000000, kTreeParams), 1u);
}

// The step y = 1 below x = 10, 5 from it, x cycling through 0..19 with a
// noise feature beside it.
std::pair<Rows, std::vector<double>> step_data(size_t n) {
  Rows rows;
  std::vector<double> ys;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i % 20);
    rows.push_back({static_cast<double>((i * 7) % 13), x});
    ys.push_back(x < 10 ? 1 : 5);
  }
  return {rows, ys};
}

TEST(TreeFit, LearnsAStepAndStopsOnTheHoldout) {
  auto [rows, ys] = step_data(400);
  auto e = fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 11);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rows.n, 400u);
  EXPECT_DOUBLE_EQ(e->base, 3.0);  // the 320 training rows are half each
  ASSERT_FALSE(e->trees.empty());
  EXPECT_LT(e->trees.size(), 300u);
  // The first tree cuts the step at 9 (rows at the cut go left).
  EXPECT_EQ(e->trees[0].nodes[0].feature, 1);
  EXPECT_EQ(e->trees[0].nodes[0].cut, 9);
  for (double x : {0.0, 9.0}) EXPECT_NEAR(predict_ensemble(*e, std::vector<double>{0, x}), 1, 1e-3);
  for (double x : {10.0, 19.0, 100.0}) EXPECT_NEAR(predict_ensemble(*e, std::vector<double>{0, x}), 5, 1e-3);
  // A missing x counts as the lowest value: the low side of the step.
  EXPECT_NEAR(predict_ensemble(*e, std::vector<double>{}), 1, 1e-3);
  // The kept trees reach exactly the holdout loss recorded.
  ASSERT_TRUE(e->holdout_loss);
  std::vector<double> held;
  for (size_t i = 320; i < 400; ++i) held.push_back(predict_ensemble(*e, rows[i]));
  EXPECT_EQ(ensemble_loss(held, ys, 320, Loss::Squared), *e->holdout_loss);
  EXPECT_LT(*e->holdout_loss, 1e-5);
  // The same seed gives the same ensemble; another seed other samples.
  EXPECT_EQ(fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 11), e);
  EXPECT_NE(fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 12), e);
}

TEST(TreeFit, FollowsALinearTrendInOrder) {
  Rows rows;
  std::vector<double> ys;
  for (size_t i = 0; i < 300; ++i) {
    const double x = static_cast<double>((i * 37) % 100);
    rows.push_back({x});
    ys.push_back(2 * x + 1);
  }
  auto e = fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 3);
  ASSERT_TRUE(e && e->holdout_loss);
  double last = -kInf;
  for (double x = 0; x < 100; x += 1) {
    const double p = predict_ensemble(*e, std::vector<double>{x});
    EXPECT_GE(p, last - 1e-9) << x;
    last = p;
  }
  // 32 cut points over 100 values: within about the width of a bin.
  EXPECT_LT(*e->holdout_loss, 25.0);
  EXPECT_NEAR(predict_ensemble(*e, std::vector<double>{50}), 101, 10);
}

TEST(TreeFit, LogisticTargetsAndChances) {
  Rows rows;
  // 0.5 and NaN are no event, 0.9 is one; the chance follows x.
  std::vector<double> ys;
  for (size_t i = 0; i < 300; ++i) {
    const double x = static_cast<double>(i % 20);
    rows.push_back({x});
    ys.push_back(x < 10 ? (i % 3 == 0 ? 0.5 : kNan) : 0.9);
  }
  auto e = fit_ensemble(rows, ys, Loss::Logistic, kTreeParams, 5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->loss, Loss::Logistic);
  // (120 events + 1) / (240 training rows + 2)
  EXPECT_DOUBLE_EQ(e->base, std::log((121.0 / 242) / (1 - 121.0 / 242)));
  EXPECT_LT(predict_ensemble(*e, std::vector<double>{3}), 0.05);
  EXPECT_GT(predict_ensemble(*e, std::vector<double>{15}), 0.95);
}

TEST(TreeFit, HoldoutEdgesAndConstantTargets) {
  // Fewer than 2 usable rows or targets: nothing.
  EXPECT_FALSE(fit_ensemble(Rows{{1}}, std::vector<double>{1, 2}, Loss::Squared, kTreeParams, 1));
  EXPECT_FALSE(fit_ensemble(Rows{{1}, {2}}, std::vector<double>{1}, Loss::Squared, kTreeParams, 1));
  EXPECT_FALSE(fit_ensemble(Rows{}, std::vector<double>{}, Loss::Logistic, kTreeParams, 1));
  // Two rows: no holdout, one leaf per round.
  auto two = fit_ensemble(Rows{{1}, {2}, {3}}, std::vector<double>{1, kInf}, Loss::Squared, kTreeParams, 1);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->rows.n, 2u);
  EXPECT_EQ(two->base, 0.5);  // the infinite target counts as 0
  EXPECT_FALSE(two->holdout_loss);

  // Constant targets: no tree gains, every leaf is 0. Without a holdout
  // (199 rows: 39 < 40) all 300 rounds are kept; with one (200 rows, the
  // last 40) the fit stops after 20 rounds and keeps none.
  const auto xs = iota(200);
  auto flat199 = fit_ensemble(column(std::vector<double>(xs.begin(), xs.begin() + 199)), std::vector<double>(199, 4),
                              Loss::Squared, kTreeParams, 9);
  ASSERT_TRUE(flat199);
  EXPECT_FALSE(flat199->holdout_loss);
  ASSERT_EQ(flat199->trees.size(), 300u);
  for (const Tree& t : flat199->trees) EXPECT_EQ(t, (Tree{{Node{}}}));
  auto flat200 = fit_ensemble(column(xs), std::vector<double>(200, 4), Loss::Squared, kTreeParams, 9);
  ASSERT_TRUE(flat200);
  EXPECT_TRUE(flat200->trees.empty());
  EXPECT_EQ(flat200->holdout_loss, 0.0);
  EXPECT_EQ(flat200->base, 4);

  // The holdout is the most recent rows: targets that change only there
  // cannot be learned, and no round beats the base.
  std::vector<double> late(200, 1);
  for (size_t i = 160; i < 200; ++i) late[i] = 3;
  auto drift = fit_ensemble(column(xs), late, Loss::Squared, kTreeParams, 9);
  ASSERT_TRUE(drift);
  EXPECT_EQ(drift->base, 1);
  EXPECT_TRUE(drift->trees.empty());
  EXPECT_EQ(drift->holdout_loss, 4.0);

  // A small budget ends the fit after the round that spends it.
  TreeParams tight = kTreeParams;
  tight.work_budget = 1000;
  auto [rows, ys] = step_data(199);
  auto cut_short = fit_ensemble(rows, ys, Loss::Squared, tight, 1);
  ASSERT_TRUE(cut_short);
  EXPECT_EQ(cut_short->trees.size(), 1u);
}

TEST(TreeFit, ShortRowsGoLeft) {
  // Rows that lack the second feature count it as the lowest value.
  Rows rows;
  std::vector<double> ys;
  for (size_t i = 0; i < 199; ++i) {
    if (i % 2 == 0) rows.push_back({1});
    else rows.push_back({1, static_cast<double>(i % 7)});
    ys.push_back(i % 2 == 0 ? -2 : 2);
  }
  auto e = fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->trees[0].nodes[0].feature, 1);
  EXPECT_EQ(e->trees[0].nodes[0].cut, kLow);
  EXPECT_NEAR(predict_ensemble(*e, std::vector<double>{1}), -2, 1e-3);
  EXPECT_NEAR(predict_ensemble(*e, std::vector<double>{1, kLow}), -2, 1e-3);
  EXPECT_NEAR(predict_ensemble(*e, std::vector<double>{1, 0}), 2, 1e-3);
}

TEST(TreeFit, FeaturesBeyondSixteenBitsAreNeverSplitOn) {
  // Only feature 65536 tells the rows apart; it cannot be named by a node,
  // so no tree splits (it must not be stored as feature 0).
  Rows rows;
  std::vector<double> ys;
  for (size_t i = 0; i < 30; ++i) {
    std::vector<double> row(65537, 0.0);
    row[65536] = static_cast<double>(i % 2);
    rows.push_back(std::move(row));
    ys.push_back(i % 2 == 0 ? 0 : 10);
  }
  auto e = fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 1);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->trees.empty());
  for (const Tree& t : e->trees) {
    ASSERT_EQ(t.nodes.size(), 1u);
    EXPECT_FALSE(t.nodes[0].feature);
  }
}

TEST(TreeFit, FitsAtOnceOnThreadsAgreeWithOneAtATime) {
  auto [rows, ys] = step_data(300);
  std::vector<double> chance;
  for (double y : ys) chance.push_back(y > 3 ? 1 : 0);
  const auto secs = fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 21);
  const auto judged = fit_ensemble(rows, chance, Loss::Logistic, kTreeParams, 22);
  std::optional<Ensemble> a, b, c;
  {
    std::jthread ta([&] { a = fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 21); });
    std::jthread tb([&] { b = fit_ensemble(rows, chance, Loss::Logistic, kTreeParams, 22); });
    std::jthread tc([&] { c = fit_ensemble(rows, ys, Loss::Squared, kTreeParams, 21); });
  }
  EXPECT_EQ(a, secs);
  EXPECT_EQ(b, judged);
  EXPECT_EQ(c, secs);
}

TEST(TreeRecords, FittedEnsembleRoundTrips) {
  auto [rows, ys] = step_data(250);
  for (double& y : ys) y = y > 3 ? 1 : 0;
  auto e = fit_ensemble(rows, ys, Loss::Logistic, kTreeParams, 4);
  ASSERT_TRUE(e);
  const json v = ensemble_to_json(*e);
  EXPECT_EQ(v["loss"], "Logistic");
  EXPECT_TRUE(v["holdout_loss"].is_number());
  // Leaves are written without a feature.
  const json& first = v["trees"][0]["nodes"];
  EXPECT_TRUE(first[0].contains("feature"));
  EXPECT_FALSE(first[first.size() - 1].contains("feature"));
  auto back = read_ensemble(v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *e);
  // The text form keeps the declared order; no holdout is null.
  Ensemble small{Loss::Squared, 1.5, {Tree{{Node{}}}}, 2, std::nullopt};
  EXPECT_EQ(form::text_of(small),
            R"({"loss":"Squared","base":1.5,"trees":[{"nodes":[{"cut":0.0,"left":0,"right":0,"value":0.0}]}],)"
            R"("rows":2,"holdout_loss":null})");
  auto again = read_ensemble(J(form::text_of(small)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, small);
}

TEST(TreeRecords, ReadersAndTheirMessages) {
  struct NodeCase {
    const char* text;
    Node want;
  };
  const NodeCase nodes[] = {
      {"{}", Node{}},
      {"[]", Node{}},
      {R"({"value": 2.5})", Node{std::nullopt, 0, 0, 0, 2.5}},
      {R"({"feature": null, "value": 1})", Node{std::nullopt, 0, 0, 0, 1}},
      {R"({"feature": 3, "cut": -1.5, "left": 1, "right": 2, "extra": 1})", Node{3, -1.5, 1, 2, 0}},
      {"[4, 0.5]", Node{4, 0.5, 0, 0, 0}},
      {"[null, 0, 0, 0, 7]", Node{std::nullopt, 0, 0, 0, 7}},
  };
  for (const auto& c : nodes) {
    auto n = read_node(J(c.text));
    ASSERT_TRUE(n) << c.text << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.text;
  }
  EXPECT_EQ(read_loss(J(R"("Logistic")")), Loss::Logistic);
  EXPECT_EQ(read_loss(J(R"({"Logistic": null})")), Loss::Logistic);
  EXPECT_EQ(read_loss(J(R"("Squared")")), Loss::Squared);
  auto four = read_ensemble(J(R"(["Squared", 1, [], 3])"));
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(*four, (Ensemble{Loss::Squared, 1, {}, 3, std::nullopt}));
  auto nulled = read_ensemble(J(R"({"loss": "Logistic", "base": 0, "trees": [{"nodes": [{}]}], "rows": 9,
                                    "holdout_loss": null})"));
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->holdout_loss);
  EXPECT_EQ(nulled->trees.size(), 1u);

  struct Refused {
    const char* text;
    const char* message;
  };
  const Refused refused[] = {
      {R"({"feature": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"feature": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"left": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"right": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"cut": null})", "invalid type: null, expected f64"},
      {R"({"value": null})", "invalid type: null, expected f64"},
      {"[1, 2, 3, 4, 5, 6]", "invalid length 6, expected fewer elements in array"},
      {R"("leaf")", "invalid type: string \"leaf\", expected struct Node"},
  };
  for (const auto& c : refused) EXPECT_EQ(testing::error_of<Node>(c.text), c.message) << c.text;

  const Refused trees[] = {
      {"{}", "missing field `nodes`"},
      {"[]", "invalid length 0, expected struct Tree with 1 element"},
      {R"({"nodes": {}})", "invalid type: map, expected a sequence"},
      {"3", "invalid type: integer `3`, expected struct Tree"},
  };
  for (const auto& c : trees) EXPECT_EQ(testing::error_of<Tree>(c.text), c.message) << c.text;

  const Refused ensembles[] = {
      {R"(["Squared", 1, []])", "invalid length 3, expected struct Ensemble with 5 elements"},
      {R"({"base": 1, "trees": [], "rows": 1})", "missing field `loss`"},
      {R"({"loss": "Squared", "trees": [], "rows": 1})", "missing field `base`"},
      {R"({"loss": "Squared", "base": 1, "rows": 1})", "missing field `trees`"},
      {R"({"loss": "Squared", "base": 1, "trees": []})", "missing field `rows`"},
      {R"({"loss": "logistic", "base": 1, "trees": [], "rows": 1})",
       "unknown variant `logistic`, expected `Squared` or `Logistic`"},
      {R"({"loss": "Squared", "base": null, "trees": [], "rows": 1})", "invalid type: null, expected f64"},
      {R"({"loss": "Squared", "base": 1, "trees": [], "rows": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"loss": "Squared", "base": 1, "trees": {}, "rows": 1})", "invalid type: map, expected a sequence"},
      {R"({"loss": "Squared", "base": 1, "trees": [{"nodes": [{"cut": "x"}]}], "rows": 1})",
       "invalid type: string \"x\", expected f64"},
      {R"({"loss": "Squared", "base": 1, "trees": [], "rows": 1, "holdout_loss": "x"})",
       "invalid type: string \"x\", expected f64"},
      {"true", "invalid type: boolean `true`, expected struct Ensemble"},
  };
  for (const auto& c : ensembles) EXPECT_EQ(testing::error_of<Ensemble>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace halvorix::brain::tree_test
