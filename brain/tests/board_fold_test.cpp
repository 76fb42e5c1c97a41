// The board's fold, one fact at a time: the record keeping and its bounds,
// the champion test over units at both scopes, place outcomes with their
// off-policy sums and ledger, gathered units, card coverage, and the host's
// small rules (laws of offers, losses, progress texts).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/board_status.hpp"
#include "brain/cards.hpp"
#include "brain/laws.hpp"
#include "brain/tests/fact_stream.hpp"

namespace halvorix::brain {
namespace {

using json = nlohmann::json;
using testing::make_fact;

// Feeds facts to the board and checks what it remembers, how it scores the models and when it
// changes champion. Some tests call the record keeping or the unit test directly on a bare board,
// while others fold facts through a whole brain state, where one fact can do both. The usual path
// is a decision that stays open, an outcome that scores its guesses, and a run end that books the
// costs and closes it. The facts carry their own times, and weeks, days and expiries are worked
// out from those.
json offers_json(std::initializer_list<std::tuple<std::string, double, uint64_t>> offers) {
  json out = json::array();
  for (const auto& [backend, secs, cost] : offers) {
    Offer o;
    o.backend = backend;
    o.run_secs = secs;
    o.cost = cost;
    out.push_back(offer_to_value(o));
  }
  return out;
}

// A decision fact with a pick per model (model name, semver, first offer).
core::Fact decision(std::string id, uint64_t at, json offers, std::string acted,
                    std::vector<std::tuple<std::string, uint64_t, size_t>> picks, double propensity, bool explored,
                    json allowed = nullptr) {
  // Each model gets a single first choice and the same guess for every offer, so models in these
  // tests differ in their pick and version, not in how well they predict.
  json models = json::object();
  for (const auto& [name, semver, first] : picks) {
    json rows = json::array();
    for (size_t i = 0; i < offers.size(); ++i) rows.push_back(json{{"secs", 60.0}, {"cost", 10.0}, {"p_judges", 0.9}});
    models[name] = json{{"semver", semver}, {"order", json::array({first})}, {"guesses", rows}};
  }
  json explore{{"explored", explored}};
  // Left out altogether when the caller gives none, so the fold also meets decisions without a
  // list of allowed offers.
  if (!allowed.is_null()) explore["allowed_at"] = allowed;
  return make_fact("brain_decision", at, "f-" + id, "org/a",
                   {{"decision", id}, {"offers", offers}, {"acted", acted}, {"models", models},
                    {"propensity", propensity}, {"explore", explore}, {"decided_by", "baseline"}, {"reason", ""}});
}

TEST(BoardFold, RecordKeepingKeepsItsBounds) {
  Board b;
  const json offers = offers_json({{"x", 60, 1}, {"y", 30, 2}});
  // 2001 decisions, one more than the bound on open ones. The ids are padded to five digits, so
  // the one dropped and the new front are easy to name.
  for (int i = 0; i <= 2000; ++i)
    fold_bookkeeping(b, decision(fmt::format("d-{:05}", i), 1000 + i, offers, "x", {{"baseline", 3, 0}}, 1, false));
  EXPECT_EQ(b.open.size(), 2000u);
  EXPECT_EQ(b.open_order.front(), "d-00001");
  EXPECT_FALSE(b.open.contains("d-00000"));
  EXPECT_EQ(b.rated.size(), 500u);
  // The last 500 of the numbers 0 to 2000 begin at 1501.
  EXPECT_EQ(b.rated.front().id, "d-01501");
  // Counted under the decider and "champion" when the reason is empty.
  EXPECT_EQ(b.weeks.begin()->second.at("baseline champion"), 2001u);
  // A decision without picks is counted and rated but not opened.
  fold_bookkeeping(b, decision("d-none", 3000, offers, "y", {{"baseline", 3, 7}}, 1, false));
  // The one pick names offer 7 of two, so it does not count as a pick and there would be nothing
  // to score later.
  EXPECT_FALSE(b.open.contains("d-none"));
  EXPECT_EQ(b.rated.back().id, "d-none");
  // The acting backend is stored as its index among the offers, here y at 1.
  EXPECT_EQ(b.rated.back().acted, Usize(1));
  // Weeks 10 to 18 join week 0 of the earlier decisions. That makes ten, of which the latest
  // eight, 11 to 18, are kept.
  for (uint64_t w = 0; w < 9; ++w)
    fold_bookkeeping(b, decision("d-w" + std::to_string(w), (10 + w) * 604800, offers, "x", {}, 1, false));
  EXPECT_EQ(b.weeks.size(), 8u);
  EXPECT_EQ(b.weeks.begin()->first, 11u);
  for (int i = 0; i <= 5000; ++i)
    fold_bookkeeping(b, make_fact("check_start", 10 + i, fmt::format("usage-start:r{:05}", i), "org/a", json::object()));
  // Starts are held under the id without its usage-start: prefix, which lets an end with the
  // prefix usage: find and remove its own start.
  EXPECT_EQ(b.starts.size(), 5000u);
  EXPECT_FALSE(b.starts.contains("r00000"));
  fold_bookkeeping(b, make_fact("check_end", 20, "usage:r00001", "org/a", json::object()));
  EXPECT_FALSE(b.starts.contains("r00001"));
  fold_bookkeeping(b, make_fact("check_start", 20, "other:r", "org/a", json::object()));
  // An id without the expected prefix is not recorded, as no run end could be matched to it.
  EXPECT_FALSE(b.starts.contains("r"));
  // This fills the store exactly to its bound of 5000 without dropping anything.
  for (int i = 0; i < 5000; ++i)
    fold_bookkeeping(b, make_fact("signature", 1, "s", "org/a", {{"fingerprint", fmt::format("fp{:05}", i)}}));
  fold_bookkeeping(b, make_fact("signature", 1, "s", "org/a", {{"fingerprint", "fp00003"}, {"class", "us"}}));
  // Changing the class of a known fingerprint adds no entry, so nothing had to make room. The new
  // fingerprint below does push out the oldest.
  EXPECT_TRUE(b.signatures.contains("fp00000"));
  EXPECT_EQ(b.signatures.at("fp00003").rules, "us");
  fold_bookkeeping(b, make_fact("signature", 1, "s", "org/a", {{"fingerprint", "fpz"}}));
  EXPECT_FALSE(b.signatures.contains("fp00000"));
  // A signature that names no class is filed as yours.
  EXPECT_EQ(b.signatures.at("fpz").rules, "yours");
  fold_bookkeeping(b, make_fact("brain_model", 1, "m", "", {{"event", "installed"}, {"model", "bayes"}, {"semver", 6}}));
  EXPECT_TRUE(b.installed.contains("bayes@6"));
}

// One unit with a single run, given as each model's loss. The versions have to match those
// installed on the board, and the trigger is made from the time, so each unit has an id of its
// own.
Gathered unit_of(DecisionType q, std::string repo, std::map<std::string, double> losses, uint64_t at) {
  Gathered u;
  u.question = q;
  u.repo = std::move(repo);
  u.runs = {std::move(losses)};
  u.versions = {{"baseline", 3}, {"bayes", 6}};
  u.last = at;
  u.trigger = "f-" + std::to_string(at);
  return u;
}

TEST(BoardFold, ChallengersTakeSeatsOnEvidence) {
  Board b;
  // Set by hand because no install facts are folded in this test.
  b.installed = {"baseline@3", "bayes@6"};
  // No seat exists yet, and the question still has a champion: the baseline.
  EXPECT_EQ(champion_of(b, DecisionType::green, "org/a"), "baseline");
  // A unit in which the champion said nothing counts and changes nothing else.
  observe_unit(b, "k", unit_of(DecisionType::green, "org/a", {{"bayes", 0.1}}, 100), kUnitLossScale);
  const Seat& seat = *seat_of(b, DecisionType::green);
  EXPECT_EQ(seat.tenant.units, 1u);
  // Without a loss for the champion there is nothing to pair the challenger's loss with, so no
  // evidence is gathered either way.
  EXPECT_TRUE(seat.tenant.pairs.empty());
  // bayes beats the baseline unit after unit until the tenant scope swaps;
  // the repo scope, inheriting, then follows the tenant's champion.
  std::vector<Swap> swaps;
  uint64_t t = 100;
  // One unit a day, with a limit of 400 days so that a detector which did not fire ends in the
  // assertion below and not in an endless loop.
  while (swaps.empty() && t < 100 + 86400 * 400) {
    t += 86400;
    // Close to the widest gap a unit can show: a perfect answer against a loss of about ln 100,
    // the value given to a loss that is not finite.
    swaps = observe_unit(b, "k" + std::to_string(t),
                         unit_of(DecisionType::green, "org/a", {{"baseline", 4.6}, {"bayes", 0.0}}, t),
                         kUnitLossScale);
  }
  ASSERT_FALSE(swaps.empty());
  EXPECT_EQ(swaps.front().to, "bayes");
  EXPECT_FALSE(swaps.front().repo);
  EXPECT_EQ(swaps.front().reason, "e-detector (live)");
  EXPECT_EQ(champion_of(b, DecisionType::green, "org/a"), "bayes");
  EXPECT_GT(swaps.front().evidence.log_e, swaps.front().evidence.log_threshold);
  // The repo's own swap landed on the tenant's champion: it inherits again.
  if (swaps.size() == 2) {
    // An empty champion means the repo follows the tenant. Storing the same name here would pin
    // the repo to it through later swaps.
    EXPECT_FALSE(seat_of(b, DecisionType::green)->repos.at("org/a").champion);
  }
  EXPECT_EQ(b.swaps.size(), swaps.size());
  // A swap fact of the tenant scope names "-" for the repo.
  EXPECT_EQ(swap_fact(swaps.front(), "acme").id,
            fmt::format("swap:acme:green:-:baseline:bayes:{}", swaps.front().trigger));
  // A champion that is no longer run is unseated to the baseline.
  std::vector<std::string> names{"baseline"};
  // bayes is missing from the names still run, so the tenant falls back to the baseline without
  // any test of evidence, and the scores of the missing model go as well.
  const std::vector<Swap> unseated = unseat_missing(b, names, 999);
  ASSERT_FALSE(unseated.empty());
  EXPECT_EQ(unseated.front().reason, "unseated");
  EXPECT_EQ(champion_of(b, DecisionType::green, ""), "baseline");
  EXPECT_FALSE(seat_of(b, DecisionType::green)->scores.contains("bayes"));
}

TEST(BoardFold, PlaceOutcomesScoreOnceAndBookTheirCosts) {
  BrainState s = fresh_brain_state(board_models(), side_models());
  const json offers = offers_json({{"x", 60, 1000}, {"y", 30, 2000}});
  // baseline picks x, the backend that acted, and bayes picks y. The decision was explored with
  // propensity 0.5 between both offers, which is what makes it usable for judging either model.
  fold_fact(s, decision("d-1", 100, offers, "x", {{"baseline", 3, 0}, {"bayes", 6, 1}}, 0.5, true, json::array({0, 1})));
  ASSERT_TRUE(s.board.open.contains("d-1"));
  const std::map<std::string, uint64_t> versions{{"baseline", 3}, {"bayes", 6}};
  // The outcome's own report scores the place guesses and leaves the
  // decision open; its run end books the sums once, and scores nothing more.
  fold_fact(s, make_fact("brain_outcome", 150, "o-1", "org/a", {{"decision", "d-1"}, {"backend", "x"}, {"secs", 50}}));
  // Scored but still open: the flag keeps the run end from scoring the guesses again, while the
  // costs are yet to be booked.
  EXPECT_TRUE(s.board.open.at("d-1").scored);
  EXPECT_EQ(seat_of(s.board, DecisionType::place)->units, 1u);
  fold_fact(s, make_fact("check_end", 160, "usage:r1", "org/a",
                         {{"decision", "d-1"}, {"backend", "x"}, {"seconds", 50}, {"outcome", "error"},
                          {"check", "test"}}));
  const Seat& place = *seat_of(s.board, DecisionType::place);
  EXPECT_FALSE(s.board.open.contains("d-1"));
  EXPECT_EQ(place.units, 1u);
  EXPECT_EQ(place.logged.n, 1u);
  EXPECT_EQ(place.logged.slice, 1u);
  // Not judged: its money and time count twice.
  const double c = 2 * (1000 + (50 + 0) * 2777.777777777778);
  EXPECT_DOUBLE_EQ(place.logged.wr, c);
  EXPECT_EQ(place.ope.at("baseline@3").matched, 1u);
  // The weight is one over the propensity, 1 / 0.5 = 2, and applies to models whose pick was the
  // one carried out. bayes chose y, so it has no match.
  EXPECT_DOUBLE_EQ(place.ope.at("baseline@3").w, 2.0);
  EXPECT_EQ(place.ope.at("bayes@6").matched, 0u);
  EXPECT_EQ(place.ledger.backends.at("x").n, 1u);
  // An error is a run without a verdict, so the backend gets the decision and its costs but no
  // judged run.
  EXPECT_EQ(place.ledger.backends.at("x").judged, 0u);
  // With two picks of the current versions in the slice: a unit for both.
  EXPECT_EQ(place.tenant.units, 1u);
  EXPECT_EQ(place.ledger.policies.at("baseline").n, 1u);
  // A decision with propensity 0 adds nothing to the sums.
  fold_fact(s, decision("d-2", 200, offers, "x", {{"baseline", 3, 0}}, 0, false));
  fold_fact(s, make_fact("check_end", 260, "usage:r2", "org/a",
                         {{"decision", "d-2"}, {"backend", "x"}, {"seconds", 50}, {"outcome", "green"}, {"check", "t"}}));
  // The weight would be a division by zero, so the decision is left out of the logged sums as
  // well, and the count stays at 1.
  EXPECT_EQ(seat_of(s.board, DecisionType::place)->logged.n, 1u);
  // An outcome on a backend none of its offers names changes nothing.
  fold_fact(s, decision("d-3", 300, offers, "x", {{"baseline", 3, 0}}, 1, false));
  fold_fact(s, make_fact("check_end", 360, "usage:r3", "org/a", {{"decision", "d-3"}, {"backend", "z"}, {"seconds", 1}}));
  EXPECT_EQ(seat_of(s.board, DecisionType::place)->ledger.backends.size(), 1u);
  // A fact that changes nothing on the board still moves the mark, so the fold knows how far it
  // has read.
  EXPECT_EQ(s.head.learned, (Mark{360, "usage:r3"}));
}

TEST(BoardFold, ChangesGatherTheirRunsUntilTheirVerdict) {
  BrainState s = fresh_brain_state(board_models(), side_models());
  // The runs share one check and one move from fix to main, so they belong to the same change and
  // differ only in time and id.
  auto end = [](uint64_t at, std::string id) {
    return make_fact("check_end", at, std::move(id), "org/a",
                     {{"check", "test"}, {"backend", "x"}, {"outcome", "green"}, {"stop", "completed"},
                      {"seconds", 30}, {"move", "fix\u2192main"}});
  };
  fold_fact(s, end(100, "usage:a"));
  fold_fact(s, end(200, "usage:b"));
  // The parts are joined by zero bytes, added as single characters because a zero inside a C
  // string literal would cut the text short.
  const std::string key = std::string("green") + '\0' + "org/a" + '\0' + "fix\u2192main";
  ASSERT_TRUE(s.board.gathering.contains(key));
  EXPECT_EQ(s.board.gathering.at(key).runs.size(), 2u);
  EXPECT_FALSE(s.board.gathering.at(key).replayed.empty());  // no model is installed yet
  // The verdict's branch and target together name the move, which is how it finds the unit to
  // close.
  fold_fact(s, make_fact("verdict", 300, "v", "org/a", {{"branch", "fix"}, {"to", "main"}}));
  EXPECT_FALSE(s.board.gathering.contains(key));
  EXPECT_EQ(seat_of(s.board, DecisionType::green)->units, 1u);
  // Two runs but one unit: a change counts once, however often its checks ran.
  EXPECT_EQ(seat_of(s.board, DecisionType::green)->runs, 2u);
  // A unit not touched for a day goes at the first sweep after it.
  fold_fact(s, end(400, "usage:c"));
  // The unit has been idle for an hour by now, so a fact arriving this soon must leave it in
  // place.
  fold_fact(s, make_fact("push", 400 + 3600, "p1", "org/a", json::object()));
  EXPECT_FALSE(s.board.gathering.empty());
  fold_fact(s, make_fact("push", 400 + 86401 + 3600, "p2", "org/a", json::object()));
  EXPECT_TRUE(s.board.gathering.empty());
  // A unit that expires without a verdict is still scored, not thrown away.
  EXPECT_EQ(seat_of(s.board, DecisionType::green)->units, 2u);
}

TEST(BoardFold, CardCoverage) {
  Coverage c;
  // Two cards read the same field. A fact must be counted once for the field and not once per
  // card, as the counts below show.
  const std::vector<CardRow> rows{{"check_end", "seconds", "a"}, {"check_end", "seconds", "b"}, {"push", "repo", "c"}};
  gather_coverage(c, make_fact("rating", 0, "r", "", json::object()), rows);
  EXPECT_TRUE(c.seen.empty());
  gather_coverage(c, make_fact("check_end", 86400 * 3, "e", "", {{"seconds", 0}}), rows);
  // Zero is a value, so the field counts as carried.
  EXPECT_EQ(c.carried.at("check_end.seconds").at(3), 1u);
  for (const json& v : {json(""), json::array(), json(nullptr)})
    gather_coverage(c, make_fact("check_end", 86400 * 3, "e", "", {{"seconds", v}}), rows);
  // The empty text, the empty list and the null were seen but not carried, which makes 4 facts and
  // 1 with the field.
  EXPECT_EQ(coverage_counts(c, "check_end", "seconds"), (std::pair<uint64_t, uint64_t>{4, 1}));
  gather_coverage(c, make_fact("push", 86400 * 100, "p", "", json::object()), rows);
  // The day is entered with a count of 0, so a day without the field can be told from a day
  // without facts.
  EXPECT_EQ(c.carried.at("push.repo").at(100), 0u);
  gather_coverage(c, make_fact("push", 86400 * 110, "p", "org/a", json::object()), rows);
  // Counted up to the latest day seen: day 100 is too far behind day 110 to matter, so only the
  // fact with a repo is left.
  EXPECT_EQ(coverage_counts(c, "push", "repo"), (std::pair<uint64_t, uint64_t>{1, 1}));
  for (uint64_t d = 0; d < 8; ++d) gather_coverage(c, make_fact("push", 86400 * (200 + d), "p", "", json::object()), rows);
  EXPECT_EQ(c.seen.at("push").size(), 7u);
  // Seven days are kept per kind, so of 200 to 207 the first goes, along with the older ones.
  EXPECT_EQ(c.seen.at("push").begin()->first, 201u);
  const json card = card_to_json(ModelCard{"q", "i", {{"rating", "up", "w"}}, "t", {"l"}}, c);
  // No rating has been counted, so the coverage is null: a zero would claim that the field was
  // missing from facts that were seen.
  EXPECT_EQ(card["data"][0]["coverage"], nullptr);
  EXPECT_EQ(card["data"][0]["facts"], 0);
}

TEST(BoardFold, LedgerView) {
  Ledger l;
  // Four decisions costing 2,000,000 micro-dollars are 2 dollars, or 0.5 each; 40 and 400 seconds
  // over the same four give 10 and 100.
  l.backends["b"] = LedgerBackend{4, 3, 2'000'000, 40, 400};
  l.policies["baseline"] = Policy{10, 5'000'000, 6000};
  l.policies["bayes"] = Policy{10, 3'000'000, 9000};
  // Not the baseline, as names are matched by case. Having no decisions, it also checks that an
  // average over none is 0.
  l.policies["Baseline"] = Policy{0, 0, 0};
  l.policies["inf"] = Policy{1, std::numeric_limits<double>::infinity(), 0};
  const json v = ledger_view(l);
  EXPECT_EQ(v["backends"]["b"], json::parse(R"({"decisions":4,"judged":3,"dollars_each":0.5,"wait_secs_each":10.0,)"
                                            R"("run_secs_each":100.0,"dollars":2.0})"));
  // baseline costs 0.5 dollars and 10 minutes a decision, bayes 0.3 and 15. It saves 0.2 dollars
  // and loses 5 minutes, so a saving may be negative.
  EXPECT_DOUBLE_EQ(v["policies"]["bayes"]["saved_vs_baseline"]["dollars_each"].get<double>(), 0.2);
  EXPECT_DOUBLE_EQ(v["policies"]["bayes"]["saved_vs_baseline"]["minutes_each"].get<double>(), -5);
  EXPECT_EQ(v["policies"]["baseline"]["saved_vs_baseline"], nullptr);
  EXPECT_EQ(v["policies"]["Baseline"]["dollars_each"], 0.0);
  // JSON has no infinity, so an amount that is not finite, and any difference made from it, is
  // written as null.
  EXPECT_EQ(v["policies"]["inf"]["dollars_each"], nullptr);
  EXPECT_EQ(v["policies"]["inf"]["saved_vs_baseline"]["dollars_each"], nullptr);
}

TEST(BoardFold, LawsLossesAndProgress) {
  DecisionJob job;
  std::vector<Offer> offers(3);
  offers[0].backend = "a", offers[0].cost = 10;
  offers[1].backend = "b", offers[1].market = Market::spot;
  offers[2].backend = "c", offers[2].cost = 0;
  job.release = true;
  job.budget_left = 5;
  // What remains of the order 2, 1, 2, 0, 7: offer 1 is a spot machine and the job is a release,
  // offer 0 costs 10 with 5 left, 7 is no offer, and the second 2 is a repeat.
  EXPECT_EQ(laws_of_offers(job, offers, std::vector<size_t>{2, 1, 2, 0, 7}), (std::vector<size_t>{2}));
  Offer priced;
  priced.price_per_min = 1000;
  priced.min_billed_secs = 60;
  // Billing is by started minutes: 61 seconds are two minutes at 1000 each, while 10 seconds are
  // raised to the 60-second minimum and cost one.
  EXPECT_EQ(offer_cost(priced, 61), 2000);
  EXPECT_EQ(offer_cost(priced, 10), 1000);
  priced.price_per_min = 0;
  priced.cost = 7;
  // Without a price per minute the quoted cost stands, however long the run.
  EXPECT_EQ(offer_cost(priced, 1e9), 7);
  // A place outcome on an offer without a per-minute price and no actual
  // cost uses the quote; a loss that is not finite is ln 100.
  Answer rows{OffersAnswer{{Guess{60, 7, 0.5}}, std::nullopt}, ""};
  const auto place = answer_loss(std::span<const Offer>(&priced, 1), rows, PlaceOutcome{0, 60, true, std::nullopt});
  ASSERT_TRUE(place);
  EXPECT_EQ(place->kind, 3);
  // The seconds and the cost were guessed exactly and add nothing, so all that is left is -ln 0.5
  // for the chance of a verdict.
  EXPECT_NEAR(place->loss, std::log(2.0), 1e-12);
  const auto point = answer_loss({}, Answer{SecondsAnswer{60}, ""}, DurationOutcome{60, true});
  ASSERT_TRUE(point);
  // A single number has no spread to score, so it is scored another way and marked as a fallback;
  // an exact hit costs nothing.
  EXPECT_TRUE(point->fallback);
  EXPECT_NEAR(point->loss, 0, 1e-12);
  // A chance cannot be scored against a duration, so there is no loss at all, which differs from a
  // loss of zero.
  EXPECT_FALSE(answer_loss({}, Answer{ChanceAnswer{0.5}, ""}, DurationOutcome{60, true}));
  const auto cls = answer_loss({}, Answer{ClassAnswer{{{"us", 1.0}}}, ""}, ClassOutcome{"yours", true});
  ASSERT_TRUE(cls);
  // The true class was given no chance. Its probability is taken as 0.01, so the loss is ln 100,
  // about 4.6, and not infinite.
  EXPECT_NEAR(cls->loss, -std::log(0.01), 1e-12);
  EXPECT_EQ(progress_text(Progress{}), "not started");
  EXPECT_EQ(progress_text(Progress{true, std::nullopt, 0, 0}), "caught up (no facts yet)");
  EXPECT_EQ(progress_text(Progress{true, 86400, 1, 1}), "caught up to 86400");
  EXPECT_EQ(progress_text(Progress{false, 86400, 3, 10}), "replaying, 3 of 10 days (through 1970-01-02)");
  EXPECT_EQ(progress_text(Progress{false, std::nullopt, 0, 4}), "replaying, 0 of 4 days");
  std::vector<double> v{0.0, -0.0, 1.0, std::nan(""), -INFINITY};
  sort_floats(v);
  // An ordinary comparison treats the two zeros as equal and has no place for a NaN. This order
  // puts -0.0 before 0.0, right after minus infinity, and the NaN last.
  EXPECT_TRUE(std::signbit(v[1]));
  EXPECT_TRUE(std::isnan(v[4]));
}

}  // namespace
}  // namespace halvorix::brain
