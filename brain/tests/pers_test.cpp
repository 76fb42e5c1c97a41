// The persistence baseline: the last run of each cell, check and repo, the
// head each push replaced, the outcome of a check on a head, and the
// answers and estimate drawn from them.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/json_text.hpp"
#include "brain/pers.hpp"
#include "brain/tests/state_samples.hpp"

namespace halvorix::brain::pers_test {
namespace {

using nlohmann::json;

core::Fact fact(std::string kind, json data, std::string change = "", std::string repo = "acme/web") {
  core::Fact f;
  f.kind = std::move(kind);
  f.id = "f";
  f.repo = std::move(repo);
  f.change = std::move(change);
  f.data = std::move(data);
  return f;
}

core::Fact push(std::string head, std::string branch = "feature") { return fact("push", {{"branch", branch}}, head); }

core::Fact end(std::string outcome, double secs, std::string head = "", std::string backend = "b",
               std::string check = "c") {
  return fact("check_end", {{"check", check}, {"backend", backend}, {"outcome", outcome}, {"seconds", secs}}, head);
}

RunQuestion question(std::string head, std::string backend = "b", std::string check = "c") {
  RunQuestion q;
  q.repo = "acme/web";
  q.check = std::move(check);
  q.backend = std::move(backend);
  q.head = std::move(head);
  return q;
}

// The chance of green it answers, or -1 when it abstains.
double green_of(const PersModel& m, const RunQuestion& q) {
  auto a = m.guess(DecisionType::green, q, 1);
  EXPECT_TRUE(a.has_value());
  if (!*a) return -1;
  EXPECT_EQ(check_answer(DecisionType::green, q, **a), std::nullopt);
  EXPECT_EQ((*a)->how, "persistence: the previous outcome");
  return std::get<ChanceAnswer>((*a)->kind).p;
}

TEST(Pers, GreenIsTheChecksOutcomeOnThePreviousHeadElseTheLastOne) {
  PersModel m;
  m.learn(push("A"));
  m.learn(push("B"));
  m.learn(end("green", 10, "A", "x"));
  m.learn(end("red", 10, "Z", "b"));
  // B came after A, and c was green on A: whatever the cell says.
  EXPECT_DOUBLE_EQ(green_of(m, question("B")), 0.99);
  // Another check never ran on A: its own cell, check or repo decides.
  EXPECT_DOUBLE_EQ(green_of(m, question("B", "b", "d")), 0.01) << "the repo's last";
  // A head with no predecessor: the cell's last.
  EXPECT_DOUBLE_EQ(green_of(m, question("A", "b")), 0.01);
  EXPECT_DOUBLE_EQ(green_of(m, question("A", "x")), 0.99);
  EXPECT_DOUBLE_EQ(green_of(m, question("", "nowhere")), 0.01) << "the check's last";
  // Nothing judged anywhere: it abstains.
  PersModel fresh;
  fresh.learn(push("A"));
  fresh.learn(push("B"));
  EXPECT_EQ(green_of(fresh, question("B")), -1);
  fresh.learn(end("superseded", 5, "A"));
  EXPECT_EQ(green_of(fresh, question("B")), -1);
  EXPECT_FALSE(*fresh.guess(DecisionType::value, question("B"), 1));
  EXPECT_FALSE(*fresh.guess(DecisionType::green, FailureQuestion{"boom", "yours"}, 1));
}

TEST(Pers, PushesKeepEachHeadsFirstPredecessor) {
  PersModel m;
  m.learn(push("A", "one"));
  m.learn(push("A", "one"));
  EXPECT_TRUE(m.state().prev.empty()) << "the head the branch already had";
  m.learn(push("H", "one"));
  m.learn(push("C", "two"));
  m.learn(push("H", "two"));
  EXPECT_EQ(m.state().prev, (std::map<std::string, std::string>{{"acme/web|H", "A"}}));
  EXPECT_EQ(m.state().seen, std::deque<std::string>{"acme/web|H"});
  EXPECT_EQ(m.state().heads.at("acme/web|two"), "H");
  // A push without a branch or a head teaches nothing.
  m.learn(fact("push", json::object(), "Q"));
  m.learn(push(""));
  EXPECT_EQ(m.state().heads.size(), 2u);
  // The 4097th head forgets the oldest.
  PersModel many;
  many.learn(push("h0"));
  for (int i = 1; i <= 4097; ++i) many.learn(push(fmt::format("h{}", i)));
  EXPECT_EQ(many.state().prev.size(), 4096u);
  EXPECT_EQ(many.state().seen.size(), 4096u);
  EXPECT_FALSE(many.state().prev.contains("acme/web|h1"));
  EXPECT_EQ(many.state().seen.front(), "acme/web|h2");
}

TEST(Pers, EndsSetTheLastRunOfEachLevel) {
  struct Case {
    std::string name;
    json data;
    PersLast want;  // the cell's, after one fact on a fresh model; none when it is not made
    bool made = true;
  };
  const std::vector<Case> cases{
      {"green", {{"outcome", "green"}, {"seconds", 42}}, {42, true}},
      {"killed at its limit: its seconds, red", {{"outcome", "error"}, {"stop", "killed_limit"}, {"seconds", 900}},
       {900, false}},
      {"an error at its limit: seconds only", {{"outcome", "error"}, {"seconds", 590}, {"limit", 600}},
       {590, std::nullopt}},
      {"superseded: seconds only", {{"outcome", "superseded"}, {"seconds", 30}}, {30, std::nullopt}},
      {"whole minutes: the outcome only", {{"outcome", "red"}, {"minutes", 3}}, {std::nullopt, false}},
      {"an error far from its limit", {{"outcome", "error"}, {"seconds", 100}, {"limit", 600}}, {}, false},
      {"an infra stop", {{"outcome", "error"}, {"stop", "infra"}, {"seconds", 100}}, {}, false},
      {"a hit", {{"outcome", "green"}, {"seconds", 9}, {"kind", "hit"}}, {}, false},
  };
  for (const Case& c : cases) {
    PersModel m;
    json data = c.data;
    data["check"] = "c";
    data["backend"] = "b";
    m.learn(fact("check_end", data, "H"));
    EXPECT_EQ(m.state().cells.size(), c.made ? 1u : 0u) << c.name;
    if (!c.made) continue;
    EXPECT_EQ(m.state().cells.at("acme/web|c|b"), c.want) << c.name;
    EXPECT_EQ(m.state().checks.at("acme/web|c"), c.want) << c.name;
    EXPECT_EQ(m.state().repos.at("acme/web"), c.want) << c.name;
    EXPECT_EQ(m.state().outcomes.contains("acme/web|c|H"), c.want.green.has_value()) << c.name;
  }
  // A judged run without seconds keeps the last seconds; a run with an
  // error outcome keeps the last outcome.
  PersModel m;
  m.learn(end("green", 42, "H"));
  m.learn(fact("check_end", {{"check", "c"}, {"backend", "b"}, {"outcome", "red"}, {"minutes", 1}}, "H"));
  m.learn(fact("check_end", {{"check", "c"}, {"backend", "b"}, {"outcome", "error"}, {"seconds", 590}, {"limit", 600}}));
  EXPECT_EQ(m.state().cells.at("acme/web|c|b"), (PersLast{590, false}));
  EXPECT_EQ(m.state().outcomes.at("acme/web|c|H"), false) << "the newer outcome of a head";
  EXPECT_EQ(m.state().order.size(), 1u);
  // Duration: every knot on the last run's seconds.
  auto d = m.guess(DecisionType::duration, question("H"), 1);
  ASSERT_TRUE(d.has_value() && *d);
  EXPECT_EQ((*d)->how, "persistence: the last run's seconds");
  EXPECT_EQ(std::get<SpreadAnswer>((*d)->kind).q, (Quantiles{std::log(590.0), std::log(590.0), std::log(590.0),
                                                              std::log(590.0), std::log(590.0)}));
  EXPECT_FALSE(*PersModel().guess(DecisionType::duration, question("H"), 1));
  // The 4097th outcome key forgets the oldest, from both.
  PersModel many;
  for (int i = 0; i <= 4096; ++i) many.learn(end("green", 5, fmt::format("h{}", i)));
  EXPECT_EQ(many.state().outcomes.size(), 4096u);
  EXPECT_EQ(many.state().order.size(), 4096u);
  EXPECT_FALSE(many.state().outcomes.contains("acme/web|c|h0"));
  EXPECT_EQ(value_text(many.status()), R"j({"cells":1,"kind":"persistence (the last run)"})j");
}

TEST(Pers, TheEstimateAndTheSavedState) {
  PersModel m;
  EXPECT_FALSE(m.estimate("acme/web", "c", 1));
  m.learn(end("red", 42));
  auto e = m.estimate("acme/web", "c", 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->model, "pers");
  EXPECT_EQ(e->why, "acme/web c: its last run, 42s");
  EXPECT_DOUBLE_EQ(e->duration_secs, 42);
  EXPECT_DOUBLE_EQ(e->p_green, 0.01);
  EXPECT_FALSE(e->backend);
  m.learn(end("superseded", 75));
  PersModel stopped;
  stopped.learn(end("superseded", 75));
  EXPECT_EQ(stopped.estimate("acme/web", "c", 1)->why, "acme/web c: its last run, 1m15s");
  EXPECT_DOUBLE_EQ(stopped.estimate("acme/web", "c", 1)->p_green, 0.5);
  // Saved and loaded back whole; a value of another shape leaves it as it was.
  PersModel back;
  ASSERT_TRUE(back.load_state(pers_state_to_json(testing::sample_pers())).has_value());
  EXPECT_EQ(back.state(), testing::sample_pers());
  ASSERT_TRUE(back.load_state(*m.save_state()).has_value());
  EXPECT_EQ(back.state(), m.state());
  auto refused = back.load_state(json::parse(R"({"cells": {}})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "missing field `checks`");
  EXPECT_EQ(back.state(), m.state());
}

}  // namespace
}  // namespace halvorix::brain::pers_test
