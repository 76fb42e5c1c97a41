// The board's rules case by case: the champion test's thresholds, ties and
// scopes, the status of a board, the scores and gathered units, the
// observations that run ends, fix feedback and ratings give, and what a
// restore keeps of a state file.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/board_status.hpp"
#include "brain/tests/fact_stream.hpp"

namespace halvorix::brain {
namespace board_rules_test {

using json = nlohmann::json;
using testing::make_fact;

Gathered green_unit(std::string repo, std::map<std::string, double> losses, uint64_t at,
                    std::map<std::string, uint64_t> versions = {{"baseline", 3}, {"bayes", 6}}) {
  Gathered u;
  u.question = DecisionType::green;
  u.repo = std::move(repo);
  u.runs = {std::move(losses)};
  u.versions = std::move(versions);
  u.last = at;
  u.trigger = "f-" + std::to_string(at);
  return u;
}

// A pair whose live (or replay) detector already stands at r.
Pair standing(double r, bool replay = false) {
  Pair p;
  Detector d{std::vector<double>(7, r), 10};
  (replay ? p.replay : p.live) = d;
  p.n = 10;
  return p;
}

TEST(BoardRules, ThresholdsOfOneScope) {
  // One unit in a day: units_a_day counts as 1, so with one challenger the
  // live threshold is 365. An even unit (o = 0) leaves r + 1.
  for (const auto& [r, swaps] : std::vector<std::pair<double, bool>>{{363, false}, {364, true}}) {
    Board b;
    b.installed = {"baseline@3", "bayes@6"};
    seat_mut(b, DecisionType::green).tenant.pairs["bayes"] = standing(r);
    const auto made = observe_unit(b, "k", green_unit("", {{"baseline", 1}, {"bayes", 1}}, 100), kUnitLossScale);
    EXPECT_EQ(made.size(), swaps ? 1u : 0u) << r;
    if (swaps) {
      EXPECT_EQ(made[0].reason, "e-detector (live)");
      EXPECT_DOUBLE_EQ(made[0].evidence.log_threshold, std::log(365.0));
      EXPECT_EQ(made[0].at, 100u);
      EXPECT_EQ(made[0].trigger, "f-100");
      EXPECT_TRUE(seat_of(b, DecisionType::green)->tenant.pairs.empty());
    }
  }
  // The replay threshold grows with the square of the versions looked at:
  // bayes@7, not installed, is the third look (v = 3); bayes@6 the second.
  const double x = 365, y2 = x * 9.869604401089358 * 4 / 6, y3 = x * 9.869604401089358 * 9 / 6;
  const double r = (y2 + y3) / 2;
  for (const auto& [version, swaps] : std::vector<std::pair<uint64_t, bool>>{{6, true}, {7, false}}) {
    Board b;
    b.installed = {"baseline@3", "bayes@5", "bayes@6"};
    seat_mut(b, DecisionType::green).tenant.pairs["bayes"] = standing(r, true);
    Gathered u = green_unit("", {{"baseline", 1}, {"bayes", 1}}, 100, {{"baseline", 3}, {"bayes", version}});
    u.replayed = {"bayes"};
    const auto made = observe_unit(b, "k", u, kUnitLossScale);
    ASSERT_EQ(made.size(), swaps ? 1u : 0u) << version;
    if (swaps) {
      EXPECT_EQ(made[0].reason, "e-detector (replay)");
    } else {
      // Replay evidence above the live threshold screens the pair once.
      EXPECT_EQ(seat_of(b, DecisionType::green)->tenant.pairs.at("bayes").screened, 100u);
    }
  }
}

TEST(BoardRules, TheChallengerFurthestPastItsThresholdWinsAndTheFirstNameATie) {
  for (const auto& [ra, rb, winner] :
       std::vector<std::tuple<double, double, std::string>>{{1000, 2000, "b"}, {1500, 1500, "a"}}) {
    Board b;
    Seat& seat = seat_mut(b, DecisionType::green);
    seat.tenant.pairs["a"] = standing(ra);
    seat.tenant.pairs["b"] = standing(rb);
    // Two challengers: x = 2 x 365 = 730, both past it.
    const auto made =
        observe_unit(b, "k", green_unit("", {{"baseline", 1}, {"a", 1}, {"b", 1}}, 50), kUnitLossScale);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].to, winner);
    EXPECT_EQ(champion_of(b, DecisionType::green, "any/repo"), winner);
  }
  // Only the champion answered: counted, no candidate, no pair.
  Board b;
  observe_unit(b, "k", green_unit("org/a", {{"baseline", 1}}, 50), kUnitLossScale);
  const Seat& seat = *seat_of(b, DecisionType::green);
  EXPECT_EQ(seat.tenant.units, 1u);
  EXPECT_EQ(seat.repos.at("org/a").units, 1u);
  EXPECT_TRUE(seat.tenant.pairs.empty());
}

