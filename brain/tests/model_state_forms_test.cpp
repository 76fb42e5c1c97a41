// The failure-text and sizing models' state records: a golden state of each
// reads and is written back byte for byte, and a table of texts shows what
// the readers take and the messages they refuse the rest with.

#include <gtest/gtest.h>

#include "brain/failtext.hpp"
#include "brain/json_text.hpp"
#include "brain/sizing.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain::model_state_forms_test {
namespace {

using testing::error_of;
using testing::J;

// Checks the JSON forms of the failure-text and sizing states in both directions. The golden texts
// go through the free reader and writer and then through each model's load and save, and must come
// back unchanged to the byte. A table then feeds small texts to the reader of each nested record
// and compares the refusal. Because the comparison is on text, the golden strings must already
// have the writer's key order and number forms: number keys sort as text, so "12" stands before
// "3".
const std::string kFailText =
    R"({"calibrator":{"h":[2.0,0.5,0.5,3.0],"w":[0.25,-1.5]},"flake":3.0,"in_flake":{"12":2.0},)"
    R"("in_real":{"12":1.0,"3":1.0},"learned":{"at":90,"id":"f9"},"mix":{"base":1.5,"calibrated":0.75},)"
    R"("pending":[{"base":0.5,"branch":"fix","cal":0.25,"change":"h1","p":0.5,"repo":"acme/web","tokens":[3,12],)"
    R"("z":-0.5},{"base":0.25,"branch":"","cal":null,"change":"h2","p":null,"repo":"acme/web","tokens":[],"z":null}],)"
    R"("real":2.0,"score":{"abstained":1,"base_logloss":0.5,"logloss":0.25,"scored":2}})";

// The check's key joins repo and name with a zero byte, which JSON must write as an escape. Whole
// counts have no decimal point here, while the measured doubles do.
const std::string kSizing =
    R"({"checks":{"acme/web\u0000unit":{"oom_floor":4096,"rss_m2":2.5,"rss_max":2048,"rss_mean":1536.5,"rss_n":2,)"
    R"("steps":{"4":{"busy":1.5,"busy_n":1,"pinned":1,"runs":2,"secs":120.5}}}}})";

TEST(ModelStateForms, GoldenStatesRoundTrip) {
  auto failtext = failtext_state_from_json(J(kFailText));
  ASSERT_TRUE(failtext) << failtext.error().message();
  // A byte comparison also catches what comparing parsed values could miss, such as another key
  // order or an integer written where a double belongs.
  EXPECT_EQ(value_text(failtext_state_to_json(*failtext)), kFailText);
  EXPECT_EQ(failtext->in_real.at(12), 1.0);
  EXPECT_EQ(failtext->pending.size(), 2u);
  auto sizing = sizing_state_from_json(J(kSizing));
  ASSERT_TRUE(sizing) << sizing.error().message();
  EXPECT_EQ(value_text(sizing_state_to_json(*sizing)), kSizing);
  // The length is given because a plain literal would end at the zero byte: 8 + 1 + 4 = 13
  // characters.
  EXPECT_TRUE(sizing->checks.contains(std::string("acme/web\0unit", 13)));
  // The models' own load takes what their save wrote.
  FailTextModel ft;
  ASSERT_TRUE(ft.load_state(J(kFailText)));
  EXPECT_EQ(value_text(*ft.save_state()), kFailText);
  SizingModel sz;
  ASSERT_TRUE(sz.load_state(J(kSizing)));
  EXPECT_EQ(value_text(*sz.save_state()), kSizing);
}

TEST(ModelStateForms, ReadersTakeTheirDefaultsAndRefuseWithTheirTexts) {
  const std::string score = R"("score":{"scored":0,"logloss":0,"base_logloss":0,"abstained":0})";
  // Leaves out learned, calibrator and mix, which have defaults, so it is the smallest object that
  // reads. Having no braces, it can be extended by a case; a key repeated later in the text
  // replaces the earlier one, as in_real does below.
  const std::string state = R"("real":0,"flake":0,"in_real":{},"in_flake":{},"pending":[],)" + score;
  // Leaves out steps so that each case can supply its own.
  const std::string check = R"("rss_n":0,"rss_mean":0,"rss_m2":0,"rss_max":0,"oom_floor":0)";
  struct Case {
    std::string reader, text, error;  // error empty: reads
  };
  // Records read from an object or from an array in field order. An array may stop early only
  // where the remaining fields have defaults: seven of FailText's nine elements read, but six end
  // before score and are refused. Number fields are strict one way: 3 reads as a double, while 3.0
  // is refused for a count. A step key must first be a number and then fit its type, so "four" and
  // "-1" fail with different texts.
  const Case cases[] = {
      {"FailText", "{" + state + "}", ""},
      {"FailText", "{" + state + R"(,"learned":null,"note":1})", ""},
      {"FailText", R"({"real":0,"flake":0,"in_real":{},"in_flake":{},)" + score + "}", "missing field `pending`"},
      {"FailText", R"([null,0,0,{},{},[],[0,0,0,0]])", ""},
      {"FailText", R"([null,0,0,{},{},[]])", "invalid length 6, expected struct FailText with 9 elements"},
      {"FailText", R"([])", "invalid length 0, expected struct FailText with 9 elements"},
      {"FailText", "{" + state + R"(,"in_real":{"x":3}})", "invalid value: expected key to be a number in quotes"},
      {"FailText", "{" + state + R"(,"calibrator":{"w":[0,0,0],"h":[1,0,0,1]}})",
       "invalid length 3, expected fewer elements in array"},
      {"FailText", "{" + state + R"(,"calibrator":{"w":[0,0],"h":[1,0,0]}})",
       "invalid length 3, expected an array of length 4"},
      {"FailText", R"("state")", "invalid type: string \"state\", expected struct FailText"},
      {"Pending", R"({"repo":"r","change":"c","tokens":[1,2],"base":0.5})", ""},
      {"Pending", R"({"repo":"r","change":"c","base":0.5})", "missing field `tokens`"},
      {"Pending", R"(["r","c","",[1,2],null,0.5])", ""},
      {"Pending", R"(["r","c","",[1,2]])", "invalid length 4, expected struct Pending with 8 elements"},
      {"Score", R"({"scored":0,"logloss":0,"base_logloss":0})", "missing field `abstained`"},
      {"Score", R"([0,0,0])", "invalid length 3, expected struct Score with 4 elements"},
      {"Calibrator", R"([[0,0]])", "invalid length 1, expected struct Calibrator with 2 elements"},
      {"Mix", R"({"calibrated":0})", "missing field `base`"},
      {"Sizing", R"({"checks":{}})", ""},
      {"Sizing", R"([{}])", ""},
      {"Sizing", R"({})", "missing field `checks`"},
      {"Sizing", R"([])", "invalid length 0, expected struct Sizing with 1 element"},
      {"Sizing", R"({"checks":{"no separator":[{},0,0.0,0.0,0,0]}})", ""},
      {"Check", R"([{},0,0.0,0.0,0,0])", ""},
      {"Check", R"([{},0,0.0,0.0,0])", "invalid length 5, expected struct Check with 6 elements"},
      {"Check", R"({"steps":{"4":[1,1,0,0,0]},)" + check + "}", ""},
      {"Check", R"({"steps":{"four":[1,1,0,0,0]},)" + check + "}",
       "invalid value: expected key to be a number in quotes"},
      {"Check", R"({"steps":{"-1":[1,1,0,0,0]},)" + check + "}", "invalid value: integer `-1`, expected u32"},
      {"Check", R"({"steps":{},"rss_n":3.0,"rss_mean":0,"rss_m2":0,"rss_max":0,"oom_floor":0})",
       "invalid type: floating point `3.0`, expected u64"},
      {"Check", R"({"steps":{},"rss_n":3,"rss_mean":3,"rss_m2":0,"rss_max":0,"oom_floor":0})", ""},
      {"Step", R"({"runs":1,"secs":1,"busy":0,"busy_n":0})", "missing field `pinned`"},
      {"Step", R"([1,1,0,0])", "invalid length 4, expected struct Step with 5 elements"},
  };
  for (const Case& c : cases) {
    // Stays empty when the reader's name matches none of the lines below, and an empty text passes
    // neither check, so a misspelt name in the table fails.
    std::string got;
    if (c.reader == "FailText") got = error_of<FailText>(c.text);
    if (c.reader == "Pending") got = error_of<FailPending>(c.text);
    if (c.reader == "Score") got = error_of<FailScore>(c.text);
    if (c.reader == "Calibrator") got = error_of<FailCalibrator>(c.text);
    if (c.reader == "Mix") got = error_of<FailMix>(c.text);
    if (c.reader == "Sizing") got = error_of<Sizing>(c.text);
    if (c.reader == "Check") got = error_of<SizingCheck>(c.text);
    if (c.reader == "Step") got = error_of<SizingStep>(c.text);
    // Success is matched whole, a refusal only by its beginning, so the message may go on after
    // the expected text.
    if (c.error.empty()) EXPECT_EQ(got, "(read)") << c.reader << " " << c.text;
    else EXPECT_TRUE(got.starts_with(c.error)) << c.reader << " " << c.text << ": " << got;
  }
  // Absent and null optional fields read as their defaults.
  auto read = form::read_value<FailText>(J("{" + state + "}"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, FailText{});
  // The default is the two-by-two identity and not zeros, so it is spelled out here; comparing
  // with FailText{} alone would pass whatever the default was.
  EXPECT_EQ(read->calibrator.h, (std::array<double, 4>{1, 0, 0, 1}));
  auto mean = form::read_value<SizingCheck>(J(R"({"steps":{},"rss_n":3,"rss_mean":3,"rss_m2":0,"rss_max":0,"oom_floor":0})"));
  ASSERT_TRUE(mean);
  EXPECT_EQ(mean->rss_mean, 3.0);
  // The reader puts no limit on the pending failures; the model does.
  std::string many = "{" + state.substr(0, state.find("\"pending\"")) + R"("pending":[)";
  for (int i = 0; i < 2500; ++i) many += std::string(i ? "," : "") + R"({"repo":"r","change":"c","tokens":[],"base":0.5})";
  many += "]," + score + "}";
  auto big = form::read_value<FailText>(J(many));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->pending.size(), 2500u);
}

}  // namespace
}  // namespace halvorix::brain::model_state_forms_test
