// The value-of-time model: its estimate along the chain of tally keys, the
// waits and acts each fact counts, the replay of placements under the fixed
// and the learned value, its answer, status and saved state.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/minute.hpp"
#include "brain/tests/fact_stream.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain::minute_test {
namespace {

using nlohmann::json;
using testing::J;
using testing::make_fact;

// Drives the value-of-time model with hand-made facts and checks the state, prices and answers
// that come out. Some tests feed an empty Minute through minute_learn and then read its tallies,
// open waits, placements and replay; others set tallies by hand and check the price drawn from
// them. MinuteModel wraps the same state and takes it as JSON through load_state. Times are
// offsets from kT0, and facts carry the only clock minute_learn is given, so a bare note fact
// stands wherever a deadline must be crossed.
constexpr uint64_t kT0 = 1'700'000'000;  // band 3 (22:13 UTC)
constexpr uint64_t kDay = 86'400;

// The id is built from the time alone, so two facts made for the same second share an id. Change
// and actor are set afterwards because make_fact is not given them.
core::Fact fact(std::string kind, uint64_t at, json data = json::object(), std::string change = "",
                std::string actor = "", std::string repo = "acme/web") {
  core::Fact f = make_fact(std::move(kind), at, fmt::format("f-{}", at), std::move(repo), std::move(data));
  f.change = std::move(change);
  f.actor = std::move(actor);
  return f;
}

// The branch is written after the extra fields are copied, so it wins over a branch in them. A
// push with no branch at all has to be built with fact() directly. The head travels as the fact's
// change.
core::Fact push(uint64_t at, std::string head, std::string branch = "main", json extra = json::object()) {
  json d = extra;
  d["branch"] = branch;
  return fact("push", at, d, std::move(head));
}

// Carries a head and no branch, so a wait filed under its branch has to be found by the head it
// waits for.
core::Fact verdict(uint64_t at, std::string head, std::string result) {
  return fact("verdict", at, {{"result", result}}, std::move(head));
}

// A missing key reads as an all-zero tally, so a test can expect zero counts without first
// checking that the key exists, and the lookup adds nothing to the map. The zero tally is static
// because a reference to it is returned.
const MinuteTally& tally(const Minute& m, const std::string& key) {
  static const MinuteTally none;
  auto it = m.tally.find(key);
  return it == m.tally.end() ? none : it->second;
}

TEST(Minute, HourlyValueAlongTheChainOfTallyKeys) {
  struct Case {
    std::string name;
    std::map<std::string, MinuteTally> tally;
    std::optional<std::string> repo;
    std::optional<Who> who;
    bool by_band;
    uint64_t t;
    double per_hour, low, high;  // negative: not checked
    // An abstaining value still has its rate and range filled in; the flag says that the finest
    // key asked for has too few minutes of its own.
    bool abstained;
  };
  // For the tenant the rate is 300 * (4 + acts) / (120 + minutes), where acts are the last three
  // counts of the tally: 10 acts in 600 minutes give 300 * 14 / 720 = 5.83. The 4 acts in 120
  // minutes are the prior, worth 10 an hour. A finer key starts instead from 120 minutes at the
  // mean of the key above it, so 120 repo minutes without an act halve 10 to 5.
  const std::vector<Case> cases{
      {"empty: the prior", {}, std::nullopt, std::nullopt, false, 0, 10.0, 3.40, 19.36, true},
      {"tenant, 10 acts in 600 minutes", {{"t", {5, 600, 4, 3, 3}}}, std::nullopt, std::nullopt, false, 0, 5.83,
       3.53, 8.61, false},
      {"tenant, 30 acts in 600 minutes", {{"t", {30, 600, 30, 0, 0}}}, std::nullopt, std::nullopt, false, 0,
       14.17, -1, -1, false},
      // No repo tally: 120 minutes at the tenant's mean, thin.
      {"a repo without a tally follows the tenant", {{"t", {30, 600, 30, 0, 0}}}, "acme/web", std::nullopt, false,
       0, 14.17, -1, -1, true},
      {"a who without a repo: the tenant alone", {{"t", {30, 600, 30, 0, 0}}, {"r:|human", {1, 1e6, 0, 0, 0}}},
       std::nullopt, Who::human, true, 0, 14.17, -1, -1, false},
      {"119 repo minutes are thin", {{"r:acme/web", {1, 119, 0, 0, 0}}}, "acme/web", std::nullopt, false, 0,
       10 * 120.0 / 239, -1, -1, true},
      {"120 repo minutes answer", {{"r:acme/web", {1, 120, 0, 0, 0}}}, "acme/web", std::nullopt, false, 0, 5.0,
       -1, -1, false},
      // The finest key is the band of the time only when asked by band.
      {"band 3 at 86399", {{"r:a|agent|3", {1, 240, 20, 0, 0}}}, "a", Who::agent, true, 86399,
       300 * (4.0 + 20) / 360, -1, -1, false},
      {"band 1 at 21600: no tally there", {{"r:a|agent|3", {1, 240, 20, 0, 0}}}, "a", Who::agent, true, 21600, 10.0,
       -1, -1, true},
      {"not by band: the time is ignored", {{"r:a|agent|3", {1, 240, 20, 0, 0}}}, "a", Who::agent, false, 86399,
       10.0, -1, -1, true},
  };
  for (const Case& c : cases) {
    Minute m;
    m.tally = c.tally;
    // The view points into the case's own string, which outlives the call.
    std::optional<std::string_view> repo;
    if (c.repo) repo = *c.repo;
    const MinuteValue v = minute_hourly_value(m, repo, c.who, c.by_band, c.t);
    EXPECT_NEAR(v.per_hour, c.per_hour, 0.005) << c.name;
    if (c.low >= 0) {
      EXPECT_NEAR(v.low, c.low, 0.005) << c.name;
    }
    if (c.high >= 0) {
      EXPECT_NEAR(v.high, c.high, 0.005) << c.name;
    }
    // Holds for the cases with no expected bounds too: the range must lie strictly around the
    // rate, so a range that collapses to a point fails.
    EXPECT_LT(v.low, v.per_hour) << c.name;
    EXPECT_GT(v.high, v.per_hour) << c.name;
    EXPECT_EQ(v.abstained, c.abstained) << c.name;
  }
  // A band is six hours, 21600 seconds, counted from midnight UTC: 86399 / 21600 rounds down to 3,
  // and 21600 is the first second of band 1.
  EXPECT_EQ(minute_band(86399), 3);
  EXPECT_EQ(minute_band(21600), 1);
  EXPECT_EQ(minute_band(21599), 0);
}

TEST(Minute, GuessAnswersTheValueQuestionOrAbstains) {
  MinuteModel m;
  Minute s;
  s.tally["t"] = MinuteTally{10, 600, 20, 0, 0};  // 24 acts in 720 minutes: 10 dollars an hour
  s.tally["r:thin"] = MinuteTally{1, 119, 0, 0, 0};
  s.tally["r:fat"] = MinuteTally{1, 120, 0, 0, 0};
  ASSERT_TRUE(m.load_state(minute_state_to_json(s)).has_value());

  const ValueQuestion even{"p", "", 10.0};
  // Two layers come back: the outer one tells whether the call failed, the inner one whether the
  // model had an answer. Abstaining is therefore a success with an empty inside.
  auto a = m.guess(DecisionType::value, even, 1);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ(check_answer(DecisionType::value, even, **a), std::nullopt);
  // An even price equal to the learned value must give exactly one half. The plain tail of a
  // skewed Gamma beyond its mean would be under 0.5, so this pins the chance to the mean and not
  // to the median.
  EXPECT_NEAR(std::get<ChanceAnswer>((*a)->kind).p, 0.5, 1e-8);
  EXPECT_EQ((*a)->how, "$10.00/h learned");

  // Worth more than a cheap trade-off, less than a dear one.
  const double cheap = std::get<ChanceAnswer>((**m.guess(DecisionType::value, ValueQuestion{"p", "", 2}, 1)).kind).p;
  const double dear = std::get<ChanceAnswer>((**m.guess(DecisionType::value, ValueQuestion{"p", "", 50}, 1)).kind).p;
  EXPECT_GT(cheap, 0.9);
  EXPECT_LT(dear, 0.1);
  // 120 minutes is just enough to answer; the thin repo in the table below, one minute short,
  // abstains.
  EXPECT_TRUE(m.guess(DecisionType::value, ValueQuestion{"p", "fat", 10}, 1)->has_value());

  struct Abstains {
    std::string name;
    DecisionType type;
    DecisionQuestion q;
  };
  // Each row spoils one thing about a question that is otherwise answerable. None of them may turn
  // into an error, which the outer has_value check guards.
  const std::vector<Abstains> cases{
      {"a thin repo", DecisionType::value, ValueQuestion{"p", "thin", 10}},
      {"an even price of 0", DecisionType::value, ValueQuestion{"p", "", 0}},
      {"a negative even price", DecisionType::value, ValueQuestion{"p", "", -3}},
      {"another type", DecisionType::green, ValueQuestion{"p", "", 10}},
      {"another question", DecisionType::value, RunQuestion{}},
  };
  for (const Abstains& c : cases) {
    auto r = m.guess(c.type, c.q, 1);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->has_value()) << c.name;
  }
  EXPECT_FALSE(MinuteModel().guess(DecisionType::value, even, 1)->has_value()) << "the prior is thin";
}

