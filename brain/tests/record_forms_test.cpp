// The written forms of the brain's records and what their readers take
// back: the value-of-time records, the Bayes state with its part and shape
// weights, job descriptions, the champion and challenger pairs, the offer
// order's worked figures, and the compact and pretty texts of the board,
// the coverage and the pins.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "brain/bayes.hpp"
#include "brain/board.hpp"
#include "brain/board_text.hpp"
#include "brain/describe.hpp"
#include "brain/evidence.hpp"
#include "brain/head.hpp"
#include "brain/json_text.hpp"
#include "brain/minute_state.hpp"
#include "brain/offer_order.hpp"
#include "brain/pins.hpp"
#include "brain/record_form.hpp"
#include "brain/stats.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::J;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RecordForms, ValueOfTimeRecordsReadWhatTheirFormsAllow) {
  // These fragments are object bodies without their braces and without the field under test, so a
  // case adds just that field and the closing brace. `arms` ends right after its key, ready for
  // the value.
  const std::string wait = R"("repo": "r", "head": "h", "since": 1, "who": "human")";
  const std::string arms = R"("decision": "d", "repo": "r", "who": "agent", "fixed": 0, "learned": 1, "arms": )";
  const std::string minute = R"("tally": {}, "open": {}, "ended": [], "agents": {}, "replay": {})";
  struct Case {
    std::string what;
    std::string error;  // empty: reads
  };
  // The record types differ, so the table names each reader by a text and the loop below picks the
  // matching call.
  const std::vector<std::pair<std::string, std::vector<Case>>> readers{
      {"Wait",
       {{"{" + wait + R"(, "band": 255})", ""},
        {"{" + wait + R"(, "band": 256})", "invalid value: integer `256`, expected u8"},
        {"{" + wait + R"(, "band": -1})", "invalid value: integer `-1`, expected u8"},
        {"{" + wait + R"(, "band": 1.5})", "invalid type: floating point `1.5`, expected u8"},
        {R"({"repo": "r", "head": "h", "since": 1, "who": {"agent": 1}, "band": 0})",
         "invalid type: integer `1`, expected unit"},
        {R"({"repo": "r", "head": "h", "since": 1, "who": "Human", "band": 0})",
         "unknown variant `Human`, expected `human` or `agent`"}}},
      {"Placed",
       {{"{" + arms + "[]}", ""},
        {"{" + arms + "{}}", "invalid type: map, expected a sequence"},
        {"{" + arms + R"([["b", 0, 60, 1.5]]})", ""}}},
      {"Minute",
       {{"{" + minute + R"(, "placed": []})", ""},
        {"{" + minute + "}", "missing field `placed`"}}},
      {"Replay",
       {{R"([3, 2, {"micro": 1.5, "secs": 60}, [0.5, 30]])", ""},
        {R"({"decisions": 3, "agreed": 2, "fixed": [1.5]})", "invalid length 1, expected struct Spend with 2 elements"}}},
  };
  for (const auto& [reader, cases] : readers) {
    for (const Case& c : cases) {
      // A reader name that no line below matches leaves this empty, which equals neither "(read)"
      // nor an error text, so a misspelt name fails the test instead of passing unseen.
      std::string got;
      if (reader == "Wait") got = error_of<MinuteWait>(c.what);
      if (reader == "Placed") got = error_of<MinutePlaced>(c.what);
      if (reader == "Minute") got = error_of<Minute>(c.what);
      if (reader == "Replay") got = error_of<MinuteReplay>(c.what);
      EXPECT_EQ(got, c.error.empty() ? "(read)" : c.error) << reader << " " << c.what;
    }
  }
  EXPECT_EQ(form::read_value<MinuteWait>(J("{" + wait + R"(, "band": 255})"))->band, 255);
  // Records nest in either form: the outer one is read by position, its first Spend by key and its
  // second by position again.
  EXPECT_EQ(*form::read_value<MinuteReplay>(J(R"([3, 2, {"micro": 1.5, "secs": 60}, [0.5, 30]])")),
            (MinuteReplay{3, 2, {1.5, 60}, {0.5, 30}}));
  auto m = minute_state_from_json(J("{" + minute + R"(, "placed": []})"));
  ASSERT_TRUE(m);
  // Neither `agent_actors` nor `learned` is in the text, so both take their defaults, while
  // leaving out `placed` was an error in the table above.
  EXPECT_TRUE(m->agent_actors.empty());
  EXPECT_FALSE(m->learned);
}

