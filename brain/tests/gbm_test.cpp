// The gradient-boosted trees model: its history upkeep and feature rows, the
// forms and readers of its records, what each fact kind changes, the fit at
// the 200th run, its guesses, estimate and status from fixed heads, and its
// saved state read back to the same bytes.

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/board_fold.hpp"
#include "brain/board_status.hpp"
#include "brain/gbm.hpp"
#include "brain/registry.hpp"
#include "brain/state.hpp"
#include "brain/json_text.hpp"
#include "brain/record_form.hpp"
#include "brain/tests/fact_stream.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain::gbm_test {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::J;

// Built with a count because a plain "\0" literal would convert to an empty string. The history's
// map keys join their parts with this character, so "a" NUL "t" NUL "b" can be told apart from
// other splits of the same letters.
const std::string kNul(1, '\0');

// The id is derived from the time, so a fact at 1000 is "f-1000" and the tests can spell out the
// expected learned mark. Two facts given the same time would share an id; callers that care set
// their own.
core::Fact fact(std::string kind, uint64_t at, json data, std::string change = {}, std::string repo = "acme/web") {
  core::Fact f;
  f.kind = std::move(kind);
  f.id = fmt::format("f-{}", at);
  f.at = at;
  f.repo = std::move(repo);
  f.change = std::move(change);
  f.data = std::move(data);
  return f;
}

// The smallest check_end payload that teaches the model something. Tests then add, change or erase
// single keys, so a difference in the result comes from that one key.
json run_data(uint64_t secs, std::string outcome = "green", std::string backend = "b") {
  return {{"check", "t"}, {"backend", backend}, {"outcome", outcome}, {"stop", "completed"}, {"seconds", secs}};
}

// An ensemble of no trees: its base is every row's output.
Ensemble constant(Loss loss, double base) {
  Ensemble e;
  e.loss = loss;
  e.base = base;
  e.rows = 200;
  return e;
}

// Inverse of the logistic function: a logistic head whose base is logit(p) answers p again. It
// needs p strictly between 0 and 1, since either end gives an infinity.
double logit(double p) { return std::log(p / (1 - p)); }

// ---- history ---------------------------------------------------------------

TEST(GbmHistory, TouchesKeepTheirFirstPlaceAndTheOldestGoesFirst) {
  GbmHistory h;
  // The positions come in unsorted and with a duplicate; the stored list is sorted and unique, {1,
  // 3}. The path count of 2 is a separate argument and isn't derived from that list.
  history_touch(h, "c0", {3, 1, 3}, 2, std::nullopt);
  EXPECT_EQ(h.touched.map.at("c0"), (GbmTouch{2, std::nullopt, {1, 3}}));
  // A touch without a change name has no key to be stored under, so it must leave the map as it
  // was.
  history_touch(h, "", {1}, 1, 1);
  EXPECT_EQ(h.touched.map.size(), 1u);
  // Starts at 1 because c0 already holds a place: this fills the map to exactly the cap without
  // pushing anything out yet.
  for (size_t i = 1; i < kGbmTouchedCap; ++i) history_touch(h, fmt::format("c{}", i), {}, 1, 0);
  // A known change is replaced where it stands.
  history_touch(h, "c0", {7}, 5, 9);
  EXPECT_EQ(h.touched.order.front(), "c0");
  EXPECT_EQ(h.touched.map.at("c0").on, std::vector<uint16_t>{7});
  // One entry over the cap. Eviction goes by first insertion and not by last update, so c0 goes
  // although it was rewritten just before. Order and map must shrink together, or a key would stay
  // in one of them for good.
  history_touch(h, "new", {}, 1, 0);
  EXPECT_EQ(h.touched.order.size(), kGbmTouchedCap);
  EXPECT_EQ(h.touched.map.size(), kGbmTouchedCap);
  EXPECT_EQ(h.touched.map.count("c0"), 0u);
  EXPECT_EQ(h.touched.order.front(), "c1");
  EXPECT_EQ(h.touched.order.back(), "new");
}

TEST(GbmHistory, RunsFoldIntoChecksOutcomesAndHere) {
  GbmHistory h;
  // Fixes repo, check and backend so that all notes land in the same records; `ln` is the natural
  // log of the run's seconds, absent when the run has no usable time.
  const auto note = [&](RunEnd end, std::string_view change, std::optional<double> ln, bool judged = true,
                        std::optional<Size> size = std::nullopt) {
    history_note_run(h, GbmRunNote{"a", "t", "b", change, ln, judged, end, size});
  };
  // The first value of a moving rate is taken whole, so green becomes 1.0 and not a tenth of it.
  // There's no flake rate yet, because that needs an earlier outcome of the same change to compare
  // with.
  note(RunEnd::green, "c", std::log(100.0), true, Size::large);
  const std::string ck = "a" + kNul + "t";
  const std::string hk = ck + kNul + "b";
  EXPECT_EQ(h.checks.at(ck).green, 1.0);
  EXPECT_EQ(h.checks.at(ck).flake, std::nullopt);
  // Red after green on the same change: green becomes 1.0 * 0.9 + 0 * 0.1 = 0.9, and the flip
  // starts the flake rate at 1.0.
  note(RunEnd::red, "c", std::nullopt);
  EXPECT_DOUBLE_EQ(*h.checks.at(ck).green, 0.9);
  EXPECT_EQ(h.checks.at(ck).flake, 1.0);
  // Red after red is no flip, so the flake rate falls to 1.0 * 0.9 + 0 * 0.1 = 0.9. That the run
  // was not judged doesn't keep it out of this comparison.
  note(RunEnd::red, "c", std::nullopt, false);
  EXPECT_DOUBLE_EQ(*h.checks.at(ck).flake, 0.9);
  // An empty change leaves the outcomes and the flake rate alone.
  note(RunEnd::green, "", std::nullopt);
  EXPECT_DOUBLE_EQ(*h.checks.at(ck).flake, 0.9);
  // One outcome is kept per check and change, overwritten by later runs. It is still red here: the
  // last green run named no change and so had no entry to update.
  EXPECT_EQ(h.outcomes.order, std::deque<std::string>{ck + kNul + "c"});
  EXPECT_EQ(h.outcomes.map.at(ck + kNul + "c"), false);
  const GbmCheck& c = h.checks.at(ck);
  // Two counters are needed: all four runs count, but only the first brought seconds. An average
  // of the log seconds has to divide the sum by `timed`, not by `runs`.
  EXPECT_EQ(c.runs, 4u);
  EXPECT_EQ(c.timed, 1u);
  EXPECT_DOUBLE_EQ(c.sum, std::log(100.0));
  const GbmHere& here = h.here.at(hk);
  EXPECT_EQ(here.runs, 4u);
  EXPECT_DOUBLE_EQ(*here.last, std::log(100.0));  // a run without seconds keeps it
  EXPECT_EQ(here.size, Size::large);
  // Step by step the judged rate is 1, then 1, then 1 * 0.9 + 0 * 0.1 = 0.9, then 0.9 * 0.9 + 1 *
  // 0.1 = 0.91.
  EXPECT_DOUBLE_EQ(*here.judged, 0.9 + (1 - 0.9) * 0.1);  // judged, judged, not, judged
}

