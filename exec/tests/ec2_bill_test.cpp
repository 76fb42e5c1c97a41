/*
 * Runs the bill reader against a fake Cost Explorer and checks the sums, the source text and the
 * signed requests. Each test queues its answers on the fake before calling ec2_bill, which follows
 * page tokens until an answer carries none, adds the amounts by usage type and turns dollars into
 * millionths. One test goes through open_backend instead, to show that a configured entry reaches
 * the same reader. The last test pins the wording of each kind of failure.
 */
#include "exec/adapters/ec2_bill.hpp"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec/adapters/ec2_lifecycle.hpp"
#include "exec/compute_backend.hpp"

#include "testing/fake_cost_explorer.hpp"
#include "testing/fake_ec2.hpp"

namespace halvorix::exec::ec2_bill_test {
namespace {

using halvorix::testing::CostDay;
using halvorix::testing::cost_and_usage_page;

TEST(Ec2Bill, DollarsBecomeWholeMillionths) {
  // Rounding is to the nearest millionth with halves going up: 0.0000005 dollars is 0.5 millionths
  // and becomes 1, while 0.4 becomes 0. The result is unsigned, so a negative amount is held at 0
  // instead of wrapping round.
  const std::pair<double, uint64_t> cases[] = {
      {0.0000004, 0}, {0.0000006, 1}, {0.0000005, 1}, {-2.5, 0}, {1.25, 1250000}, {0, 0}};
  for (const auto& [dollars, micros] : cases) EXPECT_EQ(bill_micros(dollars), micros) << dollars;
}

TEST(Ec2Bill, ReadsTheTaggedCostByUsageTypeAcrossPages) {
  halvorix::testing::FakeEc2 fake;
  Ec2Api api{"eu-west-1", "no key", fake.key(), fake.url()};
  // The token "page-2" on this answer is what makes ec2_bill ask a second time.
  fake.answer(200, cost_and_usage_page({{"2026-12-14", {{"EUW1-BoxUsage:c7g.large", "1.25"}, {"EUW1-EBS:VolumeUsage", "0.0000006"}}}},
                                       "page-2"));
  // The last page has no token, which ends the reading. Its trailing true marks this day alone as
  // estimated.
  fake.answer(200, cost_and_usage_page({{"2026-12-15", {{"EUW1-BoxUsage:c7g.large", "0.75"}, {"EUW1-Credit", "-3"}}, true}}));
  // 1797206400 is midnight UTC on 14 December 2026 and the end is exactly one day later.
  auto bill = ec2_bill(api, "inst-7", "ec2-eu", 1797206400, 1797292800);
  ASSERT_TRUE(bill) << bill.error().to_string();
  EXPECT_EQ(bill->source, "Cost Explorer, UnblendedCost tagged halvorix:install=inst-7 and halvorix:backend=ec2-eu");
  using Lines = std::vector<std::pair<std::string, uint64_t>>;
  // The lines come out ordered by usage type, not by arrival. The box usage is 1.25 + 0.75 dollars
  // from two pages, or 2000000 millionths; the credit of -3 shows as 0.
  EXPECT_EQ(bill->lines, (Lines{{"EUW1-BoxUsage:c7g.large", 2000000}, {"EUW1-Credit", 0}, {"EUW1-EBS:VolumeUsage", 1}}));
  // The total is 2000000 + 0 + 1, so the credit does not lower it.
  EXPECT_EQ(bill->cost_micros, 2000001u);
  // One estimated day is enough to make the whole bill estimated.
  EXPECT_TRUE(bill->estimated);

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.signed_right);
    EXPECT_EQ(r.headers.at("x-amz-target"), "AWSInsightsIndexService.GetCostAndUsage");
    // The request is signed for us-east-1 although the api's own region is eu-west-1.
    EXPECT_TRUE(r.headers.at("authorization").contains("/us-east-1/ce/aws4_request"));
    EXPECT_EQ(halvorix::testing::cost_request_tags(r.body),
              (std::vector<std::pair<std::string, std::string>>{{"halvorix:install", "inst-7"},
                                                                {"halvorix:backend", "ec2-eu"}}));
    // The end date is exclusive in Cost Explorer, so this pair covers 14 December only. Both pages
    // must ask for the same period.
    EXPECT_EQ(halvorix::testing::cost_request_period(r.body), (std::pair<std::string, std::string>{"2026-12-14", "2026-12-15"}));
  }
  const auto first = nlohmann::json::parse(seen[0].body), second = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(first["Metrics"], nlohmann::json::array({"UnblendedCost"}));
  EXPECT_EQ(first["Granularity"], "DAILY");
  EXPECT_EQ(first["GroupBy"][0]["Key"], "USAGE_TYPE");
  EXPECT_FALSE(first.contains("NextPageToken"));
  EXPECT_EQ(second["NextPageToken"], "page-2");
}