TEST(Minute, PushesAndVerdictsCountWaitsAndRepushes) {
  Minute m;
  minute_learn(m, push(kT0, "c1"));
  minute_learn(m, push(kT0 + 600, "c1"));  // the same head again: nothing
  ASSERT_EQ(m.open.size(), 1u);
  // The repeated push must not restart the wait. Were since moved to the second push, the next
  // step would count 10 minutes instead of 20.
  EXPECT_EQ(m.open.at("acme/web|main").since, kT0);
  EXPECT_TRUE(m.tally.empty());

  minute_learn(m, push(kT0 + 1200, "c2"));  // a new head while c1 waits
  // One ended wait is added at each of the four levels, from the tenant down to the repo, kind and
  // band. The 1200 seconds become 20 minutes, and the new head makes it one repush.
  for (const char* k : {"t", "r:acme/web", "r:acme/web|human", "r:acme/web|human|3"}) {
    EXPECT_EQ(tally(m, k), (MinuteTally{1, 20, 1, 0, 0})) << k;
  }
  // The new head takes over the branch's slot with its own start, so the minutes already counted
  // for c1 are not counted again for c2.
  EXPECT_EQ(m.open.at("acme/web|main"), (MinuteWait{"acme/web", "c2", kT0 + 1200, Who::human, 3}));

  minute_learn(m, verdict(kT0 + 1800, "c2", "green"));
  // The verdict ends the second wait after 600 seconds: 20 + 10 minutes over two waits. The repush
  // count stays at 1, since a verdict is no act.
  EXPECT_EQ(tally(m, "t"), (MinuteTally{2, 30, 1, 0, 0}));
  EXPECT_TRUE(m.open.empty());
  EXPECT_TRUE(m.ended.empty()) << "a green leaves nothing to abandon";

  // A push without a branch waits under its head; one without a repo or
  // change counts nothing.
  minute_learn(m, fact("push", kT0 + 1900, json::object(), "c9"));
  minute_learn(m, fact("push", kT0 + 1900, {{"branch", "x"}}, ""));
  EXPECT_EQ(m.open.size(), 1u);
  EXPECT_TRUE(m.open.contains("acme/web|#c9"));
  // The mark holds the time and id of the last fact. Both pushes at this second carry the same id,
  // so the mark reads the same whichever of them set it.
  EXPECT_EQ(m.learned, (Mark{kT0 + 1900, fmt::format("f-{}", kT0 + 1900)}));
}

