// The draws and mixing helpers the models share: the stream's first
// uniform, the order in which each offer's parts are drawn, the floor on a
// drawn chance of green, the seconds and costs read from a guess or a
// model's record, quantile points snapped to whole steps, loss weights
// without overflow, mixtures, and the explanations' folds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "brain/draws.hpp"

namespace halvorix::brain::draws_test {
namespace {

Offer offer(std::string backend, double latency, double run_secs, uint64_t cost, uint64_t per_min = 0,
            uint64_t min_billed = 0) {
  Offer o;
  o.backend = std::move(backend);
  o.start_latency = latency;
  o.run_secs = run_secs;
  o.cost = cost;
  o.price_per_min = per_min;
  o.min_billed_secs = min_billed;
  return o;
}

TEST(Draws, Seeds) {
  // An empty key hashes to the offset basis: mix64 is handed 0xe9dbc220381e84e9.
  EXPECT_EQ(quote_seed(""), splitmix_mix(0xe9dbc220381e84e9ULL) ^ kGolden);
  const std::string text = std::string("estimate") + '\0' + "acme" + '\0' + "org/app" + '\0' + "test";
  EXPECT_EQ(explain_seed("acme", "org/app", "test", "bayes", 7),
            splitmix_mix((7 ^ fnv1a64(text) ^ fnv1a64("bayes")) + kGolden) ^ kGolden);
  EXPECT_EQ(tree_seed("fit", "gbm", 4), splitmix_mix((4 ^ fnv1a64("fit") ^ fnv1a64("gbm")) + kGolden));
}

TEST(Draws, TheStreamAndItsDraws) {
  SplitMix zero(0);
  EXPECT_EQ(next_uniform(zero), (static_cast<double>(0xE220A8397B1DCDAFULL >> 11) + 0.5) * 0x1.0p-53);
  // Means of many draws: Gamma(k) has mean k, below 1 too; Beta(a, b) a / (a + b).
  SplitMix rng(42);
  constexpr int kN = 40000;
  double g_small = 0, g_big = 0, beta = 0, normal = 0, normal2 = 0;
  for (int i = 0; i < kN; ++i) {
    g_small += gamma_draw(rng, 0.4);
    g_big += gamma_draw(rng, 3.0);
    beta += beta_draw(rng, 2, 6);
    const double z = normal_draw(rng);
    normal += z;
    normal2 += z * z;
  }
  EXPECT_NEAR(g_small / kN, 0.4, 0.02);
  EXPECT_NEAR(g_big / kN, 3.0, 0.05);
  EXPECT_NEAR(beta / kN, 0.25, 0.01);
  EXPECT_NEAR(normal / kN, 0.0, 0.02);
  EXPECT_NEAR(normal2 / kN, 1.0, 0.03);
  // A shape under 0.001 is drawn as 0.001.
  SplitMix x(5), y(5);
  EXPECT_EQ(beta_draw(x, 0, 0.5), beta_draw(y, 0.001, 0.5));
  // Both shapes at their least: both Gamma draws often underflow to 0, and
  // the draw is then the mean, never 0/0.
  SplitMix tiny(11);
  int underflows = 0;
  for (int i = 0; i < 2000; ++i) {
    SplitMix peek = tiny;
    if (gamma_draw(peek, 0.001) + gamma_draw(peek, 0.001) == 0) ++underflows;
    const double d = beta_draw(tiny, 0, 0);
    ASSERT_FALSE(std::isnan(d)) << i;
    EXPECT_GE(d, 0.0);
    EXPECT_LE(d, 1.0);
  }
  EXPECT_GT(underflows, 0);
}

TEST(Draws, EachOffersPartsInTheirOrder) {
  const std::vector<Offer> offers{offer("a", 5, 60, 1000), offer("b", 2, 60, 0, 600, 120)};
  const std::vector<PosteriorOfOffer> ps{{std::log(60.0), 0.04, 3, 2}, {std::log(30.0), 0.0, 8, 1}};
  // offer_draws: the two Gamma parts of green, then the seconds' normal.
  SplitMix a(9), twin(9);
  const std::vector<DrawnOffer> drawn = offer_draws(offers, ps, a);
  ASSERT_EQ(drawn.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const double ga = twin.gamma(ps[i].a), gb = twin.gamma(ps[i].b);
    const double secs = std::exp(ps[i].mu + std::sqrt(ps[i].var) * twin.normal());
    EXPECT_DOUBLE_EQ(drawn[i].green, ga / (ga + gb)) << i;
    EXPECT_DOUBLE_EQ(drawn[i].secs, secs) << i;
  }
  EXPECT_EQ(drawn[0].cost, 1000);
  // 30 seconds billed as the least two minutes at 600 a minute.
  EXPECT_EQ(drawn[1].cost, 1200);
  EXPECT_EQ(a.state(), twin.state());

  // offer_scores: the normal first, then the Beta; a chance of green under
  // 0.05 scores as 0.05.
  const std::vector<PosteriorOfOffer> hopeless{{std::log(60.0), 0.0, 0.001, 1e6}, {std::log(30.0), 0.0, 8, 1}};
  SplitMix s(3), copy(3);
  const double vot = 10.0 * 1'000'000 / 3600;
  const std::vector<double> scores = offer_scores(offers, hopeless, vot, s);
  ASSERT_EQ(scores.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const double secs = std::exp(hopeless[i].mu + 0 * copy.normal());
    const double x = copy.gamma(hopeless[i].a), y = copy.gamma(hopeless[i].b);
    const double green = x / (x + y);
    if (i == 0) {
      EXPECT_LT(green, 0.05);
    }
    const double cost = i == 0 ? 1000.0 : 1200.0;
    EXPECT_DOUBLE_EQ(scores[i], (cost + vot * (secs + offers[i].start_latency)) / std::max(green, 0.05)) << i;
  }
}

TEST(Draws, SecondsAndFiguresOfEachOffer) {
  const std::vector<Offer> offers{offer("a", 5, 60, 1000), offer("b", 2, 0.2, 0, 600, 0),
                                  offer("c", 1, std::numeric_limits<double>::quiet_NaN(), 7),
                                  offer("d", 0, 45, 9)};
  const auto guess = nlohmann::json::parse(R"({"secs": {"a": 90, "b": 0.5, "d": "fast"}})");
  const std::vector<OfferSeconds> secs = offer_seconds(offers, guess);
  ASSERT_EQ(secs.size(), 4u);
  EXPECT_EQ(secs[0].backend, "a");
  EXPECT_EQ(secs[0].start_latency, 5);
  EXPECT_EQ(secs[0].secs, 90);
  EXPECT_EQ(secs[0].cost, 1000);
  // Under a second counts as one (and one started minute is billed).
  EXPECT_EQ(secs[1].secs, 1);
  EXPECT_EQ(secs[1].cost, 600);
  // No guess and no number: one second; a guess that is no number: the offer's own.
  EXPECT_EQ(secs[2].secs, 1);
  EXPECT_EQ(secs[3].secs, 45);
  EXPECT_EQ(offer_seconds(offers, nullptr)[0].secs, 60);

  const RecordedFigure recorded = [](std::string_view figure, size_t i, std::string_view backend) {
    if (i == 1 && backend == "b" && figure == "secs") return std::optional<double>(33);
    if (i == 0 && backend == "a" && figure == "cost") return std::optional<double>(1.5);
    return std::optional<double>();
  };
  const std::vector<OfferFigures> figs = offer_figures(offers, recorded);
  ASSERT_EQ(figs.size(), 4u);
  EXPECT_EQ(figs[0].secs, 60);
  EXPECT_EQ(figs[0].cost, 1.5);
  EXPECT_EQ(figs[1].run_secs, 0.2);
  EXPECT_EQ(figs[1].secs, 33);
  EXPECT_EQ(figs[1].cost, 0);
  EXPECT_EQ(figs[3].cost, 9);
  EXPECT_EQ(figs[3].start_latency, 0);
}

TEST(Draws, QuantilePointsWeightsAndMixtures) {
  const std::array<double, 5> z{-1.2815515655446004, -0.6744897501960817, 0, 0.6744897501960817,
                                1.2815515655446004};
  struct Case {
    double secs, step, want;
  };
  // Snapped to whole steps, never below one; halves away from zero.
  for (const Case& c : std::vector<Case>{{29, 60, 60}, {90, 60, 120}, {89, 60, 60}, {10, 0, 10}, {0.5, 1, 1}}) {
    const std::array<double, 5> q = quantile_points(std::log(c.secs), 0, z, c.step);
    for (double p : q) EXPECT_NEAR(std::exp(p), c.want, 1e-9) << c.secs << " by " << c.step;
  }
  const std::array<double, 5> spread = quantile_points_of(1.0, 0.5, 0.5, z, 0);
  for (size_t k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ(spread[k], 1.0 + z[k]);
  EXPECT_EQ(quantile_points_of(1.0, -3, 1, z, 0)[0], 1.0) << "a negative variance is none";

  const std::vector<double> even = loss_weights(std::vector<double>{1, 1});
  ASSERT_EQ(even.size(), 2u);
  EXPECT_DOUBLE_EQ(even[0], 0.5);
  EXPECT_DOUBLE_EQ(even[1], 0.5);
  const std::vector<double> far = loss_weights(std::vector<double>{0, 1000});
  EXPECT_DOUBLE_EQ(far[0], 1);
  EXPECT_GE(far[1], 0);
  EXPECT_LT(far[1], 1e-300);
  const std::vector<double> endless = loss_weights(std::vector<double>{INFINITY, 2, 2});
  EXPECT_EQ(endless, (std::vector<double>{0, 0.5, 0.5}));
  EXPECT_TRUE(loss_weights({}).empty());

  const std::vector<MixtureComponent> parts{{0, 1, 0.5}, {2, 1, 0.5}, {100, 100, 100}};
  const Mixed m = mixture(std::vector<double>{0.5, 0.5}, parts);
  EXPECT_DOUBLE_EQ(m.mean, 1);
  EXPECT_DOUBLE_EQ(m.sd, std::sqrt(2.5));
  const Mixed none = mixture({}, parts);
  EXPECT_EQ(none.mean, 0);
  EXPECT_EQ(none.sd, 0);
}

TEST(Draws, TheExplanationsFolds) {
  const std::vector<CountEntry> counts{{"a", 3}, {"b", 9}, {"a", 5}, {"a", 5}, {"a", 1}};
  EXPECT_EQ(largest_count(counts, "a"), 3u) << "the later of equal counts";
  EXPECT_EQ(largest_count(counts, "c"), std::nullopt);
  const std::vector<ValueEntry> values{{"a", 0, 4}, {"a", 1, 2}, {"a", 0, 2}, {"b", 0, 1}, {"a", 1, 2}};
  EXPECT_EQ(smallest_value(values, "a", 0), 2u);
  EXPECT_EQ(smallest_value(values, "a", 1), 1u) << "the earlier of equal values";
  EXPECT_EQ(smallest_value(values, "a", 2), 1u) << "kind 2 matches every kind";
  EXPECT_EQ(smallest_value(values, "a", 3), std::nullopt);
}

}  // namespace
}  // namespace halvorix::brain::draws_test
