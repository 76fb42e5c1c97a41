/*
 * Feeds small lists of facts to signature_stats and checks the entry it builds for each
 * fingerprint. The helpers build reds, stalls, verdicts, clearings and feedback. A red finds its
 * branch through a verdict of the same change, and a stall finds its end through a clearing with
 * the same name and subject, so the helpers' default values have to agree with each other. The
 * tests cover in turn how lost minutes are split, how stalls group into episodes, and how the
 * remaining fields are gathered from several facts.
 */
#include "core/signature_stats.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace halvorix::core::signature_stats_test {

using nlohmann::json;

// A signature fact of repo "o/r" with its data (the fingerprint included).
Fact sig(std::string id, uint64_t at, std::string change, json data) {
  Fact f = fact_with_change(fact_with_repo(new_fact("signature", at), "o/r"), change);
  f.id = std::move(id);
  f.data = std::move(data);
  return f;
}
// A plain red of "test-failure:unit" worth `minutes`.
Fact red(std::string id, uint64_t at, std::string change, uint64_t minutes, json extra = json::object()) {
  json data = {{"failure", "red"}, {"fingerprint", "test-failure:unit"}, {"class", "yours"}, {"fix", "none"},
               {"minutes_lost", minutes}};
  // Keys in extra replace the defaults above, so a case can swap the class, the fix or the
  // fingerprint, or give the minutes a wrong type.
  data.update(extra);
  return sig(std::move(id), at, std::move(change), std::move(data));
}
// The verdict carries the branch that a red fact lacks. The empty branch is allowed, and one case
// relies on it.
Fact verdict(std::string change, uint64_t at, std::string branch, std::string result) {
  Fact f = fact_with_change(fact_with_repo(new_fact("verdict", at), "o/r"), change);
  f.data = {{"branch", branch}, {"result", result}};
  return f;
}
// The check name and the subject are what a clearing is matched on. The change stays empty, so a
// stall ties to no change.
Fact stall(std::string id, uint64_t at, std::string subject) {
  return sig(std::move(id), at, "", {{"failure", "stall"}, {"check", "job.stalled"}, {"subject", subject},
                                     {"fingerprint", "stall:job.stalled"}, {"class", "us"}, {"fix", "none"}});
}
// The defaults match a stall of "lint", so cleared(25) ends such an episode. No repo is set here,
// and the cases still expect the match, which rests on name and subject.
Fact cleared(uint64_t at, std::string name = "job.stalled", std::string subject = "lint") {
  Fact f = new_fact("alarm", at);
  f.data = {{"state", "cleared"}, {"name", name}, {"subject", subject}};
  return f;
}

// Holds the four sums so that one comparison shows them together when a case fails. Avoidable
// minutes are a part of the wasted ones, not a fourth share.
struct Split {
  uint64_t caught, open, wasted, avoidable;
  friend bool operator==(const Split&, const Split&) = default;
};

