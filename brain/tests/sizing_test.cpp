// The sizing model: what a check's ends teach it of its memory and its
// cores, the floor and parallelism drawn from that, the shape it advises
// among those offered, its status and its saved state.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/json_text.hpp"
#include "brain/sizing.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain::sizing_test {
namespace {

using nlohmann::json;
using testing::J;

core::Fact end_of(json used, json more = json::object()) {
  core::Fact f;
  f.kind = "check_end";
  f.id = "f";
  f.repo = "r";
  f.data = {{"check", "c"}, {"outcome", "green"}, {"seconds", 60}, {"used", std::move(used)}};
  if (more.is_object()) f.data.update(more);
  return f;
}

const SizingCheck& check_of(const SizingModel& m) { return m.state().checks.at(std::string("r\0c", 3)); }

// Runs of 60 s on `vcpus` cores, each keeping `busy` of them busy.
void runs_on(SizingModel& m, uint32_t vcpus, double busy, int n = 10, double secs = 60) {
  for (int i = 0; i < n; ++i) m.learn(end_of({{"vcpus", vcpus}, {"cpu_avg", busy}}, {{"seconds", secs}}));
}

TEST(Sizing, WhatAnEndTeaches) {
  // Ends that teach nothing make no check.
  for (const core::Fact& f : {end_of({{"vcpus", 0}}), end_of(json::object()), end_of({{"vcpus", 2.0}}),
                              end_of({{"vcpus", -2}}), end_of({{"vcpus", "2"}}), end_of({{"vcpus", 2}}, {{"kind", "hit"}}),
                              end_of({{"vcpus", 2}}, {{"kind", "agent"}})}) {
    SizingModel m;
    m.learn(f);
    EXPECT_TRUE(m.state().checks.empty()) << f.data.dump();
  }
  core::Fact other = end_of({{"vcpus", 2}});
  other.kind = "check_start";
  SizingModel none;
  none.learn(other);
  EXPECT_TRUE(none.state().checks.empty());

  // Which ends add time and busy cores: (data, runs, busy_n, pinned) on 4 vCPUs.
  struct Case {
    std::string name;
    json used, more;
    uint64_t runs, busy_n, pinned;
  };
  const std::vector<Case> cases{
      {"pinned at 3.0 of 4", {{"cpu_avg", 3.0}}, {}, 1, 1, 1},
      {"not pinned at 2.9", {{"cpu_avg", 2.9}}, {}, 1, 1, 0},
      {"negative zero counts", {{"cpu_avg", -0.0}}, {}, 1, 1, 0},
      {"a negative average is no measure", {{"cpu_avg", -1}}, {}, 1, 0, 0},
      {"a text is no measure", {{"cpu_avg", "3"}}, {}, 1, 0, 0},
      {"superseded: no time", {{"cpu_avg", 3.0}}, {{"stop", "superseded"}}, 0, 0, 0},
      {"an error: no time", {{"cpu_avg", 3.0}}, {{"outcome", "error"}}, 0, 0, 0},
      {"no seconds: no time", {{"cpu_avg", 3.0}}, {{"seconds", 0}}, 0, 0, 0},
      {"completed: time", {{"cpu_avg", 3.0}}, {{"stop", "completed"}, {"outcome", "red"}}, 1, 1, 1},
      {"killed for memory: no time", {{"cpu_avg", 3.0}, {"oom_kills", 1}}, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SizingModel m;
    json used = c.used;
    used["vcpus"] = 4;
    used["rss_peak"] = 1000;
    m.learn(end_of(used, c.more));
    const SizingCheck& got = check_of(m);
    EXPECT_EQ(got.rss_n, 1u) << c.name << ": the peak counts whatever the run";
    const SizingStep step = got.steps.contains(4) ? got.steps.at(4) : SizingStep{};
    EXPECT_EQ(step.runs, c.runs) << c.name;
    EXPECT_EQ(step.busy_n, c.busy_n) << c.name;
    EXPECT_EQ(step.pinned, c.pinned) << c.name;
    EXPECT_EQ(got.steps.contains(4), c.runs > 0) << c.name;
  }
}

TEST(Sizing, MemoryFloorAndParallelism) {
  SizingModel m;
  m.learn(end_of({{"vcpus", 2}, {"rss_peak", 1000}}));
  EXPECT_EQ(check_memory_floor(check_of(m)), 1000u) << "no deviation from one sample";
  m.learn(end_of({{"vcpus", 2}, {"rss_peak", 1200}}));
  EXPECT_DOUBLE_EQ(check_of(m).rss_mean, 1100);
  EXPECT_DOUBLE_EQ(check_of(m).rss_m2 / (check_of(m).rss_n - 1), 20000);
  EXPECT_EQ(check_memory_floor(check_of(m)), 1342u);
  // A kill for memory: the floor is above the machine it died on.
  m.learn(end_of({{"vcpus", 2}, {"oom_kills", 2}, {"memory_total", 6000}}));
  m.learn(end_of({{"vcpus", 2}, {"oom_kills", 2}, {"memory_total", 8000}}));
  m.learn(end_of({{"vcpus", 2}, {"oom_kills", 1}, {"memory_total", 7000}}));
  EXPECT_EQ(check_of(m).oom_floor, 8000u);
  EXPECT_EQ(check_memory_floor(check_of(m)), 8001u);
  // Without the machine's memory, the highest peak.
  SizingModel peak;
  peak.learn(end_of({{"vcpus", 2}, {"rss_peak", 3000}, {"oom_kills", 1}}));
  EXPECT_EQ(check_of(peak).oom_floor, 3000u);
  EXPECT_EQ(check_memory_floor(SizingCheck{}), 0u);
  SizingCheck huge;
  huge.oom_floor = UINT64_MAX;
  EXPECT_EQ(check_memory_floor(huge), UINT64_MAX);

  // Parallelism: measured where most runs left a core idle, else capped at
  // what the most-run size kept busy.
  SizingModel open;
  runs_on(open, 4, 2.5);
  EXPECT_EQ(check_parallelism(check_of(open)), (Parallelism{false, 2.5}));
  SizingModel capped;
  runs_on(capped, 2, 2.0);
  EXPECT_EQ(check_parallelism(check_of(capped)), (Parallelism{true, 2.0}));
  runs_on(capped, 8, 7.5, 3);
  EXPECT_EQ(check_parallelism(check_of(capped)), (Parallelism{true, 2.0})) << "the size with the most runs";
  capped.learn(end_of({{"vcpus", 8}, {"cpu_avg", 3.0}}));
  capped.learn(end_of({{"vcpus", 8}, {"cpu_avg", 3.0}}));
  capped.learn(end_of({{"vcpus", 8}, {"cpu_avg", 3.0}}));
  capped.learn(end_of({{"vcpus", 8}, {"cpu_avg", 3.0}}));
  EXPECT_EQ(check_parallelism(check_of(capped)), (Parallelism{false, (3 * 7.5 + 4 * 3.0) / 7}));
  SizingModel untimed;
  untimed.learn(end_of({{"vcpus", 2}}, {{"stop", "superseded"}}));
  EXPECT_FALSE(check_parallelism(check_of(untimed)));
}

TEST(Sizing, AdviceIsTheLeastCostPerRunAmongTheShapesOnOffer) {
  const std::vector<SizeOption> shapes{{16000, 1, 2}, {16000, 2, 4}, {16000, 4, 8}, {16000, 9, 4}};
  // 60 s on 4 cores keeping 2.5 busy: 75 s on 2, 60 on 4 and 8; costs 75,
  // 120 and 240.
  SizingModel open;
  runs_on(open, 4, 2.5);
  EXPECT_EQ(open.size_advice("r", "c", shapes), (SizeAdvice{0, 2, std::nullopt}));
  // Every run pinned on 2: only 2 competes, and 4 is worth one trial.
  SizingModel capped;
  runs_on(capped, 2, 2.0);
  EXPECT_EQ(capped.size_advice("r", "c", shapes), (SizeAdvice{0, 2, 4}));
  // Once it ran on 4, 4 competes with its own time and is no probe.
  runs_on(capped, 4, 4.0, 1, 25);
  EXPECT_EQ(capped.size_advice("r", "c", shapes), (SizeAdvice{0, 4, 8}));
  // Equal costs: the larger wins.
  SizingModel even;
  runs_on(even, 4, 4.0, 10, 100);
  runs_on(even, 8, 8.0, 10, 50);
  runs_on(even, 2, 1.0, 1, 500);
  EXPECT_EQ(even.size_advice("r", "c", std::vector<SizeOption>{{16000, 2, 4}, {16000, 4, 8}}),
            (SizeAdvice{0, 8, std::nullopt}));
  // A check never seen: the smallest shape that holds it.
  SizingModel fresh;
  EXPECT_EQ(fresh.size_advice("r", "c", shapes), (SizeAdvice{0, 2, std::nullopt}));
  // Shapes below the memory floor are left out; none left: no advice.
  SizingModel big;
  big.learn(end_of({{"vcpus", 2}, {"rss_peak", 12000}}));
  EXPECT_EQ(big.size_advice("r", "c", std::vector<SizeOption>{{8000, 1, 2}, {16000, 3, 8}, {12000, 2, 0}}),
            (SizeAdvice{12000, 8, std::nullopt}));
  EXPECT_FALSE(big.size_advice("r", "c", std::vector<SizeOption>{{8000, 1, 2}, {11999, 2, 4}}));
  EXPECT_FALSE(big.size_advice("r", "c", {}));
  // It answers no question and gives no estimate.
  EXPECT_TRUE(big.answers().empty());
  EXPECT_FALSE(*big.guess(DecisionType::duration, RunQuestion{}, 1));
  EXPECT_FALSE(big.estimate("r", "c", 1));
}

TEST(Sizing, StatusAndSavedState) {
  SizingModel m;
  runs_on(m, 2, 2.0, 2);
  m.learn(end_of({{"vcpus", 4}, {"rss_peak", 1000}}, {{"stop", "superseded"}}));
  m.learn(end_of({{"vcpus", 8}}));
  EXPECT_EQ(value_text(m.status()),
            R"({"checks":{"r c":{"capped":true,"memory_floor":1000,"oom_floor":0,"parallelism":2.0,)"
            R"("vcpus":{"2":{"busy_cores":2.0,"pinned":2,"runs":2,"secs":60.0},)"
            R"("8":{"busy_cores":null,"pinned":0,"runs":1,"secs":60.0}}}}})");
  const std::string saved = value_text(*m.save_state());
  EXPECT_TRUE(saved.starts_with(R"({"checks":{"r\u0000c":{"oom_floor":0,"rss_m2":0.0,"rss_max":1000,)")) << saved;
  SizingModel back;
  ASSERT_TRUE(back.load_state(J(saved)).has_value());
  EXPECT_EQ(back.state(), m.state());
  // Steps keep their numeric order; a bad value leaves the state as it was.
  auto ordered = form::read_value<SizingCheck>(J(
      R"({"steps": {"10": [1, 1, 0, 0, 0], "2": [1, 1, 0, 0, 0]}, "rss_n": 0, "rss_mean": 0, "rss_m2": 0,
          "rss_max": 0, "oom_floor": 0})"));
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message();
  EXPECT_EQ(ordered->steps.begin()->first, 2u);
  const std::vector<std::pair<std::string, std::string>> refused{
      {"{}", "missing field `checks`"},
      {R"({"checks": {"k": {"steps": {}, "rss_n": 0, "rss_mean": 0, "rss_m2": 0, "rss_max": 0}}})",
       "missing field `oom_floor`"},
      {R"({"checks": {"k": {"steps": {"x": {}}, "rss_n": 0, "rss_mean": 0, "rss_m2": 0, "rss_max": 0, "oom_floor": 0}}})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"checks": {"k": {"steps": {"4294967296": {}}, "rss_n": 0, "rss_mean": 0, "rss_m2": 0, "rss_max": 0,
          "oom_floor": 0}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"checks": {"k": {"steps": {"2": {"runs": 1, "secs": 1, "busy": 0, "busy_n": 0, "pinned": 1.0}}, "rss_n": 0,
          "rss_mean": 0, "rss_m2": 0, "rss_max": 0, "oom_floor": 0}}})",
       "invalid type: floating point `1.0`, expected u64"},
  };
  for (const auto& [text, want] : refused) {
    auto r = back.load_state(J(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    EXPECT_EQ(back.state(), m.state());
  }
}

}  // namespace
}  // namespace halvorix::brain::sizing_test
