// Every record of the bayes, minute, persistence and baseline states: read
// back from the value its writer gave, from its compact text and from the
// array of its fields; refused with its own texts when the value is of
// another kind, too short or too long; and never brought down by garbage.

#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "brain/baseline.hpp"
#include "brain/bayes.hpp"
#include "brain/clim.hpp"
#include "brain/json_text.hpp"
#include "brain/minute_state.hpp"
#include "brain/pers_state.hpp"
#include "brain/record_form.hpp"
#include "brain/seed.hpp"
#include "brain/tests/fact_stream.hpp"
#include "brain/tests/json_helpers.hpp"
#include "brain/tests/random_json.hpp"
#include "brain/tests/state_samples.hpp"

namespace halvorix::brain::state_records_test {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::J;

// The fields of a record's value in declared order: its array form.
template <class T>
json as_field_array(const T& r) {
  const json obj = form::to_value(r);
  json arr = json::array();
  // The object sorts its keys by bytes, so the walk goes over the declared keys instead and looks
  // each one up. `at` throws when the writer left a field out, so a field missing from the written
  // value cannot pass unnoticed.
  base::for_each_key<T>([&](const auto& k) { arr.push_back(obj.at(std::string(k.name))); });
  return arr;
}

// Folds a read into one string: the marker "(read)" on success, the reader's own message
// otherwise. One column of expected texts can then hold both outcomes, and the type T stays out of
// the tables.
template <class T>
std::string read_error(json v) {
  auto r = form::read_value<T>(std::move(v));
  return r ? "(read)" : r.error().message();
}

// One record type: a sample with every collection filled, its name, its
// field count, and what `[]` and `{}` give.
struct RecordCase {
  // The name the reader prints after "expected struct". It can differ from the C++ type:
  // BayesDecided goes by Decided and PersLast by Last.
  std::string name;
  // Also gives the refusal of an array that is too long: a record of 3 fields handed 4 elements
  // must answer "invalid length 4".
  size_t fields = 0;
  // An array can be refused where an object reads, so the two are kept apart. Last refuses `[]`
  // but takes `{}`, as its two fields may be absent by key but not by position.
  std::string empty_array;
  std::string empty_object;
  std::function<void(const std::string&)> check;  // the shape checks below
  // Hides the record type behind a plain function, so readers of different types fit in one vector
  // and one loop can feed them the same values.
  std::function<std::string(json)> read;          // the record's reader, its error or "(read)"
  json sample;
};

// Binds the type T into two closures, one for the fixed shape checks and one for reading any
// value. The sample is copied into the first and written out as JSON for the case itself, so the
// case does not depend on the state the sample came from.
template <class T>
RecordCase record_case(std::string name, size_t fields, const T& sample, std::string empty_array,
                       std::string empty_object) {
  // The name is copied here, not moved, because the lambda below captures it as well. `check`
  // starts out null and is set right after, since it needs the same arguments.
  RecordCase c{name, fields, std::move(empty_array), std::move(empty_object), nullptr,
               [](json v) { return read_error<T>(std::move(v)); }, form::to_value(sample)};
  c.check = [sample, name, fields](const std::string& where) {
    // The same expectations run for each record type, so without this trace a failure would not
    // tell which record it belongs to.
    SCOPED_TRACE(where);
    // Written, read back: from the value, its text, the compact text in
    // field order, and the array of the fields.
    EXPECT_EQ(*form::read_value<T>(form::to_value(sample)), sample);
    // This text has its keys in byte order, while the text on the next line comes straight from
    // the record in field order. Both have to parse to the same record, so the order of keys
    // carries no meaning.
    EXPECT_EQ(*form::read_value<T>(J(value_text(form::to_value(sample)))), sample);
    EXPECT_EQ(*form::read_value<T>(J(form::text_of(sample))), sample);
    json arr = as_field_array(sample);
    EXPECT_EQ(*form::read_value<T>(json(arr)), sample);
    // The elements before the added null are a valid record, so the length is the only thing left
    // to refuse.
    arr.push_back(nullptr);
    EXPECT_EQ(read_error<T>(arr), fmt::format("invalid length {}, expected fewer elements in array", fields + 1));
    // Any other kind of value is no record of this type.
    const std::string s = "struct " + name;
    // The refusal quotes the value it met, by kind: integers keep their sign, floats their decimal
    // point, and strings come in quotes with inner quotes escaped.
    EXPECT_EQ(read_error<T>(json(5)), "invalid type: integer `5`, expected " + s);
    EXPECT_EQ(read_error<T>(json(-2)), "invalid type: integer `-2`, expected " + s);
    EXPECT_EQ(read_error<T>(json(2.5)), "invalid type: floating point `2.5`, expected " + s);
    EXPECT_EQ(read_error<T>(json("a\"b")), "invalid type: string \"a\\\"b\", expected " + s);
    EXPECT_EQ(read_error<T>(json(true)), "invalid type: boolean `true`, expected " + s);
    EXPECT_EQ(read_error<T>(json(nullptr)), "invalid type: null, expected " + s);
    // A key of no field is skipped unread.
    json extra = form::to_value(sample);
    // A state that carries more keys than this reader knows still has to load, whatever is nested
    // under the unknown key.
    extra["zz_newer"] = json::parse(R"([1, {"q": null}])");
    EXPECT_EQ(*form::read_value<T>(std::move(extra)), sample);
  };
  return c;
}

// One state of each kind. `record_cases` copies what it needs out of these, so they only have to
// live until it returns.
struct Samples {
  Bayes bayes;
  Minute minute;
  Pers pers;
  Baseline baseline;
  Clim clim;
};

// Builds the bayes, baseline and clim states by letting their models learn the same facts, and
// fills the minute and persistence states with fixed values. The hand-made values need not agree
// with each other, because only their shape is under test.
Samples make_samples(size_t facts) {
  {
    Samples out;
    BayesModel bayes;
    BaselineModel baseline;
    ClimModel clim;
    for (const core::Fact& f : testing::FactStream(11).take(facts)) {
      bayes.learn(f);
      baseline.learn(f);
      clim.learn(f);
    }
    out.clim = clim.state();
    out.bayes = bayes.state();
    out.baseline = baseline.state();
    // Each map and list gets at least one entry, since an empty one would round-trip without its
    // element reader ever running. The two ended waits differ in `who`, so both variants are
    // written and read, and the numbers mix whole and fractional values.
    Minute& mi = out.minute;
    mi.learned = Mark{7, "f-7"};
    mi.tally["t"] = MinuteTally{3, 12.5, 1, 1, 2};
    mi.tally["r:acme/web"] = MinuteTally{1, 4, 0, 0, 1};
    mi.open["acme/web|main"] = MinuteWait{"acme/web", "c1", 100, Who::agent, 2};
    mi.ended.push_back(MinuteEnded{"acme/web|#c2", "acme/web", "c2", 200, Who::human, 0});
    mi.ended.push_back(MinuteEnded{"acme/web|#c3", "acme/web", "c3", 300, Who::agent, 3});
    mi.agents["acme/web|main"] = 150;
    mi.agent_actors = {"agent-7", "bot"};
    mi.placed.push_back(MinutePlaced{"d-1", "acme/web", Who::human, {{"a", 1, 2, 3}, {"b", 4.5, 5, 6e6}}, 1, 0});
    mi.replay["acme/web|human"] = MinuteReplay{2, 1, {10, 20}, {30.25, 40}};
    out.pers = testing::sample_pers();
    return out;
  }
}

// Learned from a stream long enough to fill every map of the bayes state.
const Samples& samples() {
  // Built on first use and then shared. The tests only read it, so the learning is paid for once
  // and no test can change what another one sees.
  static const Samples s = make_samples(3000);
  return s;
}

// Returns a reference into the map, so the map has to outlive the result. The expectation only
// reports an empty map and does not stop the call, because a gtest ASSERT cannot be used in a
// function that returns a value. Callers must therefore pass a map that has entries.
template <class M>
const typename M::mapped_type& first_of(const M& m) {
  EXPECT_FALSE(m.empty());
  return m.begin()->second;
}

// One row for each record type, nested ones included. The text for `{}` names the first required
// field in declared order: Bayes and Minute both begin with `learned`, which may be absent, so
// they report `cells` and `tally` instead. JobState reads from both empty forms because its single
// field has a default.
std::vector<RecordCase> record_cases(const Samples& s) {
  const Bayes& b = s.bayes;
  // Starts from the first cell and moves on to any cell that has entries in both `above` and the
  // done shape, the last match winning. A cell with those empty would leave their readers
  // untested. If none qualifies, the first one stays.
  const Runs* runs = &first_of(b.cells);
  for (const auto& [k, r] : b.cells)
    if (!r.by[0].above.empty() && !r.shape.done.empty()) runs = &r;
  const BayesDecided& decided = first_of(b.decisions);
  // A stream may leave the value map empty, and then a hand-made value stands in so that the Value
  // and Normal rows still have a sample. The conditional yields a copy in both cases, so nothing
  // here refers into the map.
  const Value value = b.value.empty() ? Value{Normal{2.3, 0.5}, 3} : first_of(b.value);
  const MinutePlaced& placed = s.minute.placed.front();
  return {
      record_case("Bayes", 18, b, "invalid length 0, expected struct Bayes with 18 elements", "missing field `cells`"),
      record_case("Runs", 3, *runs, "invalid length 0, expected struct Runs with 3 elements", "missing field `by`"),
      record_case("Part", 3, runs->by[0], "invalid length 0, expected struct Part with 3 elements",
                  "missing field `exact`"),
      record_case("JobState", 1, first_of(b.jobs), "(read)", "(read)"),
      record_case("Shape", 2, b.shape, "invalid length 0, expected struct Shape with 2 elements",
                  "missing field `done`"),
      record_case("Pooled", 2, b.pooled, "invalid length 0, expected struct Pooled with 2 elements",
                  "missing field `ss`"),
      record_case("Mix", 2, runs->mix, "invalid length 0, expected struct Mix with 2 elements",
                  "missing field `rates`"),
      record_case("Greens", 2, first_of(b.green), "invalid length 0, expected struct Greens with 2 elements",
                  "missing field `by`"),
      record_case("Decided", 5, decided, "invalid length 0, expected struct Decided with 5 elements",
                  "missing field `at`"),
      record_case("Seen", 5, decided.seen.at(0), "invalid length 0, expected struct Seen with 5 elements",
                  "missing field `backend`"),
      record_case("Value", 2, value, "invalid length 0, expected struct Value with 2 elements",
                  "missing field `belief`"),
      record_case("Kit", 6, first_of(b.kits), "invalid length 0, expected struct Kit with 6 elements",
                  "missing field `size`"),
      record_case("Stats", 3, first_of(b.cold), "invalid length 0, expected struct Stats with 3 elements",
                  "missing field `n`"),
      record_case("Normal", 2, value.belief, "invalid length 0, expected struct Normal with 2 elements",
                  "missing field `mean`"),
      record_case("Beta", 2, first_of(b.ok), "invalid length 0, expected struct Beta with 2 elements",
                  "missing field `a`"),
      record_case("Minute", 8, s.minute, "invalid length 0, expected struct Minute with 8 elements",
                  "missing field `tally`"),
      record_case("Tally", 5, first_of(s.minute.tally), "invalid length 0, expected struct Tally with 5 elements",
                  "missing field `waits`"),
      record_case("Wait", 5, first_of(s.minute.open), "invalid length 0, expected struct Wait with 5 elements",
                  "missing field `repo`"),
      record_case("Ended", 6, s.minute.ended.back(), "invalid length 0, expected struct Ended with 6 elements",
                  "missing field `key`"),
      record_case("Placed", 6, placed, "invalid length 0, expected struct Placed with 6 elements",
                  "missing field `decision`"),
      record_case("Arm", 4, placed.arms.back(), "invalid length 0, expected struct Arm with 4 elements",
                  "missing field `backend`"),
      record_case("Replay", 4, first_of(s.minute.replay), "invalid length 0, expected struct Replay with 4 elements",
                  "missing field `decisions`"),
      record_case("Spend", 2, first_of(s.minute.replay).learned,
                  "invalid length 0, expected struct Spend with 2 elements", "missing field `micro`"),
      record_case("Pers", 8, s.pers, "invalid length 0, expected struct Pers with 8 elements",
                  "missing field `cells`"),
      record_case("Last", 2, first_of(s.pers.cells), "invalid length 0, expected struct Last with 2 elements",
                  "(read)"),
      record_case("Baseline", 1, s.baseline, "invalid length 0, expected struct Baseline with 1 element",
                  "missing field `checks`"),
      record_case("Check", 2, first_of(s.baseline.checks), "invalid length 0, expected struct Check with 2 elements",
                  "missing field `secs`"),
      record_case("Clim", 3, s.clim, "invalid length 0, expected struct Clim with 3 elements",
                  "missing field `cells`"),
      record_case("Level", 2, first_of(s.clim.cells), "invalid length 0, expected struct Level with 2 elements",
                  "missing field `runs`"),
  };
}

TEST(StateRecords, EveryRecordReadsBackWhatItsWriterWroteAndRefusesOtherShapes) {
  const Bayes& b = samples().bayes;
  // These have to come before `record_cases`, which takes the first entry of the maps. ASSERT
  // leaves the test at once, where EXPECT would go on and dereference an empty map.
  ASSERT_FALSE(b.cells.empty());
  ASSERT_FALSE(b.decisions.empty());
  ASSERT_FALSE(b.kits.empty());
  ASSERT_FALSE(b.green.empty());
  ASSERT_FALSE(b.cold.empty());
  ASSERT_FALSE(b.signals.empty());
  ASSERT_FALSE(samples().baseline.checks.empty());
  for (const RecordCase& c : record_cases(samples())) {
    c.check(c.name);
    EXPECT_EQ(c.read(json::array()), c.empty_array) << c.name;
    EXPECT_EQ(c.read(json::object()), c.empty_object) << c.name;
  }
  // The models' own load of what their save wrote, and the text the bayes
  // model keeps between saves.
  BayesModel bayes;
  // The state goes through the writer and back into a fresh model, so whatever the model holds
  // afterwards came from the saved value alone.
  ASSERT_TRUE(bayes.load_state(write_bayes_state(b)).has_value());
  EXPECT_EQ(bayes.state(), b);
  std::string kept;
  // The text written directly has to match, byte for byte, the text of the value the writer
  // builds. The two are then interchangeable, and the ordinary reader takes either.
  ASSERT_TRUE(bayes.write_state_text(kept).has_value());
  EXPECT_EQ(kept, value_text(write_bayes_state(b)));
  EXPECT_EQ(*read_bayes_state(J(kept)), b);
  BaselineModel baseline;
  // The save of a model that has learned nothing must load too. The sample is then loaded into the
  // same model, and the state has to equal the sample exactly, with nothing left over from the
  // first load.
  ASSERT_TRUE(baseline.load_state(*BaselineModel().save_state()).has_value());
  ASSERT_TRUE(baseline.load_state(baseline_state_to_json(samples().baseline)).has_value());
  EXPECT_EQ(baseline.state(), samples().baseline);
  EXPECT_EQ(*minute_state_from_json(minute_state_to_json(samples().minute)), samples().minute);
  EXPECT_EQ(*pers_state_from_json(pers_state_to_json(samples().pers)), samples().pers);
  // Each saved state is an object with every key, in byte order.
  EXPECT_EQ(value_text(write_bayes_state(Bayes{})),
            R"({"cells":{},"censored":0,"cold":{},"decisions":{},"fractional":false,"grain":0,"green":{},)"
            R"("jobs":{},"kits":{},"learned":null,"ok":{},"pooled":{"df":0.0,"ss":0.0},"pruned":0,"runs":0,)"
            R"("shape":{"done":{},"stopped":{}},"signals":[],"spreads":{"cells":0.0,"e":0.0,"ee":0.0,"t":0.0},)"
            R"("value":{}})");
  EXPECT_EQ(value_text(pers_state_to_json(Pers{})),
            R"({"cells":{},"checks":{},"heads":{},"order":[],"outcomes":{},"prev":{},"repos":{},"seen":[]})");
  // An absent measurement is written as an explicit null, not left out, so the set of keys in a
  // saved record does not depend on its contents.
  EXPECT_NE(value_text(pers_state_to_json(samples().pers)).find(R"("checks":{"r|c":{"green":false,"secs":null}})"),
            std::string::npos);
  // A whole number in a float field keeps its decimal point, so 2 is written as 2.0, while the
  // counters in the empty bayes state above are written as plain 0.
  EXPECT_EQ(value_text(baseline_state_to_json(Baseline{{{"r/c", BaselineCheck{{1.5, 2}, {true, false}}}}})),
            R"({"checks":{"r/c":{"green":[true,false],"secs":[1.5,2.0]}}})");
  EXPECT_EQ(value_text(minute_state_to_json(Minute{})),
            R"({"agent_actors":[],"agents":{},"ended":[],"learned":null,"open":{},"placed":[],"replay":{},)"
            R"("tally":{}})");
  // A sum that overflowed is written as null, and does not read back.
  const Stats inf{1, INFINITY, 1};
  EXPECT_EQ(value_text(form::to_value(inf)), R"({"n":1.0,"sum":null,"sumsq":1.0})");
  // An optional field would take this null as absent, but `sum` is a plain float and refuses it,
  // so the overflow shows up as a failed read and not as a zero.
  EXPECT_EQ(error_of<Stats>(value_text(form::to_value(inf))), "invalid type: null, expected f64");
}

TEST(StateRecords, BayesRecordsTakeTheirDefaultsAndRefuseWithTheirTexts) {
  const std::string required =
      R"("cells": {}, "pooled": {"ss": 0, "df": 0}, "jobs": {}, "ok": {}, "green": {}, "kits": {},
         "value": {}, "decisions": {}, "signals": [])";
  // The added text may name a key that `required` already has. The parser keeps the last of two
  // equal keys, so `"signals": [3]` replaces the empty list before it and each case alters one
  // field of an otherwise valid state.
  auto bayes = [&](std::string more) { return "{" + required + R"(, "runs": 0)" + more + "}"; };
  // Four pairs go in, out of order and with [3, "a"] twice. Three come out, sorted by number and
  // then by text, so a repeated pair is merged and not refused.
  const auto sig = form::read_value<Bayes>(J(bayes(R"(, "signals": [[3, "a"], [1, "b"], [3, "a"], [1, "a"]])")));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->signals, (std::set<std::pair<uint64_t, std::string>>{{1, "a"}, {1, "b"}, {3, "a"}}));
  // Each text is valid up to the one fault it names. The bin key 9223372036854775808 is 2^63, one
  // more than an i64 holds. The position in its message counts inside the key, which is parsed as
  // a text of its own: column 19 is its last digit. The missing-field cases leave out one required
  // field after another, and the first gap in declared order is the one reported.
  const std::vector<std::pair<std::string, std::string>> cases{
      {bayes(R"(, "signals": [["a", 3]])"), "invalid type: string \"a\", expected u64"},
      {bayes(R"(, "signals": {})"), "invalid type: map, expected a sequence"},
      {bayes(R"(, "signals": [3])"), "invalid type: integer `3`, expected a tuple of size 2"},
      {bayes(R"(, "signals": [[3]])"), "invalid length 1, expected a tuple of size 2"},
      {bayes(R"(, "signals": [[3, "a", 1]])"), "invalid length 3, expected fewer elements in array"},
      {bayes(R"(, "cells": [])"), "invalid type: sequence, expected a map"},
      {bayes(R"(, "learned": 5)"), "invalid type: integer `5`, expected struct Mark"},
      {bayes(R"(, "pruned": -1)"), "invalid value: integer `-1`, expected u64"},
      {bayes(R"(, "censored": 1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {bayes(R"(, "fractional": "true")"), "invalid type: string \"true\", expected a boolean"},
      {bayes(R"(, "kits": {"b": {"size": "huge"}})"),
       "unknown variant `huge`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`"},
      {bayes(R"(, "shape": {"done": {"9223372036854775808": 1}, "stopped": {}})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {bayes(R"(, "shape": {"done": {"x": 1}, "stopped": {}})"), "invalid value: expected key to be a number in quotes"},
      {R"({"pooled": {"ss": 0, "df": 0}, "jobs": {}})", "missing field `cells`"},
      {R"({"cells": {}, "jobs": {}, "ok": {}})", "missing field `pooled`"},
      {R"({"cells": {}, "pooled": [0, 0], "ok": {}})", "missing field `jobs`"},
      {R"({"cells": {}, "pooled": [0, 0], "jobs": {}, "green": {}})", "missing field `ok`"},
      {R"({"cells": {}, "pooled": [0, 0], "jobs": {}, "ok": {}, "kits": {}})", "missing field `green`"},
      {R"({"cells": {}, "pooled": [0, 0], "jobs": {}, "ok": {}, "green": {}, "value": {}})", "missing field `kits`"},
      {R"({"cells": {}, "pooled": [0, 0], "jobs": {}, "ok": {}, "green": {}, "kits": {}, "decisions": {}})",
       "missing field `value`"},
      {R"({"cells": {}, "pooled": [0, 0], "jobs": {}, "ok": {}, "green": {}, "kits": {}, "value": {}, "signals": []})",
       "missing field `decisions`"},
      {R"({"cells": {}, "pooled": [0, 0], "jobs": {}, "ok": {}, "green": {}, "kits": {}, "value": {},
           "decisions": {}, "runs": 0})",
       "missing field `signals`"},
      // The key that sorts first is read first: a wrong `cells` before a missing `runs`.
      {R"({"cells": 1})", "invalid type: integer `1`, expected a map"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of<Bayes>(text), want) << text;
  // The array form has no keys to leave out, so all 18 places are given, even those an object may
  // omit. The leading null is `learned`, which reads as absent.
  EXPECT_FALSE(form::read_value<Bayes>(J(R"([null, {}, [0, 0], [0, 0, 0, 0], {}, {}, {}, {}, {"done": {}, "stopped": {}},
                                             {}, {}, {}, [], 0, 0, 0, 0, false])"))
                   ->learned.has_value());

  // Decisions, offers seen, values and kits.
  EXPECT_EQ(*form::read_value<Seen>(J(R"({"backend": "b", "wait": 1, "secs": 2, "cost": 3})")), (Seen{"b", 1, 0, 2, 3}));
  // Two elements are given, yet the length reported is 3. The third field has a default and is
  // filled in, so the first place that cannot be filled is index 3, and that index is what the
  // message carries.
  EXPECT_EQ(error_of<Seen>(R"(["b", 1])"), "invalid length 3, expected struct Seen with 5 elements");
  EXPECT_EQ(error_of<Seen>(R"({"backend": "b", "wait": 1, "secs": 2})"), "missing field `cost`");
  EXPECT_EQ(error_of<Seen>(R"({"backend": "b", "wait": 1, "cost": 2})"), "missing field `secs`");
  EXPECT_EQ(error_of<Seen>(R"({"backend": 1, "wait": 1, "secs": 2, "cost": 3})"),
            "invalid type: integer `1`, expected a string");
  // `acted` is refused as usize where the counters above are refused as u64, so the message names
  // the type of the field, not just its kind.
  EXPECT_EQ(error_of<BayesDecided>(R"({"at": 1, "repo": "r", "project": "", "acted": -1, "seen": []})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error_of<BayesDecided>(R"({"at": 1, "repo": "r", "project": "", "acted": 0, "seen": {}})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of<BayesDecided>(R"({"at": 1, "repo": "r", "acted": 0, "seen": []})"), "missing field `project`");
  EXPECT_EQ(error_of<BayesDecided>(R"({"at": 1, "project": "", "acted": 0, "seen": []})"), "missing field `repo`");
  EXPECT_EQ(error_of<BayesDecided>(R"({"at": 1, "repo": "r", "project": "", "seen": []})"), "missing field `acted`");
  EXPECT_EQ(error_of<BayesDecided>(R"({"at": 1, "repo": "r", "project": "", "acted": 0})"), "missing field `seen`");
  // Nothing is checked beyond the kinds: an acted past the end reads.
  EXPECT_EQ(form::read_value<BayesDecided>(J(R"([1, "r", "p", 5, [["b", -1, 0, 1, 2]]])"))->acted.n, 5u);
  EXPECT_EQ(error_of<Value>(R"({"signals": 1})"), "missing field `belief`");
  EXPECT_EQ(error_of<Value>(R"({"belief": [2.3, 1]})"), "missing field `signals`");
  // The refusal of a nested record comes out unchanged: it names Normal and its length, not the
  // Value around it.
  EXPECT_EQ(error_of<Value>(R"({"belief": [2.3], "signals": 1})"),
            "invalid length 1, expected struct Normal with 2 elements");
  EXPECT_EQ(*form::read_value<Kit>(J(R"(["gpu", true, 5, 60, 1.5, 7])")), (Kit{Size::gpu, true, 5, 60, 1.5, 7}));
  // A variant without data may also be written as an object with the variant as its key, but then
  // the value has to be null. The minute records below read `{"agent": null}` in that way.
  EXPECT_EQ(error_of<Kit>(R"({"size": {"gpu": 1}})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(error_of<Kit>(R"({"size": 3})"), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(error_of<Kit>(R"({"size": "small", "start": "x"})"), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(error_of<Kit>(R"({"size": "small", "ephemeral": 0})"), "invalid type: integer `0`, expected a boolean");

  // Distribution summaries read any numbers unchanged, as floats.
  const auto normal = form::read_value<Normal>(J("[0, 1]"));
  EXPECT_EQ(*normal, (Normal{0.0, 1.0}));
  EXPECT_EQ(*form::read_value<Stats>(J(R"({"n": 0, "sum": -1, "sumsq": 2})")), (Stats{0, -1, 2}));
  // A beta distribution has no negative parameters, yet -1 reads. The reader tests kinds, not
  // ranges.
  EXPECT_EQ(*form::read_value<Beta>(J("[-1, 0.5]")), (Beta{-1, 0.5}));
  EXPECT_EQ(error_of<Beta>(R"({"a": 1})"), "missing field `b`");
  EXPECT_EQ(error_of<Normal>(R"({"var": 1})"), "missing field `mean`");
  EXPECT_EQ(error_of<Normal>(R"({"mean": true, "var": 1})"), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(error_of<Stats>("[1, 2]"), "invalid length 2, expected struct Stats with 3 elements");

  // Shapes, mixtures and greens.
  EXPECT_EQ(error_of<Shape>(R"({"stopped": {}})"), "missing field `done`");
  EXPECT_EQ(error_of<Shape>(R"({"done": [], "stopped": {}})"), "invalid type: sequence, expected a map");
  EXPECT_EQ(error_of<Shape>(R"({"done": {"1": "x"}, "stopped": {}})"), "invalid type: string \"x\", expected f64");
  // JSON keys are strings, so bins are written as numbers in quotes and turned back into signed
  // integers: "-160" becomes -160.
  EXPECT_EQ(form::read_value<Shape>(J(R"({"done": {}, "stopped": {"-160": 1, "7": 2}})"))->stopped,
            (BinCounts{{-160, 1.0}, {7, 2.0}}));
  EXPECT_EQ(error_of<Mix>(R"({"rates": []})"), "missing field `memories`");
  EXPECT_EQ(error_of<Mix>(R"({"memories": []})"), "missing field `rates`");
  EXPECT_EQ(error_of<Mix>(R"({"rates": [[0, null]], "memories": []})"), "invalid type: null, expected f64");
  EXPECT_EQ(error_of<Mix>(R"({"rates": [], "memories": {}})"), "invalid type: map, expected a sequence");
  // Rows of 1 and 5 rates both read. Nothing forces them to equal lengths or to match the number
  // of memories, so code that walks them has to take each row's own size.
  const auto uneven = form::read_value<Mix>(J(R"({"rates": [[1], [2, 3, 4, 5, 6]], "memories": [-1]})"));
  EXPECT_EQ(uneven->rates, (std::vector<std::vector<double>>{{1}, {2, 3, 4, 5, 6}}));
  EXPECT_EQ(error_of<Greens>(R"({"by": []})"), "missing field `mix`");
  // `[[], []]` is a complete Mix in array form, with empty rates and empty memories, which leaves
  // `by` as the only fault.
  EXPECT_EQ(error_of<Greens>(R"({"mix": [[], []]})"), "missing field `by`");
  EXPECT_EQ(error_of<Greens>(R"({"by": {}, "mix": [[], []]})"), "invalid type: map, expected a sequence");
}

TEST(StateRecords, MinutePersistenceAndBaselineRecordsRefuseWithTheirTexts) {
  // The minute model's records.
  const std::string six = R"("tally": {}, "open": {}, "ended": [], "agents": {}, "placed": [], "replay": {})";
  // Removes one key at a time from an otherwise readable object. `learned` and `agent_actors` are
  // not among the six, yet neither is ever the field reported, so both may be absent.
  for (const std::string key : {"tally", "open", "ended", "agents", "placed", "replay"}) {
    json v = J("{" + six + "}");
    v.erase(key);
    EXPECT_EQ(read_error<Minute>(v), "missing field `" + key + "`");
  }
  EXPECT_TRUE(form::read_value<Minute>(J(R"([null, {}, {}, [], {}, [], [], {}])")).has_value());
  // The lists keep the order they were written in: k1 stays ahead of k2, and d2 ahead of d1. The
  // actors are a set, so "b", "a" comes back sorted.
  const auto order = form::read_value<Minute>(
      J(R"([null, {}, {}, [["k1", "r", "h1", 1, "human", 0], ["k2", "r", "h2", 2, {"agent": null}, 1]], {}, ["b", "a"],
            [["d2", "r", "human", [], 0, 0], ["d1", "r", "agent", [["x", 0, 1, 2]], 0, 0]], {}])"));
  ASSERT_TRUE(order.has_value()) << order.error().message();
  EXPECT_EQ(order->ended.front().key, "k1");
  EXPECT_EQ(order->ended.back().who, Who::agent);
  EXPECT_EQ(order->placed.front().decision, "d2");
  EXPECT_EQ(order->agent_actors, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(form::read_value<MinuteTally>(J("[1, 7, 0, 0, 0]"))->minutes, 7.0);
  EXPECT_EQ(error_of<MinuteTally>("[-1, 7, 0, 0, 0]"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of<MinuteTally>("[1, 7, 0, 0]"), "invalid length 4, expected struct Tally with 5 elements");
  // 255 is the largest value a u8 holds and reads as it is. The ended record below shows the other
  // end, where -1 is refused.
  EXPECT_EQ(form::read_value<MinuteWait>(J(R"(["r", "h", 1, "human", 255])"))->band, 255);
  // Variant names are matched with their case. With two variants the message joins them with "or",
  // where the five sizes of a kit are listed after "one of".
  EXPECT_EQ(error_of<MinuteWait>(R"(["r", "h", 1, "Human", 0])"),
            "unknown variant `Human`, expected `human` or `agent`");
  EXPECT_EQ(error_of<MinuteEnded>(R"(["k", "r", "h", 1, "human", -1])"), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(error_of<MinutePlaced>(R"(["d", "r", "human", [5], 0, 0])"),
            "invalid type: integer `5`, expected struct Arm");
  EXPECT_EQ(error_of<MinuteArm>(R"(["b", 1, 2])"), "invalid length 3, expected struct Arm with 4 elements");
  EXPECT_EQ(error_of<MinuteReplay>(R"([1, 1, [1, 2], [1]])"),
            "invalid length 1, expected struct Spend with 2 elements");
  EXPECT_EQ(error_of<MinuteSpend>(R"({"micro": 1})"), "missing field `secs`");
  // A field that may be absent still has its contents checked when it is there.
  EXPECT_EQ(error_of<Minute>(R"({"agent_actors": ["a", 1], )" + six + "}"),
            "invalid type: integer `1`, expected a string");

  // The persistence model's records.
  const std::string eight = R"("cells": {}, "checks": {}, "repos": {}, "heads": {}, "prev": {}, "order": [],
                               "outcomes": {}, "seen": [])";
  // All eight fields of this state are required, unlike the minute state, so none of them may be
  // dropped from a saved value.
  for (const std::string key : {"cells", "checks", "repos", "heads", "prev", "order", "outcomes", "seen"}) {
    json v = J("{" + eight + "}");
    v.erase(key);
    EXPECT_EQ(read_error<Pers>(v), "missing field `" + key + "`");
  }
  EXPECT_EQ(*form::read_value<Pers>(J("[{}, {}, {}, {}, {}, [], {}, []]")), Pers{});
  EXPECT_EQ(form::read_value<Pers>(J(R"({)" + eight + R"(, "order": ["a", "b"]})"))->order.front(), "a");
  const std::vector<std::pair<std::string, std::string>> pers_cases{
      {R"("heads": {"r|main": 1})", "invalid type: integer `1`, expected a string"},
      {R"("prev": {"r|h": null})", "invalid type: null, expected a string"},
      {R"("order": ["a", 2])", "invalid type: integer `2`, expected a string"},
      {R"("seen": "a")", "invalid type: string \"a\", expected a sequence"},
      {R"("outcomes": {"r|c|h": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"("cells": {"r|c|b": 1})", "invalid type: integer `1`, expected struct Last"},
      {R"("repos": [])", "invalid type: sequence, expected a map"},
  };
  for (const auto& [field, want] : pers_cases) {
    json v = J("{" + eight + "}");
    json bad = J("{" + field + "}");
    // Overwrites one key of a valid state and leaves the other seven alone, so the refusal can
    // only come from that field.
    v.update(bad);
    EXPECT_EQ(read_error<Pers>(v), want) << field;
  }
  EXPECT_EQ(*form::read_value<PersLast>(J(R"({"secs": null})")), PersLast{});
  EXPECT_EQ(*form::read_value<PersLast>(J("{}")), PersLast{});
  EXPECT_EQ(*form::read_value<PersLast>(J("[null, true]")), (PersLast{std::nullopt, true}));
  // As an object, a Last may leave out either field. As an array it needs both places, so an
  // absent value has to be given as null, as in `[null, true]` above.
  EXPECT_EQ(error_of<PersLast>("[12.5]"), "invalid length 1, expected struct Last with 2 elements");
  EXPECT_EQ(form::read_value<PersLast>(J(R"({"secs": 7})"))->secs, 7.0);
  EXPECT_EQ(error_of<PersLast>(R"({"green": 1})"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of<PersLast>(R"({"secs": "7"})"), "invalid type: string \"7\", expected f64");

  // The baseline model's records.
  EXPECT_EQ(*form::read_value<BaselineCheck>(J(R"({"secs": [], "green": []})")), BaselineCheck{});
  EXPECT_EQ(error_of<BaselineCheck>(R"({"green": []})"), "missing field `secs`");
  EXPECT_EQ(error_of<BaselineCheck>(R"({"secs": [1, "x"], "green": []})"), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(error_of<BaselineCheck>(R"({"secs": [], "green": [1]})"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of<BaselineCheck>("[[1]]"), "invalid length 1, expected struct Check with 2 elements");
  // Three durations and two results are accepted together, so the two lists need not be equally
  // long. Both keep their order: 3 stays in front although 1 and 2 are smaller.
  const auto check = form::read_value<BaselineCheck>(J("[[3, 1, 2], [false, true]]"));
  EXPECT_EQ(check->secs.front(), 3);
  EXPECT_EQ(check->green.back(), true);
  EXPECT_EQ(error_of<Baseline>(R"({"checks": []})"), "invalid type: sequence, expected a map");
  EXPECT_EQ(error_of<Baseline>(R"([{}, 1])"), "invalid length 2, expected fewer elements in array");
  // A model whose saved state does not read keeps the state it had.
  BaselineModel m;
  ASSERT_TRUE(m.load_state(baseline_state_to_json(samples().baseline)).has_value());
  // The fault sits in the last list of the value, after a readable `secs`. The model may therefore
  // take nothing over until the whole value has been read, or the state compared below would be
  // half replaced.
  EXPECT_FALSE(m.load_state(J(R"({"checks": {"r/c": {"secs": [1], "green": [2]}}})")).has_value());
  EXPECT_EQ(m.state(), samples().baseline);
}

// Values of every kind and depth, seeded.
json garbled(SplitMix& rng, int depth) {
  // Most of these are real field names, so random objects now and then reach a field's reader
  // instead of being skipped as unknown. "-3" and "7" do the same for maps keyed by numbers.
  static const std::array<std::string, 12> keys{"by", "mix", "done", "-3", "7", "rates", "secs", "green",
                                                "size", "seen", "acted", "who"};
  return testing::random_json(rng, depth, keys);
}

// One node of a valid value replaced by garbage, one key renamed, or one
// array element dropped.
void garble(json& v, SplitMix& rng) {
  json* at = testing::random_node(v, rng, 3);
  // Two of the four draws always replace the node. The other two drop an element or rename a key,
  // and fall back to replacing when the node is of the wrong kind or empty, so each call does
  // alter or overwrite something.
  const uint64_t how = rng.next() % 4;
  if (how == 0 && at->is_array() && !at->empty()) at->erase(at->size() - 1);
  else if (how == 1 && at->is_object() && !at->empty()) {
    auto it = std::next(at->begin(), static_cast<ptrdiff_t>(rng.next() % at->size()));
    // The value and the key are taken out first, because erasing the entry invalidates the
    // iterator. The new key ends in "_": in a record that leaves the field missing, while in a map
    // with free text keys it can still read.
    json moved = std::move(it.value());
    const std::string key = it.key() + "_";
    at->erase(it);
    (*at)[key] = std::move(moved);
  } else *at = garbled(rng, 2);
}

// Random input has no exact text to compare with, so a refusal is only held to the known openings.
// A message of another form, such as one passed on from a library, fails the test.
bool frame_text(const std::string& m) {
  for (std::string_view p : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `",
                             "unknown variant `", "invalid number"})
    if (m.starts_with(p)) return true;
  return false;
}

TEST(StateRecords, GarbledRecordsNeverBringAReaderDown) {
  // A shorter stream: every record is there, each of them smaller.
  const Samples small = make_samples(200);
  const std::vector<RecordCase> cases = record_cases(small);
  // A fixed seed gives the same garbage on each run, so a failure can be repeated.
  SplitMix rng(35);
  size_t refused = 0, read = 0;
  // The 29 record types over 150 rounds make 4350 reads. Each fifth round feeds a wholly random
  // value, 870 in all, and the other 3480 start from a valid sample with one change.
  for (int round = 0; round < 150; ++round) {
    for (const RecordCase& c : cases) {
      json v = round % 5 == 4 ? garbled(rng, 0) : c.sample;
      if (round % 5 != 4) garble(v, rng);
      // Passes a copy, so the value is still whole for the failure message below.
      const std::string got = c.read(v);
      if (got == "(read)") {
        ++read;
        continue;
      }
      ++refused;
      EXPECT_TRUE(frame_text(got)) << c.name << ": " << got << "\n" << v.dump();
    }
  }
  // Both bounds guard the test itself. Without refusals the garbling would have done nothing, and
  // without successful reads the readers might be refusing everything.
  EXPECT_GT(refused, 1500u);
  EXPECT_GT(read, 50u);
}

}  // namespace
}  // namespace halvorix::brain::state_records_test