// Fills the same state in two insertion orders, so that a writer that let the order of filling
// show would give two different texts.
Bayes filled_bayes(bool reversed) {
  Bayes b;
  // The keys are sorted neither forwards nor backwards, so both fills differ from the order
  // expected in the output.
  const std::vector<std::string> keys{"z/1", "a/2", "m/3"};
  auto each = [&](auto f) {
    if (reversed)
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) f(*it);
    else
      for (const auto& k : keys) f(k);
  };
  each([&](const std::string& k) {
    b.cells[k].by[0].above[7] = 0.5;
    b.cold[k] = Stats{1, 2, 4};
    b.ok[k] = Beta{1, 2};
    // 4294967295 is the largest 32-bit unsigned number; the round trip below needs it back
    // unchanged.
    b.value[k] = Value{{2.5, 1}, 4294967295u};
    // The two numbers are inserted in opposite orders as well, since the set sorts by number first
    // and by key second.
    b.signals.insert({reversed ? 2u : 1u, k});
    b.signals.insert({reversed ? 1u : 2u, k});
  });
  return b;
}

TEST(RecordForms, BayesStateWritesItsKeysSortedAndReadsItBack) {
  const Bayes empty;
  const std::string text = value_text(write_bayes_state(empty));
  // Keys in byte order ("cells" before "censored"), null for no mark, {}
  // for empty maps and [] for no signals.
  EXPECT_TRUE(text.starts_with(R"({"cells":{},"censored":0,"cold":{},"decisions":{},"fractional":false,"grain":0,)"
                               R"("green":{},"jobs":{},"kits":{},"learned":null,"ok":{},"pooled":{"df":0.0,"ss":0.0},)"
                               R"("pruned":0,"runs":0,"shape":{"done":{},"stopped":{}},"signals":[],"spreads":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"value":{}})")) << text;
  Runs no_parts;
  // A fresh Runs already has a first part, which is why filled_bayes can index by[0] directly. It
  // has to be cleared to show the empty list.
  no_parts.by.clear();
  EXPECT_TRUE(value_text(form::to_value(no_parts)).starts_with(R"({"by":[],)"));
  // Shape keys are texts: -1 before -2, 10 before 9.
  Shape shape;
  shape.done = BinCounts{{-2, 1}, {-1, 1}, {9, 1}, {10, 1}};
  EXPECT_EQ(value_text(form::to_value(shape)), R"({"done":{"-1":1.0,"-2":1.0,"10":1.0,"9":1.0},"stopped":{}})");
  // A wait that is not finite is null.
  EXPECT_EQ(value_text(form::to_value(Seen{"b", kInf, 1, 2, 3})),
            R"({"backend":"b","cost":3.0,"est":1.0,"secs":2.0,"wait":null})");
  // The order in which maps and the set were filled does not show, and the
  // compact writer gives the value tree's bytes.
  const Bayes a = filled_bayes(false), b = filled_bayes(true);
  const std::string ta = value_text(write_bayes_state(a));
  EXPECT_EQ(ta, value_text(write_bayes_state(b)));
  std::string direct;
  // The direct writer is given the state filled in reverse and compared with the tree text of the
  // other one, so this single check covers both the writer and the order of filling.
  write_bayes_text(direct, b);
  EXPECT_EQ(direct, ta);
  // The pairs are sorted by number first: all three keys under 1 come before the first key under
  // 2.
  EXPECT_NE(ta.find(R"("signals":[[1,"a/2"],[1,"m/3"],[1,"z/1"],[2,"a/2"])"), std::string::npos) << ta;
  auto back = read_bayes_state(J(ta));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, a);
  // The mark was written as null, and null reads back as no mark.
  EXPECT_FALSE(back->learned);
  // Without its optional keys, the state reads their defaults.
  json bare = J(ta);
  // The text comes from a filled state, so the keys removed here were present; `cold` even had
  // three entries, which makes its emptiness below a sign that the default was taken.
  for (const char* k : {"learned", "spreads", "cold", "shape", "pruned", "censored", "grain", "fractional"})
    bare.erase(k);
  bare["Runs"] = 5;  // another case is another key: skipped
  auto defaults = read_bayes_state(bare);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_TRUE(defaults->cold.empty());
  EXPECT_EQ(defaults->shape, Shape{});
}

