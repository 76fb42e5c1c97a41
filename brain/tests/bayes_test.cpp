// The Bayesian placement model on hand-made facts: first-run corrections,
// censored and interval runs, the grain of durations, greens, values of
// time from ratings and put-first requests, the quote and the estimate.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/bayes.hpp"
#include "brain/json_text.hpp"
#include "brain/tests/fact_stream.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain {
namespace {

using nlohmann::json;
using testing::J;
using testing::make_fact;
using testing::offer_json;

// Builds small histories of facts, feeds them to a model in order, and checks both the state they
// leave and the answers read from it. The maker here stamps check ends and decisions 60 seconds
// apart and numbers all its facts from one counter, so a test can name a fact by its place in the
// sequence. A decision has to be learned before the run or rating that names it, because that is
// where the model finds the offers and the quote. Later tests load states that learning would not
// produce and check that the model still learns, answers and saves.
class BayesFacts {
 public:
  // Check and backend are filled in only when the caller left them out, so a test states just the
  // fields it is about. The default check is the one decision() uses, which is what ties a run to
  // the job of its decision.
  core::Fact end(json data, std::string repo = "acme/web") {
    data["check"] = data.value("check", "cargo test");
    data["backend"] = data.value("backend", "b1");
    return make_fact("check_end", at_ += 60, next_id(), std::move(repo), std::move(data));
  }
  // The description is fixed, so every decision made here describes the same kind of job, the one
  // whose key begins test.rust.i1.s9. Fields such as the project come in through extra.
  core::Fact decision(std::string id, json offers, std::string acted, json extra = json::object()) {
    json d = extra;
    d["decision"] = std::move(id);
    d["check"] = "cargo test";
    d["offers"] = std::move(offers);
    d["acted"] = std::move(acted);
    d["description"] = {{"kind", "test"}, {"family", "rust"}, {"input", 1}, {"secs", 9}};
    return make_fact("brain_decision", at_ += 60, next_id(), "acme/web", std::move(d));
  }
  // Takes its own time and leaves the clock alone, so a test can place several signals within one
  // day or on chosen days.
  core::Fact with(std::string kind, json data, std::string actor, uint64_t at) {
    core::Fact f = make_fact(std::move(kind), at, next_id(), "acme/web", std::move(data));
    f.actor = std::move(actor);
    return f;
  }
  // Public so that a test can date a signal just after the last decision or run.
  uint64_t at_ = 1'700'000'000;