TEST(GbmHistory, RowsReadTheHistoryAsOfTheStart) {
  GbmHistory h;
  // Nothing known: hour and weekday of 1970-01-01 00:00 (a Thursday), the
  // offered size and quote, -1 elsewhere, 0 runs here.
  const GbmRow bare = history_row(h, GbmRunAsk{"a", "t", "b", "c", 0, Size::gpu, 30.0});
  // The features are rounded to float before being stored as double, so the expected logarithm
  // takes the same detour; otherwise the exact comparison would fail in the last digits.
  const std::vector<double> want{0, 4, -1, -1, 4, -1, static_cast<float>(std::log(30.0)), -1, -1, -1, -1, -1, -1, 0};
  EXPECT_EQ(bare.num, want);
  // With no touched paths known, three flags are still set; touched positions come on top of
  // these.
  EXPECT_EQ(bare.on.size(), 3u);
  EXPECT_EQ(bare.secs, std::nullopt);
  EXPECT_FALSE(bare.judged);

  history_touch(h, "c", {3, 1, 3}, 4, 10);
  h.queue = 6;
  // Noted without a start time, this run gives the next row its check and backend figures. Its
  // size, small, also stands in below, where the ask offers none.
  history_note_run(h, GbmRunNote{"a", "t", "b", "c", std::log(60.0), true, RunEnd::green, Size::small});
  // Three days after a Thursday is a Sunday, weekday 0, and 7259 seconds into the day is hour 2. A
  // quote of 0.0 counts as no quote and gives -1, not the log of zero.
  const GbmRow row = history_row(h, GbmRunAsk{"a", "t", "b", "c", 86400 * 3 + 7200 + 59, std::nullopt, 0.0});
  const auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  // Counts enter as log(1 + n), so zero stays finite: 4 paths give log 5, 10 hunks log 11, a queue
  // of 6 log 7 and one earlier run log 2. The -1 after the green rate of 1 is the flake rate,
  // which needs a second run of the change.
  const std::vector<double> got{2, 0, f(std::log(5.0)), f(std::log(11.0)), 0, f(std::log(7.0)), -1,
                                f(std::log(2.0)), f(std::log(60.0)), f(std::log(60.0)), 1, -1, 1, f(std::log(2.0))};
  EXPECT_EQ(row.num, got);
  // Touched positions are shifted by 32 in the row: 1 and 3 become 33 and 35, apart from the lower
  // flag numbers.
  EXPECT_TRUE(std::find(row.on.begin(), row.on.end(), 33) != row.on.end());
  EXPECT_TRUE(std::find(row.on.begin(), row.on.end(), 35) != row.on.end());
  EXPECT_TRUE(std::is_sorted(row.on.begin(), row.on.end()));

  // A deliberately malformed row, with one number where 14 have a place and a flag beyond the 64
  // that fit, to show that expansion tolerates both.
  GbmRow far;
  far.num = {5};
  far.on = {0, 63, 70};
  const std::vector<double> x = row_vector(far);
  // The vector is 14 numbers followed by 64 flags. Flag 0 lands at index 14 and flag 63 at 77;
  // missing numbers read as 0 and flag 70 is dropped instead of being written past the end.
  ASSERT_EQ(x.size(), 78u);
  EXPECT_EQ(x[0], 5);
  EXPECT_EQ(x[1], 0);
  EXPECT_EQ(x[14], 1);
  EXPECT_EQ(x[77], 1);
  // Exactly two ones: the two flags in range. The number 5 was picked so that it can't be mistaken
  // for a flag.
  EXPECT_EQ(std::count(x.begin(), x.end(), 1.0), 2);
}

TEST(GbmHistory, HereListStopsAtTheCheckName) {
  GbmHistory h;
  // "b" is a prefix of "bc", so a search by bare text would return both checks. The separator
  // after the check name has to be part of the match.
  for (std::string_view check : {"b", "bc"})
    for (std::string_view backend : {"z", "k"})
      history_note_run(h, GbmRunNote{"a", check, backend, "", std::nullopt, true, RunEnd::none, std::nullopt});
  // The list comes back in backend name order, k before z, although z was noted first. Picking
  // between equal backends later depends on this order being stable.
  const auto list = history_here_list(h, "a", "b");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, "k");
  EXPECT_EQ(list[1].first, "z");
  const GbmQuote none = history_quote(h, "d", "b");
  EXPECT_EQ(none.change, std::nullopt);
  // An empty change in a decision reads back as no change at all, while its quotes are still
  // usable.
  history_decided(h, "d", "", {{"b", 42.0}});
  const GbmQuote q = history_quote(h, "d", "b");
  EXPECT_EQ(q.change, std::nullopt);
  EXPECT_EQ(q.quote, 42.0);
}