TEST(Ec2Bill, AnEc2EntrysBackendReadsItsBillFromTheAccount) {
  namespace fs = std::filesystem;
  // The process id keeps this home apart from that of another test process running at the same
  // time.
  const fs::path home = fs::temp_directory_path() / fmt::format("hvx-ec2-bill-{}", ::getpid());
  fs::create_directories(home);
  ::setenv("HALVORIX_HOME", home.c_str(), 1);
  halvorix::testing::FakeEc2 fake;
  config::Settings s;
  s.region = "eu-west-1";
  s.endpoint = fake.url();
  config::Backend entry;
  entry.kind = config::Kind::ec2;
  entry.api_key = fake.key();
  entry.provider = s;
  fake.answer(200, cost_and_usage_page({{"2026-12-14", {{"EUW1-BoxUsage:c7g.large", "0.5"}}}}));
  auto bill = open_backend("ec2-eu", entry)->bill(1797206400, 1797292800);
  ASSERT_TRUE(bill) << bill.error().to_string();
  EXPECT_EQ(bill->cost_micros, 500000u);
  // The entry sets no install tag, so the expected name is taken from install_of; the bill must be
  // filtered by that same name.
  const std::string install = install_of(ec2_fleet("ec2-eu", entry));
  EXPECT_EQ(bill->source,
            fmt::format("Cost Explorer, UnblendedCost tagged halvorix:install={} and halvorix:backend=ec2-eu", install));
  // An answer without a token ends the reading after one request.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(fake.requests()[0].signed_right);
  // The error_code form keeps a failed removal from throwing out of the test.
  std::error_code ec;
  fs::remove_all(home, ec);
}

TEST(Ec2Bill, AnUntaggedAccountBillsNothingRatherThanFailing) {
  halvorix::testing::FakeEc2 fake;
  Ec2Api api{"eu-west-1", "no key", fake.key(), fake.url()};
  // A day with no groups is still a good answer, so the bill is a success with no lines and a zero
  // total.
  fake.answer(200, cost_and_usage_page({{"2026-12-14", {}}}));
  auto bill = ec2_bill(api, "i", "b", 0, 86400);
  ASSERT_TRUE(bill) << bill.error().to_string();
  EXPECT_EQ(bill->cost_micros, 0u);
  EXPECT_TRUE(bill->lines.empty());
  EXPECT_FALSE(bill->estimated);
}

TEST(Ec2Bill, AnAnswerWithAnOddGroupStillBills) {
  // A group without its usage type, or with an amount that is not a number,
  // is read the way every Cost Explorer answer is: not as a failure.
  halvorix::testing::FakeEc2 fake;
  Ec2Api api{"eu-west-1", "no key", fake.key(), fake.url()};
  fake.answer(200, R"({"ResultsByTime":[{"Groups":[{"Keys":[],"Metrics":{"UnblendedCost":{"Amount":"0.5"}}},)"
                   R"({"Keys":["EUW1-BoxUsage:c7g.large"],"Metrics":{"UnblendedCost":{"Amount":"abc"}}}]}]})");
  auto bill = ec2_bill(api, "i", "b", 0, 86400);
  ASSERT_TRUE(bill) << bill.error().to_string();
  using Lines = std::vector<std::pair<std::string, uint64_t>>;
  // The group with no key is billed under an empty usage type, so its half dollar still counts.
  // The amount "abc" reads as 0 but keeps its line.
  EXPECT_EQ(bill->lines, (Lines{{"", 500000}, {"EUW1-BoxUsage:c7g.large", 0}}));
  EXPECT_EQ(bill->cost_micros, 500000u);
}

TEST(Ec2Bill, FailuresAreSaidByTheirKind) {
  halvorix::testing::FakeEc2 fake;
  Ec2Api api{"eu-west-1", "no key", fake.key(), fake.url()};
  // Only the part of the type after the '#' appears in the message.
  fake.answer(400, R"({"__type":"com.amazon#AccessDeniedException","Message":"not allowed"})");
  auto denied = ec2_bill(api, "i", "b", 0, 86400);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), "its key may not read the bill (ce:GetCostAndUsage: AccessDeniedException)");

  // A key AWS does not know is a credentials error.
  fake.answer(400, R"({"__type":"UnrecognizedClientException","message":"The security token is invalid."})");
  auto bad_key = ec2_bill(api, "i", "b", 0, 86400);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().to_string(), "its key may not read the bill (ce:GetCostAndUsage: UnrecognizedClientException)");
  // Other service errors keep both their type and their message, unlike the key errors above,
  // which name the call that was refused.
  fake.answer(500, R"({"__type":"InternalServerError","message":"try later"})");
  auto broke = ec2_bill(api, "i", "b", 0, 86400);
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().to_string(), "the bill could not be read: InternalServerError: try later");

  // A copy is changed so that the api above keeps its key.
  Ec2Api keyless = api;
  keyless.key.reset();
  auto none = ec2_bill(keyless, "i", "b", 0, 86400);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no key is set to read the bill with");

  Ec2Api nowhere = api;
  // Nothing normally listens on port 1 of the loopback address, so the connection itself fails.
  nowhere.endpoint = "http://127.0.0.1:1";
  auto down = ec2_bill(nowhere, "i", "b", 0, 86400);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().to_string().starts_with("the bill could not be read: ")) << down.error().to_string();
  // The system's reason varies, so the test only asks that some text follows the prefix.
  EXPECT_GT(down.error().to_string().size(), std::string("the bill could not be read: ").size());
}

}  // namespace
}  // namespace halvorix::exec::ec2_bill_test