TEST(SignatureStats, HowEachRedsMinutesSplit) {
  struct Case {
    const char* what;
    std::vector<Fact> facts;
    std::string fingerprint;
    Split want;
  };
  // In the first case the red of c1 comes at 100, its verdict at 90 names main, and c2 is green on
  // main at 101, so the 7 minutes are caught. At 100 that green is not later, and they stay open.
  // Where c1's first verdict has an empty branch, the later one naming main is not used instead,
  // so c2's green catches nothing. A grey, flaky or standing red is wasted whatever greens follow.
  const Case cases[] = {
      {"another change green on the branch later catches it",
       {red("r", 100, "c1", 7), verdict("c1", 90, "main", "red"), verdict("c2", 101, "main", "green")},
       "test-failure:unit", {7, 0, 0, 0}},
      {"a green at the same second does not",
       {red("r", 100, "c1", 7), verdict("c1", 90, "main", "red"), verdict("c2", 100, "main", "green")},
       "test-failure:unit", {0, 7, 0, 0}},
      {"nor a green of the same change",
       {red("r", 100, "c1", 7), verdict("c1", 90, "main", "red"), verdict("c1", 200, "main", "green")},
       "test-failure:unit", {0, 7, 0, 0}},
      {"a green of the same change later than another's still finds the other",
       {red("r", 100, "c1", 7), verdict("c1", 90, "main", "red"), verdict("c2", 150, "main", "green"),
        verdict("c1", 200, "main", "green")},
       "test-failure:unit", {7, 0, 0, 0}},
      {"nor a green on another branch or of another repo",
       {red("r", 100, "c1", 7), verdict("c1", 90, "main", "red"), verdict("c2", 200, "dev", "green"),
        fact_with_repo(verdict("c3", 200, "main", "green"), "o/other")},
       "test-failure:unit", {0, 7, 0, 0}},
      {"the change's first verdict names the branch",
       {red("r", 100, "c1", 7), verdict("c1", 90, "", "red"), verdict("c1", 95, "main", "red"),
        verdict("c2", 200, "main", "green")},
       "test-failure:unit", {0, 7, 0, 0}},
      {"a grey red is wasted, neither caught nor open",
       {red("r", 100, "c1", 7, {{"class", "grey"}}), verdict("c1", 90, "main", "red"),
        verdict("c2", 200, "main", "green")},
       "test-failure:unit", {0, 0, 7, 7}},
      {"a red a fixer covers is wasted but not avoidable",
       {red("r", 100, "c1", 7, {{"fix", "fixable"}})}, "test-failure:unit", {0, 0, 7, 0}},
      {"a flaky red is wasted and avoidable",
       {red("r", 100, "c1", 7, {{"fingerprint", "flaky:unit"}})}, "flaky:unit", {0, 0, 7, 7}},
      {"so is a standing red on the target",
       {red("r", 100, "c1", 7, {{"fingerprint", "standing-red-on-target"}})}, "standing-red-on-target",
       {0, 0, 7, 7}},
      {"an unknown class counts as yours",
       {red("r", 100, "c1", 7, {{"class", 3}})}, "test-failure:unit", {0, 7, 0, 0}},
      {"minutes that are not a whole number count 0",
       {red("a", 100, "c1", 0, {{"minutes_lost", 5.0}}), red("b", 100, "c1", 0, {{"minutes_lost", -3}}),
        red("c", 100, "c1", 0, {{"minutes_lost", "4"}})},
       "test-failure:unit", {0, 0, 0, 0}},
      {"one id given twice counts once", {red("r", 100, "c1", 7), red("r", 100, "c1", 7)}, "test-failure:unit",
       {0, 7, 0, 0}},
  };
  for (const Case& c : cases) {
    auto stats = signature_stats(c.facts);
    // Stops before at(), which would throw on a missing fingerprint and hide which case failed.
    ASSERT_TRUE(stats.contains(c.fingerprint)) << c.what;
    const SignatureStats& s = stats.at(c.fingerprint);
    EXPECT_EQ((Split{s.minutes_caught, s.minutes_open, s.minutes_wasted, s.minutes_avoidable}), c.want) << c.what;
    // Caught, open and wasted share out the lost minutes without overlap. Avoidable is left out of
    // the sum because wasted already holds it.
    EXPECT_EQ(s.minutes_lost, c.want.caught + c.want.open + c.want.wasted) << c.what;
  }
}

TEST(SignatureStats, AStallCountsOncePerEpisode) {
  struct Case {
    const char* what;
    std::vector<Fact> facts;
    uint64_t occurrences;
  };
  // The first list is out of order on purpose, since episodes go by time and not by place in the
  // list: 10 opens one, 20 falls into it, 25 ends it and 30 opens the next, which makes 2. A
  // clearing in the same second as a stall counts as before it. An empty subject can't tie stalls
  // together, so each stands alone.
  const Case cases[] = {
      {"cleared at 25: the stalls at 10 and 30 count",
       {stall("s30", 30, "lint"), stall("s10", 10, "lint"), stall("s20", 20, "lint"), cleared(25)}, 2},
      {"cleared at exactly 30: it still counts", {stall("s10", 10, "lint"), stall("s30", 30, "lint"), cleared(30)},
       2},
      {"never cleared: one episode", {stall("s10", 10, "lint"), stall("s20", 20, "lint"), stall("s30", 30, "lint")},
       1},
      {"cleared before the episode began", {cleared(5), stall("s10", 10, "lint"), stall("s30", 30, "lint")}, 1},
      {"a clearing of another alarm or subject ends nothing",
       {stall("s10", 10, "lint"), cleared(20, "other"), cleared(20, "job.stalled", "test"), stall("s30", 30, "lint")},
       1},
      {"other subjects are episodes of their own", {stall("s10", 10, "lint"), stall("s20", 20, "test")}, 2},
      {"without a subject every stall counts", {stall("s10", 10, ""), stall("s20", 20, "")}, 2},
      // The same fact met twice is one occurrence, not a repeat that would
      // put its own id out of the count.
      {"one stall given twice counts once", {stall("s10", 10, "lint"), stall("s10", 10, "lint")}, 1},
  };
  for (const Case& c : cases) {
    auto stats = signature_stats(c.facts);
    ASSERT_TRUE(stats.contains("stall:job.stalled")) << c.what;
    EXPECT_EQ(stats.at("stall:job.stalled").occurrences, c.occurrences) << c.what;
  }
}

