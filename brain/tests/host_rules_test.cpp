// The host's orders, selections and offer estimates: the float total order
// and the stable sorts, the selections by word, name, number and prefix,
// the pairings of two models' values, and the estimates and scores of
// offers with the budget filters.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/laws.hpp"
#include "brain/pins.hpp"

namespace halvorix::brain {
namespace {

using nlohmann::json;

// Pins the orderings, filters, cost formulas and answer checks that the host applies around the
// models. The order tests use inputs on which a plain comparison gives ties or no order, such as
// signed zeros, NaNs and equal keys. The selection tests mix matching entries with near misses,
// and the offer tests follow a duration cell or a raw guess through to seconds, cost, chance and
// score. The last test joins these rules in the place order and in the check of an answer. The
// helper here gives a NaN with its sign bit set, to set apart from the plain one.
double signed_nan() { return -std::numeric_limits<double>::quiet_NaN(); }

TEST(HostOrders, FloatsFactsAndTheStableSorts) {
  std::vector<double> v{0.0, -0.0};
  sort_floats(v);
  // The two zeros compare equal, so only the sign bit shows which one came first.
  EXPECT_TRUE(std::signbit(v[0]));
  EXPECT_FALSE(std::signbit(v[1]));
  v = {1.0, std::numeric_limits<double>::quiet_NaN(), -INFINITY, signed_nan()};
  // The order is total: a NaN with the sign bit set goes below minus infinity and a plain NaN
  // above the numbers. Sorting with a bare less-than would break the sort's precondition, since a
  // NaN is neither less than nor greater than a number.
  sort_floats(v);
  EXPECT_TRUE(std::isnan(v[0]) && std::signbit(v[0]));
  EXPECT_EQ(v[1], -INFINITY);
  EXPECT_EQ(v[2], 1.0);
  EXPECT_TRUE(std::isnan(v[3]) && !std::signbit(v[3]));
  // Equal floats keep their input order.
  std::vector<size_t> idx{0, 1, 2, 3};
  const std::vector<double> values{2.0, 1.0, 2.0, 1.0};
  // The indices are sorted and the values stay put: 1.0 sits at 1 and 3, 2.0 at 0 and 2, and each
  // pair stays in input order.
  argsort_floats(idx, values);
  EXPECT_EQ(idx, (std::vector<size_t>{1, 3, 0, 2}));

  // Facts by known time, then id; a known_at before at counts as at.
  auto fact = [](std::string id, uint64_t at, std::optional<uint64_t> known_at) {
    core::Fact f;
    f.id = std::move(id);
    f.at = at;
    f.known_at = known_at;
    return f;
  };
  std::vector<core::Fact> facts{fact("0", 20, 5), fact("b", 10, std::nullopt), fact("z", 1, 15),
                                fact("a", 10, std::nullopt)};
  // The sort times are 20 for "0", 10 for a and b, and 15 for z. The early known time 5 of "0" is
  // lifted to its own 20, so it goes last, and a precedes b by id.
  sort_facts_for_fold(facts);
  std::vector<std::string> ids;
  for (const auto& f : facts) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "z", "0"}));

  auto swap = [](std::string from, uint64_t at) {
    Swap w;
    w.from = std::move(from);
    w.at = at;
    return w;
  };
  std::vector<Swap> swaps{swap("x", 5), swap("y", 1), swap("z", 5)};
  // x and z share time 5 and must keep their input order.
  sort_swaps_by_time(swaps);
  EXPECT_EQ(swaps[0].from, "y");
  EXPECT_EQ(swaps[1].from, "x");
  EXPECT_EQ(swaps[2].from, "z");

  std::vector<std::optional<std::string>> opt{std::string("b"), std::string(""), std::nullopt, std::string("a"),
                                              std::nullopt};
  // An absent text sorts before an empty one.
  sort_optional_texts(opt);
  EXPECT_EQ(opt, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::string(""),
                                                          std::string("a"), std::string("b")}));

  std::vector<std::pair<double, bool>> w{{2.0, true}, {2.0, false}, {-0.0, true}, {0.0, false}, {1.0, true}};
  // The value decides first and the flag only breaks ties, with false before true. Since -0 ranks
  // below +0 they are no tie, and -0 stays first despite its true flag.
  sort_weighted_values(w);
  EXPECT_EQ(w[0].second, true);  // -0 before +0
  EXPECT_TRUE(std::signbit(w[0].first));
  EXPECT_EQ(w[1], (std::pair<double, bool>{0.0, false}));
  EXPECT_EQ(w[2], (std::pair<double, bool>{1.0, true}));
  EXPECT_EQ(w[3], (std::pair<double, bool>{2.0, false}));
  EXPECT_EQ(w[4], (std::pair<double, bool>{2.0, true}));

  std::vector<std::string> texts{"ab", "b", "a", "", "B"};
  // Texts compare by bytes, not by a locale: "B" comes before "a", and the é below, whose UTF-8
  // form starts with a byte above 0x7f, comes after "z".
  sort_texts(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"", "B", "a", "ab", "b"}));
  std::vector<std::string_view> views{"é", "z", "a"};
  sort_texts(views);
  EXPECT_EQ(views, (std::vector<std::string_view>{"a", "z", "é"}));
  // The largest 64-bit value must sort last; a comparison through a signed type would put it first
  // as -1.
  std::vector<uint64_t> counts{3, 18446744073709551615ULL, 0, 3};
  sort_counts(counts);
  EXPECT_EQ(counts, (std::vector<uint64_t>{0, 3, 3, 18446744073709551615ULL}));
}