// ---- records ---------------------------------------------------------------

TEST(GbmRecords, WrittenForms) {
  // The comparison is on the exact text: keys in sorted order, unset values as null. A renamed
  // field or a changed default shows up here.
  EXPECT_EQ(value_text(json_from_history(GbmHistory{})),
            R"({"checks":{},"decided":{"map":{},"order":[]},"here":{},"outcomes":{"map":{},"order":[]},)"
            R"("queue":null,"touched":{"map":{},"order":[]}})");
  GbmHistory h;
  history_note_run(h, GbmRunNote{"a", "b", "x", "", std::nullopt, true, RunEnd::none, std::nullopt});
  history_touch(h, "c", {}, 1, std::nullopt);
  EXPECT_EQ(value_text(json_from_history(h)),
            R"({"checks":{"a\u0000b":{"flake":null,"green":null,"runs":1,"sum":0.0,"timed":0}},)"
            R"("decided":{"map":{},"order":[]},"here":{"a\u0000b\u0000x":{"judged":1.0,"last":null,"runs":1,)"
            R"("size":null}},"outcomes":{"map":{},"order":[]},"queue":null,)"
            R"("touched":{"map":{"c":{"hunks":null,"on":[],"paths":1}},"order":["c"]}})");
  GbmRow row;
  row.num = {1.5};
  // Unlike the history records, a row leaves out unset `secs` and `green` instead of writing null;
  // `judged` is written either way.
  EXPECT_EQ(value_text(json_from_row(row)), R"({"judged":false,"num":[1.5],"on":[]})");
  row.secs = 2;
  row.green = true;
  EXPECT_EQ(value_text(json_from_row(row)), R"({"green":true,"judged":false,"num":[1.5],"on":[],"secs":2.0})");
  EXPECT_EQ(value_text(gbm_to_json(Gbm{})),
            R"({"fitted_at":0,"heads":{"green":null,"judged":null,"secs":null,"seed":0},)"
            R"("history":{"checks":{},"decided":{"map":{},"order":[]},"here":{},"outcomes":{"map":{},"order":[]},)"
            R"("queue":null,"touched":{"map":{},"order":[]}},"learned":null,"rows":[],"runs":0,)"
            R"("score":{"abs_secs":0.0,"brier":0.0,"briered":0,"green_brier":0.0,"greened":0,"ln_sq":0.0,"scored":0}})");
}

// Returns either the reader's error message or the value written out again. One string comparison
// thus covers both outcomes, and input in array form or with missing fields shows up in its full
// object form.
template <class T>
std::string read_text(std::string_view text) {
  auto r = form::read_value<T>(J(text));
  if (!r) return r.error().message();
  return value_text(form::to_value(*r));
}