TEST(Minute, ARedIsAbandonedOnlyWhenNothingFollowsWithinThreeDays) {
  struct Case {
    std::string name;
    std::optional<core::Fact> follow;  // within the three days
    uint64_t abandoned;
  };
  // The three days run from the red verdict, not from the push 600 seconds before it.
  const uint64_t red_at = kT0 + 600;
  const std::vector<Case> cases{
      {"nothing follows", std::nullopt, 1},
      {"a push to the branch", push(red_at + 2 * kDay, "c2"), 0},
      {"its head lands", fact("landed", red_at + 2 * kDay, json::object(), "c1"), 0},
      {"another head lands", fact("landed", red_at + 2 * kDay, json::object(), "c7"), 1},
  };
  for (const Case& c : cases) {
    Minute m;
    minute_learn(m, push(kT0, "c1"));
    minute_learn(m, verdict(red_at, "c1", "red"));
    // A red closes the wait but leaves a record in ended, which stays until something follows on
    // the branch or the time runs out.
    ASSERT_EQ(m.ended.size(), 1u) << c.name;
    if (c.follow) minute_learn(m, *c.follow);
    // The note itself means nothing to the tallies; it only moves time to one second before the
    // limit. At exactly three days the next one settles the record.
    minute_learn(m, fact("note", red_at + 3 * kDay - 1));
    EXPECT_EQ(tally(m, "t").abandoned, 0u) << c.name << ": not before three days";
    minute_learn(m, fact("note", red_at + 3 * kDay));
    // The abandonment is counted under the kind and band of the wait, here band 3, at the finest
    // key as well as above it. Landing c7 leaves the count at 1, because only the red head's own
    // landing clears it.
    EXPECT_EQ(tally(m, "r:acme/web|human|3").abandoned, c.abandoned) << c.name;
    EXPECT_TRUE(m.ended.empty()) << c.name;
  }
}