TEST(RecordForms, PartTotalsAndShapeBucketWeights) {
  Part part;
  part.exact.n = 3;
  part.above = {{1, 0.5}, {2, 0.25}};
  // The first figure is the whole weight, 3 exact plus 0.5 and 0.25 from `above`; the second is
  // the share from `above`, the third the share from `minutes`. These fractions are exact in
  // binary, so plain equality holds.
  EXPECT_EQ(bayes::part_totals(part), (std::array<double, 3>{3.75, 0.75, 0.0}));
  part.minutes = {{4, 1.0}};
  // A minute entry of 1.0 adds to the whole and to the third figure: 3.75 becomes 4.75, and 0.75
  // stays.
  EXPECT_EQ(bayes::part_totals(part), (std::array<double, 3>{4.75, 0.75, 1.0}));

  Shape shape;
  shape.done = BinCounts{{0, 2}};
  shape.stopped = BinCounts{{0, 1}, {5, 3}};
  // The prior spreads a mass of 5 over the buckets by the normal curve. Bucket k runs from (k -
  // 0.5) * 0.05 to (k + 0.5) * 0.05, which for k = 0 is -0.025 to 0.025.
  const double centre = 5 * (normal_cdf(0.025) - normal_cdf(-0.025));
  const auto at0 = bayes::shape_bucket_weights(shape, 0.5, 0);
  // The second argument scales the results. At bucket 0 the first figure is 0.5 times the 2 done
  // plus the prior's mass, the second is 0.5 times the 1 stopped, and the third is the scale
  // itself.
  EXPECT_NEAR(at0[0], 0.5 * (2 + centre), 1e-15);
  EXPECT_EQ(at0[1], 0.5);
  EXPECT_EQ(at0[2], 0.5);
  // A bucket in neither map: the prior's mass alone; the end buckets take
  // the tails.
  const auto empty = bayes::shape_bucket_weights(shape, 2, 7);
  // Bucket 7 runs from 0.325 to 0.375 by the same rule.
  EXPECT_NEAR(empty[0], 2 * 5 * (normal_cdf(0.375) - normal_cdf(0.325)), 1e-15);
  EXPECT_EQ(empty[1], 0);
  EXPECT_EQ(empty[2], 2);
  // The last bucket, 160, starts at 159.5 * 0.05 = 7.975 and has no upper edge, so it takes
  // everything beyond.
  EXPECT_NEAR(bayes::shape_bucket_weights({}, 1, 160)[0], 5 * (1 - normal_cdf(7.975)), 1e-18);
  EXPECT_EQ(bayes::shape_bucket_weights(shape, 1, 5)[1], 3);
  double all = 0;
  // The edges of neighbouring buckets meet, so over the 321 buckets the differences cancel and the
  // whole prior mass of 5 remains. A gap or an overlap between buckets would show in this sum.
  for (int64_t k = -160; k <= 160; ++k) all += bayes::shape_bucket_weights({}, 1, k)[0];
  EXPECT_NEAR(all, 5, 1e-12);
}

TEST(RecordForms, JobDescriptions) {
  const Description d{Kind::test, Family::rust, 3, 7};
  // The value tree sorts the keys, so the family comes first although the kind is the first field
  // of the record.
  EXPECT_EQ(value_text(description_to_value(d)), R"({"family":"rust","input":3,"kind":"test","secs":7})");
  // Completes each description with valid numbers, so the kind or the family decides the outcome.
  const std::string rest = R"(, "input": 0, "secs": 0})";
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"kind": "Test", "family": "go")" + rest, "unknown variant `Test`, expected one of `fmt`, `lint`, `test`, "
                                                    "`build`, `package`, `image`, `other`"},
      {R"({"kind": "other", "family": "other")" + rest, ""},
      {R"({"kind": "test", "family": {"go": null})" + rest, ""},
      {R"({"kind": "test", "family": {"go": 1})" + rest, "invalid type: integer `1`, expected unit"},
      {R"({"kind": "test", "family": "Go")" + rest, "unknown variant `Go`, expected one of `rust`, `go`, `node`, "
                                                    "`python`, `jvm`, `ruby`, `native`, `other`"},
      {R"({"kind": "test", "family": 2)" + rest, "invalid type: integer `2`, expected string or map"},
      {R"({"kind": "test", "family": "go", "input": 256, "secs": 0})", "invalid value: integer `256`, expected u8"},
      {R"({"kind": "test", "family": "go", "input": 1})", "missing field `secs`"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_description(J(text));
    // An empty text stands for a successful read, both in the table and here.
    EXPECT_EQ(r ? std::string() : r.error().message(), want) << text;
  }
  EXPECT_EQ(read_description(J(R"({"kind": "test", "family": {"go": null}, "input": 0, "secs": 0})"))->family,
            Family::go);
}