TEST(HostSelections, ByWordNameNumberAndPrefix) {
  const std::vector<DecisionType> codes(kDecisionTypes.begin(), kDecisionTypes.end());
  EXPECT_EQ(questions_for_word(codes, "duration"), (std::vector<DecisionType>{DecisionType::duration}));
  // The word must match exactly: a capital letter or a leading space selects nothing instead of
  // falling back to all.
  EXPECT_TRUE(questions_for_word(codes, "All").empty());
  EXPECT_TRUE(questions_for_word(codes, " all").empty());
  EXPECT_EQ(questions_for_word(codes, "all").size(), 5u);
  const std::vector<std::string> texts{"place", "green", "place"};
  EXPECT_EQ(texts_for_word(texts, "place"), (std::vector<std::string>{"place", "place"}));
  EXPECT_EQ(texts_for_word(texts, "all"), texts);

  const std::vector<Pin> pins{Pin{"all", "t", "w", "a", 1}, Pin{"place", "t", "w", "b", 2},
                              Pin{"green", "t", "w", "c", 3}};
  // A pin for "all" applies to each question, so place gets pins a and b in input order, and value
  // below gets only the first.
  const auto place = records_for_question<Pin>(pins, "place");
  ASSERT_EQ(place.size(), 2u);
  EXPECT_EQ(place[0].who, "a");
  EXPECT_EQ(place[1].who, "b");
  EXPECT_EQ(records_for_question<Pin>(pins, "value").size(), 1u);

  // No seat names a holder: the baseline holds every question.
  Board board;
  EXPECT_EQ(questions_held_by(codes, board, "baseline"),
            (std::vector<std::string>{"place", "duration", "green", "class", "value"}));
  // Seating bayes on one question takes just that question from the baseline, which goes on
  // holding the seats that name nobody.
  seat_mut(board, DecisionType::duration).tenant.champion = "bayes";
  const std::vector<DecisionType> bayes_codes{DecisionType::place, DecisionType::duration, DecisionType::green};
  EXPECT_EQ(questions_held_by(bayes_codes, board, "bayes"), (std::vector<std::string>{"duration"}));
  EXPECT_EQ(questions_held_by(codes, board, "baseline"),
            (std::vector<std::string>{"place", "green", "class", "value"}));

  const std::vector<std::tuple<std::string, std::string, int>> entries{{"a", "x", 1}, {"b", "y", 2}, {"a", "z", 3}};
  EXPECT_EQ((entries_named<std::string, int>(entries, "a")),
            (std::vector<std::pair<std::string, int>>{{"x", 1}, {"z", 3}}));

  const std::vector<std::optional<std::map<std::string, double>>> maps{
      std::map<std::string, double>{{"baseline", 1.0}, {"bayes", 0.5}}, std::nullopt,
      std::map<std::string, double>{{"bayes", 0.2}}, std::map<std::string, double>{{"baseline", 2.0}, {"bayes", 3.0}}};
  // A map counts only if it has both names, so the second and third are skipped. The pair follows
  // the argument order, bayes then baseline; the next check puts the baseline first.
  EXPECT_EQ(paired_values(maps, "bayes", "baseline"),
            (std::vector<std::pair<double, double>>{{0.5, 1.0}, {3.0, 2.0}}));
  EXPECT_EQ(versus_baseline_pairs(maps, "bayes"), (std::vector<std::pair<double, double>>{{1.0, 0.5}, {2.0, 3.0}}));
  EXPECT_TRUE(versus_baseline_pairs(maps, "gbm").empty());

  std::vector<Offer> offers(3);
  offers[0].backend = "a", offers[1].backend = "b", offers[2].backend = "a";
  // The result follows the order of the JSON array, not of the offers. The number and the unknown
  // name are skipped, and "a" picks the first offer of that name, index 0, not 2.
  EXPECT_EQ(offers_named(json::parse(R"([1, "b", "missing", "a"])"), offers), (std::vector<size_t>{1, 0}));
  // Only whole numbers inside the list count: -1, 1.5 and 3 are dropped, as there are three
  // offers.
  EXPECT_EQ(offers_numbered(json::parse(R"([-1, 1.5, 2, 3, 0])"), offers), (std::vector<size_t>{2, 0}));
  EXPECT_TRUE(offers_numbered(json::parse(R"({"0": 0})"), offers).empty());

  const std::map<std::string, json> keys{{"r:a", 1}, {"r:a|b", 1}, {"t", 1}, {"r:", 1}, {"rr:x", 1}};
  // A key counts when it starts with "r:" and has no bar; the prefix is cut off, so the bare "r:"
  // gives an empty name.
  EXPECT_EQ(rate_keys(keys), (std::vector<std::string>{"", "a"}));

  struct Rec {
    double x;
    std::optional<double> y;
  };
  const std::vector<Rec> recs{{1, 10}, {2, std::nullopt}, {3, 30}};
  size_t made = 0;
  const TrainingRows rows = training_rows<Rec>(
      recs,
      [&](const Rec& r) {
        ++made;
        return std::vector<double>{r.x, r.x * 2};
      },
      [](const Rec& r) { return r.y; });
  // Features are built for the record without a target too, though its row is then left out.
  // Features and targets therefore stay the same length, row for row.
  EXPECT_EQ(made, 3u);
  EXPECT_EQ(rows.features, (std::vector<std::vector<double>>{{1, 2}, {3, 6}}));
  EXPECT_EQ(rows.targets, (std::vector<double>{10, 30}));
}

