// The texts and rows the models share: run times, the per-offer lines of a
// guess and an estimate, the words of a failure's log and the hashes made
// of them, and the rows of a reliability table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/failtext.hpp"
#include "brain/model_text.hpp"
#include "brain/seed.hpp"

namespace halvorix::brain::model_text_test {
namespace {

using nlohmann::json;

Offer offer(std::string backend, double latency) {
  Offer o;
  o.backend = std::move(backend);
  o.start_latency = latency;
  return o;
}

TEST(ModelText, DurationsAndOfferLines) {
  const std::vector<std::pair<double, std::string>> durations{
      {0, "0s"}, {59, "59s"}, {60, "1m00s"}, {61, "1m01s"}, {125, "2m05s"}, {3600, "60m00s"}};
  for (const auto& [secs, text] : durations) EXPECT_EQ(duration_text(secs), text) << secs;

  const std::vector<Offer> offers{offer("own", 10.4), offer("cloud", 0)};
  const std::vector<OfferBelief> beliefs{{49.2, 1'234'567, 12.0, "rust build on 4 vCPU warm"},
                                         {90.5, 500, 12.5, "rust build on 8 vCPU"}};
  // 59.6 seconds shown as a minute; the runs as the shortest decimal.
  EXPECT_EQ(guess_lines(offers, beliefs),
            (std::vector<std::string>{"own 1m00s (12 runs here, rust build on 4 vCPU warm)",
                                      "cloud 1m31s (12.5 runs here, rust build on 8 vCPU)"}));
  EXPECT_EQ(estimate_lines(offers, beliefs, std::vector<size_t>{1, 0}),
            (std::vector<std::string>{"cloud 1m31s $0.001", "own 1m00s $1.235"}));
}

TEST(ModelText, TheWordsOfALog) {
  EXPECT_EQ(log_tokens("Error: FAILED at src/main_loop.rs:42 (deadbeefcafe)"),
            (std::vector<std::string>{"error", "failed", "src", "main_loop"}));
  EXPECT_EQ(log_tokens("deadbeef cafe build_2024 cafe"),
            (std::vector<std::string>{"cafe", "build_2024", "cafe"}));
  const std::string forty(40, 'x'), forty_one(41, 'y');
  EXPECT_EQ(log_tokens(forty + " " + forty_one), std::vector<std::string>{forty});
  // Unicode letters and their lower case; a byte that is no character cuts.
  EXPECT_EQ(log_tokens("ÜBER\xff" "ÉTÉ 12345 ab"), (std::vector<std::string>{"über", "été"}));
  EXPECT_TRUE(log_tokens("").empty());
}

TEST(ModelText, TheHashesOfALog) {
  EXPECT_EQ(token_hash(""), 8997u);
  uint64_t h = 8997;
  for (unsigned char b : std::string("timeout")) h = ((h ^ b) * 435) % 65536;
  EXPECT_EQ(token_hash("timeout"), h);
  EXPECT_EQ(token_hash("timeout"), fnv1a64("timeout") & 0xffff);
  // Three words: one hash each and one per neighbouring pair.
  EXPECT_EQ(token_set("abc def ghi"), (std::set<uint64_t>{token_hash("abc"), token_hash("def"), token_hash("ghi"),
                                                          token_hash("abc def"), token_hash("def ghi")}));
  EXPECT_TRUE(token_set("").empty());
  FailText s;
  EXPECT_EQ(evidence(s, token_set("")), std::nullopt);
  // Nothing learned: even odds, and unseen tokens say nothing.
  EXPECT_EQ(base_rate(s), 0.5);
  EXPECT_EQ(evidence(s, token_set("never seen before")), 0.0);
  EXPECT_EQ(calibrated_chance(s, 0.0), 0.5);
  EXPECT_EQ(calibrated_chance(s, std::nullopt), std::nullopt);
  // Nine flaky failures are too few to blend, whatever the evidence.
  s.real = 50;
  s.flake = 9;
  for (double x : {-5.0, 0.0, 5.0}) EXPECT_EQ(blended_chance(s, x), std::nullopt) << x;
  s.flake = 10;
  EXPECT_TRUE(blended_chance(s, 0.0));
}

TEST(ModelText, ReliabilityRows) {
  const std::vector<Bin> bins{{4, 2, 1}, {0, 0, 0}};
  EXPECT_EQ(reliability_rows(bins), json::parse(R"([{"n":4,"said":0.5,"seen":0.25},{"n":0,"said":null,"seen":null}])"));
}

}  // namespace
}  // namespace halvorix::brain::model_text_test