TEST(GbmRecords, ReadersGiveTheirTexts) {
  struct Case {
    // A plain function pointer lets each table row choose its own record type while the loop stays
    // free of templates.
    std::string (*read)(std::string_view);
    std::string text;
    std::string want;
  };
  // Records are read from an object or from an array of fields in order. An absent optional
  // trailing field reads as unset, but a required one fails with the index where reading stopped:
  // a check needs three elements, so [3, 1.5] fails at 2. A score's [1, 2] fails at 3, because the
  // third element, ln_sq, has a default and the next has none. Surplus elements are refused too.
  const std::vector<Case> cases{
      {&read_text<GbmTouch>, R"({"paths": 2, "on": [1, 9]})", R"({"hunks":null,"on":[1,9],"paths":2})"},
      {&read_text<GbmTouch>, "[2, null, [1, 9]]", R"({"hunks":null,"on":[1,9],"paths":2})"},
      {&read_text<GbmTouch>, "[2]", "invalid length 2, expected struct Touch with 3 elements"},
      {&read_text<GbmTouch>, R"({"paths": 2, "on": [65536]})", "invalid value: integer `65536`, expected u16"},
      {&read_text<GbmTouch>, R"("x")", R"(invalid type: string "x", expected struct Touch)"},
      {&read_text<GbmCheck>, "[3, 1.5]", "invalid length 2, expected struct Check with 5 elements"},
      {&read_text<GbmCheck>, "[3, 1.5, 2]", R"({"flake":null,"green":null,"runs":3,"sum":1.5,"timed":2})"},
      {&read_text<GbmHere>, "[1]", R"({"judged":null,"last":null,"runs":1,"size":null})"},
      {&read_text<GbmHere>, R"({"runs": 1, "size": "gpu"})", R"({"judged":null,"last":null,"runs":1,"size":"gpu"})"},
      {&read_text<GbmHere>, R"({"runs": 1, "size": 4})", "invalid type: integer `4`, expected string or map"},
      {&read_text<GbmRow>, "[[], []]", R"({"judged":false,"num":[],"on":[]})"},
      {&read_text<GbmRow>, R"({"num": [], "on": [], "judged": null})", "invalid type: null, expected a boolean"},
      {&read_text<GbmRow>, R"({"num": [], "on": [], "green": 1})", "invalid type: integer `1`, expected a boolean"},
      {&read_text<GbmRow>, "[[], [], null, false, null, 1]", "invalid length 6, expected fewer elements in array"},
      {&read_text<GbmRecent<GbmTouch>>, R"({"map": {}, "order": []})", R"({"map":{},"order":[]})"},
      {&read_text<GbmRecent<bool>>, "[{}, {}]", "invalid type: map, expected a sequence"},
      {&read_text<GbmRecent<bool>>, R"({"map": [], "order": []})", "invalid type: sequence, expected a map"},
      {&read_text<GbmRecent<bool>>, R"({"map": {"k": 1}, "order": []})",
       "invalid type: integer `1`, expected a boolean"},
      {&read_text<GbmRecent<bool>>, R"({"map": {}, "order": [1]})", "invalid type: integer `1`, expected a string"},
      {&read_text<GbmDecided>, R"(["c", []])", "invalid type: sequence, expected a map"},
      {&read_text<GbmDecided>, R"({"change": "c"})", "missing field `quotes`"},
      {&read_text<GbmHistory>,
       R"({"touched": {"map": {}, "order": []}, "decided": {"map": {}, "order": []},
           "outcomes": {"map": {}, "order": []}, "checks": {"r\u0000c": [1, 0, 0]}})",
       "missing field `here`"},
      {&read_text<GbmHeads>, "{}", R"({"green":null,"judged":null,"secs":null,"seed":0})"},
      {&read_text<GbmHeads>, "[]", R"({"green":null,"judged":null,"secs":null,"seed":0})"},
      {&read_text<GbmHeads>, R"({"secs": null, "seed": 7})", R"({"green":null,"judged":null,"secs":null,"seed":7})"},
      {&read_text<GbmHeads>, R"({"seed": null})", "invalid type: null, expected u64"},
      {&read_text<GbmHeads>, "[null, null, null, 0, 1]", "invalid length 5, expected fewer elements in array"},
      {&read_text<GbmHeads>, R"("h")", R"(invalid type: string "h", expected struct Heads)"},
      {&read_text<GbmScore>, R"({"abs_secs": 1, "scored": 1, "brier": 0, "briered": 0, "green_brier": 0,
           "greened": 0})",
       R"({"abs_secs":1.0,"brier":0.0,"briered":0,"green_brier":0.0,"greened":0,"ln_sq":0.0,"scored":1})"},
      {&read_text<GbmScore>, "[1, 2]", "invalid length 3, expected struct Score with 7 elements"},
      {&read_text<GbmScore>, R"({"abs_secs": 1, "brier": 0, "briered": 0, "green_brier": 0, "greened": 0})",
       "missing field `scored`"},
      {&read_text<Mark>, "[5]", "invalid length 1, expected struct Mark with 2 elements"},
      {&read_text<Gbm>, R"({"rows": [], "runs": 0})", "missing field `history`"},
      {&read_text<Gbm>, "[null, {}, [], 0, 0, {}]", "missing field `touched`"},
      {&read_text<Ensemble>, R"({"loss": "squared", "base": 0, "trees": [], "rows": 1})",
       "unknown variant `squared`, expected `Squared` or `Logistic`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;

  const std::string history =
      R"({"touched": {"map": {}, "order": []}, "decided": {"map": {}, "order": []},
          "outcomes": {"map": {}, "order": []}, "checks": {"r\u0000c": [1, 0, 0]}, "here": {}})";
  auto h = read_history(J(history));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->checks.begin()->first, "r" + kNul + "c");
  EXPECT_EQ(h->queue, std::nullopt);
  const std::string score = R"({"abs_secs": 0, "scored": 0, "brier": 0, "briered": 0, "green_brier": 0,
                                "greened": 0})";
  // The positions are learned, history, rows, runs, fitted_at, heads and score. The nested heads
  // are an empty array and the nested score lacks ln_sq, so the defaults must work inside an outer
  // record as well.
  const std::string gbm_array = fmt::format("[null, {}, [], 3, 0, [], {}]", history, score);
  auto g = read_gbm(J(gbm_array));
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->learned, std::nullopt);
  EXPECT_EQ(g->runs, 3u);
  // The same array without its score: unlike the heads, the score has no default as a whole.
  EXPECT_EQ(error_of<Gbm>(fmt::format("[null, {}, [], 3, 0, []]", history)),
            "invalid length 6, expected struct Gbm with 7 elements");
  // The doubled braces are fmt's escape for literal ones. The wrong type of `rows` is reported
  // although later fields are missing as well, since those are checked after the fields present
  // are read.
  EXPECT_EQ(error_of<Gbm>(fmt::format(R"({{"history": {}, "rows": {{}}}})", history)),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of<Gbm>(fmt::format(R"({{"history": {}, "rows": [], "runs": 0, "fitted_at": 0, "heads": "x"}})",
                                      history)),
            R"(invalid type: string "x", expected struct Heads)");
}

// ---- the model ---------------------------------------------------------------

