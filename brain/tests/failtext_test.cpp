// The failure-text flake classifier: the tokens of a failure text, the
// evidence and chances drawn from labelled reds, the labels that reach a
// waiting red, its prequential score, and its saved state.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/failtext.hpp"
#include "brain/json_text.hpp"
#include "brain/record_form.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain::failtext_test {
namespace {

using nlohmann::json;
using testing::J;

uint64_t bucket_of(std::string_view word) {
  const std::set<uint64_t> b = failure_token_buckets(word);
  EXPECT_EQ(b.size(), 1u) << word;
  return b.empty() ? 0 : *b.begin();
}

core::Fact fact(std::string kind, std::string change, json data, uint64_t at = 1) {
  core::Fact f;
  f.kind = std::move(kind);
  f.id = "f" + std::to_string(at);
  f.at = at;
  f.repo = "acme/web";
  f.change = std::move(change);
  f.data = std::move(data);
  return f;
}

core::Fact red(std::string head, std::string text) {
  return fact("signature", std::move(head), {{"failure", "red"}, {"sample", std::move(text)}});
}
core::Fact verdict(std::string head, std::string result, std::string branch = "feature") {
  return fact("verdict", std::move(head), {{"result", std::move(result)}, {"branch", std::move(branch)}});
}
core::Fact push(std::string head, std::string branch = "feature") {
  return fact("push", std::move(head), {{"branch", std::move(branch)}});
}

TEST(FailText, TheTokensOfAFailureText) {
  const auto buckets = [](std::initializer_list<std::string_view> words) {
    std::set<uint64_t> out;
    for (std::string_view w : words) out.insert(bucket_of(w));
    return out;
  };
  // "at" is too short, deadbeef01 ten hexadecimal digits, 12345 digits
  // only: the pairs join the kept words that are left side by side.
  EXPECT_EQ(failure_token_buckets("Error: connection refused at deadbeef01, retry 12345"),
            failure_token_buckets("error connection refused retry"));
  // The pairs are of adjacent kept words: the four words and three pairs.
  EXPECT_EQ(failure_token_buckets("error connection refused retry").size(), 7u);
  // The pair's text is the two words and one space.
  std::set<uint64_t> pair = failure_token_buckets("error connection");
  for (uint64_t b : buckets({"error", "connection"})) pair.erase(b);
  ASSERT_EQ(pair.size(), 1u);
  const std::string forty(40, 'k'), forty_one(41, 'k');
  const std::vector<std::pair<std::string, bool>> kept{
      {"0x7ffd1a2b3c4d", true}, {"deadbeefcafe", false}, {"abc12", true}, {"deadbee", true},
      {forty, true},            {forty_one, false},      {"at", false},   {"12345", false},
      {"snake_case", true},     {"Ünïcödé", true},       {"日本語", true}, {"١٢٣٤", true},
  };
  for (const auto& [word, want] : kept) EXPECT_EQ(failure_token_buckets(word).size(), want ? 1u : 0u) << word;
  // Case folds; a repeated word counts once; separators of any kind split.
  EXPECT_EQ(failure_token_buckets("TIMEOUT"), failure_token_buckets("timeout"));
  EXPECT_EQ(failure_token_buckets("ÜBER"), failure_token_buckets("über"));
  EXPECT_EQ(failure_token_buckets("flaky flaky").size(), 2u);
  EXPECT_EQ(failure_token_buckets("flaky flaky flaky"), failure_token_buckets("flaky flaky"));
  EXPECT_EQ(failure_token_buckets("one\xff\xfetwo"), failure_token_buckets("one two"));
  EXPECT_TRUE(failure_token_buckets("").empty());
  EXPECT_TRUE(failure_token_buckets("!! 42 .. ab").empty());
}

TEST(FailText, EvidenceAndChances) {
  FailTextModel m;
  // Initially the calibrated chance is the base rate and the model abstains.
  EXPECT_DOUBLE_EQ(m.base_rate(), 0.5);
  EXPECT_FALSE(m.flake_evidence({}));
  EXPECT_DOUBLE_EQ(*m.flake_evidence(failure_token_buckets("never seen")), 0);
  EXPECT_DOUBLE_EQ(*m.calibrated_flake_chance(0.7), 0.5);
  EXPECT_FALSE(m.flake_chance(0.7));
  // b = 0.5, a token in 3 flakes and 1 real: its rate 4 / (4 + 2), its
  // evidence ln 2.
  FailText s;
  s.real = 10;
  s.flake = 10;
  s.in_flake[bucket_of("timeout")] = 3;
  s.in_real[bucket_of("timeout")] = 1;
  s.in_real[bucket_of("assert")] = 7;
  ASSERT_TRUE(m.load_state(failtext_state_to_json(s)).has_value());
  EXPECT_NEAR(*m.flake_evidence(failure_token_buckets("timeout")), std::log(2.0), 1e-12);
  // Two tokens: their sum over the square root of two.
  const double assert_ev = std::log((0 + 1) / (7 + 2.0) / (1 - (0 + 1) / (7 + 2.0)));
  EXPECT_NEAR(*m.flake_evidence({bucket_of("timeout"), bucket_of("assert")}),
              (std::log(2.0) + assert_ev) / std::sqrt(2.0), 1e-12);
  // Enough labels: a chance, half the base rate and half the calibrated.
  EXPECT_DOUBLE_EQ(*m.flake_chance(0.0), 0.5);
  s.mix = FailMix{1.0, 3.0};
  s.calibrator.w = {0.5, 2.0};
  ASSERT_TRUE(m.load_state(failtext_state_to_json(s)).has_value());
  const double c = 1 / (1 + std::exp(-(0.5 + 2.0 * 0.3)));
  const double u = 1 / (1 + std::exp(-(3.0 - 1.0)));
  EXPECT_NEAR(*m.flake_chance(0.3), (1 - u) * 0.5 + u * c, 1e-12);
  EXPECT_FALSE(m.flake_chance(std::nullopt));
}

TEST(FailText, LabelsReachTheRedsTheyName) {
  FailTextModel m;
  m.learn(red("h1", "connection reset by peer"));
  m.learn(red("h2", "assertion failed in parser"));
  m.learn(fact("signature", "h3", {{"failure", "config"}, {"sample", "bad yaml"}}));
  m.learn(fact("signature", "", {{"failure", "red"}, {"sample", "no head"}}));
  ASSERT_EQ(m.state().pending.size(), 2u);
  const FailPending& first = m.state().pending.front();
  EXPECT_FALSE(first.p) << "fewer than 10 of each label";
  ASSERT_TRUE(first.z && first.cal);
  EXPECT_DOUBLE_EQ(*first.cal, 0.5);
  // A red verdict names the branch; pushing the same head labels nothing,
  // nor a push to a branch no red recorded.
  m.learn(verdict("h2", "red", "fix-parser"));
  EXPECT_EQ(m.state().pending.back().branch, "fix-parser");
  m.learn(push("h2", "fix-parser"));
  m.learn(push("h9", "elsewhere"));
  EXPECT_EQ(m.state().pending.size(), 2u);
  // A fix pushed: real.
  m.learn(push("h4", "fix-parser"));
  ASSERT_EQ(m.state().pending.size(), 1u);
  EXPECT_EQ(m.state().real, 1);
  EXPECT_EQ(m.state().in_real.size(), failure_token_buckets("assertion failed in parser").size());
  EXPECT_EQ(m.state().score.abstained, 1u);
  // A green on the same head and a correction label the same red: the
  // second finds none left.
  m.learn(verdict("h1", "green"));
  m.learn(fact("correction", "h1", {{"of", "x"}}, 77));
  EXPECT_TRUE(m.state().pending.empty());
  EXPECT_EQ(m.state().flake, 1);
  EXPECT_EQ(m.state().score.abstained, 2u);
  EXPECT_EQ(m.state().learned, (Mark{77, "f77"}));
  // A red with no token still waits, and counts towards the base rate.
  m.learn(red("h5", "!!"));
  EXPECT_FALSE(m.state().pending.back().z);
  m.learn(fact("correction", "h5", json::object()));
  EXPECT_EQ(m.state().flake, 2);
  // The 2,001st red drops the oldest, unscored.
  FailTextModel full;
  for (int i = 0; i <= 2000; ++i) full.learn(red("r" + std::to_string(i), "timeout"));
  EXPECT_EQ(full.state().pending.size(), 2000u);
  EXPECT_EQ(full.state().pending.front().change, "r1");
  full.learn(verdict("r0", "green"));
  EXPECT_EQ(full.state().flake, 0);
}

TEST(FailText, ItLearnsToTellFlakesAndIsScoredOnWhatItSaidBefore) {
  // Flakes say "timeout", real failures "assertion": once it has seen 10
  // of each, it gives flakes the higher chance and beats the base rate.
  FailTextModel m;
  int head = 0;
  for (int round = 0; round < 30; ++round) {
    const std::string f = "h" + std::to_string(head++), r = "h" + std::to_string(head++);
    m.learn(red(f, "network timeout while fetching"));
    m.learn(red(r, "assertion failed: expected 3"));
    m.learn(verdict(f, "green"));
    m.learn(verdict(r, "red", "b" + r));
    m.learn(push("x" + r, "b" + r));
  }
  EXPECT_EQ(m.state().flake, 30);
  EXPECT_EQ(m.state().real, 30);
  const FailScore& s = m.state().score;
  EXPECT_GT(s.scored, 0u);
  EXPECT_EQ(s.scored + s.abstained, 60u);
  EXPECT_LT(s.logloss, s.base_logloss);
  const auto flake = m.flake_chance(m.flake_evidence(failure_token_buckets("timeout while fetching")));
  const auto real = m.flake_chance(m.flake_evidence(failure_token_buckets("assertion failed")));
  ASSERT_TRUE(flake && real);
  EXPECT_GT(*flake, 0.8);
  EXPECT_LT(*real, 0.2);
  const json st = m.status();
  EXPECT_EQ(st["abstaining"], false);
  EXPECT_EQ(st["learned_from"], (json{{"real", 30.0}, {"flake", 30.0}}));
  EXPECT_EQ(st["awaiting_label"], 0);
  EXPECT_GT(st["calibration"]["weight"].get<double>(), 0.5);
  EXPECT_EQ(st["role"], "challenger for failure classification (flags likely flakes for a re-run only)");
  EXPECT_EQ(FailTextModel().status()["score"], (json{{"scored", 0}, {"abstained", 0}, {"logloss", nullptr},
                                                     {"base_rate_logloss", nullptr}}));
  // A rebuild from the same facts gives the same state, byte for byte.
  FailTextModel back;
  ASSERT_TRUE(back.load_state(*m.save_state()).has_value());
  EXPECT_EQ(back.state(), m.state());
  EXPECT_EQ(value_text(*back.save_state()), value_text(*m.save_state()));
}

TEST(FailText, ItsStateRecordsReadAsTheirTextsSay) {
  const json base = J(R"({"real": 0, "flake": 0, "in_real": {}, "in_flake": {}, "pending": [],
                          "score": {"scored": 0, "logloss": 0, "base_logloss": 0, "abstained": 0}})");
  // Without learned, calibrator and mix: the initial ones.
  auto read = failtext_state_from_json(base);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, FailText{});
  json nulled = base;
  nulled["learned"] = nullptr;
  EXPECT_EQ(*failtext_state_from_json(nulled), FailText{});
  EXPECT_EQ(*form::read_value<Mark>(J(R"([12, "f1"])")), (Mark{12, "f1"}));
  const auto pending = form::read_value<FailPending>(J(R"({"repo": "r", "change": "c", "tokens": [1, 2], "base": 0.5})"));
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  EXPECT_EQ(pending->branch, "");
  EXPECT_FALSE(pending->p || pending->z || pending->cal);
  // The array forms: a pending red of six elements, a state of seven.
  const auto six = form::read_value<FailPending>(J(R"(["r", "c", "", [1, 2], null, 0.5])"));
  ASSERT_TRUE(six.has_value()) << six.error().message();
  EXPECT_EQ(six->tokens, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(six->p || six->z || six->cal);
  EXPECT_EQ(*failtext_state_from_json(J(R"([null, 0, 0, {}, {}, [], [0, 0, 0, 0]])")), FailText{});
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"(["r", "c", "", [1, 2]])", "invalid length 4, expected struct Pending with 8 elements"},
      {R"({"repo": "r", "change": "c", "base": 0.5})", "missing field `tokens`"},
      {R"({"repo": "r", "change": "c", "tokens": [], "base": null})", "invalid type: null, expected f64"},
  };
  for (const auto& [text, want] : refused) {
    auto r = form::read_value<FailPending>(J(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
  EXPECT_EQ(failtext_state_from_json(J(R"([null, 0, 0, {}, {}, []])")).error().message(),
            "invalid length 6, expected struct FailText with 9 elements");
  const std::vector<std::pair<std::string, std::string>> whole{
      {R"({"in_real": {"abc": 1}})", "invalid value: expected key to be a number in quotes"},
      {R"({"in_real": {"-1": 1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"calibrator": {"w": [0, 0, 0], "h": [1, 0, 0, 1]}})", "invalid length 3, expected fewer elements in array"},
      {R"({"calibrator": {"w": [0, 0], "h": [1, 0, 0]}})", "invalid length 3, expected an array of length 4"},
      {R"({"real": null})", "invalid type: null, expected f64"},
      {R"({"mix": {"calibrated": 0}})", "missing field `base`"},
  };
  FailTextModel m;
  m.learn(red("h1", "timeout"));
  const FailText before = m.state();
  for (const auto& [patch, want] : whole) {
    json v = base;
    v.update(J(patch));
    auto r = m.load_state(v);
    ASSERT_FALSE(r.has_value()) << patch;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    EXPECT_EQ(m.state(), before);
  }
  // Written with every key; an absent chance as null.
  EXPECT_EQ(value_text(*m.save_state()),
            fmt::format(R"({{"calibrator":{{"h":[1.0,0.0,0.0,1.0],"w":[0.0,0.0]}},"flake":0.0,"in_flake":{{}},)"
                        R"("in_real":{{}},"learned":{{"at":1,"id":"f1"}},"mix":{{"base":0.0,"calibrated":0.0}},)"
                        R"("pending":[{{"base":0.5,"branch":"","cal":0.5,"change":"h1","p":null,"repo":"acme/web",)"
                        R"("tokens":[{}],"z":0.0}}],"real":0.0,)"
                        R"("score":{{"abstained":0,"base_logloss":0.0,"logloss":0.0,"scored":0}}}})",
                        bucket_of("timeout")));
}

}  // namespace
}  // namespace halvorix::brain::failtext_test
