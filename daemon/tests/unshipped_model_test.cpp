// The unshipped model: items made from moves, whose turn a red is, the
// throughput of a repo's facts, the drain estimate and the two answers.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "daemon/goal/flow_report.hpp"
#include "daemon/release/unshipped_model.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;

MoveView move(std::string state, std::string on = "", std::string why = "") {
  MoveView m;
  m.repo = "o/app";
  m.from = "feat";
  m.to = "main";
  m.head = "h1";
  m.state = std::move(state);
  m.why = std::move(why);
  if (!on.empty()) {
    m.wait = Wait{};
    m.wait->on = std::move(on);
  }
  return m;
}

TEST(UnshippedModel, ShortDurations) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "0 s"},       {89, "89 s"},      {90, "2 min"},
                                                    {5399, "90 min"}, {5400, "1.5 h"},  {172'799, "48.0 h"},
                                                    {172'800, "2.0 d"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(short_duration_text(secs), text) << secs;
}

TEST(UnshippedModel, StagesAndBlockersFromMoves) {
  struct Case {
    MoveView m;
    std::optional<std::string> stage;
    std::string kind;
    std::optional<std::string> who;
  };
  const Case cases[] = {
      {move("red"), "red", "red", "author"},
      {move("conflict"), "red", "conflict", "engine"},
      {move("green"), "green", "wait", std::nullopt},
      {move("waiting", "landing"), "green", "wait", std::nullopt},
      {move("waiting", "compute"), "unjudged", "capacity", std::nullopt},
      {move("blocked", "target"), "red", "red", "target"},
      {move("blocked", "ahead"), "unjudged", "conflict", std::nullopt},
      {move("queued"), "unjudged", "wait", std::nullopt},
      {move("landed"), std::nullopt, "", std::nullopt},
      {move("red "), std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = item_from_move(c.m, false, std::nullopt, {}, false, std::nullopt, std::nullopt, 100);
    ASSERT_EQ(item.has_value(), c.stage.has_value()) << c.m.state;
    if (!item) continue;
    EXPECT_EQ(item->stage, *c.stage) << c.m.state;
    EXPECT_EQ(item->blocks.kind, c.kind) << c.m.state;
    EXPECT_EQ(item->blocks.turn ? std::optional(item->blocks.turn->who) : std::nullopt, c.who) << c.m.state;
    EXPECT_FALSE(item->since);
    EXPECT_FALSE(item->age_secs);
  }
  EXPECT_EQ(item_from_move(move("blocked", "target"), false, {}, {}, false, {}, {}, 0)->blocks.turn->why,
            "main is red: whoever fixes main frees it");
  EXPECT_FALSE(item_from_move(move("red"), true, {}, {}, false, {}, {}, 0));
}

TEST(UnshippedModel, TextPositionAndAge) {
  MoveView m = move("queued", "", "in line");
  m.eta = Eta{2, 5, std::nullopt, std::nullopt};
  auto item = item_from_move(m, false, {}, {}, false, 50, 10, 80);
  EXPECT_EQ(item->blocks.why.rfind("in line; position 2 of 5", 0), 0u) << item->blocks.why;
  EXPECT_EQ(item->since, 50u);
  EXPECT_EQ(item->age_secs, 30u);
  m.why = "position 1 of 9 already";
  EXPECT_EQ(item_from_move(m, false, {}, {}, false, {}, 90, 80)->blocks.why, "position 1 of 9 already");
  EXPECT_EQ(item_from_move(m, false, {}, {}, false, {}, 90, 80)->age_secs, 0u);
}

// What blocks a change is said in words: the recipe of its tested commit
// (the merges and the commands that rebuild it) stays out of the text.
TEST(UnshippedModel, WhatBlocksItIsSaidWithoutTheRecipe) {
  const std::string recipe =
      "judged abf7c01 = main@abf7c0123 + 24#e313ab 25#f00d12; rebuild: git fetch origin abf7c0123 e313ab f00d12 && "
      "git checkout --detach abf7c0123 && git merge --no-edit e313ab && git merge --no-edit f00d12";
  const struct {
    std::string why, words;
  } cases[] = {
      {"In the merge queue for main: tested together with the PRs ahead [" + recipe + "]; position 2 of 4",
       "In the merge queue for main: tested together with the PRs ahead; position 2 of 4"},
      {"passed [" + recipe + "]", "passed"},
      {"two [" + recipe + "] and [" + recipe + "] notes", "two and notes"},
      {"a note [judged cut short", "a note [judged cut short"},
      {"[brackets] of its own", "[brackets] of its own"},
  };
  for (const auto& c : cases) {
    auto item = item_from_move((move)("green", "train", c.why), false, {}, {}, false, {}, {}, 0);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->blocks.why, c.words) << c.why;
  }
}

TEST(UnshippedModel, WhoseTurnAlongTheLadder) {
  std::vector<config::Rung> ladder(3);
  ladder[0].name = "first";
  ladder[0].agent = "bot";
  ladder[1].name = "second";
  ladder[1].agent = "bot2";
  ladder[2].name = "owner";
  ladder[2].owner = true;
  Work w;
  w.head = "h1";
  w.at = 1000;
  w.attempts.resize(3);
  w.handed_back = 2;
  // Three attempts, two handed back: the second rung, told as step 4.
  auto t = whose_turn(w, ladder, false, true, 1100);
  EXPECT_EQ(t.who, "agent");
  EXPECT_EQ(t.name, "bot2");
  EXPECT_EQ(t.why, "out to agent bot2, escalation step 4 of 3 (`second`), unclaimed for 2 min; no agent host is attached");
  w.handed_back = 1;
  EXPECT_EQ(whose_turn(w, ladder, false, false, 1100).why, "a person's: escalation step 4 of 3 (`owner`) is the owner's");
  EXPECT_EQ(whose_turn(w, {}, false, false, 1100).why, "the repo's owner: all 0 escalation steps are spent");
  w.claimed_by = "bot";
  w.claimed_at = 1000;
  EXPECT_EQ(whose_turn(w, ladder, false, false, 1200).why, "agent bot has it (escalation step 4 of 3), claimed 3 min ago");
  w.pushed = true;
  EXPECT_EQ(whose_turn(w, ladder, false, false, 1200).who, "engine");
  // A work item of an older head counts as none.
  w.head = "old";
  auto item = item_from_move(move("red"), false, w, ladder, false, {}, {}, 0);
  EXPECT_EQ(item->blocks.turn->why, "its author's: no work item went out for it");
}

core::Fact fact(std::string id, std::string kind, uint64_t at, std::string change, json data = json::object()) {
  core::Fact f;
  f.id = std::move(id);
  f.kind = std::move(kind);
  f.at = at;
  f.repo = "o/app";
  f.change = std::move(change);
  f.data = std::move(data);
  return f;
}

TEST(UnshippedModel, ThroughputFromFacts) {
  const uint64_t h = 3600 * 100;
  std::vector<core::Fact> facts{
      fact("1", "push", h + 10, "a"),
      fact("2", "verdict", h + 100, "a", {{"result", "red"}}),
      fact("3", "verdict", h + 200, "a", {{"result", "green"}}),
      fact("4", "verdict", h + 300, "b", {{"result", "red"}}),  // no push: no interval
      fact("5", "landed", h + 3700, "a", {{"branch", "main"}}),
      fact("6", "landed", h + 3800, "c", {{"branch", "release"}}),  // a promotion
      fact("7", "kickback", h + 50, "x", {{"branch", "main"}}),
      fact("8", "kickback", h + 60, "y", {{"branch", "main"}}),
      fact("9", "kickback", h + 70, "z", {{"branch", "other"}}),  // never cleared
  };
  const Throughput t = measure_throughput(facts, {"release"}, h, h + 7200);
  EXPECT_TRUE(t.red_measured);
  EXPECT_DOUBLE_EQ(t.red_rate, 2.0 / 3.0);
  EXPECT_EQ(t.judgements.count, 3u);
  EXPECT_EQ(t.judgements.busy_hours, 1u);
  EXPECT_EQ(t.landings.count, 1u);
  EXPECT_EQ(t.landings.busy_hours, 2u);  // green at hour 100, landed at 101
  EXPECT_EQ(t.kickbacks.count, 2u);      // both cleared by the landing of a
  EXPECT_FALSE(t.conflicts.measured);
  // An event at the window's end is outside it; one at its start inside.
  EXPECT_EQ(busy_hour_counts({}, {h, h + 7200}, h, h + 7200), std::vector<uint64_t>{1});
}

RepoUnshipped repo_with(std::vector<std::string> stages) {
  RepoUnshipped r;
  r.repo = "o/app";
  for (auto& s : stages) {
    UnshippedItem i;
    i.stage = s;
    i.repo = "o/app";
    i.blocks.kind = s == "conflict" ? "conflict" : "red";
    if (s == "conflict") i.stage = "red";
    r.items.push_back(i);
  }
  return r;
}

RateStats rate(double per_hour, uint64_t hours = 10) {
  return RateStats{true, static_cast<uint64_t>(per_hour * hours), hours, per_hour, 0};
}

TEST(UnshippedModel, DrainLegs) {
  // No items and nothing in play: no legs at all.
  json empty = repo_drain(repo_with({}));
  EXPECT_FALSE(empty["told"]);
  EXPECT_TRUE(empty["empty"]);
  EXPECT_TRUE(empty["p50_secs"].is_null());
  EXPECT_EQ(empty["legs"], json::array());

  // A red rate of 1 is used as 0.9: ten pending give 90 rejudges, 100 to judge.
  RepoUnshipped r = repo_with(std::vector<std::string>(10, "unjudged"));
  r.throughput.red_measured = true;
  r.throughput.red_rate = 1.0;
  r.throughput.judgements = rate(2.46);
  r.throughput.landings = rate(12.4);
  r.throughput.kickbacks = rate(2.0);
  json e = repo_drain(r);
  EXPECT_EQ(e["red_rate"], 1.0);
  ASSERT_EQ(e["legs"].size(), 3u) << e.dump();
  EXPECT_EQ(e["legs"][0]["stage"], "reds");
  EXPECT_EQ(e["legs"][0]["work"], 90.0);
  EXPECT_EQ(e["legs"][1]["line"].get<std::string>().rfind("judging: 100 to judge (with 90% red, rejudged), judged at 2.5/h", 0), 0u)
      << e["legs"][1]["line"];
  EXPECT_NE(e["legs"][2]["line"].get<std::string>().find("landed at 12/h"), std::string::npos);
  EXPECT_NE(e["legs"][0]["line"].get<std::string>().find("fixed at 2/h"), std::string::npos);
  EXPECT_TRUE(e["told"]);
  EXPECT_FALSE(e["lower_bound"]);
  EXPECT_EQ(e["bottleneck"]["stage"], "reds");  // 90 / 2 is longer than 100 / 2.46

  // Unmeasured rates: legs without times, notes, a lower bound.
  RepoUnshipped u = repo_with({"red", "red"});
  json ue = repo_drain(u);
  EXPECT_TRUE(ue["told"]);
  EXPECT_TRUE(ue["lower_bound"]);
  EXPECT_EQ(ue["p50_secs"], 0);
  EXPECT_EQ(ue["legs"][0]["line"], "reds: 2 waiting; no rate measured, so not told");
  EXPECT_TRUE(ue["bottleneck"].is_null());

  // A held hop holds the whole estimate; two samples are not enough.
  u.hops.push_back({"main", "release", {10, 20}, std::string("nothing promotes it")});
  json he = repo_drain(u);
  EXPECT_FALSE(he["told"]);
  EXPECT_TRUE(he["p50_secs"].is_null());
  EXPECT_EQ(he["bottleneck"]["held"], true);
  EXPECT_EQ(he["bottleneck"]["line"], "promotion main → release: held: nothing promotes it; no time until it is fixed");
  EXPECT_NE(he["missing"].dump().find("release has advanced fewer than 3 times"), std::string::npos);
  u.hops[0] = {"main", "release", {10, 20, 30}, std::nullopt};
  json hop = repo_drain(u);
  EXPECT_EQ(hop["legs"].back()["p50_secs"], 20);
  EXPECT_EQ(hop["legs"].back()["p90_secs"], 30);
}

TEST(UnshippedModel, DrainRowsRoundTheirFigures) {
  struct Case {
    DrainRowInput in;
    json want;
  };
  const Case cases[] = {
      {{"judging", 2.25, 1.25, 3, 0.5, 1.0 / 7, "judging: 2"},
       json{{"busy_hours", 3}, {"line", "judging: 2"}, {"p50_secs", 1800}, {"p90_secs", 514},
            {"per_hour", 1.3}, {"stage", "judging"}, {"work", 2.3}}},
      // Never measured: no rate and no busy hours, whatever the work.
      {{"landing", 0.04, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "landing: 1"},
       json{{"busy_hours", nullptr}, {"line", "landing: 1"}, {"p50_secs", nullptr}, {"p90_secs", nullptr},
            {"per_hour", nullptr}, {"stage", "landing"}, {"work", 0.0}}},
      {{"reds", 5, std::nullopt, std::nullopt, 2, std::nullopt, "reds"},
       json{{"busy_hours", nullptr}, {"line", "reds"}, {"p50_secs", 7200}, {"p90_secs", nullptr},
            {"per_hour", nullptr}, {"stage", "reds"}, {"work", 5.0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(drain_row(c.in), c.want) << c.in.stage;
  // A figure with no JSON number form is written, as null.
  EXPECT_EQ(drain_row({"x", std::nan(""), 1.0 / 0.0, 2, std::nullopt, std::nullopt, ""}).dump(),
            R"({"busy_hours":2,"line":"","p50_secs":null,"p90_secs":null,"per_hour":null,"stage":"x","work":null})");
  const json legend = unshipped_stage_legend();
  ASSERT_EQ(legend.size(), 5u);
  EXPECT_EQ(legend[0], (json{{"stage", "unjudged"}, {"label", "Not checked yet"}}));
  EXPECT_EQ(legend[4], (json{{"stage", "releasing"}, {"label", "On the release branch, not live"}}));
  // An answer with nothing unshipped still carries the whole legend.
  EXPECT_EQ(tenant_unshipped_answer({}, 24, 1000)["labels"], legend);
}

TEST(UnshippedModel, TenantAndInstallAnswers) {
  json none = tenant_unshipped_answer({repo_with({})}, 168, 5);
  EXPECT_EQ(none["total"], 0);
  EXPECT_TRUE(none["oldest"].is_null());
  EXPECT_EQ(none["eta"]["told"], true);
  EXPECT_EQ(none["eta"]["p50_secs"], 0);
  EXPECT_EQ(none["repos"]["o/app"]["eta"]["told"], false);
  ASSERT_EQ(none["labels"].size(), 5u);
  EXPECT_EQ(none["labels"][4]["label"], "On the release branch, not live");

  RepoUnshipped r = repo_with({"red", "green", "green", "unjudged"});
  r.items[1].age_secs = 5;
  r.items[3].age_secs = 9;
  json a = tenant_unshipped_answer({r}, 24, 5);
  const json& items = a["repos"]["o/app"]["items"];
  EXPECT_EQ(items[0]["stage"], "unjudged");
  EXPECT_EQ(items[1]["stage"], "green");
  EXPECT_EQ(items[1]["age_secs"], 5);  // an aged green before one without
  EXPECT_FALSE(items[2].contains("age_secs"));
  EXPECT_EQ(items[3]["stage"], "red");
  EXPECT_EQ(a["stages"], (json{{"green", 2}, {"promoting", 0}, {"red", 1}, {"releasing", 0}, {"unjudged", 1}}));
  EXPECT_EQ(a["oldest"]["age_secs"], 9);

  // Equally old items of two tenants: the later tenant's, marked.
  json install = install_unshipped_answer({{"t1", a}, {"t2", a}}, 24, 5);
  EXPECT_EQ(install["oldest"]["tenant"], "t2");
  EXPECT_EQ(install["total"], 8);
  EXPECT_EQ(install["tenant_count"], 2);
  // A tenant whose answer tells no estimate is not an empty one: the
  // install's estimate is then not told.
  EXPECT_EQ(install["eta"]["told"], a["eta"]["told"]);
  json untold = install_unshipped_answer({{"t1", a}, {"t2", json{{"total", 0}}}}, 24, 5);
  EXPECT_EQ(untold["eta"]["told"], false) << untold["eta"].dump();
  EXPECT_EQ(untold["eta"]["empty"], false);
  json nobody = install_unshipped_answer({}, 168, 5);
  EXPECT_EQ(nobody["eta"]["empty"], true);
  EXPECT_EQ(nobody["tenants"], json::object());

  // Combining: the held one wins over a larger p50; equal p50s the later.
  const json held{{"told", false}, {"empty", false}, {"p50_secs", nullptr}, {"bottleneck", {{"stage", "release"}, {"held", true}}}};
  const json slow{{"told", true}, {"empty", false}, {"p50_secs", 900}, {"bottleneck", {{"stage", "a"}, {"held", false}}}};
  const json slow2{{"told", true}, {"empty", false}, {"p50_secs", 900}, {"bottleneck", {{"stage", "b"}, {"held", false}}}};
  EXPECT_EQ(combine_drains({slow, held})["bottleneck"]["stage"], "release");
  EXPECT_FALSE(combine_drains({slow, held})["told"]);
  EXPECT_EQ(combine_drains({slow, slow2})["bottleneck"]["stage"], "b");
  EXPECT_EQ(combine_drains({slow, slow2})["p50_secs"], 900);
}

TEST(FlowReport, DepthStatistics) {
  // 0 until the next sample (600 s), then 10 for at most 1200 s.
  std::vector<DepthSample> s{{0, {{"o/app", 0}}}, {600, {{"o/app", 10}}}};
  json d = depth_stats(s, {}, 0, 3600);
  EXPECT_EQ(d["known_secs"], 1800);
  EXPECT_EQ(d["p50"], 10);
  EXPECT_EQ(d["p90"], 10);
  EXPECT_EQ(d["max"], 10);
  EXPECT_EQ(d["mean"], 6.7);
  // A gap in sampling is not filled: an hour apart counts 1200 s.
  std::vector<DepthSample> gap{{0, {{"o/app", 3}}}, {3600, {{"o/app", 3}}}};
  EXPECT_EQ(depth_stats(gap, {}, 0, 3601)["known_secs"], 1201);
  EXPECT_EQ(depth_stats({}, {}, 0, 10), (json{{"known_secs", 0}}));
  // Only the names asked for are added up.
  std::vector<DepthSample> two{{0, {{"a", 2}, {"b", 5}}}};
  EXPECT_EQ(depth_stats(two, {"b"}, 0, 100)["max"], 5);
}

TEST(FlowReport, WindowsTrendsAndQueueNow) {
  const uint64_t now = 100 * 86400;
  GoalInputs data;
  const auto mean_at = [&](uint64_t from, uint64_t to, uint64_t count) {
    for (uint64_t t = from; t < to; t += 600) data.depth.push_back({t, {{"o/app", count}}});
  };
  // The hour before: depth 10; this hour: 11 (110 is not above 110: flat).
  mean_at(now - 7200, now - 3600, 10);
  mean_at(now - 3600, now, 11);
  json w = window_report(data, {}, "1h", 1, now);
  EXPECT_EQ(w["queue"]["trend"], "flat");
  EXPECT_EQ(w["queue"]["before"]["mean"], 10.0);
  data.depth.clear();
  mean_at(now - 7200, now - 3600, 10);
  mean_at(now - 3600, now, 5);
  EXPECT_EQ(window_report(data, {}, "1h", 1, now)["queue"]["trend"], "down");
  // A window whose one before reaches past 62 days has no `before`.
  json far = window_report(data, {}, "1000h", 1000, now);
  EXPECT_TRUE(far["queue"]["before"].is_null());
  EXPECT_TRUE(far["push_to_verdict"]["trend"].is_null());

  core::MoveVerdict v;
  v.repo = "o/app";
  v.seen = now - 100;
  v.at = now - 40;
  data.verdicts.push_back(v);
  LandedGoal g;
  g.repo = "o/app";
  g.green = now - 500;
  g.at = now - 200;
  g.commit = "c1";
  data.landed.push_back(g);
  data.live = merged_to_live_samples(data.landed, {{"c1", std::nullopt, now - 50}, {"zz", 1, now - 10}});
  ASSERT_EQ(data.live.size(), 1u);
  Repo app;
  app.repo = "o/app";
  app.project = "pr_1";
  Project p;
  p.id = "pr_1";
  p.name = "main";
  json r = flow_report({app}, {p}, data, std::nullopt, nullptr, std::nullopt, now);
  ASSERT_EQ(r["windows"].size(), 3u);
  EXPECT_EQ(r["windows"][0]["name"], "1h");
  EXPECT_EQ(r["windows"][0]["push_to_verdict"]["p50"], 60);
  EXPECT_EQ(r["windows"][0]["green_to_landed"]["p50"], 300);
  EXPECT_EQ(r["windows"][0]["landed_to_live"]["p50"], 150);
  EXPECT_EQ(r["windows"][0]["landings"], 1);
  EXPECT_EQ(r["queue_now"], 5);
  EXPECT_EQ(r["projects"]["main"]["repos"], json::array({"o/app"}));
  EXPECT_TRUE(r["repos"].contains("o/app"));
  EXPECT_EQ(r["hourly"].size(), 48u);
  EXPECT_EQ(r["daily"].size(), 15u);
  // A newest sample 20 minutes old: nothing is known of the queue now.
  EXPECT_TRUE(flow_report({app}, {p}, data, std::nullopt, nullptr, std::nullopt, now + 1200)["queue_now"].is_null());
  json one = flow_report({app}, {p}, data, std::string("o/app"), nullptr, 24, now);
  EXPECT_EQ(one["windows"][0]["name"], "24h");
  EXPECT_EQ(one["repos"], json::object());
  EXPECT_EQ(one["projects"], json::object());
}

// The trend reads the one-decimal means as tenths: 2.3 is 23, though 2.3 x 10
// is a hair under 23 in floating point.
TEST(FlowReport, DepthTrendOfOneDecimalMeans) {
  const uint64_t now = 100 * 86400;
  // Ten samples 360 s apart over an hour: the first `highs` one above `low`.
  const auto hour_of = [](GoalInputs& data, uint64_t from, uint64_t low, uint64_t highs) {
    for (uint64_t i = 0; i < 10; ++i) data.depth.push_back({from + i * 360, {{"o/app", low + (i < highs ? 1 : 0)}}});
  };
  struct Case {
    uint64_t before_low, before_highs, low, highs;
    const char* trend;
  } cases[] = {
      {2, 0, 2, 3, "up"},    // 2.3 after 2.0: 230 > 220
      {1, 0, 1, 1, "flat"},  // 1.1 after 1.0: 110 is not above 110
      {1, 0, 0, 9, "flat"},  // 0.9 after 1.0: 90 is not below 90
      {2, 3, 2, 0, "down"},  // 2.0 after 2.3: 200 < 207
  };
  for (const Case& c : cases) {
    GoalInputs data;
    hour_of(data, now - 7200, c.before_low, c.before_highs);
    hour_of(data, now - 3600, c.low, c.highs);
    const json w = window_report(data, {"o/app"}, "1h", 1, now);
    EXPECT_EQ(w["queue"]["trend"], c.trend) << w["queue"].dump();
  }
}

// Merged-to-live samples: swaps of goal records or of the flow's landings,
// and the flow's own live figures where no swap has their live time.
TEST(FlowReport, MergedToLiveSamples) {
  LandedGoal g;
  g.repo = "o/app";
  g.commit = "c1";
  g.at = 100;
  const std::vector<LiveSwap> swaps{{"c1", std::nullopt, 500}, {"c2", 150, 400}, {"", 50, 300}, {"zz", 1, 600}};
  // Without the flow's landings only the goal record's swap counts.
  auto bare = merged_to_live_samples({g}, {}, swaps, {{700, 100}});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0], (LiveSample{"c1", std::string("o/app"), 100, 500}));
  // With them: c2 is the flow's landing of o/web, the swap without a commit
  // is kept, the figure at 500 is a swap's already, the one at 700 is added.
  auto all = merged_to_live_samples({g}, {{"o/web", "c2"}}, swaps, {{500, 10}, {700, 100}, {50, 80}});
  const std::vector<LiveSample> expected{
      {"", std::nullopt, 0, 50},   {"", std::nullopt, 50, 300},          {"c2", std::string("o/web"), 150, 400},
      {"c1", std::string("o/app"), 100, 500}, {"", std::nullopt, 600, 700}};
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace halvorix::daemon
