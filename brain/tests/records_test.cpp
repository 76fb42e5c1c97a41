// Every record the brain saves reads back what its writer wrote, and refuses
// a wrong shape with its own texts.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "base/json_read.hpp"
#include "brain/baseline.hpp"
#include "brain/bayes.hpp"
#include "brain/evidence.hpp"
#include "brain/head.hpp"
#include "brain/json_text.hpp"
#include "brain/minute_state.hpp"
#include "brain/pers_state.hpp"
#include "brain/pins.hpp"
#include "brain/record_form.hpp"
#include "brain/tests/json_helpers.hpp"
#include "brain/score.hpp"
#include "brain/tests/fact_stream.hpp"
#include "brain/tests/state_samples.hpp"
#include "brain/versus.hpp"

namespace halvorix::brain {
namespace {

using nlohmann::json;

using testing::error_of;
using testing::J;

// Written as a value tree, then as text, then parsed and read back.
template <class T>
T round_trip(const T& r) {
  // Going through real text, and not just the tree, also catches what only printing or parsing
  // would lose, such as float digits, escapes or integer range.
  auto back = form::read_value<T>(J(value_text(form::to_value(r))));
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message());
  // On failure the caller still gets a value to compare, not a dereferenced empty result. The
  // check above has already recorded the failure, even where the record expected is itself the
  // default.
  return back ? *back : T{};
}

TEST(Records, EveryModelStateReadsBackWhatItsWriterWrote) {
  BayesModel bayes;
  BaselineModel baseline;
  // Both models learn from the same seeded stream, which gives states with far more varied content
  // than samples written by hand.
  for (const core::Fact& f : testing::FactStream(11).take(3000)) {
    bayes.learn(f);
    baseline.learn(f);
  }
  const Bayes& b = bayes.state();
  // The round trip of an empty container proves nothing about its entries, so the test stops here
  // if the stream no longer fills these four.
  ASSERT_FALSE(b.cells.empty());
  ASSERT_FALSE(b.decisions.empty());
  ASSERT_FALSE(b.signals.empty());
  ASSERT_FALSE(b.cold.empty());
  EXPECT_EQ(round_trip(b), b);
  // The generic form and the named functions for the Bayes state are separate ways in, and both
  // have to agree on the same shape.
  EXPECT_EQ(*read_bayes_state(J(value_text(write_bayes_state(b)))), b);
  EXPECT_EQ(round_trip(baseline.state()), baseline.state());

  // Filled by hand so that each of the eight members holds something. A new member of Minute
  // should get an entry here as well, or its reader and writer go untested.
  Minute mi;
  mi.learned = Mark{7, "f-7"};
  mi.tally["t"] = MinuteTally{3, 12.5, 1, 1, 0};
  mi.open["acme/web|main"] = MinuteWait{"acme/web", "c1", 100, Who::agent, 2};
  mi.ended.push_back(MinuteEnded{"acme/web|#c2", "acme/web", "c2", 200, Who::human, 0});
  mi.agents["acme/web|main"] = 150;
  mi.agent_actors = {"agent-7", "bot"};
  mi.placed.push_back(MinutePlaced{"d-1", "acme/web", Who::human, {{"a", 1, 2, 3}, {"b", 4, 5, 6}}, 1, 0});
  mi.replay["acme/web|human"] = MinuteReplay{2, 1, {10, 20}, {30, 40}};
  EXPECT_EQ(round_trip(mi), mi);

  const Pers p = testing::sample_pers();
  EXPECT_EQ(round_trip(p), p);
}

TEST(Records, SharedRecordsReadBack) {
  Offer o{"ec2-spot", Size::xlarge, 1 << 30, 45.5, 600, 12345, 16, true, 900, 60, true, Market::spot, 0.25, 310,
          true};
  // The same offer takes three routes: the value tree read directly, the text from the generic
  // form, and the text streamed by offer_write_json. All three must give back an equal record.
  EXPECT_EQ(*read_offer(offer_to_value(o)), o);
  EXPECT_EQ(*read_offer(J(form::text_of(o))), o);
  std::string text;
  TextOut out(text);
  offer_write_json(out, o);
  EXPECT_EQ(*read_offer(J(text)), o);
  Description d{Kind::image, Family::node, 3, 14};
  EXPECT_EQ(*read_description(description_to_value(d)), d);
  EXPECT_EQ(round_trip(Guess{12.5, 300, 0.9}), (Guess{12.5, 300, 0.9}));

  Pair pair;
  // The flag is true for i = 0, 2 and 4 and false for 1 and 3, so the pair has seen both outcomes
  // before it is written.
  for (int i = 0; i < 5; ++i) pair_observe(pair, 2, i % 2 == 0, 1000 + i, {20, 30, 5}, 1.0, 0.5, 1, -1);
  EXPECT_EQ(round_trip(pair), pair);
  Calib c;
  calib_observe(c, 0.3, true);
  EXPECT_EQ(round_trip(c), c);
  DistCalib dc;
  dist_calib_observe(dc, Quantiles{1, 2, 3, 4, 5}, 3.5);
  EXPECT_EQ(round_trip(dc), dc);
  Versus v{3, 1.5, 1.25, 0.1, 0.02};
  EXPECT_EQ(round_trip(v), v);
  // The last member is left empty on purpose of the form: an empty container has to read back as
  // empty too.
  Head h{Mark{5, "f-5"}, Progress{true, 77, 3, 9}, {"baseline@3", "bayes@6"}, {}};
  EXPECT_EQ(round_trip(h), h);
  Coverage cov{{{"check_end", {{19000, 3}, {19001, 4}}}}, {{"check_end.seconds", {{19000, 2}}}}};
  EXPECT_EQ(round_trip(cov), cov);
  Touch t{3, std::nullopt, {1, 7, 30}};
  EXPECT_EQ(round_trip(t), t);
}

TEST(Records, OfferForms) {
  // Takes a size outside the five named ones and a float that JSON cannot hold. The writer does
  // not fail on either: the size comes out as `gpu` and the not-a-number as null.
  Offer o{.backend = "b", .size = static_cast<Size>(7), .run_secs = 2, .interruptions_per_hour = std::nan("")};
  const std::string v = value_text(offer_to_value(o));
  // The tree writer leaves price_unknown out while it is false. The streamed text further down
  // shows it present once it is true.
  EXPECT_EQ(v.find("price_unknown"), std::string::npos);
  EXPECT_NE(v.find(R"("size":"gpu")"), std::string::npos);
  EXPECT_NE(v.find(R"("interruptions_per_hour":null)"), std::string::npos);
  std::string text;
  TextOut out(text);
  offer_write_json(out, Offer{.backend = "b", .price_unknown = true});
  // Streamed text keeps the declaration order of the fields, unlike the tree, which sorts its
  // keys. Floats carry a decimal point even when whole (`0.0`), while integers do not.
  EXPECT_EQ(text,
            R"({"backend":"b","size":"medium","memory":0,"start_latency":0.0,"run_secs":0.0,"cost":0,"vcpus":0,)"
            R"("ephemeral":false,"price_per_min":0,"min_billed_secs":0,"warm":false,"market":"on_demand",)"
            R"("interruptions_per_hour":0.0,"observed_hours":0.0,"price_unknown":true})");
  // A null where a float is due does not read back.
  EXPECT_EQ(read_offer(offer_to_value(o)).error().message(), "invalid type: null, expected f64");
  // Unknown keys are skipped, and the whole number 1 is accepted for the float start_latency.
  auto minimal = read_offer(J(R"({"backend": "b", "size": "small", "start_latency": 1, "run_secs": 2, "cost": 3,
                                  "note": "ignored", "zone": "x"})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, (Offer{.backend = "b", .size = Size::small, .start_latency = 1, .run_secs = 2, .cost = 3}));
  EXPECT_EQ(*read_offer(J(R"(["b", "small", 0, 1, 2, 3])")), *minimal);
  // These are the refusals of the tree form, which have no position because a parsed tree no
  // longer knows its lines and columns. For arrays the reported length is the index of the first
  // required element that is absent: an array of five lacks cost at index 5.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"backend": "b", "size": "small", "start_latency": 1, "run_secs": 2})", "missing field `cost`"},
      {R"({"start_latency": 1, "run_secs": 2, "cost": 3})", "missing field `backend`"},
      {R"({"backend": "b", "size": "small", "start_latency": 1, "run_secs": 2, "cost": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["b", "small", 0, 1, 2])", "invalid length 5, expected struct Offer with 15 elements"},
      {R"(["b", "small", 0])", "invalid length 3, expected struct Offer with 15 elements"},
      {R"({"backend": "b", "size": "small", "start_latency": 1, "run_secs": 2, "cost": 3, "market": "Spot"})",
       "unknown variant `Spot`, expected `on_demand` or `spot`"},
      {R"(7)", "invalid type: integer `7`, expected struct Offer"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(error_of<Offer>(t), want) << t;
  EXPECT_EQ(read_offers(J(R"({})")).error().message(), "invalid type: map, expected a sequence");
  // The index is the field's place in declaration order, the same order the array form uses, from
  // 0 for backend to 14 for the last of the 15 fields. Names are matched with their case.
  EXPECT_EQ(offer_field_index("backend"), 0u);
  EXPECT_EQ(offer_field_index("market"), 11u);
  EXPECT_EQ(offer_field_index("price_unknown"), 14u);
  EXPECT_EQ(offer_field_index("note"), std::nullopt);
  EXPECT_EQ(offer_field_index("Backend"), std::nullopt);

  DecisionJob job;
  job.repo = "acme/web";
  job.lockfiles = {{"Cargo.lock", 9000}};
  job.demand.idle = true;
  // 8589934592 is 2^33, so the memory needed must be kept in more than 32 bits.
  job.demand.need = Need{4, 8589934592};
  const json jv = decision_job_to_value(job);
  // An unset budget_left is written as null and not left out. The key has to exist, because
  // looking up a missing key in a const json object is not allowed.
  EXPECT_TRUE(jv["budget_left"].is_null());
  EXPECT_EQ(value_text(jv["demand"]),
            R"({"disk":0,"idle":true,"memory":0,"need":{"memory":8589934592,"vcpus":4},"secs":0.0,"steady":false,)"
            R"("urgent":false})");
  // With nothing set, `idle` and `need` are left out of the demand altogether; they appear above
  // only because the job sets them.
  EXPECT_EQ(value_text(json_from_demand(Demand{})), R"({"disk":0,"memory":0,"secs":0.0,"steady":false,"urgent":false})");
  // Each lockfile is written as a two-element array of name and number, not as an object.
  EXPECT_EQ(value_text(jv["lockfiles"]), R"([["Cargo.lock",9000]])");
}

TEST(Records, DecisionAndGuessRecords) {
  // The object form and the array form of a description must give the same record, which fixes the
  // element order as kind, family, input, secs.
  EXPECT_EQ(*read_description(J(R"({"kind": "test", "family": "go", "input": 2, "secs": 7})")),
            *read_description(J(R"(["test", "go", 2, 7])")));
  EXPECT_EQ(*read_guess(J("[12.5, 300, 0.9]")), (Guess{12.5, 300, 0.9}));
  EXPECT_EQ(error_of<Guess>("[12.5, 300]"), "invalid length 2, expected struct Guess with 3 elements");
  EXPECT_EQ(error_of<Description>(R"({"kind": "test", "family": "go", "input": 2})"), "missing field `secs`");
  // The tree sorts keys by name, so cost comes first, while the direct text on the next line keeps
  // the declaration order and starts with secs.
  EXPECT_EQ(value_text(json_from_guess(Guess{12.5, 0, 1})), R"({"cost":0.0,"p_judges":1.0,"secs":12.5})");
  EXPECT_EQ(form::text_of(Guess{12.5, 0, 1}), R"({"secs":12.5,"cost":0.0,"p_judges":1.0})");
  EXPECT_EQ(value_text(json_from_guess(Guess{1, std::nan(""), 1})), R"({"cost":null,"p_judges":1.0,"secs":1.0})");
}

TEST(Records, BayesStateShapes) {
  // Together with `runs`, added by the cases below, these are the keys a Bayes object cannot do
  // without. The others fall back to their defaults, so the result equals Bayes{}.
  const std::string required =
      R"("cells": {}, "pooled": {"ss": 0, "df": 0}, "jobs": {}, "ok": {}, "green": {}, "kits": {},
         "value": {}, "decisions": {}, "signals": [])";
  auto b = read_bayes_state(J("{" + required + R"(, "runs": 0})"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, Bayes{});
  EXPECT_EQ(error_of<Bayes>("{" + required + "}"), "missing field `runs`");
  EXPECT_EQ(error_of<Bayes>(R"({"pooled": {"ss": 0, "df": 0}})"), "missing field `cells`");
  // By position, 15 of the 18 elements are enough, since the last three have defaults. One element
  // fewer is refused, as the next case shows.
  const std::string fifteen = R"([null, {}, [0, 0], [0, 0, 0, 0], {}, {}, {}, {}, [{}, {}], {}, {}, {}, [], 0, 0])";
  EXPECT_TRUE(read_bayes_state(J(fifteen)).has_value());
  EXPECT_EQ(error_of<Bayes>(R"([null, {}, [0, 0], [0, 0, 0, 0], {}, {}, {}, {}, [{}, {}], {}, {}, {}, [], 0])"),
            "invalid length 14, expected struct Bayes with 18 elements");
  // The array has three elements but the text says 5: the reader fills positions 3 and 4 with
  // defaults and only stops at position 5, the first that has none. The number is where reading
  // stopped, not how many elements were given.
  EXPECT_EQ(error_of<Bayes>(R"([null, {}, [0, 0]])"), "invalid length 5, expected struct Bayes with 18 elements");
  EXPECT_EQ(error_of<Bayes>("[]"), "invalid length 0, expected struct Bayes with 18 elements");
  // A field that may be absent is still checked when it is present, so a wrong type in it refuses
  // the whole state.
  EXPECT_EQ(error_of<Bayes>("{" + required + R"(, "runs": 0, "fractional": 1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of<Bayes>("{" + required + R"(, "runs": 0, "grain": 2.5})"),
            "invalid type: floating point `2.5`, expected u64");
  // Unknown keys are skipped, which lets a state that carries additional fields still be read.
  EXPECT_TRUE(read_bayes_state(J("{" + required + R"(, "runs": 0, "from_a_newer_writer": [1]})")).has_value());

  // Cells, parts and jobs.
  EXPECT_TRUE(form::read_value<Part>(J(R"({"exact": {"n": 1, "sum": 2, "sumsq": 4}})"))->above.empty());
  EXPECT_EQ(error_of<Part>(R"({"above": {}})"), "missing field `exact`");
  EXPECT_TRUE(form::read_value<Part>(J(R"([[1, 2, 4]])")).has_value());
  EXPECT_EQ(error_of<Part>("[]"), "invalid length 0, expected struct Part with 3 elements");
  // A map key is a string in JSON and is parsed as a number from its own text. That is why this
  // message has a position even though the record comes from a tree; the column counts within the
  // key.
  EXPECT_EQ(error_of<Part>(R"({"exact": [1, 2, 4], "above": {"-1": 1}})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  auto part = form::read_value<Part>(J(R"({"exact": [0, 0, 0], "above": {"4643985272004935680": 1}})"));
  // The keys of `above` are the bit patterns of doubles stored as unsigned integers:
  // 4643985272004935680 is 0x4072C00000000000, which is 300.0. This keeps the key exact, with no
  // decimal rounding.
  EXPECT_EQ(std::bit_cast<double>(part->above.begin()->first), 300.0);
  const std::string mix = R"({"rates": [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]], "memories": [0, 0, 0]})";
  // `shape` may be missing in the object and in the array form, and then takes its default, while
  // `mix` is required.
  EXPECT_EQ(form::read_value<Runs>(J(R"({"by": [], "mix": )" + mix + "}"))->shape, Shape{});
  EXPECT_EQ(error_of<Runs>(R"({"by": []})"), "missing field `mix`");
  EXPECT_EQ(error_of<Runs>(R"({"by": {}, "mix": )" + mix + "}"), "invalid type: map, expected a sequence");
  EXPECT_TRUE(form::read_value<Runs>(J(R"([[], )" + mix + "]")).has_value());
  EXPECT_FALSE(form::read_value<JobState>(J("{}"))->desc.has_value());
  EXPECT_FALSE(form::read_value<JobState>(J("[]"))->desc.has_value());

  // Shapes, the pooled spread, mixtures and greens.
  auto shape = form::read_value<Shape>(J(R"({"done": {"-3": 2, "0": 1.5}, "stopped": {}})"));
  // Bin keys are signed and may come in any order of the text; the map holds them sorted, -3
  // before 0.
  EXPECT_EQ(shape->done, (BinCounts{{-3, 2.0}, {0, 1.5}}));
  EXPECT_EQ(*form::read_value<Shape>(J("[{}, {}]")), Shape{});
  EXPECT_EQ(error_of<Shape>(R"({"done": {}})"), "missing field `stopped`");
  EXPECT_EQ(error_of<Shape>(R"({"done": {"1.5": 1}, "stopped": {}})"),
            "invalid type: floating point `1.5`, expected i64 at line 1 column 3");
  EXPECT_EQ(*form::read_value<Pooled>(J(R"({"ss": 3, "df": 2})")), (Pooled{3, 2}));
  EXPECT_EQ(error_of<Pooled>(R"({"ss": 3})"), "missing field `df`");
  // The sample text spells out the default Mix, which has three rows of four rates and three
  // memories.
  EXPECT_EQ(*form::read_value<Mix>(J(mix)), Mix{});
  EXPECT_EQ(error_of<Mix>(R"({"rates": [1, 2], "memories": []})"), "invalid type: integer `1`, expected a sequence");
  EXPECT_EQ(error_of<Greens>(R"({"by": [[1]], "mix": )" + mix + "}"),
            "invalid length 1, expected struct Beta with 2 elements");
  // The reader does not check how many rates or memories there are: empty lists are kept as empty
  // and not filled up to the default's three.
  auto greens = form::read_value<Greens>(J(R"([[], {"rates": [], "memories": []}])"));
  EXPECT_TRUE(greens->by.empty());
  EXPECT_TRUE(greens->mix.rates.empty());

  // Decisions, kits and values.
  EXPECT_EQ(*form::read_value<Kit>(J(R"({"size": "large"})")), (Kit{.size = Size::large}));
  EXPECT_EQ(form::read_value<Kit>(J(R"({"size": {"gpu": null}})"))->size, Size::gpu);
  EXPECT_EQ(*form::read_value<Kit>(J(R"(["small"])")), (Kit{.size = Size::small}));
  EXPECT_EQ(error_of<Kit>(R"({"ephemeral": true})"), "missing field `size`");
  EXPECT_EQ(error_of<Kit>(R"({"size": "huge"})"),
            "unknown variant `huge`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`");
  EXPECT_EQ(error_of<Kit>(R"({"size": "small", "price_per_min": 1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(error_of<Seen>(R"({"backend": "b", "secs": 2, "cost": 3})"), "missing field `wait`");
  EXPECT_TRUE(form::read_value<BayesDecided>(J(R"({"at": 1, "repo": "r", "project": "", "acted": 0, "seen": []})")));
  // 4294967296 is 2^32, one past the largest u32, and is refused rather than wrapped to 0. The
  // largest value itself is accepted below.
  EXPECT_EQ(error_of<Value>(R"({"belief": {"mean": 2.3, "var": 1}, "signals": 4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_TRUE(form::read_value<Value>(J(R"({"belief": {"mean": 2.3, "var": 1}, "signals": 4294967295})")));

  // Distribution summaries and spreads.
  EXPECT_EQ(*form::read_value<Normal>(J(R"({"mean": 0, "var": 1})")), *form::read_value<Normal>(J("[0, 1]")));
  EXPECT_TRUE(form::read_value<Beta>(J(R"({"a": 1, "b": 1, "n": 3})")));
  EXPECT_EQ(error_of<Beta>(R"({"b": 1})"), "missing field `a`");
  EXPECT_EQ(error_of<Stats>(R"({"n": 1, "sumsq": 1})"), "missing field `sum`");
  EXPECT_EQ(error_of<Beta>("[1]"), "invalid length 1, expected struct Beta with 2 elements");
  // Too many elements get a different text from too few: it names the length found but asks only
  // for fewer elements, without naming the struct.
  EXPECT_EQ(error_of<Stats>("[1, 2, 3, 4]"), "invalid length 4, expected fewer elements in array");
  // Reading checks types, not meaning: a negative variance is taken over as it stands, so code
  // that uses the record cannot rely on the reader to have ruled it out.
  EXPECT_EQ(form::read_value<Normal>(J(R"({"mean": 0, "var": -1})"))->var, -1);
  EXPECT_EQ(error_of<Normal>("5"), "invalid type: integer `5`, expected struct Normal");
  EXPECT_EQ(error_of<Beta>(R"("x")"), "invalid type: string \"x\", expected struct Beta");
  EXPECT_EQ(error_of<Stats>("null"), "invalid type: null, expected struct Stats");
  // A float written as null because it was not finite does not read back,
  // and the record holding it fails whole.
  EXPECT_EQ(error_of<Normal>(R"({"mean": 0, "var": null})"), "invalid type: null, expected f64");
  EXPECT_EQ(error_of<Value>(R"({"belief": [null, 1], "signals": 1})"), "invalid type: null, expected f64");
  EXPECT_EQ(*read_spreads(J(R"({"cells": 3, "e": -1.5, "ee": 2.25, "t": 0.9})")),
            *read_spreads(J("[3, -1.5, 2.25, 0.9]")));
  EXPECT_EQ(error_of<Spreads>("[3, -1.5, 2.25]"), "invalid length 3, expected struct Spreads with 4 elements");
  EXPECT_EQ(error_of<Spreads>(R"({"cells": 3, "e": 0, "ee": 0})"), "missing field `t`");
  // Fields are checked as they are met, so the wrong type of `e` is reported before the absent
  // `ee` and `t` are noticed.
  EXPECT_EQ(error_of<Spreads>(R"({"cells": 3, "e": "x"})"), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(error_of<Spreads>(R"({"cells": 3, "e": 0, "ee": 0, "t": null})"), "invalid type: null, expected f64");
  EXPECT_EQ(error_of<Spreads>("5"), "invalid type: integer `5`, expected struct Spreads");
  EXPECT_EQ(value_text(spreads_to_value(Spreads{3, std::nan(""), 0.5, -1})), R"({"cells":3.0,"e":null,"ee":0.5,"t":-1.0})");
}

TEST(Records, MinutePersAndBaselineShapes) {
  // Six of Minute's eight fields. The other two, `learned` and `agent_actors`, may be absent, and
  // `learned` may also be null.
  const std::string six = R"("tally": {}, "open": {}, "ended": [], "agents": {}, "placed": [], "replay": {})";
  auto m = minute_state_from_json(J("{" + six + "}"));
  EXPECT_EQ(*m, Minute{});
  EXPECT_EQ(*minute_state_from_json(J(R"({"learned": null, )" + six + "}")), Minute{});
  EXPECT_EQ(error_of<Minute>(R"({"tally": {}, "ended": [], "agents": {}, "placed": [], "replay": {}})"),
            "missing field `open`");
  EXPECT_EQ(error_of<Minute>("[null, {}, {}, [], {}]"), "invalid length 6, expected struct Minute with 8 elements");
  // Five and six elements both report length 6. With five, agent_actors at index 5 takes its
  // default and reading stops at placed, index 6; with six, agent_actors is given and placed is
  // again the first one absent.
  EXPECT_EQ(error_of<Minute>("[null, {}, {}, [], {}, []]"),
            "invalid length 6, expected struct Minute with 8 elements");
  EXPECT_EQ(error_of<Minute>("[null, {}, {}, [], {}, [], []]"),
            "invalid length 7, expected struct Minute with 8 elements");
  // The actors are read into a set, so the repeated `a` collapses without an error and the order
  // in the text does not matter.
  EXPECT_EQ(form::read_value<Minute>(J(R"({"agent_actors": ["b", "a", "a"], )" + six + "}"))->agent_actors,
            (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(error_of<MinuteTally>(R"({"waits": 2.5, "minutes": 1, "repushed": 0, "prioritized": 0, "abandoned": 0})"),
            "invalid type: floating point `2.5`, expected u64");
  // Each integer is checked against the width of its own field: 256 is one past the largest u8.
  EXPECT_EQ(error_of<MinuteWait>(R"({"repo": "r", "head": "h", "since": 1, "who": "human", "band": 256})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of<MinutePlaced>(R"({"decision": "d", "repo": "r", "who": "human", "arms": [], "fixed": -1,
                                      "learned": 0})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error_of<Who>(R"("robot")"), "unknown variant `robot`, expected `human` or `agent`");

  const std::string eight =
      R"("cells": {}, "checks": {}, "repos": {}, "heads": {}, "prev": {}, "order": [], "outcomes": {})";
  // Without `seen` this object is refused; the next case adds it as an empty list and gets the
  // default state.
  EXPECT_EQ(error_of<Pers>("{" + eight + "}"), "missing field `seen`");
  EXPECT_EQ(*pers_state_from_json(J("{" + eight + R"(, "seen": []})")), Pers{});
  // The entries of `seen` keep the order of the text, so the first one written is again at the
  // front.
  EXPECT_EQ(pers_state_from_json(J("{" + eight + R"(, "seen": ["a", "b"]})"))->seen.front(), "a");
  EXPECT_EQ(error_of<BaselineCheck>(R"({"secs": []})"), "missing field `green`");
  auto check25 = form::read_value<BaselineCheck>(J(
      R"({"secs": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25], "green": []})"));
  // All 25 values are kept: the reader sets no limit of its own on the length of `secs`.
  EXPECT_EQ(check25->secs.size(), 25u);
  EXPECT_EQ(*baseline_state_from_json(J("[{}]")), Baseline{});
  EXPECT_EQ(baseline_state_from_json(J("[]")).error().message(),
            "invalid length 0, expected struct Baseline with 1 element");
  EXPECT_EQ(baseline_state_from_json(J("5")).error().message(), "invalid type: integer `5`, expected struct Baseline");
  // A wrong entry inside the map refuses the whole state, and the text calls the entry type
  // `Check`, not by its C++ name.
  EXPECT_EQ(baseline_state_from_json(J(R"({"checks": {"r/c": 1}})")).error().message(),
            "invalid type: integer `1`, expected struct Check");
  EXPECT_EQ(baseline_state_from_json(J("{}")).error().message(), "missing field `checks`");
}

TEST(Records, PinsFile) {
  // An empty list stays on one line as `[]`, while a filled one is spread over indented lines as
  // shown below.
  EXPECT_EQ(pins_text(Pins{}), "{\n  \"pins\": []\n}");
  Pins p{{Pin{"place", "acme", "a \"quoted\"\nreason", "ann", 1700000000}, Pin{"green", "zeta", "w", "bob", 1}}};
  const std::string text = pins_text(p);
  // The file form is indented by two spaces per level and keeps the declaration order of the
  // fields. Quotes and line breaks inside a reason are escaped, so each reason stays on one line
  // of the file.
  EXPECT_EQ(text,
            "{\n  \"pins\": [\n    {\n      \"question\": \"place\",\n      \"tenant\": \"acme\",\n"
            "      \"why\": \"a \\\"quoted\\\"\\nreason\",\n      \"who\": \"ann\",\n      \"at\": 1700000000\n    },\n"
            "    {\n      \"question\": \"green\",\n      \"tenant\": \"zeta\",\n      \"why\": \"w\",\n"
            "      \"who\": \"bob\",\n      \"at\": 1\n    }\n  ]\n}");
  EXPECT_EQ(*read_pins_text(text), p);
  // Takes the error without checking that there is one, so it may only be called with texts that
  // must be refused.
  auto err = [](std::string_view t) { return read_pins_text(t).error().message(); };
  EXPECT_EQ(err("{}"), "missing field `pins` at line 1 column 2");
  EXPECT_TRUE(err(R"({"pins": [{"question": "place", "tenant": "a", "who": "w", "at": 1}]})")
                  .starts_with("missing field `why`"));
  // Here a repeated key is refused, because the pins are read straight from the text. A record
  // read from a parsed tree would just see the later value.
  EXPECT_TRUE(err(R"({"pins": [{"question": "place", "tenant": "a", "tenant": "b", "why": "x", "who": "w", "at": 1}]})")
                  .starts_with("duplicate field `tenant`"));
  EXPECT_TRUE(err(R"({"pins": [["place", "a", "x", "w"]]})")
                  .starts_with("invalid length 4, expected struct Pin with 5 elements"));
  // The pin itself is complete, so the comma before the closing bracket is the only reason for the
  // refusal.
  EXPECT_TRUE(err(R"({"pins": [{"question": "q", "tenant": "t", "why": "w", "who": "o", "at": 1},]})").starts_with("trailing comma"));
  EXPECT_TRUE(err(R"({"pins": [])").starts_with("EOF while parsing an object"));
  EXPECT_TRUE(read_pins_text(R"({"pins": [  ]})")->pins.empty());
  // The tree form of a single pin sorts its keys and has no indentation, so it differs from the
  // layout of the file.
  EXPECT_EQ(value_text(pin_to_value(p.pins[1])), R"({"at":1,"question":"green","tenant":"zeta","who":"bob","why":"w"})");
}

}  // namespace
}  // namespace halvorix::brain
