// The EC2 services client: its form bodies, endpoints, answers and
// refusals, and one signed round trip to a fake of ours that checks every
// signature.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec/adapters/ec2_api.hpp"
#include "testing/fake_ec2.hpp"

namespace halvorix::exec::ec2_api_test {
namespace {

// Covers the helpers that need no network: splitting the key, choosing the region and endpoint,
// encoding the form body and formatting times.
TEST(Ec2Api, KeysEndpointsAndFormBodies) {
  // The second field is the text api_key reports while the key is unset, so the caller chooses the
  // wording of that error.
  Ec2Api api{"us-east-1", "the backend has no key", std::nullopt, std::nullopt};
  EXPECT_EQ(api_key(api).error().to_string(), "the backend has no key");
  api.key = "no colon";
  EXPECT_EQ(api_key(api).error().to_string(), "it is not an access key ID and its secret");
  // The split is at the first colon only: an access key ID holds none, and everything after it,
  // further colons included, stays in the secret.
  api.key = "AKID:se:cret";
  EXPECT_EQ(api_key(api).value(), (std::pair<std::string, std::string>{"AKID", "se:cret"}));
  EXPECT_EQ(api_for_region(api, "eu-west-1").region, "eu-west-1");
  EXPECT_EQ(api_for_region(api, "eu-west-1").key, api.key);
  // With no endpoint set, the host passed in is used over https.
  EXPECT_EQ(base_and_signed_host(api, "ec2.us-east-1.amazonaws.com"),
            (std::pair<std::string, std::string>{"https://ec2.us-east-1.amazonaws.com", "ec2.us-east-1.amazonaws.com"}));
  // A set endpoint wins over the host argument. Every trailing slash is trimmed, so that a path
  // can be appended, and the signed host drops the scheme but keeps the port, because the
  // signature covers the Host header as sent.
  api.endpoint = "http://127.0.0.1:4566//";
  EXPECT_EQ(base_and_signed_host(api, "ignored"),
            (std::pair<std::string, std::string>{"http://127.0.0.1:4566", "127.0.0.1:4566"}));
  // Parameters keep the order given, after Action and Version. A space becomes %20 rather than a
  // plus, and é is encoded byte by byte, C3 A9 giving %C3%A9.
  EXPECT_EQ(ec2_form_body("DescribeInstances", {{"Filter.1.Name", "tag:a b"}, {"Filter.1.Value.1", "x/y+\xc3\xa9"}}),
            "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=tag%3Aa%20b&Filter.1.Value.1=x%2Fy%2B%C3%A9");
  EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00Z");
  // 951782400 is 11016 whole days of 86400 seconds, which lands on the leap day of 2000.
  EXPECT_EQ(iso_day(951782400), "2000-02-29");
}

TEST(Ec2Api, AnswersRefusalsAndClippedBodies) {
  auto xml = [](uint16_t status, std::string body) { return read_ec2_answer("RunInstances", "us-east-1", {status, {}, body}); };
  auto e = xml(400, "<Response><Errors><Error><Code>InvalidInstanceID.NotFound</Code><Message>gone</Message></Error>"
                    "</Errors></Response>");
  ASSERT_FALSE(e);
  ASSERT_TRUE(ec2_refusal(e.error()));
  EXPECT_EQ(ec2_refusal(e.error())->code, "InvalidInstanceID.NotFound");
  EXPECT_EQ(e.error().to_string(), "InvalidInstanceID.NotFound: gone");
  // The Error may also sit directly under Response, and one nested elsewhere does not displace it.
  // A missing Message leaves the words empty but still counts as a refusal.
  auto direct = xml(403, "<Response><Error><Code>AuthFailure</Code></Error><Deep><Error><Code>No</Code></Error></Deep>"
                         "</Response>");
  EXPECT_EQ(ec2_refusal(direct.error())->code, "AuthFailure");
  EXPECT_EQ(ec2_refusal(direct.error())->said, "");
  // The page is 6 + 500 + 7 = 513 bytes, so it is cut to 400 and an ellipsis is added. With no
  // error code to read, the message falls back to the action, region and status.
  const std::string page = "<html>" + std::string(500, 'x') + "</html>";
  EXPECT_EQ(xml(503, page).error().to_string(),
            "RunInstances in us-east-1: HTTP 503: " + page.substr(0, 400) + "\u2026");
  EXPECT_TRUE(xml(200, "plain text").error().to_string().starts_with("RunInstances in us-east-1: an answer that is not XML"));

  auto json = [](uint16_t status, std::string body, std::optional<std::string> type = std::nullopt) {
    return read_json_answer("AWSPriceListService.GetProducts", "us-east-1", {status, type, body});
  };
  // Only the part of __type after the # is kept as the code.
  auto typed = json(400, R"({"__type":"com.amazon.coral#ThrottlingException","message":"slow down"})");
  EXPECT_EQ(ec2_refusal(typed.error())->code, "ThrottlingException");
  EXPECT_EQ(ec2_refusal(typed.error())->said, "slow down");
  // The type given beside the body is enough when the body is empty; its code ends at the first
  // colon.
  auto header = json(400, "", "AccessDeniedException:http://internal.example/");
  EXPECT_EQ(ec2_refusal(header.error())->code, "AccessDeniedException");
  EXPECT_EQ(ec2_refusal(header.error())->said, "");
  EXPECT_EQ(json(500, "oops").error().to_string(), "AWSPriceListService.GetProducts in us-east-1: HTTP 500: oops");
  EXPECT_EQ(json(200, "{nope").error().to_string(), "AWSPriceListService.GetProducts in us-east-1: an answer that is not JSON");
}

TEST(Ec2Api, InstanceShapesAndRecentLaunches) {
  auto item = [](std::string vcpus, std::string mib, bool named = true) {
    return parse_xml(fmt::format("<item>{}<vCpuInfo><defaultVCpus>{}</defaultVCpus></vCpuInfo><memoryInfo><sizeInMiB>{}"
                                 "</sizeInMiB></memoryInfo></item>",
                                 named ? "<instanceType>c7g.large</instanceType>" : "", vcpus, mib))
        .value();
  };
  // Memory is converted from MiB to bytes: 1024 × 1048576 = 1073741824.
  EXPECT_EQ(instance_type_from_xml(item("2", "1024")), (InstanceTypeInfo{"c7g.large", 1073741824ull, 2}));
  // A leading plus is accepted in a number, but a leading space or a non-number rejects the whole
  // item.
  EXPECT_EQ(instance_type_from_xml(item("+4", "1024"))->vcpus, 4u);
  EXPECT_EQ(instance_type_from_xml(item(" 2", "1024")), std::nullopt);
  EXPECT_EQ(instance_type_from_xml(item("2", "x")), std::nullopt);
  // A missing name does not reject the item: it comes back with an empty name.
  EXPECT_EQ(instance_type_from_xml(item("2", "8", false))->name, "");
  // The window excludes its far edge: 3599 seconds ago counts and 3600 does not. A launch stamped
  // 5 seconds ahead of now counts too, making two.
  EXPECT_EQ(count_last_hour({10000 - 3599, 10000 - 3600, 10000 + 5}, 10000), 2u);
}

TEST(Ec2Api, ASignedQueryIsPagedAndAJsonCallRefused) {
  halvorix::testing::FakeEc2 fake;
  // The extra slash checks the trimming end to end: each request must still arrive at the target
  // "/".
  Ec2Api api{"eu-west-1", "no key", fake.key(), fake.url() + "/"};
  // Answers are queued before the call that uses them and are handed out in order. The token t2
  // causes a second request, and the empty nextToken ends the paging.
  fake.answer(200, "<DescribeRegionsResponse><nextToken>t2</nextToken><regionInfo/></DescribeRegionsResponse>");
  fake.answer(200, "<DescribeRegionsResponse><nextToken></nextToken></DescribeRegionsResponse>");
  auto pages = ec2_query_pages(api, "DescribeRegions", {{"AllRegions", "true"}});
  ASSERT_TRUE(pages) << pages.error().to_string();
  EXPECT_EQ(pages->size(), 2u);
  // Here the text is under "Message" with a capital, where the earlier answer used "message"; both
  // are read.
  fake.answer(400, R"({"__type":"x#AccessDeniedException","Message":"no bill for you"})");
  // The region passed here goes into the signature's scope, not the client's own eu-west-1.
  auto refused = aws_json_call(api, "ce", "ce.us-east-1.amazonaws.com", "us-east-1",
                               "AWSInsightsIndexService.GetCostAndUsage", nlohmann::json{{"a", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "AccessDeniedException: no bill for you");
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.signed_right) << r.body;
    EXPECT_EQ(r.target, "/");
  }
  EXPECT_EQ(seen[0].body, "Action=DescribeRegions&Version=2016-11-15&AllRegions=true");
  // A later page repeats the full query with the token appended.
  EXPECT_EQ(seen[1].body, "Action=DescribeRegions&Version=2016-11-15&AllRegions=true&NextToken=t2");
  EXPECT_EQ(seen[2].headers.at("x-amz-target"), "AWSInsightsIndexService.GetCostAndUsage");
  EXPECT_TRUE(seen[2].headers.at("authorization").contains("/us-east-1/ce/aws4_request")) << seen[2].headers.at("authorization");
  // A wrong secret is refused by the fake, and the refusal read as EC2's.
  Ec2Api wrong = api;
  wrong.key = "AKIDFAKEEC2:not-the-secret";
  auto bad = ec2_query(wrong, "DescribeRegions", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(ec2_refusal(bad.error())->code, "SignatureDoesNotMatch");
}

}  // namespace
}  // namespace halvorix::exec::ec2_api_test