TEST(SignatureStats, LastFixAndClassSamplesChangesAndFeedback) {
  EXPECT_TRUE(signature_stats({}).empty());

  // Feedback points at its signature by fingerprint in the data, and carries no change or minutes.
  auto fb = [](std::string signature, std::string verdict) {
    Fact f = new_fact("fix_feedback", 50);
    f.data = {{"signature", signature}, {"verdict", verdict}};
    return f;
  };
  // The feedback is mixed in between the reds, and the later reds differ in class, fix and line,
  // so the checks below can tell a value that is added up from one that the latest fact replaces.
  const std::vector<Fact> facts = {
      red("a", 10, "c1", 1, {{"sample", "first"}}),
      fb("test-failure:unit", "right"),
      red("b", 11, "", 1, {{"sample", ""}}),
      red("c", 12, "c1", 1, {{"sample", "second"}}),
      fb("test-failure:unit", "wrong"),
      fb("test-failure:unit", "maybe"),
      red("d", 13, "c2", 1, {{"sample", "third"}, {"class", "grey"}}),
      red("e", 14, "c3", 1, {{"sample", "fourth"}, {"fix", "suggest"}, {"line", "run_as: root"}}),
      fb("never-met", "right"),
      new_fact("push", 15),
  };
  auto stats = signature_stats(facts);
  ASSERT_EQ(stats.size(), 1u) << "feedback alone leaves no entry";
  const SignatureStats& s = stats.at("test-failure:unit");
  EXPECT_EQ(s.occurrences, 5u);
  // Three samples are kept, the earliest ones. The empty sample of "b" takes no place, and
  // "fourth" comes too late.
  EXPECT_EQ(s.samples, (std::vector<std::string>{"first", "second", "third"}));
  // Changes are a set, so c1 counts once though two reds name it, and the empty change of "b" is
  // left out.
  EXPECT_EQ(s.changes, (std::set<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(s.fix, "suggest");
  EXPECT_EQ(s.line, "run_as: root");
  // The grey of "d" is replaced by the class of the later "e".
  EXPECT_EQ(s.failure_class, FailureClass::yours);
  // The verdict "maybe" is counted neither as right nor as wrong.
  EXPECT_EQ(s.right, 1u);
  EXPECT_EQ(s.wrong, 1u);

  // The later fact's fix holds; a fact without "fix" or "line" gives an
  // empty fix and no line; "class" absent is unknown.
  auto later = signature_stats({red("a", 10, "c1", 1, {{"fix", "none"}, {"line", "x"}}),
                                sig("b", 20, "", {{"fingerprint", "test-failure:unit"}})});
  EXPECT_EQ(later.at("test-failure:unit").fix, "");
  EXPECT_EQ(later.at("test-failure:unit").line, std::nullopt);
  EXPECT_EQ(later.at("test-failure:unit").failure_class, std::nullopt);

  // Sums stop at the largest number rather than wrapping round.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  auto huge = signature_stats({red("a", 1, "", max), red("b", 2, "", 2)});
  // Plain unsigned addition would make max + 2 come out as 1.
  EXPECT_EQ(huge.at("test-failure:unit").minutes_lost, max);
  // These reds name no change, so no green can catch them and the whole sum is open. It has to
  // stop at the limit as well, not just the total.
  EXPECT_EQ(huge.at("test-failure:unit").minutes_open, max);
}

}  // namespace halvorix::core::signature_stats_test