TEST(Minute, StaleWaitsAndAgentMarksLapseUncounted) {
  Minute m;
  minute_learn(m, fact("agent_claimed", kT0, {{"branch", "bot"}}, "", "robo"));
  minute_learn(m, push(kT0 + 10, "c1"));
  minute_learn(m, push(kT0 + 20, "c2", "bot"));
  // The push itself says nothing of an agent. The earlier claim on the same repo and branch
  // decides the kind.
  EXPECT_EQ(m.open.at("acme/web|bot").who, Who::agent);
  EXPECT_EQ(m.agents.at("acme/web|bot"), kT0 + 20) << "a push under a claimed key renews it";
  minute_learn(m, fact("note", kT0 + 10 + 3 * kDay));
  // The main wait is exactly three days old and goes, while the one on bot is ten seconds younger
  // and stays.
  EXPECT_EQ(m.open.size(), 1u);
  EXPECT_TRUE(m.open.contains("acme/web|bot"));
  minute_learn(m, fact("note", kT0 + 20 + 3 * kDay));
  EXPECT_TRUE(m.open.empty());
  EXPECT_TRUE(m.agents.empty());
  // A wait that lapses adds neither a wait nor its minutes; otherwise a verdict that never came
  // would count as three days of patience and pull the rate down.
  EXPECT_TRUE(m.tally.empty());
  // The mark on the branch expires, but the actor stays known as an agent. The put_first test
  // builds on this.
  EXPECT_EQ(m.agent_actors, (std::set<std::string>{"robo"}));

  // A push marked as an agent's, and a claim that turns an open wait.
  minute_learn(m, push(kT0 + 4 * kDay, "c3", "a", {{"agent", true}}));
  minute_learn(m, push(kT0 + 4 * kDay, "c4", "b"));
  // The claim arrives after the push, so the open wait on b has to change from human to agent in
  // place.
  minute_learn(m, fact("agent_claimed", kT0 + 4 * kDay, {{"branch", "b"}}, "", "robo2"));
  EXPECT_EQ(m.open.at("acme/web|a").who, Who::agent);
  EXPECT_EQ(m.open.at("acme/web|b").who, Who::agent);
}