TEST(RecordForms, PairsAndDetectorsAsText) {
  Pair p;
  // The defaults in field order: lists are written empty and the two optional times as null, but
  // no field is left out.
  EXPECT_EQ(form::text_of(p),
            R"({"n":0,"runs":0,"sum_champion":0.0,"sum_challenger":0.0,"live":{"r":[],"n":0},"replay":{"r":[],"n":0},)"
            R"("placebo":{"r":[],"n":0},"screened":null,"live_since":null,"replayed":0,"live_units":0,"since":0,)"
            R"("last":0})");
  p.live.r = {1.5, std::nan(""), -kInf};
  // The count is set apart from the list: `n` is written as stored, here 2, although `r` holds
  // three numbers.
  p.live.n = 2;
  p.screened = 9;
  EXPECT_NE(form::text_of(p).find(R"("live":{"r":[1.5,null,null],"n":2})"), std::string::npos);
  EXPECT_NE(form::text_of(p).find(R"("screened":9,"live_since":null)"), std::string::npos);
  // Keys match whole and in their case; another key is skipped.
  p.live.r = {1.5};
  // The closing brace is cut off, and the extra keys are added before a new one. "N" differs from
  // `n` in case, "screened_at" merely starts like `screened`, and the `n` inside "extra" must not
  // reach the outer field. The list was cut to a finite number first, since NaN equals nothing and
  // the comparison below could not hold.
  auto back = base::from_json<Pair>(form::text_of(p).substr(0, form::text_of(p).size() - 1) +
                                    R"(,"N":5,"screened_at":1,"extra":{"n":[1]}})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(phase_value(Phase::live), json("live"));
  EXPECT_EQ(phase_value(Phase::replay), json("replay"));
  EXPECT_EQ(phase_value(Phase::confirmed), json("confirmed"));
}

TEST(RecordForms, OfferOrderTiesAndTotalOrder) {
  // Equal scores and times: a name that is a prefix of the other ranks
  // first; on one backend, small before gpu; all equal, the given order.
  const std::vector<Guess> same(2, Guess{10, 5, 1});
  // The last two arguments are indexes into both lists; the answer is true when the first ranks
  // before the second.
  EXPECT_TRUE(place_offer_order(std::vector<Offer>{{.backend = "ab"}, {.backend = "abc"}}, same, 0, 1));
  EXPECT_FALSE(place_offer_order(std::vector<Offer>{{.backend = "ab"}, {.backend = "abc"}}, same, 1, 0));
  const std::vector<Offer> sizes{{.backend = "b", .size = Size::gpu}, {.backend = "b", .size = Size::small}};
  EXPECT_TRUE(place_offer_order(sizes, same, 1, 0));
  const std::vector<Offer> twins(2, Offer{.backend = "b"});
  // Equal offers give false in both directions. A sort needs that from its comparison, and a
  // stable one then keeps the given order.
  EXPECT_FALSE(place_offer_order(twins, same, 0, 1));
  EXPECT_FALSE(place_offer_order(twins, same, 1, 0));
  // Equal scores, the shorter time first: cost 2777.78 traded for a second.
  const std::vector<Guess> traded{{11, 5, 1}, {10, 5 + kValueOfTimePerSec, 1}};
  // The first guess takes one second longer and the second costs one second's worth more, so the
  // scores match exactly and the time is left to decide.
  EXPECT_EQ(cost_per_verdict(twins[0], traded[0]), cost_per_verdict(twins[1], traded[1]));
  EXPECT_TRUE(place_offer_order(twins, traded, 1, 0));
  // A p_judges below the floor, negative or not a number counts as 0.05.
  for (double p : {0.01, 0.0, -1.0, std::nan("")})
    EXPECT_EQ(cost_per_verdict(twins[0], Guess{10, 5, p}), cost_per_verdict(twins[0], Guess{10, 5, 0.05})) << p;
}

TEST(RecordForms, BoardTextsKeepTheirCollectionsOrder) {
  Board b;
  // Seats, weeks and event counts are all filled in the wrong order, so the text can come out
  // right only through the order of the keys.
  b.seats.by_type[DecisionType::value] = Seat{};
  b.seats.by_type[DecisionType::place] = Seat{};
  // Weeks are written in numeric order, 9 before 10, where a tree sorted by text would put "10"
  // first. The counts under "push" show the same with 20 and 100.
  b.weeks[10]["x"] = 1;
  b.weeks[9]["y"] = 2;
  b.coverage.seen["push"] = {{100, 1}, {20, 2}};
  Gathered g;
  b.gathering["k"] = g;
  Failure f;
  f.repo = "r";
  // The control byte is followed by a space, which ends the hex escape; a hex digit there would be
  // taken into it.
  f.what = "a \"quoted\"\x01 line";
  b.signatures["sig"] = f;
  const std::string text = board_text(b);
  EXPECT_TRUE(text.starts_with(R"({"seats":{"place":{"tenant":{"champion":null,)")) << text;
  EXPECT_LT(text.find(R"("place":)"), text.find(R"("value":)"));
  EXPECT_NE(text.find(R"("installed":[],"swaps":[],"weeks":{"9":{"y":2},"10":{"x":1}},"open":{},)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("seen":{"push":{"20":2,"100":1}},"carried":{})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("signatures":{"sig":{"repo":"r","check":"","what":"a \"quoted\"\u0001 line",)"
                      R"("fingerprint":"","sample":"","rules":""}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("gathering":{"k":{)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("question":null)"), std::string::npos) << text;
  // A swap history keeps its order, oldest first.
  Board swaps;
  for (const char* repo : {"first", "second", "third"}) {
    Swap s;
    s.repo = repo;
    swaps.swaps.push_back(s);
  }
  // Dropping the oldest and adding a new one at the end shows that the text follows the list's own
  // order, with nothing left of the dropped entry.
  swaps.swaps.pop_front();
  Swap last;
  last.repo = "fourth";
  swaps.swaps.push_back(last);
  const std::string st = board_text(swaps);
  EXPECT_LT(st.find(R"("repo":"second")"), st.find(R"("repo":"third")"));
  EXPECT_LT(st.find(R"("repo":"third")"), st.find(R"("repo":"fourth")"));
  EXPECT_EQ(st.find(R"("repo":"first")"), std::string::npos);
}