TEST(BoardRules, RepoScopesInheritUntilTheyHoldAChampionOfTheirOwn) {
  Board b;
  Seat& seat = seat_mut(b, DecisionType::green);
  seat.tenant.champion = "bayes";
  seat.repos["org/a"].champion = "x";
  seat.repos["org/a"].pairs["bayes"] = standing(2000);
  seat.repos["org/b"].pairs["bayes"] = standing(5);
  // In org/a bayes beats x: the swap lands on the tenant's champion, so
  // org/a holds no champion of its own again.
  auto made = observe_unit(b, "k1", green_unit("org/a", {{"baseline", 1}, {"bayes", 1}, {"x", 1}}, 10),
                           kUnitLossScale);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].repo, "org/a");
  EXPECT_EQ(made[0].from, "x");
  EXPECT_EQ(made[0].to, "bayes");
  EXPECT_FALSE(seat.repos.at("org/a").champion);
  // A tenant swap moves both repos along and clears the pairs of those
  // that inherit.
  seat.tenant.pairs["x"] = standing(5000);
  made = observe_unit(b, "k2", green_unit("", {{"bayes", 1}, {"x", 1}}, 20), kUnitLossScale);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made[0].repo);
  EXPECT_EQ(champion_of(b, DecisionType::green, "org/a"), "x");
  EXPECT_EQ(champion_of(b, DecisionType::green, "org/b"), "x");
  EXPECT_TRUE(seat.repos.at("org/b").pairs.empty());
  // The history keeps the last 50 swaps.
  for (int i = 0; i < 60; ++i) b.swaps.push_back(Swap{});
  while (b.swaps.size() > kBoardSwaps) b.swaps.pop_front();
  seat.tenant.pairs["bayes"] = standing(5000);
  made = observe_unit(b, "k3", green_unit("", {{"bayes", 1}, {"x", 1}}, 30), kUnitLossScale);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(b.swaps.size(), kBoardSwaps);
  EXPECT_EQ(b.swaps.back(), made[0]);
  // A champion that is no longer run: the tenant scope goes to the
  // baseline as its own, with an empty evidence.
  const std::vector<std::string> names{"baseline", "x"};
  made = unseat_missing(b, names, 99);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].from, "bayes");
  EXPECT_EQ(made[0].to, "baseline");
  EXPECT_EQ(made[0].trigger, "unseated");
  EXPECT_EQ(made[0].evidence, Evidence{});
  EXPECT_EQ(seat.tenant.champion, "baseline");
  EXPECT_EQ(seat.tenant.since, 99u);
  // The swap fact of a repo scope names it.
  Swap s = made[0];
  s.repo = "org/a";
  const core::Fact f = swap_fact(s, "acme");
  EXPECT_EQ(f.id, "swap:acme:green:org/a:bayes:baseline:unseated");
  EXPECT_EQ(f.kind, "brain_swap");
  EXPECT_EQ(f.actor, "brain");
  EXPECT_EQ(f.at, 99u);
  EXPECT_EQ(f.data["scope"], (json{{"tenant", "acme"}, {"repo", "org/a"}}));
}