TEST(Minute, PutFirstCountsForTheOldestWaitOfTheActorsKind) {
  struct Case {
    std::string name;
    std::string actor;
    bool with_waits;
    std::string key;
  };
  // Waits: an agent one from band 0 (the older), a human one from band 1.
  const uint64_t day0 = 1'700'006'400;  // 00:00 UTC
  const std::vector<Case> cases{
      {"an unknown actor, no wait: human, the band of now", "someone", false, "r:acme/web|human|3"},
      {"an agent actor, no wait", "robo", false, "r:acme/web|agent|3"},
      {"a human: the human wait", "someone", true, "r:acme/web|human|1"},
      {"an agent: the agent wait", "robo", true, "r:acme/web|agent|0"},
  };
  for (const Case& c : cases) {
    Minute m;
    // The claim lies three days before day0, so its branch mark has lapsed by the time of the act
    // and only the actor's name is left to tell an agent.
    minute_learn(m, fact("agent_claimed", day0 - 3 * kDay, {{"branch", "old"}}, "", "robo"));
    if (c.with_waits) {
      minute_learn(m, push(day0 + 100, "c1", "x", {{"agent", true}}));
      minute_learn(m, push(day0 + 21'600, "c2", "y"));
    }
    // With waits, the act falls at 40000 seconds, in band 1, yet the agent's case expects band 0:
    // the band is the one of the wait, not of the act. Without waits, 3 * 21600 + 5 lies just
    // inside band 3 and the act's own time is used.
    const uint64_t now = c.with_waits ? day0 + 40'000 : day0 + 3 * 21'600 + 5;
    minute_learn(m, fact("put_first", now, {{"project", "p"}}, "", c.actor));
    // Kind goes before age. The agent's wait is the older one, but a human's act still counts for
    // the human wait.
    EXPECT_EQ(tally(m, c.key).prioritized, 1u) << c.name;
    EXPECT_EQ(tally(m, "t").prioritized, 1u) << c.name;
    EXPECT_EQ(tally(m, "t").waits, 0u) << c.name << ": no wait ends";
  }
  // With only a wait of the other kind, that one counts.
  Minute m;
  minute_learn(m, push(day0 + 100, "c1", "x", {{"agent", true}}));
  minute_learn(m, fact("put_first", day0 + 40'000, json::object(), "", "someone"));
  EXPECT_EQ(tally(m, "r:acme/web|agent|0").prioritized, 1u);
}

// A state whose learned value for acme/web is far below the fixed one.
Minute cheap_time() {
  // The tenant comes to 300 * 4 / 1200 = 1 dollar an hour, and the repo, which starts from that
  // mean and also saw no act in 1080 minutes, to a tenth of it, 0.10. Both have far more than the
  // 120 minutes needed to answer.
  Minute m;
  m.tally["t"] = MinuteTally{10, 1080, 0, 0, 0};
  m.tally["r:acme/web"] = MinuteTally{10, 1080, 0, 0, 0};
  return m;
}

// A: quick and dear; B: slow and free.
core::Fact decision(uint64_t at, std::string id, json offers = json::array(), json extra = json::object()) {
  // An empty array is replaced by the two default offers, so a decision with no offers must be
  // built with fact() directly. The id and offers are written last and override the same keys in
  // extra.
  if (offers.empty())
    offers = json::array({testing::offer_json("a", "small", 0, 100, 1'000'000), testing::offer_json("b", "small", 0, 1000, 0)});
  json d = extra;
  d["decision"] = id;
  d["offers"] = offers;
  return fact("brain_decision", at, d, "c1");
}

core::Fact check_end(uint64_t at, std::string id, json extra) {
  extra["decision"] = id;
  return fact("check_end", at, extra);
}

TEST(Minute, PlacementsArePricedByBothValuesAndSettledOnce) {
  Minute m = cheap_time();
  minute_learn(m, decision(kT0, "d1"));
  ASSERT_EQ(m.placed.size(), 1u);
  const MinutePlaced& p = m.placed.front();
  EXPECT_EQ(p.who, Who::human);
  // Offer a costs 1 dollar more and saves 900 seconds, so the two break even at 4 dollars an hour.
  // The fixed 10 picks a at index 0, and the cheap learned value picks b at index 1.
  EXPECT_EQ(p.fixed.n, 0u);
  EXPECT_EQ(p.learned.n, 1u);
  EXPECT_EQ(p.arms, (std::vector<MinuteArm>{{"a", 0, 100, 1e6}, {"b", 0, 1000, 0}}));

  // Skipped ends settle nothing.
  for (json skip : {json{{"outcome", "superseded"}}, json{{"outcome", "cancelled"}}, json{{"kind", "hit"}},
                    json{{"kind", "agent"}}}) {
    // The backend is one of the placement's own arms, so the skip can only come from the outcome
    // or kind. The placement must stay for the end that really settles it.
    skip["backend"] = "b";
    minute_learn(m, check_end(kT0 + 10, "d1", skip));
    EXPECT_EQ(m.placed.size(), 1u) << skip.dump();
  }
  // A cost of 0 keeps the predicted one; seconds of 0 replace the arm's.
  minute_learn(m, check_end(kT0 + 20, "d1", {{"backend", "a"}, {"seconds", 0}, {"cost_actual", 0}}));
  EXPECT_TRUE(m.placed.empty());
  // Neither side agreed, so the second count is 0. The fixed side takes a's predicted million with
  // the actual 0 seconds; the learned side picked b, which did not run, and keeps its predicted
  // 1000 seconds at no cost.
  const MinuteReplay want{1, 0, {1e6, 0}, {0, 1000}};
  EXPECT_EQ(m.replay.at("acme/web|human"), want);
  minute_learn(m, check_end(kT0 + 30, "d1", {{"backend", "a"}, {"seconds", 50}, {"cost_actual", 9}}));
  minute_learn(m, fact("brain_outcome", kT0 + 30, {{"decision", "d1"}, {"backend", "a"}, {"secs", 7.5}}));
  EXPECT_EQ(m.replay.at("acme/web|human"), want) << "a second outcome finds nothing";

  // A brain outcome brings fractional seconds and no cost; a check end a
  // non-zero actual cost.
  minute_learn(m, decision(kT0 + 40, "d2"));
  minute_learn(m, fact("brain_outcome", kT0 + 50, {{"decision", "d2"}, {"backend", "b"}, {"secs", 7.5}}));
  // This time b ran, so its 7.5 seconds replace the learned side's 1000 and give 1007.5 in total,
  // while the fixed side adds a's predicted cost and 100 seconds.
  EXPECT_EQ(m.replay.at("acme/web|human"), (MinuteReplay{2, 0, {2e6, 100}, {0, 1007.5}}));
  minute_learn(m, decision(kT0 + 60, "d3"));
  minute_learn(m, check_end(kT0 + 70, "d3", {{"backend", "a"}, {"seconds", 80}, {"cost_actual", 5}}));
  // Actual cost 5 and 80 seconds replace a's figures: 2000000 + 5 and 100 + 80. The learned side
  // adds another predicted 1000 seconds for b.
  EXPECT_EQ(m.replay.at("acme/web|human"), (MinuteReplay{3, 0, {2e6 + 5, 180}, {0, 2007.5}}));
}

TEST(Minute, PlacementPicksAndWhatARecordIsMadeOf) {
  const json one = json::array({testing::offer_json("a", "small", 3, 100, 10)});
  const json equal = json::array({testing::offer_json("a", "small", 0, 100, 10), testing::offer_json("b", "small", 0, 100, 10)});
  struct Case {
    std::string name;
    json offers;
    json extra;
    size_t fixed, learned;
  };
  // The equal offers isolate one effect at a time. Raising a's seconds to 500, or halving its
  // chance, is then enough to move both picks to index 1.
  const std::vector<Case> cases{
      {"one offer", one, json::object(), 0, 0},
      {"equal costs keep the lower index", equal, json::object(), 0, 0},
      // The Bayesian model's seconds and chance to judge replace the quotes.
      {"bayes seconds", equal, {{"models", {{"bayes", {{"secs", {{"a", 500}}}}}}}}, 1, 1},
      {"bayes ok", equal, {{"models", {{"bayes", {{"ok", {{"a", 0.5}}}}}}}}, 1, 1},
  };
  for (const Case& c : cases) {
    Minute m = cheap_time();
    minute_learn(m, decision(kT0, "d", c.offers, c.extra));
    ASSERT_EQ(m.placed.size(), 1u) << c.name;
    EXPECT_EQ(m.placed.front().fixed.n, c.fixed) << c.name;
    EXPECT_EQ(m.placed.front().learned.n, c.learned) << c.name;
  }
  // Priced by the minute, billed for at least the least billed seconds;
  // the seconds are at least 1.
  json priced = testing::offer_json("p", "small", 2, 0.2, 0, 60);
  // The 90 least billed seconds count as two whole minutes, so at 60 a minute the cost is 120. The
  // 0.2 seconds quoted are lifted to 1.
  priced["min_billed_secs"] = 90;
  Minute m;
  minute_learn(m, decision(kT0, "d", json::array({priced})));
  EXPECT_EQ(m.placed.front().arms.front(), (MinuteArm{"p", 2, 1, 120}));

  // Not a placement: another type, no offers, unreadable offers, no id.
  for (const core::Fact& f : {decision(kT0, "d", json::array(), {{"type", "green"}}),
                              fact("brain_decision", kT0, {{"decision", "d"}, {"offers", json::array()}}),
                              fact("brain_decision", kT0, {{"decision", "d"}, {"offers", json::array({1})}}),
                              decision(kT0, "")}) {
    Minute n;
    minute_learn(n, f);
    EXPECT_TRUE(n.placed.empty()) << f.data.dump();
  }

  // Fields of the wrong kind count as absent: the quotes stand, and an end
  // whose seconds and cost are not whole non-negative numbers keeps them.
  Minute g;
  // This state has no tallies, so the learned side also works at 10 dollars an hour and picks a as
  // the fixed side does. That is why the replay below shows one agreement and the same sums on
  // both sides.
  minute_learn(g, decision(kT0, "d", json::array(), {{"job", json::array({1})}, {"models", {{"bayes", 5}}}}));
  ASSERT_EQ(g.placed.size(), 1u);
  EXPECT_EQ(g.placed.front().arms[0], (MinuteArm{"a", 0, 100, 1e6}));
  minute_learn(g, check_end(kT0 + 1, "d", {{"backend", "a"}, {"seconds", -1}, {"cost_actual", 2.5}}));
  EXPECT_EQ(g.replay.at("acme/web|human"), (MinuteReplay{1, 1, {1e6, 100}, {1e6, 100}}));

  // The wait of the job's change gives the who.
  Minute w;
  // The decision's own change is c1; only the job names c5, the head of this open agent wait.
  // Without that match the placement would be a human's.
  minute_learn(w, push(kT0, "c5", "bot", {{"agent", true}}));
  minute_learn(w, decision(kT0 + 1, "d", json::array(), {{"job", {{"change", "c5"}}}}));
  EXPECT_EQ(w.placed.front().who, Who::agent);
}

TEST(Minute, ThePlacedQueueKeepsTheNewest2000) {
  Minute m;
  for (size_t i = 0; i < 2001; ++i) minute_learn(m, decision(kT0 + i, fmt::format("d{}", i)));
  ASSERT_EQ(m.placed.size(), 2000u);
  // With 2001 placements the oldest, d0, is pushed out, so the front is now d1.
  EXPECT_EQ(m.placed.front().decision, "d1");
  minute_learn(m, check_end(kT0 + 3000, "d0", {{"backend", "a"}}));
  EXPECT_TRUE(m.replay.empty()) << "the dropped placement settles nothing";

  // A stored placement whose picks lie outside its arms is dropped unsettled.
  Minute bad;
  // One arm, but the learned pick is index 3. Such a record can arrive from a saved state, so
  // settling must check the index before it reads the arm.
  bad.placed.push_back(MinutePlaced{"x", "acme/web", Who::human, {{"a", 0, 1, 1}}, 0, 3});
  minute_learn(bad, check_end(kT0, "x", {{"backend", "a"}}));
  EXPECT_TRUE(bad.placed.empty());
  EXPECT_TRUE(bad.replay.empty());
}

TEST(Minute, ReplayTotalsPriceEachSideAtItsOwnValue) {
  Minute m;
  EXPECT_FALSE(minute_replay_totals(m, "acme/web").has_value());
  // An abstaining side at 10 dollars an hour: 2 dollars plus an hour.
  m.replay["acme/web|agent"] = MinuteReplay{3, 2, {2e6, 3600}, {1e6, 7200}};
  auto t = minute_replay_totals(m, "acme/web");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->decisions, 3u);
  EXPECT_EQ(t->agreed, 2u);
  EXPECT_DOUBLE_EQ(t->yardstick_per_hour, 10.0);
  // The fixed side has 2000000 millionths of a dollar and 3600 seconds: 2 + 1 * 10 = 12. The
  // learned side has 1 dollar and two hours, 21.
  EXPECT_DOUBLE_EQ(t->fixed_total, 12.0);
  EXPECT_DOUBLE_EQ(t->learned_total, 21.0);

  // The agent's own learned value once it is not thin; the human side,
  // when there is one, sets the yardstick.
  m.tally["r:acme/web|agent"] = MinuteTally{1, 120, 0, 0, 0};  // 5 dollars an hour
  t = minute_replay_totals(m, "acme/web");
  EXPECT_NEAR(t->yardstick_per_hour, 5.0, 1e-12);
  EXPECT_NEAR(t->fixed_total, 7.0, 1e-12);
  m.replay["acme/web|human"] = MinuteReplay{1, 1, {0, 360}, {0, 360}};
  t = minute_replay_totals(m, "acme/web");
  EXPECT_EQ(t->decisions, 4u);
  EXPECT_DOUBLE_EQ(t->yardstick_per_hour, 10.0);
  // Each kind is priced at its own value before the sums are joined: 2 + 5 for the agent and a
  // tenth of an hour at 10 for the human give 8. Pricing everything at the yardstick would give
  // 13.
  EXPECT_NEAR(t->fixed_total, 8.0, 1e-12);
}

TEST(Minute, StatusShowsTheTenantReposAndTheirReplay) {
  MinuteModel fresh;
  const json s = fresh.status();
  EXPECT_EQ(s["name"], "minute");
  EXPECT_EQ(s["semver"], 1);
  EXPECT_EQ(s["role"], "challenger to the fixed value of time");
  EXPECT_EQ(s["kind"], "Gamma-Poisson rate of acts per waited minute (revealed preference)");
  EXPECT_EQ(s["fixed_per_hour"], 10.0);
  EXPECT_TRUE(s["learned_through"].is_null());
  EXPECT_EQ(s["repos"], json::object());
  const json& t = s["tenant"];
  EXPECT_NEAR(t["per_hour"].get<double>(), 10.0, 1e-12);
  EXPECT_NEAR(t["per_minute"].get<double>(), 0.1667, 1e-4);
  EXPECT_NEAR(t["low"].get<double>(), 3.40, 0.005);
  EXPECT_NEAR(t["high"].get<double>(), 19.36, 0.005);
  EXPECT_EQ(t["abstained"], true);
  EXPECT_EQ(t["uses"], 10.0);
  EXPECT_EQ(t["evidence"], J(R"({"waits":0,"waited_minutes":0.0,"repushed":0,"prioritized":0,"abandoned":0})"));

  MinuteModel m;
  Minute st = cheap_time();
  st.replay["acme/web|human"] = MinuteReplay{1, 0, {1e6, 360}, {0, 0}};
  ASSERT_TRUE(m.load_state(minute_state_to_json(st)).has_value());
  // A fact that changes no tally still moves the learned-through mark, checked at the end.
  m.learn(fact("note", kT0));
  const json r = m.status()["repos"];
  ASSERT_EQ(r.size(), 1u);
  const json& web = r["acme/web"];
  // The repo has 1080 minutes of its own, so it uses its learned value. Its human and agent rows
  // have no tally, abstain and fall back to the fixed 10, though the rate they show is inherited
  // from the repo.
  EXPECT_EQ(web["abstained"], false);
  EXPECT_EQ(web["uses"], web["per_hour"]);
  EXPECT_EQ(web["evidence"]["waits"], 10);
  EXPECT_EQ(web["human"]["abstained"], true);
  EXPECT_EQ(web["agent"]["uses"], 10.0);
  EXPECT_EQ(web["replay"], J(R"({"decisions":1,"agreed":0,"yardstick_per_hour":10.0,"fixed_total":2.0,)"
                               R"("learned_total":0.0,"saving":2.0})"));
  EXPECT_EQ(m.status()["learned_through"], J(R"({"at":1700000000,"id":"f-1700000000"})"));
}

TEST(Minute, RowsFollowTheGivenReposAndShowReplayOnlyWhereThereIsOne) {
  Minute m = cheap_time();
  m.tally["r:zeta/core"] = MinuteTally{2, 300, 4, 1, 0};
  m.tally["r:zeta/core|human"] = MinuteTally{1, 200, 3, 0, 0};
  m.tally["r:acme/web|agent"] = MinuteTally{1, 120, 0, 0, 0};
  m.replay["acme/web|agent"] = MinuteReplay{3, 2, {2e6, 3600}, {1e6, 7200}};
  // Keys with a kind suffix do not add repos of their own, and the names come out sorted.
  EXPECT_EQ(minute_repos(m), (std::vector<std::string>{"acme/web", "zeta/core"}));

  // The rows keep the caller's order, and a repo with no tally still gets one, priced from the
  // tenant. The order here is deliberately not the sorted one.
  const auto rows = minute_rows(m, {"zeta/core", "acme/web", "nobody/here"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, "zeta/core");
  EXPECT_EQ(rows[1].first, "acme/web");
  EXPECT_EQ(rows[2].first, "nobody/here");
  for (const auto& [repo, row] : rows) {
    SCOPED_TRACE(repo);
    json want = minute_value_json(minute_hourly_value(m, repo, std::nullopt, false, 0));
    want["human"] = minute_value_json(minute_hourly_value(m, repo, Who::human, false, 0));
    want["agent"] = minute_value_json(minute_hourly_value(m, repo, Who::agent, false, 0));
    EXPECT_EQ(row.contains("replay"), repo == "acme/web");
    if (repo == "acme/web") {
      // Agent side only, priced at the agent's own learned value v (its
      // 120 minutes are not thin): 2 dollars and an hour fixed, 1 dollar
      // and two hours learned.
      const double v = minute_hourly_value(m, repo, Who::agent, false, 0).per_hour;
      // The agent's value is about 0.05: the repo's 0.10, halved by 120 more minutes without an
      // act. Below 1 the saving 1 - v stays positive, so the dollar saved outweighs the extra
      // hour.
      ASSERT_LT(v, 1.0);
      const json& r = row["replay"];
      EXPECT_EQ(r["decisions"], 3);
      EXPECT_EQ(r["agreed"], 2);
      EXPECT_NEAR(r["yardstick_per_hour"].get<double>(), v, 1e-12);
      EXPECT_NEAR(r["fixed_total"].get<double>(), 2 + v, 1e-12);
      EXPECT_NEAR(r["learned_total"].get<double>(), 1 + 2 * v, 1e-12);
      EXPECT_NEAR(r["saving"].get<double>(), 1 - v, 1e-12);
      want["replay"] = r;
    }
    EXPECT_EQ(row, want);
  }
  // The human asker of zeta/core reads its own, finer tally; the agent its repo's.
  EXPECT_NE(rows[0].second["human"]["per_hour"], rows[0].second["agent"]["per_hour"]);
  EXPECT_EQ(rows[0].second["agent"]["abstained"], true);
  // The status lists the same rows under the tallied repos.
  MinuteModel model;
  ASSERT_TRUE(model.load_state(minute_state_to_json(m)).has_value());
  const json repos = model.status()["repos"];
  // Only repos found in the tallies are listed, so nobody/here, which got a row when asked for by
  // name, is absent.
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos["zeta/core"], rows[0].second);
  EXPECT_EQ(repos["acme/web"], rows[1].second);
}

TEST(Minute, SavedStateLoadsBackAndABadOneLeavesTheStateAlone) {
  MinuteModel m;
  // These facts fill the ended, agents, agent_actors and placed parts, so the round trip does not
  // merely compare empty containers.
  for (const core::Fact& f : {push(kT0, "c1"), verdict(kT0 + 60, "c1", "red"),
                              fact("agent_claimed", kT0 + 70, {{"branch", "b"}}, "", "robo"), decision(kT0 + 80, "d1")})
    m.learn(f);
  auto saved = m.save_state();
  ASSERT_TRUE(saved.has_value());
  MinuteModel back;
  ASSERT_TRUE(back.load_state(*saved).has_value());
  EXPECT_EQ(back.state(), m.state());

  json without_actors = *saved;
  without_actors.erase("agent_actors");
  ASSERT_TRUE(back.load_state(without_actors).has_value());
  // The model still held robo from the load before, so an empty set shows that a load replaces the
  // state rather than merging into it.
  EXPECT_TRUE(back.state().agent_actors.empty());
  EXPECT_EQ(back.state().placed, m.state().placed);

  json without_tally = *saved;
  without_tally.erase("tally");
  // A copy, taken so that a load which fails halfway and leaves part of its input behind is
  // noticed.
  const Minute before = back.state();
  auto r = back.load_state(without_tally);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "missing field `tally`");
  EXPECT_EQ(back.state(), before);

  EXPECT_EQ(MinuteModel().estimate("acme/web", "t", 1), std::nullopt);
  EXPECT_EQ(m.card().tuned_on, "its minutes-to-act constant set by hand");
}

}  // namespace
}  // namespace halvorix::brain::minute_test