TEST(GbmLearn, WhatEachRunEndAdds) {
  struct Case {
    std::string name;
    json data;
    // Doubles as the expected run count: what adds no row isn't counted as a run either.
    size_t rows;
    std::optional<double> secs;
    bool judged;
    std::optional<bool> green;
  };
  json hit = run_data(30);
  hit["kind"] = "hit";
  json agent = run_data(30);
  agent["kind"] = "agent";
  json no_backend = run_data(30);
  no_backend.erase("backend");
  json superseded = run_data(30, "superseded");
  superseded["stop"] = "superseded";
  // An error keeps its row, because it is evidence that a run may fail to judge, but it gives
  // neither a time nor a colour. Zero seconds has no finite logarithm, so only the time is
  // dropped. The last six cases say nothing about a real finished run on a known backend and leave
  // no row.
  const std::vector<Case> cases{
      {"green", run_data(30), 1, std::log(30.0), true, true},
      {"red", run_data(30, "red"), 1, std::log(30.0), true, false},
      {"error", run_data(30, "error"), 1, std::nullopt, false, std::nullopt},
      {"green in 0 seconds", run_data(0), 1, std::nullopt, true, true},
      {"hit", hit, 0, {}, false, {}},
      {"agent", agent, 0, {}, false, {}},
      {"cancelled", run_data(30, "cancelled"), 0, {}, false, {}},
      {"superseded", superseded, 0, {}, false, {}},
      {"no backend", no_backend, 0, {}, false, {}},
  };
  for (const Case& c : cases) {
    Gbm g;
    gbm_learn(g, fact("check_end", 1000, c.data, "c"));
    ASSERT_EQ(g.rows.size(), c.rows) << c.name;
    // The mark moves on for ignored facts too, so it tells how far the stream was read and not
    // which run was last used.
    EXPECT_EQ(g.learned, (Mark{1000, "f-1000"})) << c.name;
    EXPECT_EQ(g.runs, c.rows) << c.name;
    // The whole history is compared, so a partial update by an ignored run, such as a counter,
    // would be caught.
    if (c.rows == 0) {
      EXPECT_EQ(g.history, GbmHistory{}) << c.name;
      continue;
    }
    const GbmRow& r = g.rows.back();
    EXPECT_EQ(r.secs, c.secs) << c.name;
    EXPECT_EQ(r.judged, c.judged) << c.name;
    EXPECT_EQ(r.green, c.green) << c.name;
    // The start hour: 1000 seconds minus the run's own.
    EXPECT_EQ(r.num[0], 0) << c.name;
  }
}

TEST(GbmLearn, ContextFactsFeedTheNextRunsFeatures) {
  Gbm g;
  // Two paths, of which one lists three hunks and the other none: the totals are 2 paths and 3
  // hunks.
  gbm_learn(g, fact("push", 10, {{"touched", {{{"path", "src/a.rs"}, {"hunks", {1, 2, 3}}}, {{"path", "b"}}}}}, "c"));
  gbm_learn(g, fact("queue_sample", 11, {{"depth", 3}}));
  // A negative depth is ignored and the earlier sample of 3 stays in force, as checked below.
  gbm_learn(g, fact("queue_sample", 12, {{"depth", -1}}));
  // Backend b is offered twice and the later quote, 20.5, wins. Backend x has no run_secs and so
  // gets no quote.
  gbm_learn(g, fact("brain_decision", 13,
                    {{"decision", "d1"},
                     {"job", {{"change", "c"}}},
                     {"offers", {{{"backend", "b"}, {"run_secs", 10}}, {{"backend", "b"}, {"run_secs", 20.5}},
                                 {{"backend", "x"}}}}}));
  EXPECT_EQ(g.history.touched.map.at("c").paths, 2u);
  EXPECT_EQ(g.history.touched.map.at("c").hunks, 3u);
  EXPECT_EQ(g.history.queue, 3u);
  EXPECT_EQ(g.history.decided.map.at("d1"), (GbmDecided{"c", {{"b", 20.5}}}));
  // The run names only its decision: the change and the quote come from it.
  json d = run_data(100);
  d["decision"] = "d1";
  // The fact's time is the end of the run; taking off its 100 seconds puts the start at 7200,
  // which is hour 2.
  gbm_learn(g, fact("check_end", 7200 + 100, d));
  const GbmRow& r = g.rows.back();
  EXPECT_EQ(r.num[0], 2);
  EXPECT_EQ(r.num[2], static_cast<float>(std::log(3.0)));
  EXPECT_EQ(r.num[3], static_cast<float>(std::log(4.0)));
  EXPECT_EQ(r.num[5], static_cast<float>(std::log(4.0)));
  EXPECT_EQ(r.num[6], static_cast<float>(std::log(20.5)));
  // The fact itself carries no change, and an empty one would have left no outcome. The single
  // entry therefore proves the change was taken from decision d1.
  EXPECT_EQ(g.history.outcomes.order.size(), 1u);
  EXPECT_EQ(g.learned, (Mark{7300, "f-7300"}));
}