TEST(HostOffers, CostsEstimatesScoresAndBudgets) {
  Offer priced{.backend = "p", .price_per_min = 1000, .min_billed_secs = 60};
  // At 1000 a minute, 61 seconds bill as two minutes. Ten seconds are lifted to the 60-second
  // minimum, and a NaN duration also costs that minimum.
  EXPECT_EQ(offer_cost(priced, 61), 2000);
  EXPECT_EQ(offer_cost(priced, 10), 1000);
  EXPECT_EQ(offer_cost(priced, std::nan("")), 1000);
  Offer fixed{.backend = "f", .cost = 7};
  EXPECT_EQ(offer_cost(fixed, 0), 7);
  EXPECT_EQ(offer_cost(fixed, 1e9), 7);

  const std::vector<Offer> two{Offer{.backend = "a", .start_latency = 10, .cost = 500},
                               Offer{.backend = "b", .cost = 100, .price_per_min = 60}};
  const std::vector<DurationCell> cells{{std::log(100.0), 3, 1}, {std::log(30.0), 0, 0}};
  // A cell holds the log of the seconds and two counts: 3 and 1 give the chance 3/4, while 0 and 0
  // give NaN. Offer b has both a flat cost and a price per minute, and the price wins: 30 seconds
  // cost 60.
  const auto est = estimate_from_cells(cells, two);
  ASSERT_EQ(est.size(), 2u);
  EXPECT_NEAR(est[0].secs, 100, 1e-9);
  EXPECT_EQ(est[0].cost, 500);
  EXPECT_EQ(est[0].third, 0.75);
  EXPECT_EQ(est[1].cost, 60);
  EXPECT_TRUE(std::isnan(est[1].third));
  const double vot = 10'000'000.0 / 3600.0;
  const auto scored = score_offers(cells, two, vot);
  // The score is the cost plus the value of the time waited, divided by the chance. The time
  // includes the start latency: 100 + 10 seconds.
  EXPECT_NEAR(scored[0].third, (500 + vot * 110) / 0.75, 1e-6);
  EXPECT_NEAR(scored[1].third, (60 + vot * 30) / 0.05, 1e-6);  // NaN chance counts as 0.05
  const std::vector<DurationCell> unlikely{{0, 1, 99}};
  EXPECT_NEAR(score_offers(unlikely, two, vot)[0].third, (500 + vot * 11) / 0.05, 1e-6);  // 0.01 floors at 0.05
  EXPECT_EQ(estimate_from_cells(std::span<const DurationCell>(cells.data(), 1), two).size(), 1u);

  const std::vector<Offer> quoted{Offer{.backend = "q", .run_secs = 42}, Offer{.backend = "r"},
                                  Offer{.backend = "s"}};
  const std::vector<OfferGuess> guesses{{std::nullopt, std::nullopt}, {-3.0, 1.5}, {20.0, -0.5}};
  // A missing guess takes the quoted 42 seconds and chance 1. A log of -3 is about 0.05 seconds
  // and is raised to 1, a log of 20 is capped at 14, and the chances 1.5 and -0.5 are clamped to 1
  // and 0.
  const auto g = estimate_from_guesses(guesses, quoted);
  EXPECT_EQ(g[0].secs, 42);
  EXPECT_EQ(g[0].third, 1);
  EXPECT_EQ(g[1].secs, 1);
  EXPECT_EQ(g[1].third, 1);
  EXPECT_EQ(g[2].secs, std::exp(14.0));
  EXPECT_EQ(g[2].third, 0);
  // An infinite log gives 1 second, neither the cap nor the quote of 42.
  EXPECT_EQ(estimate_from_guesses(std::vector<OfferGuess>{{INFINITY, 0.5}}, quoted)[0].secs, 1);

  const std::vector<Offer> costs{Offer{.backend = "a", .cost = 5}, Offer{.backend = "b", .cost = 6}, Offer{.backend = "c", .cost = 4}};
  // A cost equal to the budget still fits. The results are indices into the whole list, also when
  // the search starts at 1 as in the next check.
  EXPECT_EQ(offers_within_budget(costs, 0, 3, 5), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(offers_within_budget(costs, 1, 3, std::nullopt), (std::vector<size_t>{1, 2}));
  const std::vector<Guess> rows{{1, 5, 1}, {1, std::nan(""), 1}, {1, 5.5, 1}};
  // A NaN cost fails a budget, but without one it is kept.
  EXPECT_EQ(estimates_within_budget(rows, 0, 3, 5), (std::vector<size_t>{0}));
  EXPECT_EQ(estimates_within_budget(rows, 0, 3, std::nullopt), (std::vector<size_t>{0, 1, 2}));

  const std::vector<Offer> hour{Offer{.backend = "a", .run_secs = 3600}, Offer{.backend = "b", .start_latency = 1, .cost = 3}};
  // Index 5 has no offer and is skipped, so the result can be shorter than the list of indices. An
  // hour's run at no cost is worth 10,000,000, the same rate as above.
  EXPECT_NEAR(offer_value(std::vector<size_t>{0, 5, 1}, hour)[0], 10'000'000, 1e-6);
  EXPECT_EQ(offer_value(std::vector<size_t>{0, 5, 1}, hour).size(), 2u);

  const double sub = std::numeric_limits<double>::denorm_min();
  const std::vector<std::pair<double, bool>> mixed{{0.0, true}, {-0.0, false}, {-1, true}, {INFINITY, true},
                                                   {std::nan(""), true}, {sub, false}, {2.5, true}};
  // Both zeros are dropped, yet the smallest subnormal is kept: the test is strictly above zero,
  // with no tolerance.
  EXPECT_EQ(keep_positive_finite(mixed), (std::vector<std::pair<double, bool>>{{sub, false}, {2.5, true}}));
  const std::vector<double> logs = log_positive_finite(std::vector<double>{std::exp(1.0), 0, -2, INFINITY, 1});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NEAR(logs[0], 1, 1e-12);
  // The input is filtered, not its logarithm, so 1 stays and gives 0.
  EXPECT_EQ(logs[1], 0);
}

TEST(HostLaws, WordsPlaceOrderAndTheQuoteLaw) {
  EXPECT_EQ(decision_type_from_name("value"), DecisionType::value);
  EXPECT_EQ(decision_type_from_name("Place"), std::nullopt);
  EXPECT_EQ(decision_type_from_name("all"), std::nullopt);
  for (DecisionType t : kDecisionTypes) EXPECT_EQ(decision_type_from_name(decision_type_word(t)), t);

  // A release drops a spot offer that ranks first; the budget drops a row
  // whose predicted cost is above it, or not a number.
  std::vector<Offer> offers(4);
  offers[0].backend = "spot", offers[0].market = Market::spot;
  offers[1].backend = "dear";
  offers[2].backend = "slow";
  offers[3].backend = "nan";
  const std::vector<Guess> rows{{10, 1, 1}, {10, 50, 1}, {100, 2, 1}, {10, std::nan(""), 1}};
  DecisionJob job;
  // Without limits all four rows rank: the 100-second row falls behind the two 10-second ones, and
  // the NaN cost goes last.
  EXPECT_EQ(place_order(job, offers, rows), (std::vector<size_t>{0, 1, 2, 3}));
  job.release = true;
  job.budget_left = 10;
  // The release removes row 0, which fits the budget at cost 1; the budget of 10 removes rows 1
  // and 3. Only the slow row is left.
  EXPECT_EQ(place_order(job, offers, rows), (std::vector<size_t>{2}));
  EXPECT_EQ(place_pick(job, offers, rows), 2u);
  // Only the rows that have an offer are candidates.
  EXPECT_EQ(place_order(DecisionJob{}, offers, std::span<const Guess>(rows.data(), 2)), (std::vector<size_t>{0, 1}));

  PlaceQuestion q;
  q.offers = {Offer{.backend = "b", .run_secs = 120}, Offer{.backend = "c"}, Offer{.backend = "d"},
              Offer{.backend = "e"}};
  auto check = [&](std::vector<Guess> g) {
    return check_answer(DecisionType::place, q, Answer{OffersAnswer{std::move(g), std::nullopt}, ""});
  };
  // Zero seconds pass on c, d and e because those offers quote no run time; only b has a quote to
  // be held to.
  const Guess free{0, 0, 1};
  // The quote of 120 over 2 seconds is a factor of 60, inside the limit of 64.
  EXPECT_EQ(check({{2, 0, 1}, free, free, free}), std::nullopt);  // 60 times off passes
  EXPECT_EQ(check({{0, 0, 1}, free, free, free}), "0.0 s on b is over 64× off its quote of 120.0 s");
  EXPECT_EQ(check({{2, 0, 1}, free, free}), "3 guesses for 4 offers");
  // The 2 seconds pass the quote check, so the message comes from the cost alone.
  EXPECT_EQ(check({{2, INFINITY, 1}, free, free, free}), "cost on b is not a number (inf)");
  EXPECT_EQ(check({{2, 0, -INFINITY}, free, free, free}), "the chance it judges on b is not a number (-inf)");
}

}  // namespace
}  // namespace halvorix::brain