TEST(BoardRules, StatusOfAFreshBoardAndItsEdges) {
  Board b;
  const json fresh = board_status(b);
  ASSERT_EQ(fresh.size(), 5u);
  for (const char* q : {"place", "duration", "green", "class", "value"}) {
    EXPECT_EQ(fresh[q]["units"], 0) << q;
    EXPECT_EQ(fresh[q]["champion"], "baseline") << q;
    EXPECT_EQ(fresh[q]["tenant"]["challengers"], json::array()) << q;
    EXPECT_EQ(fresh[q]["contested"], true) << q;
  }
  EXPECT_EQ(fresh["class"]["unit"], "classification judged");
  // Only censored predictions: a mean and a censored loss, no quantile or
  // log error.
  Score censored;
  ScoredGuess g;
  g.kind = 1;
  g.loss = 0.5;
  score_add(censored, g, false, 0);
  score_add(censored, g, true, 1);
  const json ss = score_status(censored);
  EXPECT_EQ(ss["mean_loss"], 0.5);
  EXPECT_EQ(ss["censored"], 2);
  EXPECT_EQ(ss["censored_loss"], 0.5);
  EXPECT_EQ(ss["quantile_score"], nullptr);
  EXPECT_EQ(ss["ln_err"], nullptr);
  EXPECT_EQ(ss["replayed"], 1);
  EXPECT_EQ(ss["fallback"], 1);
  // All units on one day: units_a_day is their count; no placebo units.
  Scope s;
  s.units = 6;
  s.first = 1000;
  s.last = 1000 + 3600;
  const json st = scope_status(b, s, "baseline", 1);
  EXPECT_EQ(st["units_a_day"], 6.0);
  EXPECT_EQ(st["placebo"]["per_pair_year"], nullptr);
  EXPECT_EQ(st["own"], false);
  s.placebo_units = 365 * 6;
  s.placebo_alarms = 2;
  EXPECT_EQ(scope_status(b, s, "baseline", 1)["placebo"]["per_pair_year"], 2.0);
  // No matched pick: no SNIPS, a finite DR.
  const json o = ope_status(Ope{3, 0, 0, 0, 0, 0, 3e6});
  EXPECT_EQ(o["snips"], nullptr);
  EXPECT_EQ(o["dr"], 1.0);
  EXPECT_EQ(o["ess"], nullptr);
}

TEST(BoardRules, ScoresAndGatheredUnits) {
  // Against 0 seconds a forecast scores as against 0.001 s; a median far
  // off adds at most ln 10.
  Score s;
  ScoredGuess g;
  g.kind = 0;
  g.y = 0;
  g.q = Quantiles{1, 2, 3, 4, 5};
  score_add(s, g, false, 0);
  EXPECT_DOUBLE_EQ(s.ln_err, 2.302585092994046);
  const double l = std::log(0.001);
  double pin = 0;
  for (size_t i = 0; i < 5; ++i) pin += (kQuantileLevels[i] - 1) * (l - (i + 1.0));
  EXPECT_NEAR(s.quantile, 0.4 * pin, 1e-12);
  EXPECT_EQ(s.finished, 1u);
  EXPECT_EQ(s.dist.pit[0], 1u);

  Board b;
  const core::Fact f = make_fact("check_end", 1000, "e1", "org/a", json::object());
  // No guess: no score, no unit.
  EXPECT_TRUE(score_outcome(b, DecisionType::duration, "org/a", std::nullopt, {}, {}, {}, f).empty());
  EXPECT_TRUE(seat_of(b, DecisionType::duration)->scores.empty());
  EXPECT_EQ(seat_of(b, DecisionType::duration)->units, 0u);
  // Two runs of one change make one unit at its verdict.
  ScoredGuess c;
  c.kind = 1;
  c.loss = 1;
  const std::map<std::string, ScoredGuess> guesses{{"baseline", c}, {"bayes", c}};
  score_outcome(b, DecisionType::duration, "org/a", "fix\u2192main", guesses, {{"bayes", 6}}, {"bayes"}, f);
  score_outcome(b, DecisionType::duration, "org/a", "fix\u2192main", guesses, {{"bayes", 6}}, {}, f);
  EXPECT_EQ(seat_of(b, DecisionType::duration)->censored, 2u);
  EXPECT_EQ(b.gathering.size(), 1u);
  const Gathered& kept = b.gathering.begin()->second;
  EXPECT_EQ(kept.runs.size(), 2u);
  EXPECT_EQ(kept.replayed, (std::set<std::string>{"bayes"}));
  // A verdict of another change closes nothing; the first sweep is due at
  // once and finds nothing a day quiet.
  EXPECT_TRUE(close_gathered(b, make_fact("verdict", 1000, "v0", "org/a", {{"branch", "other"}, {"to", "main"}}))
                  .empty());
  EXPECT_EQ(b.gathering.size(), 1u);
  EXPECT_EQ(b.next_sweep, 1000u + 3600);
  close_gathered(b, make_fact("verdict", 1001, "v1", "org/a", {{"branch", "fix"}, {"to", "main"}}));
  EXPECT_TRUE(b.gathering.empty());
  EXPECT_EQ(seat_of(b, DecisionType::duration)->units, 1u);
  EXPECT_EQ(seat_of(b, DecisionType::duration)->runs, 2u);
  // The sweep runs at most once an hour of fact time: a unit last touched at
  // 1000 is a day quiet from 87401, but the sweep after 87000 is due at 90600.
  score_outcome(b, DecisionType::duration, "org/a", "q\u2192main", guesses, {}, {}, f);
  auto push = [](uint64_t at) { return make_fact("push", at, "p", "org/a", json::object()); };
  close_gathered(b, push(87000));
  EXPECT_EQ(b.next_sweep, 90600u);
  close_gathered(b, push(90599));
  EXPECT_EQ(b.gathering.size(), 1u);
  close_gathered(b, push(90600));
  EXPECT_TRUE(b.gathering.empty());
}

