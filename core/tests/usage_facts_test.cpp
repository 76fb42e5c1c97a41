/*
 * Checks how usage_record_facts turns one usage Record into facts. A run gives a start fact and
 * then an end fact, a reused result gives the end alone, and a record that corrects another gives
 * a single correction. Each test takes the same plain record from run_record, changes the few
 * fields it is about, and compares ids, times and the JSON data of what comes back. Nothing is
 * stored, so the tests can run in any order.
 */
#include "core/usage_facts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"

namespace halvorix::core::usage_facts_test {

// The plain finished run the tests start from: no placement, life, waste or seconds set. It runs
// from 1000 to 1090, 90 seconds billed as 2 minutes. The expected texts below repeat these values,
// so a change here must be made there too.
Record run_record() {
  Record r;
  r.id = "000001700000000000000000-000001";
  r.tenant = *seam::parse_tenant_id("acme");
  r.repo = "o/r";
  r.move = "feature";
  r.check = "test";
  r.backend = "local";
  r.size = SizeClass::medium;
  r.started = 1000;
  r.ended = 1090;
  r.minutes = 2;
  r.engine = "1.0 j10 g1";
  return r;
}

// The JSON object keeps its keys sorted, so the whole text can be compared whatever order the keys
// were put in.
std::string data_text(const Fact& f) { return base::json_compact(f.data); }

TEST(UsageFacts, RunGivesStartThenEndWithTheAccount) {
  Record r = run_record();
  r.placed = Placement{"local", "cheapest", {}, "dec-1"};
  r.waste = Waste::speculative;
  r.seconds = 90;
  auto facts = usage_record_facts(r);
  ASSERT_EQ(facts.size(), 2u);
  const Fact& start = facts[0];
  EXPECT_EQ(start.id, "usage-start:" + r.id);
  EXPECT_EQ(start.kind, "check_start");
  EXPECT_EQ(start.at, 1000u);
  // The start is known only once the run is over, so known_at holds the end time, 1090, while at
  // keeps 1000.
  EXPECT_EQ(start.known_at, 1090u);
  EXPECT_EQ(start.repo, "o/r");
  EXPECT_EQ(start.actor, "engine");
  EXPECT_EQ(start.source, "usage-ledger");
  EXPECT_EQ(start.confidence, "recorded");
  EXPECT_EQ(data_text(start), R"({"backend":"local","check":"test","move":"feature"})");

  const Fact& end = facts[1];
  EXPECT_EQ(end.id, "usage:" + r.id);
  EXPECT_EQ(end.kind, "check_end");
  EXPECT_EQ(end.at, 1090u);
  // The end is known at the moment it happens, so known_at stays unset instead of repeating at.
  EXPECT_FALSE(end.known_at);
  // No life: no stop, stop_detail, limit, queued, admitted or wait; nothing
  // absent shows as null; the decision stands, so no undecided.
  EXPECT_EQ(data_text(end),
            R"({"backend":"local","check":"test","config":"","cost_actual":0,"decision":"dec-1",)"
            R"("engine":"1.0 j10 g1","kind":"run","minutes":2,"move":"feature","outcome":"green",)"
            R"("owner":"tenant","placed":{"because":"cheapest","decision":"dec-1","picked":"local","quotes":{}},)"
            R"("saved_minutes":0,"seconds":90,"size":"medium","started":1000,"waste":"speculative"})");

  // Derived twice: the same ids.
  auto again = usage_record_facts(r);
  // The ids come from the record's id alone, with a prefix for the kind of fact, so deriving the
  // facts again gives the same fact and not a second one.
  EXPECT_EQ(again[0].id, facts[0].id);
  EXPECT_EQ(again[1].id, facts[1].id);
}

TEST(UsageFacts, LifeKeysKeepTheirNulls) {
  Record r = run_record();
  r.life = new_life(Stop::killed_limit, "");
  const auto facts = usage_record_facts(r);
  const auto& d = facts.back().data;
  // Once a life is present these keys appear even when unset, as null; the empty detail given to
  // new_life shows as a null stop_detail. Without a life the keys are left out.
  for (const char* k : {"admitted", "limit", "queued", "stop_detail", "wait"}) {
    ASSERT_TRUE(d.contains(k)) << k;
    EXPECT_TRUE(d[k].is_null()) << k;
  }
  EXPECT_EQ(d["stop"], "killed_limit");
  EXPECT_EQ(d["undecided"], "unplaced");

  r.life->queued = 900;
  r.life->detail = "deadline";
  // The wait is started less queued: 1000 - 900 = 100.
  EXPECT_EQ(usage_record_facts(r).back().data["wait"], 100u);
  r.life->queued = 2000;  // queued after it started: no wait below zero
  // 1000 - 2000 would wrap round to a huge number in unsigned arithmetic, so the result is held at
  // 0.
  EXPECT_EQ(usage_record_facts(r).back().data["wait"], 0u);
}

TEST(UsageFacts, DecisionOrUndecidedByKindAndPlacement) {
  struct Case {
    RunKind kind;
    std::optional<Placement> placed;
    std::optional<std::string> life_undecided;
    std::string key;  // "decision" or "undecided"
    std::string want;
  };
  Placement decided{"b", "why", {}, "d-7"};
  Placement plain{"b", "why", {}, std::nullopt};
  // A decision counts only for a run whose placement carries one, and there it beats a word named
  // in the life. Otherwise the life's word comes first, as with "overhead" for the agent. With no
  // such word the kind or the placement gives the reason: "agent", "reuse", "no_brain" for a
  // placement without a decision, "unplaced" for none.
  const Case cases[] = {
      {RunKind::run, decided, std::nullopt, "decision", "d-7"},
      {RunKind::run, decided, "named", "decision", "d-7"},
      {RunKind::agent, decided, std::nullopt, "undecided", "agent"},
      {RunKind::agent, decided, "overhead", "undecided", "overhead"},
      {RunKind::hit, decided, std::nullopt, "undecided", "reuse"},
      {RunKind::run, plain, std::nullopt, "undecided", "no_brain"},
      {RunKind::run, std::nullopt, std::nullopt, "undecided", "unplaced"},
      {RunKind::bisect, std::nullopt, "train", "undecided", "train"},
  };
  for (const auto& c : cases) {
    Record r = run_record();
    r.kind = c.kind;
    r.placed = c.placed;
    // The life is built only when the row names a word, so the other rows also cover a record with
    // no life.
    if (c.life_undecided) r.life = life_with_undecided(new_life(Stop::completed, ""), *c.life_undecided);
    const auto facts = usage_record_facts(r);
    const auto& d = facts.back().data;
    ASSERT_TRUE(d.contains(c.key) && d[c.key].is_string()) << base::json_compact(d);
    EXPECT_EQ(d[c.key].get<std::string>(), c.want) << base::to_word(c.kind) << " " << c.want;
    // The two keys exclude each other: a fact with one must not carry the other.
    EXPECT_FALSE(d.contains(c.key == "decision" ? "undecided" : "decision")) << c.want;
  }
}

TEST(UsageFacts, HitGivesOnlyTheEndAndCorrectionOnlyItself) {
  Record hit = run_record();
  hit.kind = RunKind::hit;
  hit.ended = hit.started;
  auto facts = usage_record_facts(hit);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].id, "usage:" + hit.id);
  EXPECT_EQ(facts[0].data["undecided"], "reuse");
  // Fields the record lacks are left out of the data, not written as null.
  for (const char* k : {"job", "placed", "build", "used", "key", "picker", "corrects", "stop"})
    EXPECT_FALSE(facts[0].data.contains(k)) << k;

  Record same = run_record();
  same.ended = same.started;
  // With start and end both at 1000, the start is known at its own time, so known_at is unset here
  // as well.
  EXPECT_FALSE(usage_record_facts(same)[0].known_at);

  Record fix = run_record();
  // Setting corrects is enough to switch the result: the kind is still a run, yet no start or end
  // fact comes out, only the correction, timed at ended.
  fix.corrects = "earlier";
  fix.ended = 5000;
  auto one = usage_record_facts(fix);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "usage-correction:" + fix.id);
  EXPECT_EQ(one[0].kind, "usage_correction");
  EXPECT_EQ(one[0].at, 5000u);
  // An unset waste is written as null here, unlike in the end fact, so the correction still shows
  // that it names none.
  EXPECT_EQ(data_text(one[0]), R"({"check":"test","corrects":"earlier","move":"feature","waste":null})");
  fix.waste = Waste::infra;
  EXPECT_EQ(usage_record_facts(fix)[0].data["waste"], "infra");
  EXPECT_EQ(base::json_compact(size_word_value(SizeClass::xlarge)), R"("xlarge")");
}

}  // namespace halvorix::core::usage_facts_test