 private:
  std::string next_id() { return fmt::format("f-{}", ++n_); }
  int n_ = 0;
};

// Unlike a bare guess, this demands an answer: both the outer result and the inner optional must
// be filled before the chance is read.
double chance_of(const BayesModel& m, DecisionType t, const DecisionQuestion& q) {
  auto a = m.guess(t, q, 1);
  EXPECT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(check_answer(t, q, **a), std::nullopt);
  return std::get<ChanceAnswer>((**a).kind).p;
}

TEST(Bayes, AFirstRunCorrectsTheQuoteOfItsKind) {
  BayesModel m;
  BayesFacts f;
  // The offer quotes 600 seconds and the run below takes 900, so the correction to learn is ln(900
  // / 600) = ln 1.5, about 0.405.
  m.learn(f.decision("d1", json::array({offer_json("b1", "medium", 5, 600, 0)}), "b1"));
  m.learn(f.end({{"outcome", "green"}, {"stop", "completed"}, {"seconds", 900}, {"decision", "d1"}}));
  const Stats& cold = m.state().cold.at("test.rust.i1.s9.v4.e0.w0");
  EXPECT_EQ(cold.n, 1);
  EXPECT_NEAR(cold.sum, std::log(1.5), 1e-15);
  EXPECT_NEAR(cold.sumsq, std::log(1.5) * std::log(1.5), 1e-15);
  // Its residual is against what was predicted before the run was learned:
  // the quote itself, with the quote's spread and the pooled prior's,
  // (ln 1.5) / sqrt(0.49 + 0.09) = 0.53 in bin 11 (not against the corrected
  // quote it has just taught, which would put it in bin 4).
  const Runs& first = m.state().cells.at("acme/web/cargo test/b1");
  // One residual goes into two histograms, the cell's own and the one shared by the whole model.
  EXPECT_EQ(first.shape.done, (BinCounts{{11, 1}}));
  EXPECT_EQ(m.state().shape.done, (BinCounts{{11, 1}}));
  PlaceQuestion q;
  q.job.repo = "acme/web";
  q.job.check = "cargo test";
  // A backend that has not run this check: whatever moves its mean away from the quote has to come
  // from the correction learned for the kind of job.
  const Offer fresh{.backend = "b2", .size = Size::medium, .run_secs = 300};
  const OfferPosterior p = bayes_offer_posterior(m, q, fresh);
  // The shift of 0.29653 is about 0.73 of ln 1.5, so a single run moves the quote most of the way
  // but not all of it.
  EXPECT_NEAR(p.mu, std::log(300.0) + 0.29653, 1e-5);
  EXPECT_NEAR(p.var_mu, 0.22164, 1e-5);
  EXPECT_EQ(p.runs_here, 0);
  // The question names only a repo and a check; the kind in this key was remembered from the
  // description in decision d1.
  EXPECT_EQ(job_on_machine_key(p.job), "test.rust.i1.s9.v4.e0.w0");
  EXPECT_EQ(m.state().runs, 1u);
  // With one whole-second run the common divisor is that run itself.
  EXPECT_EQ(m.state().grain, 900u);
}

TEST(Bayes, StoppedAndMinuteRuns) {
  BayesModel m;
  BayesFacts f;
  m.learn(f.decision("d1", json::array({offer_json("b1", "medium", 5, 3000, 0)}), "b1"));
  // A run killed at its limit shows only that the job needs more than 3600 seconds. It is
  // therefore kept as a lower bound and counted as censored, not as a run with a duration.
  m.learn(f.end({{"outcome", "red"}, {"stop", "killed_limit"}, {"seconds", 3600}, {"decision", "d1"}}));
  const Runs& cell = m.state().cells.at("acme/web/cargo test/b1");
  // Bounds are keyed by the bit pattern of the double, and every part starts with the same bound
  // at weight 1.
  for (const Part& p : cell.by) EXPECT_EQ(p.above, (std::map<uint64_t, double>{{std::bit_cast<uint64_t>(3600.0), 1}}));
  EXPECT_EQ(m.state().censored, 1u);
  EXPECT_EQ(m.state().runs, 0u);
  EXPECT_EQ(cell.shape.stopped.size(), 1u);
  EXPECT_EQ(m.state().shape.stopped, cell.shape.stopped);
  EXPECT_TRUE(cell.shape.done.empty());
  // Red at the limit still counts as a run that completed with a verdict, so the first count goes
  // up; the machine error further down raises the second.
  EXPECT_EQ(m.state().ok.at("j/acme/web/cargo test/b1"), (Beta{1, 0}));

  // With minutes and no seconds the duration is known only to the minute, so it is stored under
  // the count of minutes. It still counts as a learned run, unlike a bound.
  m.learn(f.end({{"outcome", "green"}, {"minutes", 3}, {"backend", "b3"}}));
  m.learn(f.end({{"outcome", "green"}, {"minutes", 1}, {"backend", "b4"}}));
  EXPECT_EQ(m.state().cells.at("acme/web/cargo test/b3").by[0].minutes, (std::map<uint64_t, double>{{3, 1}}));
  EXPECT_EQ(m.state().cells.at("acme/web/cargo test/b4").by[2].minutes, (std::map<uint64_t, double>{{1, 1}}));
  EXPECT_EQ(m.state().runs, 2u);
  // An error on the machine teaches no duration, but counts as not judged.
  m.learn(f.end({{"outcome", "error"}, {"stop", "infra"}, {"seconds", 50}, {"backend", "b5"}}));
  EXPECT_EQ(m.state().cells.count("acme/web/cargo test/b5"), 0u);
  EXPECT_EQ(m.state().ok.at("j/acme/web/cargo test/b5"), (Beta{0, 1}));
}

TEST(Bayes, APartKeepsEachLowerBoundUntilItsWeightDecays) {
  BayesModel m;
  BayesFacts f;
  // The bounds 10.0, 17.3, 24.6 and so on are all different, so none merge and 40 entries are
  // expected in each part.
  for (int i = 0; i < 40; ++i)
    m.learn(f.end({{"outcome", "cancelled"}, {"seconds", 10.0 + 7.3 * i}}));
  const Runs& cell = m.state().cells.at("acme/web/cargo test/b1");
  for (const Part& p : cell.by) {
    EXPECT_EQ(p.above.size(), 40u);
    // For positive doubles the order of the bit patterns is the order of the values, so the first
    // key is the smallest bound.
    EXPECT_EQ(std::bit_cast<double>(p.above.begin()->first), 10.0);
  }
  // The first part does not decay: its oldest bound still weighs exactly 1 after 39 more, and
  // again after the hundred runs below.
  EXPECT_EQ(cell.by[0].above.begin()->second, 1.0);
  EXPECT_EQ(m.state().censored, 40u);
  // A hundred runs later the fastest rate has forgotten them (0.8^100 is
  // under 1e-9); the others still weigh them.
  for (int i = 0; i < 100; ++i)
    m.learn(f.end({{"outcome", "green"}, {"stop", "completed"}, {"seconds", 100 + i % 7}}));
  const Runs& after = m.state().cells.at("acme/web/cargo test/b1");
  EXPECT_EQ(after.by[0].above.size(), 40u);
  EXPECT_EQ(after.by[1].above.size(), 40u);
  // 0.8^100 is about 2e-10. Entries that light are dropped, which is what keeps the map from
  // growing for good in the fast parts.
  EXPECT_TRUE(after.by[3].above.empty());
  EXPECT_EQ(after.by[0].above.begin()->second, 1.0);
}

TEST(Bayes, TheGrainOfWholeSeconds) {
  BayesModel m;
  BayesFacts f;
  m.learn(f.end({{"outcome", "green"}, {"seconds", 60}}));
  m.learn(f.end({{"outcome", "green"}, {"seconds", 90}}));
  // The grain is the greatest common divisor of the whole-second durations: 60 and 90 give 30.
  EXPECT_EQ(m.state().grain, 30u);
  RunQuestion r{"acme/web", "cargo test", "b1", "", Size::medium, std::nullopt, std::nullopt};
  const Quantiles q = std::get<SpreadAnswer>((**m.guess(DecisionType::duration, r, 1)).kind).q;
  for (double v : {q.q10, q.q25, q.q50, q.q75, q.q90}) {
    const double secs = std::exp(v);
    // exp of a log can land a hair under a multiple of 30, where fmod would return almost 30. The
    // added 1e-6 lifts it over the multiple, and the tolerance of 1e-5 absorbs it again.
    EXPECT_NEAR(std::fmod(secs + 1e-6, 30), 0, 1e-5) << secs;
    // Zero is a multiple of 30 too, but not a possible duration, so the smallest answer allowed is
    // one grain.
    EXPECT_GE(secs, 30 - 1e-9);
  }
  m.learn(f.end({{"outcome", "green"}, {"seconds", 12.5}}));
  m.learn(f.end({{"outcome", "green"}, {"seconds", 30}}));
  // The 12.5 raises this flag and leaves the grain alone; the whole 30 after it does not clear the
  // flag, and the divisor of 30 and 30 stays 30.
  EXPECT_TRUE(m.state().fractional);
  EXPECT_EQ(m.state().grain, 30u);
  const Quantiles loose = std::get<SpreadAnswer>((**m.guess(DecisionType::duration, r, 1)).kind).q;
  EXPECT_NE(std::fmod(std::exp(loose.q50) + 1e-6, 30), 0);
}

TEST(Bayes, RunsThatTeachNothing) {
  BayesModel m;
  BayesFacts f;
  const std::string empty = value_text(*m.save_state());
  m.learn(f.end({{"outcome", "green"}, {"seconds", 60}, {"kind", "hit"}}));
  m.learn(f.end({{"outcome", "green"}, {"seconds", 60}, {"kind", "agent"}}));
  // Cancelled without a time gives not even a lower bound. The same outcome with 40 seconds does,
  // further down.
  m.learn(f.end({{"outcome", "cancelled"}}));
  m.learn(f.end({{"outcome", "green"}, {"seconds", 60}}, ""));
  Bayes s = m.state();
  // The mark of the last fact moves even when a fact teaches nothing, so it is cleared in the copy
  // before the rest is compared with a fresh state.
  s.learned.reset();
  EXPECT_EQ(s, Bayes{});
  EXPECT_EQ(m.state().learned->id, "f-4");
  m.learn(f.end({{"outcome", "cancelled"}, {"seconds", 40}}));
  EXPECT_EQ(m.state().censored, 1u);
  // A cancelled run gives a bound on the duration but says nothing about whether the machine
  // completes its runs or the check is green.
  EXPECT_TRUE(m.state().ok.empty());
  EXPECT_TRUE(m.state().green.empty());
  EXPECT_EQ(value_text(m.status()), R"j({"kind":"bayesian (L1)","runs_learned":0})j");
}

TEST(Bayes, GreensAndValuesFromPriors) {
  BayesModel m;
  BayesFacts f;
  RunQuestion r{"nobody/new", "t", "b", "", Size::medium, std::nullopt, std::nullopt};
  // Nothing is known of this repo or check, so this is the bare prior for greens.
  EXPECT_NEAR(chance_of(m, DecisionType::green, r), 0.8, 1e-15);
  EXPECT_EQ(chance_of(m, DecisionType::value, ValueQuestion{"p", "", 10}), 0.5000000005);
  // Having no answer is a success with an empty optional, not an error; a value that was an error
  // would make the arrow here invalid.
  EXPECT_FALSE(m.guess(DecisionType::value, ValueQuestion{"p", "", 0}, 1)->has_value());
  EXPECT_FALSE(m.guess(DecisionType::class_, FailureQuestion{}, 1)->has_value());
  EXPECT_FALSE(m.guess(DecisionType::duration, PlaceQuestion{}, 1)->has_value());
  // With neither history nor a quote there is nothing to centre a duration on.
  EXPECT_FALSE(m.guess(DecisionType::duration, r, 1)->has_value());
  RunQuestion web{"acme/web", "cargo test", "b1", "", Size::medium, std::nullopt, std::nullopt};
  for (int i = 0; i < 6; ++i) m.learn(f.end({{"outcome", "red"}, {"seconds", 60}}));
  const double after_reds = chance_of(m, DecisionType::green, web);
  EXPECT_LT(after_reds, 0.4);
  RunQuestion sibling{"acme/web", "other", "b1", "", Size::medium, std::nullopt, std::nullopt};
  const double sibling_p = chance_of(m, DecisionType::green, sibling);
  EXPECT_LT(sibling_p, 0.8);
  // The sibling check has no runs of its own, yet six reds in its repo pull it below 0.8. The
  // check that had the reds must still end lower than its sibling.
  EXPECT_GT(sibling_p, after_reds);
}

TEST(Bayes, PutFirstCountsOncePerActorProjectAndDay) {
  BayesModel m;
  BayesFacts f;
  // Midnight UTC of day 19,700, so the offsets below stay within a day until 86,400 is added.
  const uint64_t day = 19'700 * 86'400ULL;
  m.learn(f.with("put_first", {{"project", "p"}}, "ann", day + 10));
  // A copy, since the entry itself changes with the next signals and the repeat has to be compared
  // with the value before it.
  const Value once = m.state().value.at("p");
  EXPECT_EQ(once.signals, 1u);
  EXPECT_GT(once.belief.mean, std::log(10.0));
  m.learn(f.with("put_first", {{"project", "p"}}, "ann", day + 500));
  // The whole value is compared, so a repeat on the same day must leave the belief as well as the
  // count untouched.
  EXPECT_EQ(m.state().value.at("p"), once);
  m.learn(f.with("put_first", {{"project", "p"}}, "bob", day + 600));
  EXPECT_EQ(m.state().value.at("p").signals, 2u);
  m.learn(f.with("put_first", {{"project", "p"}}, "ann", day + 86'400));
  EXPECT_EQ(m.state().value.at("p").signals, 3u);
  // Only the current and the previous day are remembered.
  m.learn(f.with("put_first", {{"project", "q"}}, "ann", day + 3 * 86'400));
  // The last signal falls on day + 3, so entries of day and day + 1 must be gone and nothing older
  // than day + 2 may remain.
  for (const auto& [d, text] : m.state().signals) EXPECT_GE(d, day / 86'400 + 2);
}

TEST(Bayes, RatingsRevealAValueOfTime) {
  // The pick was faster by 600 s and dearer by 1,000,000 micro-dollars: the
  // break-even is 6 dollars an hour.
  auto rated = [](bool up, std::string note) {
    BayesModel m;
    BayesFacts f;
    json offers = json::array({offer_json("fast", "medium", 0, 100, 1'000'000), offer_json("slow", "medium", 0, 700, 0)});
    m.learn(f.decision("d1", offers, "fast", {{"project", "p"}}));
    m.learn(f.with("rating", {{"target", "d1"}, {"up", up}, {"note", note}}, "ann", f.at_ + 10));
    auto it = m.state().value.find("p");
    return it == m.state().value.end() ? std::optional<Value>{} : it->second;
  };
  const std::optional<Value> up = rated(true, "");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->signals, 1u);
  // The prior is centred on ln 10, and the break-even of 6 lies z = 0.457 spreads below it, where
  // the squared spread is 1.25.
  const double z = (std::log(10.0) - std::log(6.0)) / std::sqrt(1.25);
  const double r = std::exp(-z * z / 2) / 2.5066282746310002 / (0.5 * (1 + erf_approx(z / std::sqrt(2.0))));
  // An approval says the value of time exceeds the break-even, so the mean of a normal cut off
  // below moves up by r / sqrt(1.25). With r = 0.532 that is 0.475, which takes the centre from 10
  // to about 16 dollars an hour.
  EXPECT_NEAR(up->belief.mean, std::log(10.0) + r / std::sqrt(1.25), 1e-12);
  // A complaint of slowness, matched whatever its case, is no sign that the time bought was too
  // dear, so it leaves no value at all. A thumbs down without that word lowers the mean.
  EXPECT_FALSE(rated(false, "too SLOW").has_value());
  const std::optional<Value> down = rated(false, "meh");
  ASSERT_TRUE(down.has_value());
  EXPECT_LT(down->belief.mean, std::log(10.0));
}

TEST(Bayes, QuotesAndBudgets) {
  BayesModel m;
  BayesFacts f;
  // Both offers will quote 200 seconds, while the history puts fast near 102 and slow near 302;
  // the choice has to follow the history.
  for (int i = 0; i < 5; ++i) {
    m.learn(f.end({{"outcome", "green"}, {"seconds", 100 + i}, {"backend", "fast"}}));
    m.learn(f.end({{"outcome", "green"}, {"seconds", 300 + i}, {"backend", "slow"}}));
  }
  PlaceQuestion q;
  q.job.repo = "acme/web";
  q.job.check = "cargo test";
  q.offers = {Offer{.backend = "slow", .run_secs = 200, .cost = 1000}, Offer{.backend = "fast", .run_secs = 200,
                                                                              .cost = 3000}};
  // The posteriors are matched to the offers by index, so they have to be built in the order of
  // q.offers.
  std::vector<OfferPosterior> ps;
  for (const Offer& o : q.offers) ps.push_back(bayes_offer_posterior(m, q, o));
  const BayesQuote plain = bayes_quote(m, q, ps, false, 5);
  // Fast saves about 200 seconds, worth 0.56 dollars at 10 an hour, for 0.002 dollars more.
  EXPECT_EQ(plain.pick, 1u);
  EXPECT_EQ(plain.best, 1u);
  EXPECT_FALSE(plain.explored);
  EXPECT_TRUE(plain.text.starts_with("fast: expect 1m42s (it says 3m20s; 5 runs here, other test on 4 vCPU warm), "
                                     "$0.003, completes 97% of runs; time at $10.00/h (fixed); vs slow 5m02s $0.001; "
                                     "sure "))
      << plain.text;
  EXPECT_TRUE(plain.text.ends_with("; not explored"));
  EXPECT_EQ(plain.text.find("over the budget"), std::string::npos);
  const BayesQuote explored = bayes_quote(m, q, ps, true, 5);
  EXPECT_EQ(explored.text.find("not explored"), std::string::npos);
  // Whether the draw leaves the best offer depends on the seed, so only the relation between the
  // three fields is pinned here.
  EXPECT_EQ(explored.explored, explored.pick != explored.best);

  // Both offers cost something, so with nothing left neither qualifies and the text gives the
  // reason in place of a quote.
  q.job.budget_left = 0;
  const BayesQuote broke = bayes_quote(m, q, ps, false, 5);
  EXPECT_FALSE(broke.pick.has_value());
  EXPECT_EQ(broke.text, "over the budget: every offer is predicted to cost more than the $0.000 left today");
  q.offers[0].cost = 0;
  // The posterior was computed from the old cost, so it is rebuilt after the offer changes. A free
  // offer passes a budget of zero, because only a cost above what is left is ruled out.
  ps[0] = bayes_offer_posterior(m, q, q.offers[0]);
  EXPECT_EQ(bayes_quote(m, q, ps, false, 5).pick, 0u);
  EXPECT_TRUE(bayes_quote(m, PlaceQuestion{}, {}, true, 5).text.empty());

  // The budget is still zero and only the free offer fits it, yet the answer has to describe both,
  // in the order of the question.
  const auto answer = **m.guess(DecisionType::place, q, 9);
  EXPECT_EQ(check_answer(DecisionType::place, q, answer), std::nullopt);
  EXPECT_TRUE(answer.how.starts_with("expects slow 5m02s (5 runs here, other test on 4 vCPU warm), fast 1m42s"))
      << answer.how;
}

TEST(Bayes, ACellWithoutRunsAnswersItsQuoteInTheNormalShape) {
  // Nothing learned: the mean is the quote's log, the spread the quote's
  // prior (0.49) and the pooled variance's prior (0.45 / 5), the shape the
  // prior's standard normal read off its bins.
  BayesModel m;
  RunQuestion r{"acme/web", "cargo test", "b1", "", Size::medium, 90.0, std::nullopt};
  auto a = m.guess(DecisionType::duration, r, 1);
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(check_answer(DecisionType::duration, r, **a), std::nullopt);
  EXPECT_EQ((**a).how, "posterior predictive, in its learned shape");
  const Quantiles q = std::get<SpreadAnswer>((**a).kind).q;
  // About 0.762. The 90% quantile then lies 1.2816 x 0.762 = 0.976 above the median in logs, which
  // turns 90 seconds into about 239.
  const double s = std::sqrt(0.48999999999999994 + 0.44999999999999996 / 5);
  EXPECT_NEAR(q.q50, std::log(90.0), 1e-9);
  // Quantiles in the tails are read off bins, hence a tolerance of 1e-3 where the median, fixed by
  // symmetry, is held to 1e-9.
  EXPECT_NEAR(q.q90 - q.q50, s * 1.2815515655446004, 1e-3);
  EXPECT_NEAR(q.q50 - q.q10, s * 1.2815515655446004, 1e-3);
  EXPECT_NEAR(q.q75 - q.q50, s * 0.6744897501960817, 1e-3);
  EXPECT_NEAR(q.q50 - q.q25, s * 0.6744897501960817, 1e-3);
}

TEST(Bayes, AnExploredQuoteNamesTheBestKnownOffer) {
  // Two backends a run apart: some seeds' draws pick the other one.
  BayesModel m;
  BayesFacts f;
  m.learn(f.end({{"outcome", "green"}, {"seconds", 100}, {"backend", "x"}}));
  m.learn(f.end({{"outcome", "green"}, {"seconds", 110}, {"backend", "y"}}));
  PlaceQuestion q;
  q.job.repo = "acme/web";
  q.job.check = "cargo test";
  q.offers = {Offer{.backend = "x", .run_secs = 100}, Offer{.backend = "y", .run_secs = 100}};
  std::vector<OfferPosterior> ps;
  for (const Offer& o : q.offers) ps.push_back(bayes_offer_posterior(m, q, o));
  int explored = 0, kept = 0;
  // The seed is the only thing that varies, so the posteriors are shared and any difference in the
  // pick comes from the draw.
  for (ModelSeed seed = 1; seed <= 200; ++seed) {
    const BayesQuote b = bayes_quote(m, q, ps, true, seed);
    ASSERT_TRUE(b.pick.has_value());
    // The best known offer does not depend on the draw: x was seen to be faster and stays best for
    // all the seeds.
    EXPECT_EQ(b.best, 0u);
    EXPECT_EQ(b.explored, *b.pick != b.best);
    EXPECT_EQ(b.unsure, b.sure < 0.6);
    if (b.explored) {
      ++explored;
      EXPECT_TRUE(b.text.starts_with("y: expect ")) << b.text;
      EXPECT_TRUE(b.text.ends_with("; exploring (best known: x)")) << b.text;
      // An explored quote describes the offer it picked and compares it with the best known one,
      // not with itself.
      EXPECT_NE(b.text.find("; vs x "), std::string::npos) << b.text;
    } else {
      ++kept;
      EXPECT_TRUE(b.text.starts_with("x: expect ")) << b.text;
      EXPECT_EQ(b.text.find("exploring"), std::string::npos) << b.text;
      // The words "not explored" belong to quotes made with exploration switched off. Here it was
      // on and merely kept the best offer.
      EXPECT_EQ(b.text.find("not explored"), std::string::npos) << b.text;
    }
  }
  // Both counts must be positive, or one of the two branches above was not tested at all.
  EXPECT_GT(explored, 0);
  EXPECT_GT(kept, 0);
}

TEST(Bayes, Estimates) {
  BayesModel m;
  BayesFacts f;
  EXPECT_EQ(m.estimate("acme/web", "cargo test", 1), std::nullopt);
  m.learn(f.decision("d1",
                     json::array({offer_json("b1", "large", 10, 100, 0), offer_json("b2", "small", 5, 100, 0)}),
                     "b1", {{"project", "web"}}));
  for (int i = 0; i < 4; ++i)
    m.learn(f.end({{"outcome", "green"}, {"seconds", 50}, {"size", "large"}, {"decision", "d1"}}));
  const Estimate e = *m.estimate("acme/web", "cargo test", 1);
  EXPECT_EQ(e.model, "bayes");
  EXPECT_EQ(e.backend, "b1");
  EXPECT_EQ(e.size, Size::large);
  // The question carries no offers, so those of d1 are used again: 50 seconds learned for b1 plus
  // the 10 its offer carries.
  EXPECT_NEAR(e.duration_secs, 60, 1);
  EXPECT_EQ(e.confidence, 1.0);
  EXPECT_TRUE(e.why.starts_with("acme/web cargo test: green ")) << e.why;
  EXPECT_TRUE(e.why.ends_with("; sure 100%; not explored")) << e.why;
}

TEST(Bayes, AFailedLoadKeepsTheModel) {
  BayesModel m;
  // A model with plenty in it, so that a load which replaced some fields before it failed would
  // show up in the saved text.
  for (const core::Fact& fact : testing::FactStream(3).take(500)) m.learn(fact);
  const std::string before = value_text(*m.save_state());
  json broken = *m.save_state();
  // The counter is unsigned, so -1 has the right JSON type and still has to be refused.
  broken["runs"] = -1;
  EXPECT_EQ(m.load_state(broken).error().message(), "invalid value: integer `-1`, expected u64");
  broken = *m.save_state();
  broken["pooled"]["ss"] = nullptr;
  EXPECT_EQ(m.load_state(broken).error().message(), "invalid type: null, expected f64");
  EXPECT_EQ(value_text(*m.save_state()), before);
}

// A stored state reads with any weights; learning from it keeps the stated
// rules where such weights take them: a chance that is not finite scores as
// 0.5, and a cell's count less one is its share of the pooled degrees of
// freedom even below two runs.
TEST(Bayes, LearningFromAStoredStateWithUnusualWeights) {
  // Doubles near 2^60 lie more than a hundred apart, so adding a prior of 4 changes nothing and
  // the two weights sum to exactly zero.
  const double big = std::ldexp(1.0, 60);
  Bayes stored;
  // The first memory's weights cancel the prior of 4: its chance is a / 0.
  stored.green["g/acme/web"] = Greens{{{big, -big}, {}, {}, {}}, Mix{}};
  Runs cell;
  const double l = std::log(60.0);
  // One and a half runs, all at 60 seconds: sum and sum of squares agree with the count, so the
  // cell has no spread.
  cell.by[0].exact = Stats{1.5, 1.5 * l, 1.5 * l * l};
  stored.cells["acme/web/cargo test/b1"] = cell;
  BayesModel m;
  // Written out and loaded back, because learning whole facts would not bring a model to weights
  // like these.
  ASSERT_TRUE(m.load_state(write_bayes_state(stored)).has_value());
  BayesFacts f;
  m.learn(f.end({{"outcome", "green"}, {"seconds", 60}}));
  const Mix& mix = m.state().green.at("g/acme/web").mix;
  for (size_t j = 0; j < 3; ++j) {
    // A chance taken as 0.5 costs -ln 0.5 = ln 2 when the run turns out green, so the mixture's
    // scores stay finite.
    EXPECT_DOUBLE_EQ(mix.rates[j][0], std::log(2.0)) << j;
    EXPECT_DOUBLE_EQ(mix.memories[j], std::log(2.0)) << j;
  }
  EXPECT_NEAR(m.state().cells.at("acme/web/cargo test/b1").by[0].exact.n, 2.5, 1e-12);
  // The count goes from 1.5 to 2.5, so the cell's share goes from 0.5 to 1.5 and the pooled total
  // rises by 1.0. Treating a count below two as a share of zero would give 1.5 instead.
  EXPECT_DOUBLE_EQ(m.state().pooled.df, 1.0);
}

// The readers check kinds only: lists of any length, mixtures of any
// shape, bins past the model's range and a decision acted past its offers
// all read. The model learns and answers from such a state without going
// outside any of them.
TEST(Bayes, AStateOfAnyReadableShapeLearnsAndAnswers) {
  const json stored = J(R"({
    "cells": {
      "acme/web/cargo test/local": {"by": [], "mix": {"rates": [], "memories": []}},
      "acme/web/npm run lint/ec2-small": {"by": [[[1, 3.4, 11.6]]],
        "mix": {"rates": [[1], [2, 3, 4, 5, 6], [], [0]], "memories": [1, 2, 3, 4, 5]}},
      "acme/api/make build/host-a": {"by": [[[2, 8, 32.5]], [[1, 4, 16]], [[0, 0, 0]], [[0, 0, 0]],
                                             [[5, 5, 5]], [[6, 6, 6]]],
        "mix": {"rates": [[0, 0, 0, 0, 0, 0]], "memories": []},
        "shape": {"done": {"-900": 1, "900": 2}, "stopped": {"5000": 1}}}},
    "pooled": [0, 0], "jobs": {"acme/web/docs": []}, "ok": {},
    "green": {"g/acme/web": {"by": [], "mix": {"rates": [], "memories": []}},
              "g/acme/web/cargo test": {"by": [[1, 1], [1, 1], [1, 1], [1, 1], [9, 9], [9, 9]],
                                        "mix": {"rates": [[0, 0]], "memories": [0, 0, 0, 0]}}},
    "shape": {"done": {"-1000": 3, "1000": 1}, "stopped": {"-161": 1}},
    "kits": {}, "value": {},
    "decisions": {"d-1": {"at": 1700000000, "repo": "acme/web", "project": "p1", "acted": 9, "seen": []},
                  "d-2": {"at": 1700000000, "repo": "acme/web", "project": "p1", "acted": 7,
                          "seen": [["local", 5, 60, 60, 0]]}},
    "signals": [], "runs": 0})");
  BayesModel m;
  ASSERT_TRUE(m.load_state(stored).has_value());
  // Runs over all pairs of repo, check and backend, most of which the state does not hold. The
  // quote of 90 ensures a duration can be answered for those too. A failed ASSERT leaves only this
  // lambda, and the trace tells which of the two stages it was.
  auto ask = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const std::string repo : {"acme/web", "acme/api"}) {
      for (const std::string check : {"cargo test", "npm run lint", "make build", "docs"}) {
        for (const std::string backend : {"local", "ec2-small", "host-a"}) {
          RunQuestion r{repo, check, backend, "", Size::medium, 90.0, std::nullopt};
          for (DecisionType t : {DecisionType::duration, DecisionType::green}) {
            auto a = m.guess(t, r, 1);
            ASSERT_TRUE(a.has_value() && a->has_value()) << repo << " " << check << " " << backend;
            EXPECT_EQ(check_answer(t, r, **a), std::nullopt) << repo << " " << check << " " << backend;
          }
        }
        PlaceQuestion q;
        q.job.repo = repo;
        q.job.check = check;
        q.offers = {Offer{.backend = "local", .run_secs = 60, .cost = 0},
                    Offer{.backend = "ec2-small", .run_secs = 40, .cost = 900},
                    Offer{.backend = "host-a", .run_secs = 50, .cost = 30000}};
        auto a = m.guess(DecisionType::place, q, 1);
        ASSERT_TRUE(a.has_value() && a->has_value()) << repo << " " << check;
        EXPECT_EQ(check_answer(DecisionType::place, q, **a), std::nullopt) << repo << " " << check;
      }
    }
  };
  // Asked before anything is learned, while the short lists are still short, so reading must cope
  // with them unaided.
  ask("as read");
  for (const core::Fact& fact : testing::FactStream(21).take(1500)) m.learn(fact);
  // A short list grew to the four rates before a run touched it; a longer
  // one kept its extra parts.
  EXPECT_EQ(m.state().cells.at("acme/web/cargo test/local").by.size(), 4u);
  EXPECT_EQ(m.state().cells.at("acme/web/npm run lint/ec2-small").by.size(), 4u);
  EXPECT_EQ(m.state().cells.at("acme/api/make build/host-a").by.size(), 6u);
  // Learning touches the first four parts; whatever lies past them is carried along unchanged and
  // saved again.
  EXPECT_EQ(m.state().cells.at("acme/api/make build/host-a").by[5].exact, (Stats{6, 6, 6}));
  EXPECT_EQ(m.state().green.at("g/acme/web").by.size(), 4u);
  EXPECT_EQ(m.state().green.at("g/acme/web/cargo test").by[5], (Beta{9, 9}));
  ask("after learning");
  const json saved = *m.save_state();
  BayesModel again;
  ASSERT_TRUE(again.load_state(saved).has_value());
  // The odd parts have to survive a round trip, not only the ones the model uses.
  EXPECT_EQ(again.state(), m.state());
}

TEST(Bayes, AKeptCellWithBinsBeyondTheShapeIsWrittenAsItsValue) {
  // A loaded state may hold bins the model never makes; the cell's text is
  // its value's text whichever way it is written.
  BayesModel m;
  for (const core::Fact& fact : testing::FactStream(3).take(300)) m.learn(fact);
  json v = *m.save_state();
  ASSERT_FALSE(v["cells"].empty());
  // One cell out of a real state is altered, so the others still go through the usual way of
  // writing.
  json& shape = v["cells"].begin().value()["shape"];
  shape["done"] = {{"-161", 1.0}, {"-2", 2.0}, {"10", 1.0}, {"9", 3.5}, {"500", 1.0}};
  shape["stopped"] = {{"-160", 1.0}, {"160", 2.0}};
  ASSERT_TRUE(m.load_state(v).has_value());
  std::string kept;
  ASSERT_TRUE(m.write_state_text(kept).has_value());
  // The direct writer and the route through a JSON value must agree byte for byte, or a state
  // would depend on how it was saved.
  EXPECT_EQ(kept, value_text(*m.save_state()));
  // Keys are in text order, not numeric order: "10" and "500" come before "9".
  EXPECT_NE(kept.find(R"("done":{"-161":1.0,"-2":2.0,"10":1.0,"500":1.0,"9":3.5})"), std::string::npos) << kept;
}

}  // namespace
}  // namespace halvorix::brain