TEST(BoardRules, APlaceOutcomeWeighsEachPickAndFilesTheSlicesUnit) {
  BrainState s = fresh_brain_state(board_models(), side_models());
  // x quotes 60 s for $0.001, y 30 s for $0.002; both models' guesses say
  // 60 s, $0.00001, judged at 0.9.
  json offers = json::array();
  for (const auto& [backend, secs, cost] : std::vector<std::tuple<std::string, double, uint64_t>>{
           {"x", 60, 1000}, {"y", 30, 2000}}) {
    Offer o;
    o.backend = backend;
    o.run_secs = secs;
    o.cost = cost;
    offers.push_back(offer_to_value(o));
  }
  json models = json::object();
  for (const auto& [name, semver, pick] : std::vector<std::tuple<std::string, uint64_t, size_t>>{
           {"baseline", 3, 0}, {"bayes", 6, 1}}) {
    json rows = json::array();
    for (int i = 0; i < 2; ++i) rows.push_back(json{{"secs", 60.0}, {"cost", 10.0}, {"p_judges", 0.9}});
    models[name] = json{{"semver", semver}, {"order", json::array({pick})}, {"guesses", rows}};
  }
  fold_fact(s, make_fact("brain_decision", 100, "f-d", "org/a",
                         {{"decision", "d"}, {"offers", offers}, {"acted", "x"}, {"models", models},
                          {"propensity", 0.5}, {"explore", {{"explored", true}, {"allowed_at", {0, 1}}}}}));
  fold_fact(s, make_fact("check_end", 200, "usage:r", "org/a",
                         {{"decision", "d"}, {"backend", "x"}, {"seconds", 50}, {"outcome", "green"},
                          {"stop", "completed"}, {"check", "t"}}));
  const Seat& place = *seat_of(s.board, DecisionType::place);
  const double v = 2777.777777777778;
  const double c = 1000 + 50 * v;
  const double guessed = (10 + v * 60) * (2 - 0.9);
  // The baseline picked the run's offer: w = 1 / 0.5 and its DR corrects
  // its guess by the run; bayes picked y: w = 0 and its DR is its guess.
  EXPECT_DOUBLE_EQ(place.ope.at("baseline@3").wr, 2 * c);
  EXPECT_DOUBLE_EQ(place.ope.at("baseline@3").dr, guessed + 2 * (c - guessed));
  EXPECT_DOUBLE_EQ(place.ope.at("bayes@6").w, 0);
  EXPECT_DOUBLE_EQ(place.ope.at("bayes@6").dr, guessed);
  EXPECT_EQ(ope_status(place.ope.at("bayes@6"))["snips"], nullptr);
  // The slice's unit: m = 2 offers allowed, a = the upper middle of their
  // expected costs (x's), the losses m C / (a + C) for the pick that ran.
  const double a = 60 * v + 1000;
  const Pair& pair = place.tenant.pairs.at("bayes");
  EXPECT_DOUBLE_EQ(pair.sum_champion, 2 * c / (a + c));
  EXPECT_DOUBLE_EQ(pair.sum_challenger, 0);
  EXPECT_EQ(place.tenant.units, 1u);
  EXPECT_EQ(place.ledger.policies.at("bayes").n, 1u);
}

std::vector<Observation> observed(const Board& b, core::Fact f) { return fold_feedback(b, f); }