// A stream of runs on two backends, one twice as slow, a tenth red.
std::vector<core::Fact> runs(size_t n, uint64_t from = 0) {
  std::vector<core::Fact> out;
  // `i` runs over absolute positions, so runs(1, 199) is exactly the run that would follow
  // runs(199). The fitting test relies on this to stop and go on at a chosen count.
  for (size_t i = from; i < from + n; ++i) {
    const bool slow = i % 2 == 1;
    const uint64_t secs = (slow ? 200 : 100) + i % 7;
    // Multiples of ten are even, so the red runs all fall on the fast backend; the slow one is
    // green throughout.
    json d = run_data(secs, i % 10 == 0 ? "red" : "green", slow ? "slow" : "fast");
    out.push_back(fact("check_end", 1'700'000'000 + 600 * i, d, fmt::format("c{}", i / 3)));
  }
  return out;
}

TEST(GbmModelTest, FitsAtTheTwoHundredthRunAndEveryQuarterWindowAfter) {
  GbmModel m;
  for (const core::Fact& f : runs(199)) m.learn(f);
  json s = m.status();
  EXPECT_EQ(s["abstaining"], true);
  EXPECT_EQ(s["waiting"], "learning: 199 of the 200 runs it fits on");
  EXPECT_EQ(s["prequential"]["duration_mae_secs"], nullptr);
  EXPECT_EQ(s["trees"]["secs"], nullptr);
  RunQuestion rq{"acme/web", "t", "fast", "", Size::medium, std::nullopt, 1'800'000'000};
  // The outer value says that the question could be handled, the inner one is the answer. An empty
  // inner value is an abstention, not an error.
  EXPECT_EQ(*m.guess(DecisionType::duration, rq, 0), std::nullopt);
  EXPECT_EQ(m.estimate("acme/web", "t", 0), std::nullopt);

  m.learn(runs(1, 199)[0]);
  s = m.status();
  EXPECT_EQ(s["abstaining"], false);
  EXPECT_FALSE(s.contains("waiting"));
  EXPECT_EQ(s["fitted_at"], 200);
  EXPECT_EQ(s["seed"], gbm_fit_seed(200));
  for (const char* head : {"secs", "judged", "green"}) EXPECT_TRUE(s["trees"][head].is_number()) << head;
  EXPECT_EQ(m.state().heads.secs->rows.n, 200u);
  EXPECT_EQ(m.state().heads.secs->holdout_loss.has_value(), true);

  // The next fit comes when a quarter of the window is new: at 266 runs
  // (66 new of 266), not at 265 (65 of 265).
  for (const core::Fact& f : runs(65, 200)) m.learn(f);
  EXPECT_EQ(m.state().fitted_at, 200u);
  // The quarter is rounded down: with 266 runs it is 66, which equals the new runs since 200. With
  // 265 it is also 66, but only 65 are new.
  m.learn(runs(1, 265)[0]);
  EXPECT_EQ(m.state().fitted_at, 266u);
  EXPECT_EQ(m.state().heads.seed, gbm_fit_seed(266));
  s = m.status();
  EXPECT_EQ(s["runs_learned"], 266);
  EXPECT_EQ(s["window"], 266);
  // Runs are scored by the heads that existed before they were learned. The first 200 had none,
  // the 200th included, which leaves runs 201 to 266.
  EXPECT_EQ(s["prequential"]["scored"], 66);
  EXPECT_TRUE(s["prequential"]["duration_mae_secs"].is_number());

  // It tells the slow backend from the fast one.
  auto fast = m.guess(DecisionType::duration, rq, 0);
  rq.backend = "slow";
  auto slow = m.guess(DecisionType::duration, rq, 0);
  ASSERT_TRUE(fast && *fast && slow && *slow);
  EXPECT_EQ(check_answer(DecisionType::duration, rq, **slow), std::nullopt);
  // The quantiles are in log seconds. Twice the time is a gap of log 2, about 0.69, so 0.3 leaves
  // room for an imperfect fit while still requiring a clear difference.
  EXPECT_LT(std::get<SpreadAnswer>((*fast)->kind).q.q50 + 0.3, std::get<SpreadAnswer>((*slow)->kind).q.q50);
  const std::optional<Estimate> e = m.estimate("acme/web", "t", 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->backend, "fast");

  // The same facts give the same state; the saved state reads back to the same bytes.
  GbmModel again;
  for (const core::Fact& f : runs(266)) again.learn(f);
  std::string a, b, c;
  ASSERT_TRUE(m.write_state_text(a));
  ASSERT_TRUE(again.write_state_text(b));
  EXPECT_EQ(a, b);
  GbmModel loaded;
  ASSERT_TRUE(loaded.load_state(*m.save_state()));
  ASSERT_TRUE(loaded.write_state_text(c));
  EXPECT_EQ(a, c);
  EXPECT_EQ(loaded.state(), m.state());
  // A bad state is refused and the old one kept.
  EXPECT_FALSE(loaded.load_state(J(R"({"runs": 1})")));
  EXPECT_EQ(loaded.state(), m.state());
}

TEST(GbmModelTest, MixedFactsFoldTheSameEveryTime) {
  // The stream is drawn once and stored, so both models see identical facts and any difference can
  // only come from the folding.
  const std::vector<core::Fact> facts = testing::FactStream(70).take(1500);
  GbmModel a, b;
  for (const core::Fact& f : facts) a.learn(f);
  for (const core::Fact& f : facts) b.learn(f);
  EXPECT_EQ(a.state(), b.state());
  GbmModel c;
  ASSERT_TRUE(c.load_state(*a.save_state()));
  EXPECT_EQ(c.state(), a.state());
}

// A model whose heads are constants: each answer's arithmetic shows.
Gbm fixed(std::optional<double> ln_secs, std::optional<double> p_judged, std::optional<double> p_green) {
  // An omitted argument leaves that head unset, which is how the tests provoke abstentions. The
  // seconds go in as a logarithm, the two chances as log-odds, matching each head's loss.
  Gbm g;
  if (ln_secs) g.heads.secs = constant(Loss::Squared, *ln_secs);
  if (p_judged) g.heads.judged = constant(Loss::Logistic, logit(*p_judged));
  if (p_green) g.heads.green = constant(Loss::Logistic, logit(*p_green));
  return g;
}

// The model is filled through its saved form, so these tests also depend on heads and scores
// surviving the round trip. EXPECT is used because ASSERT can't appear in a function that returns
// a value.
GbmModel model_of(const Gbm& g) {
  GbmModel m;
  EXPECT_TRUE(m.load_state(gbm_to_json(g)));
  return m;
}

TEST(GbmModelTest, AnswersFromItsHeads) {
  RunQuestion rq{"acme/web", "t", "fast", "", Size::medium, std::nullopt, 1000};
  // Before any scoring the spread is 0.5; after one squared log error of 3.75, sqrt(5 / 6).
  Gbm g = fixed(std::log(30.0), 0.9, 0.734);
  // Both spreads fit sqrt((1.25 + ln_sq) / (5 + scored)): sqrt(1.25 / 5) = 0.5 with nothing
  // scored, and sqrt(5 / 6) after the one error of 3.75. A single bad run thus widens the spread
  // without taking it over.
  for (auto [ln_sq, scored, sigma] : {std::tuple{0.0, 0, 0.5}, std::tuple{3.75, 1, std::sqrt(5.0 / 6)}}) {
    g.score.ln_sq = ln_sq;
    g.score.scored = static_cast<uint64_t>(scored);
    auto a = model_of(g).guess(DecisionType::duration, rq, 0);
    ASSERT_TRUE(a && *a);
    const Quantiles& q = std::get<SpreadAnswer>((*a)->kind).q;
    EXPECT_DOUBLE_EQ(q.q50, std::log(30.0));
    // The factors are the standard normal distribution's 90% and 75% points; by symmetry the
    // latter also gives the distance from the median down to q25.
    EXPECT_DOUBLE_EQ(q.q90 - q.q50, 1.2815515655 * sigma);
    EXPECT_DOUBLE_EQ(q.q50 - q.q25, 0.67448975 * sigma);
    EXPECT_EQ((*a)->how, "gradient-boosted trees");
  }
  auto green = model_of(g).guess(DecisionType::green, rq, 0);
  EXPECT_NEAR(std::get<ChanceAnswer>((*green)->kind).p, 0.734, 1e-12);
  // Without its start a run question abstains.
  rq.started.reset();
  EXPECT_EQ(*model_of(g).guess(DecisionType::green, rq, 0), std::nullopt);
  rq.started = 1000;
  // A green head without a duration head: duration abstains, green answers.
  const GbmModel no_secs = model_of(fixed(std::nullopt, 0.9, 0.5));
  EXPECT_EQ(*no_secs.guess(DecisionType::duration, rq, 0), std::nullopt);
  EXPECT_TRUE(*no_secs.guess(DecisionType::green, rq, 0));
  // A decision type the model has no head for is an abstention as well, even when other heads are
  // present.
  EXPECT_EQ(*no_secs.guess(DecisionType::class_, rq, 0), std::nullopt);
  EXPECT_EQ(*model_of(Gbm{}).guess(DecisionType::green, rq, 0), std::nullopt);

  // Place: a log seconds of 20 is used as 14; minute billing from the
  // guessed seconds; no chance to judge means 1.
  PlaceQuestion pq;
  pq.job.repo = "acme/web";
  pq.job.check = "t";
  pq.at = 1000;
  Offer minute;
  minute.backend = "m";
  minute.price_per_min = 10;
  minute.min_billed_secs = 60;
  // The cost of 999 is there to be ignored: with a price per minute, 30 guessed seconds are raised
  // to the 60 billed at least, which is one minute at 10.
  minute.cost = 999;
  Offer flat;
  flat.backend = "f";
  // Without a price per minute the offered cost stands, whatever the guessed seconds are.
  flat.cost = 7;
  flat.run_secs = 11;
  pq.offers = {minute, flat};
  auto place = model_of(fixed(std::log(30.0), std::nullopt, 0.5)).guess(DecisionType::place, pq, 0);
  ASSERT_TRUE(place && *place);
  EXPECT_EQ(check_answer(DecisionType::place, pq, **place), std::nullopt);
  const auto& gs = std::get<OffersAnswer>((*place)->kind).guesses;
  EXPECT_DOUBLE_EQ(gs[0].secs, 30);
  EXPECT_EQ(gs[0].cost, 10);
  EXPECT_EQ(gs[0].p_judges, 1);
  EXPECT_EQ(gs[1].cost, 7);
  auto capped = model_of(fixed(20, 0.25, std::nullopt)).guess(DecisionType::place, pq, 0);
  const auto& cs = std::get<OffersAnswer>((*capped)->kind).guesses;
  EXPECT_DOUBLE_EQ(cs[0].secs, std::exp(14.0));
  // Past the minimum, billing rounds up to whole minutes: exp(14) is about 1,202,604 seconds, or
  // 20,043.4 minutes, billed as 20,044 and costing 200,440.
  EXPECT_EQ(cs[0].cost, 10 * std::ceil(std::exp(14.0) / 60));
  EXPECT_NEAR(cs[1].p_judges, 0.25, 1e-12);
  // Only the seconds head: offers keep their own quote.
  pq.offers.clear();
  EXPECT_EQ(*model_of(fixed(1, 0.5, 0.5)).guess(DecisionType::place, pq, 0), std::nullopt);
  // This model has a judged head and no seconds head, so the seconds fall back to the offer's own
  // run_secs of 11.
  auto judged_only = model_of(fixed(std::nullopt, 0.5, std::nullopt));
  pq.offers = {flat};
  EXPECT_DOUBLE_EQ(std::get<OffersAnswer>((*judged_only.guess(DecisionType::place, pq, 0))->kind).guesses[0].secs, 11);
}

TEST(GbmModelTest, HeadsEvaluateByTheirOwnLoss) {
  Gbm g;
  g.heads.judged = constant(Loss::Logistic, 0);
  // The head's own loss decides how its output is read, not the head's role. A squared-loss output
  // isn't a chance by nature, so it is clamped to 0..1, and 1.7 becomes 1.
  g.heads.green = constant(Loss::Squared, 1.7);
  g.heads.secs = constant(Loss::Squared, 20);
  GbmPredictions p = gbm_eval_heads(g, GbmRow{});
  EXPECT_EQ(p.judged, 0.5);
  EXPECT_EQ(p.green, 1.0);
  // The raw output stays 20 here; the limit of 14 is applied by the callers that turn it into
  // seconds or score it.
  EXPECT_EQ(p.ln_secs, 20.0);
  g.heads.green = constant(Loss::Squared, -0.2);
  EXPECT_EQ(gbm_eval_heads(g, GbmRow{}).green, 0.0);
  // Clamping can't repair a NaN, so it is replaced by the undecided 0.5.
  g.heads.green = constant(Loss::Squared, std::nan(""));
  EXPECT_EQ(gbm_eval_heads(g, GbmRow{}).green, 0.5);
  // A split on a feature past the vector sends the walk left.
  Tree t;
  // A row's vector has 78 entries, so feature 80 doesn't exist. The left leaf adds 2.5 and the
  // right one would add -9, so 22.5 shows which way the walk went.
  t.nodes = {Node{80, 0.0, 1, 2, 0}, Node{std::nullopt, 0, 0, 0, 2.5}, Node{std::nullopt, 0, 0, 0, -9}};
  g.heads.secs->trees = {t};
  EXPECT_EQ(gbm_eval_heads(g, GbmRow{}).ln_secs, 22.5);
  // A cycle adds nothing.
  g.heads.secs->trees[0].nodes = {Node{0, 1e300, 1, 1, 0}, Node{0, 1e300, 0, 0, 0}};
  EXPECT_EQ(gbm_eval_heads(g, GbmRow{}).ln_secs, 20.0);
}

TEST(GbmModelTest, ScoresEachRunBeforeLearningIt) {
  // A predicted log seconds of 20 is scored as 14.
  Gbm g = fixed(20, 0.75, 0.25);
  // The run is judged and green, so both targets are 1: the errors are (1 - 0.75)^2 = 0.0625 and
  // (1 - 0.25)^2 = 0.5625.
  gbm_learn(g, fact("check_end", 10'000, run_data(100)));
  EXPECT_EQ(g.score.scored, 1u);
  EXPECT_DOUBLE_EQ(g.score.abs_secs, std::exp(14.0) - 100);
  EXPECT_DOUBLE_EQ(g.score.ln_sq, (14 - std::log(100.0)) * (14 - std::log(100.0)));
  EXPECT_EQ(g.score.briered, 1u);
  EXPECT_NEAR(g.score.brier, 0.0625, 1e-12);
  EXPECT_EQ(g.score.greened, 1u);
  EXPECT_NEAR(g.score.green_brier, 0.5625, 1e-12);
  // An error: judged scored only.
  gbm_learn(g, fact("check_end", 20'000, run_data(100, "error")));
  EXPECT_EQ(g.score.scored, 1u);
  EXPECT_EQ(g.score.briered, 2u);
  EXPECT_EQ(g.score.greened, 1u);
  EXPECT_NEAR(g.score.brier, 0.0625 + 0.5625, 1e-12);
  json s = model_of(g).status();
  EXPECT_NEAR(s["prequential"]["success_brier"].get<double>(), 0.3125, 1e-12);
}

TEST(GbmModelTest, EstimatePicksTheFastestBackendSeen) {
  struct Case {
    double secs;
    double p_green;
    std::string why;
  };
  // The text rounds to whole seconds before splitting off minutes: 59.6 becomes 1m00s, not 60s.
  // The chance 0.734 shows as 73%.
  for (const Case& c : {Case{59.6, 0.734, "acme/web t: 1m00s on k, green 73% [gbm]"},
                        Case{42, 0.5, "acme/web t: 42s on k, green 50% [gbm]"}}) {
    Gbm g = fixed(std::log(c.secs), std::nullopt, c.p_green);
    // Two backends of the same figures: the first in name order stays.
    for (std::string_view b : {"z", "k"})
      history_note_run(g.history, GbmRunNote{"acme/web", "t", b, "", std::nullopt, true, RunEnd::none, Size::large});
    const std::optional<Estimate> e = model_of(g).estimate("acme/web", "t", 0);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->why, c.why);
    EXPECT_EQ(e->model, "gbm");
    EXPECT_EQ(e->backend, "k");
    EXPECT_EQ(e->size, Size::large);
    // The rounding is for the text alone; the estimate itself keeps the 59.6 seconds.
    EXPECT_NEAR(e->duration_secs, c.secs, 1e-9);
    EXPECT_FALSE(e->champion);
    EXPECT_EQ(model_of(g).estimate("acme/web", "other", 0), std::nullopt);
  }
  // Without a seconds head there is no estimate.
  Gbm g = fixed(std::nullopt, 0.5, 0.5);
  // The backend is known here, so the missing estimate comes from the missing seconds head and not
  // from an empty history.
  history_note_run(g.history, GbmRunNote{"acme/web", "t", "k", "", std::nullopt, true, RunEnd::none, std::nullopt});
  EXPECT_EQ(model_of(g).estimate("acme/web", "t", 0), std::nullopt);
}

// On the board: runs whose start was recorded are scored for gbm once it
// has fitted; it answers nothing on a run without one.
TEST(GbmBoard, ItsGuessesAreScoredOnRunsWithARecordedStart) {
  BrainState s = fresh_brain_state(board_models(), side_models());
  uint64_t at = 1'700'000'000;
  for (size_t i = 0; i < 400; ++i) {
    // The first 200 runs have no start fact, so they train the model without being questions it
    // can answer; the fit is in place when the first recorded start arrives.
    const bool started = i >= 200;
    const std::string run = fmt::format("r{}", i);
    const uint64_t secs = 100 + i % 13;
    if (started) {
      core::Fact st = fact("check_start", at, {{"check", "t"}, {"backend", "b"}});
      // Start and end carry the same run name after different prefixes, "usage-start:r200" and
      // "usage:r200", which lets the board match them.
      st.id = "usage-start:" + run;
      fold_fact(s, st);
    }
    // The clock moves by the run's length between the two facts, so the recorded start agrees with
    // the end time minus its seconds. The start must be folded first.
    at += secs;
    core::Fact end = fact("check_end", at, run_data(secs, i % 5 == 0 ? "red" : "green"), fmt::format("c{}", i));
    end.id = "usage:" + run;
    fold_fact(s, end);
    at += 60;
  }
  const json st = board_status(s.board);
  for (const char* q : {"duration", "green"}) {
    ASSERT_TRUE(st[q]["models"].contains("gbm")) << q << ": " << st[q]["models"].dump();
    // The 200 runs with a start, all after the fit at the 200th run; the
    // climatology baseline answers without one.
    EXPECT_EQ(st[q]["models"]["gbm"]["units"], 200) << q;
    EXPECT_GT(st[q]["models"]["clim"]["units"], 300) << q;
  }
}

}  // namespace
}  // namespace halvorix::brain::gbm_test