TEST(RecordForms, TheSliceFilesShareFollowsTheFloatRule) {
  // The share uses the same float notation as the compact texts, also in this indented form. The
  // text ends at the closing brace, without a line break.
  EXPECT_EQ(slice_text(Slice{1e16, "w", "me", 5}), "{\n  \"share\": 1e+16,\n  \"why\": \"w\",\n  \"who\": \"me\",\n  \"at\": 5\n}");
  EXPECT_TRUE(slice_text(Slice{0.00001, "", "", 0}).starts_with("{\n  \"share\": 0.00001,\n"));
  EXPECT_TRUE(slice_text(Slice{std::nan(""), "", "", 0}).starts_with("{\n  \"share\": null,\n"));
  // The exponent form with its plus sign reads back to the same double.
  EXPECT_EQ(read_slice_text(slice_text(Slice{2.5e20, "w", "me", 5}))->share, 2.5e20);
}

TEST(RecordForms, TheOutputBufferGrowsGeometricallyAndKeepsItsBytes) {
  std::string buf = "abc";
  const size_t before = buf.capacity();
  // Asks for `before` more bytes on top of the three in use, which is more than the capacity by
  // exactly those three. So small an excess must still double the buffer, which keeps repeated
  // small appends cheap.
  reserve_brain_bytes(buf, buf.size(), before);  // does not fit
  EXPECT_GE(buf.capacity(), 2 * before);
  EXPECT_EQ(buf, "abc");
  const size_t grown = buf.capacity();
  // Four bytes in all fit the grown buffer. Leaving the capacity alone matters, since a
  // reallocation would invalidate pointers into the buffer.
  reserve_brain_bytes(buf, buf.size(), 1);  // fits: nothing moves
  EXPECT_EQ(buf.capacity(), grown);
  // Five times the capacity is more than one doubling provides, so growth has to follow the size
  // needed as well.
  push_brain_bytes(buf, std::string(5 * grown, 'x'));
  EXPECT_EQ(buf.size(), 3 + 5 * grown);
  EXPECT_TRUE(buf.starts_with("abcxxx"));
}

TEST(RecordForms, PinsFileIsIndentedTwoSpacesALevel) {
  // An empty list stays on one line as [], with no break between the brackets.
  EXPECT_EQ(pins_text(Pins{}), "{\n  \"pins\": []\n}");
  // The quotes in the reason are escaped once for JSON and once more for the C++ literal, hence
  // the three backslashes. Fields keep their declared order, and the text ends without a line
  // break.
  EXPECT_EQ(pins_text(Pins{{Pin{"place", "acme", "a \"why\"", "ops", 7}}}),
            "{\n"
            "  \"pins\": [\n"
            "    {\n"
            "      \"question\": \"place\",\n"
            "      \"tenant\": \"acme\",\n"
            "      \"why\": \"a \\\"why\\\"\",\n"
            "      \"who\": \"ops\",\n"
            "      \"at\": 7\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace halvorix::brain