TEST(BoardRules, RunEndsGiveDurationAndGreenObservations) {
  Board b;
  auto end = [](json extra, std::string id = "e") {
    json d{{"check", "test"}, {"backend", "x"}};
    d.update(extra);
    core::Fact f = make_fact("check_end", 500, std::move(id), "org/a", std::move(d));
    f.change = "abc";
    return f;
  };
  struct Case {
    json data;
    std::optional<bool> duration;  // exact, or censored; none: no duration
    std::optional<bool> green;
  };
  const std::vector<Case> cases{
      {{{"outcome", "green"}, {"stop", "completed"}, {"seconds", 30}}, true, true},
      {{{"outcome", "red"}, {"seconds", 30}}, true, false},
      {{{"outcome", "green"}, {"minutes", 2}}, std::nullopt, true},
      {{{"outcome", "superseded"}, {"stop", "superseded"}, {"seconds", 30}}, false, std::nullopt},
      {{{"outcome", "superseded"}, {"stop", "superseded"}, {"stop_detail", "fail_fast"}, {"seconds", 9}}, false,
       std::nullopt},
      {{{"outcome", "red"}, {"stop", "killed_limit"}, {"seconds", 600}}, false, false},
      {{{"outcome", "error"}, {"seconds", 599}, {"limit", 600}}, std::nullopt, std::nullopt},
      {{{"outcome", "error"}, {"stop", "killed_hung"}, {"seconds", 60}}, std::nullopt, std::nullopt},
      {{{"outcome", "cancelled"}, {"seconds", 60}}, std::nullopt, std::nullopt},
      {{{"outcome", "green"}, {"seconds", 30}, {"kind", "hit"}}, std::nullopt, std::nullopt},
      {{{"outcome", "green"}, {"seconds", 30}, {"backend", ""}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<bool> duration, green;
    for (const Observation& o : observed(b, end(c.data))) {
      if (o.question == DecisionType::duration) duration = std::get<DurationOutcome>(o.outcome).exact;
      if (o.question == DecisionType::green) green = std::get<YesNoOutcome>(o.outcome).yes;
    }
    EXPECT_EQ(duration, c.duration) << c.data.dump();
    EXPECT_EQ(green, c.green) << c.data.dump();
  }
  // The context: the run's start when the board knows it, its size (an
  // unknown word counts as class 1), its change key, and whether it came
  // from an open decision not yet scored.
  b.starts["r1"] = 400;
  Open open;
  open.offers.resize(1);
  open.offers[0].backend = "x";
  open.offers[0].run_secs = 44;
  b.open["d"] = open;
  auto run = observed(b, end({{"outcome", "green"}, {"seconds", 30}, {"size", "huge"}, {"move", "f\u2192main"},
                              {"decision", "d"}},
                             "usage:r1"));
  ASSERT_EQ(run.size(), 2u);
  const RunQuestion& q = std::get<RunQuestion>(run[0].context);
  EXPECT_EQ(q.started, 400u);
  EXPECT_EQ(q.size, Size::medium);
  EXPECT_EQ(q.head, "abc");
  EXPECT_EQ(q.quote, 44.0);
  EXPECT_TRUE(run[0].placed);
  EXPECT_EQ(run[0].change_key, "f\u2192main");
  b.open["d"].scored = true;
  run = observed(b, end({{"outcome", "green"}, {"seconds", 30}, {"decision", "d"}}));
  EXPECT_FALSE(run[0].placed);
  EXPECT_FALSE(run[0].change_key);
}

TEST(BoardRules, FixFeedbackAndRatingsGiveClassAndValueObservations) {
  Board b;
  b.signatures["fp"] = Failure{"org/a", "test", "red", "fp", "boom", "infra"};
  auto feedback = [](std::string verdict, std::string sig) {
    return make_fact("fix_feedback", 5, "ff", "org/a", {{"verdict", verdict}, {"signature", sig}});
  };
  EXPECT_TRUE(observed(b, feedback("maybe", "fp")).empty());
  EXPECT_TRUE(observed(b, feedback("right", "other")).empty());
  auto cls = observed(b, feedback("wrong", "fp"));
  ASSERT_EQ(cls.size(), 1u);
  EXPECT_EQ(cls[0].question, DecisionType::class_);
  EXPECT_FALSE(std::get<ClassOutcome>(cls[0].outcome).yes);
  EXPECT_EQ(std::get<FailureQuestion>(cls[0].context).rules_class, "infra");
  EXPECT_EQ(cls[0].repo, "org/a");

  // The acted offer (0) against: a slower, cheaper one (1); a faster,
  // dearer one (2); one both slower and dearer (3); one a half second off (4).
  auto offer = [](double secs, uint64_t cost) {
    Offer o;
    o.start_latency = 10;
    o.run_secs = secs;
    o.cost = cost;
    return o;
  };
  b.rated.push_back(Rated{"d1", "p1",
                          {offer(100, 50'000), offer(400, 20'000), offer(40, 90'000), offer(500, 60'000),
                           offer(100.5, 10'000)},
                          Usize(0)});
  auto rating = [](bool up, std::string note) {
    return make_fact("rating", 9, "rt", "org/a", {{"target", "d1"}, {"up", up}, {"note", note}});
  };
  auto outcomes = [&](bool up, std::string note) {
    std::vector<std::pair<size_t, bool>> out;
    for (const Observation& o : observed(b, rating(up, note))) {
      EXPECT_EQ(o.decision, "d1");
      EXPECT_EQ(std::get<ValueQuestion>(o.context).project, "p1");
      out.emplace_back(o.compared->second, std::get<YesNoOutcome>(o.outcome).yes);
    }
    return out;
  };
  using Seen = std::vector<std::pair<size_t, bool>>;
  // Thumbs up on the acted: paying for speed welcome against 1, not against 2.
  EXPECT_EQ(outcomes(true, ""), (Seen{{1, true}, {2, false}}));
  EXPECT_EQ(outcomes(false, ""), (Seen{{1, false}, {2, true}}));
  // "Too slow" on the acted (faster than 1): that pair says nothing.
  EXPECT_EQ(outcomes(false, "Too SLOW"), (Seen{{2, true}}));
  EXPECT_EQ(outcomes(false, "too expensive"), (Seen{{1, false}}));
  // The price of an hour in the trade against 1: $0.03 for 300 s.
  const auto value = observed(b, rating(true, ""));
  EXPECT_DOUBLE_EQ(std::get<ValueQuestion>(value[0].context).price, 0.03 / (300.0 / 3600));
  // A decision no longer kept, or an acted offer that dominates: nothing.
  EXPECT_TRUE(observed(b, make_fact("rating", 9, "rt", "org/a", {{"target", "d0"}, {"up", true}})).empty());
  b.rated.push_back(Rated{"d2", "p1", {offer(100, 10), offer(200, 20)}, Usize(0)});
  EXPECT_TRUE(observed(b, make_fact("rating", 9, "rt", "org/a", {{"target", "d2"}, {"up", true}})).empty());
}

TEST(BoardRules, ARestoreKeepsWhatItCanAndSaysWhetherItIsCurrent) {
  BrainState s = fresh_brain_state(board_models(), side_models());
  for (const core::Fact& f : testing::FactStream(3).take(300)) fold_fact(s, f);
  const std::string text = brain_state_text(s);
  std::optional<Restored> same = restore_brain_state(board_models(), side_models(), text);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->current);
  EXPECT_EQ(same->state.board, s.board);
  EXPECT_EQ(same->state.head.learned, s.head.learned);
  EXPECT_EQ(brain_state_text(same->state), text);
  // The head lists bayes but the models hold no state of it: bayes is not
  // restored, and the others keep what they learned.
  json kept = json::parse(text);
  kept["models"].erase("bayes");
  std::optional<Restored> without = restore_brain_state(board_models(), side_models(), kept.dump());
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->current);
  ASSERT_EQ(without->state.models.size(), 5u);
  EXPECT_EQ(without->state.models[0]->save_state().value(), s.models[0]->save_state().value());
  for (size_t i = 1; i < 5; ++i)
    EXPECT_EQ(without->state.models[i]->save_state().value(), s.models[i + 1]->save_state().value()) << i;
  EXPECT_EQ(without->state.head.models,
            (std::vector<std::string>{"baseline@3", "gbm@4", "minute@1", "clim@2", "pers@2"}));
  EXPECT_EQ(without->state.share, 0.02);
  EXPECT_TRUE(without->state.broken.empty());
}

}  // namespace board_rules_test
}  // namespace halvorix::brain
