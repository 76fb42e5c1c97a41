// The EC2 operations and the price, cost and quota readers, against the
// stateful fake of the services (every request signed and checked).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec/adapters/ec2_ops.hpp"
#include "exec/runner_errors.hpp"
#include "testing/fake_ec2.hpp"

namespace halvorix::exec::ec2_ops_test {
namespace {

using halvorix::testing::FakeEc2;
using halvorix::testing::FakeEc2World;

std::string param(const QueryParams& p, std::string_view name) {
  for (const auto& [k, v] : p)
    if (k == name) return v;
  return "<none>";
}

// For an error that is no refusal by the service it returns the error's text, so a failed
// comparison shows what really happened.
std::string code_of(const Error& e) {
  const Ec2Refused* r = ec2_refusal(e);
  return r ? r->code : "<not refused: " + e.to_string() + ">";
}

// Each test gets a fresh fake and a client for eu-west-1 that points at it. The fake has to be
// declared first, because the client is built from its key and address. The helpers for the last
// request need at least one to have been sent.
struct Ec2OpsFake : ::testing::Test {
  FakeEc2 fake;
  Ec2Api api{"eu-west-1", "no key", fake.key(), fake.url()};
  // The form parameters of the last request.
  halvorix::testing::FakeEc2Params last() { return halvorix::testing::fake_ec2_form(fake.requests().back().body); }
  nlohmann::json last_json() { return nlohmann::json::parse(fake.requests().back().body); }
};

TEST(Ec2Ops, LaunchParametersInOrder) {
  LaunchSpec spec;
  spec.instance_type = "c7g.large";
  spec.subnet = "subnet-1";
  spec.security_groups = {"sg-1", "sg-2"};
  spec.root_device = "/dev/xvda";
  spec.volume_gib = 40;
  spec.tags = {{"halvorix:install", "i1"}, {"Name", "m"}};
  spec.client_token = "tok";
  spec.image = "ami-1";
  spec.launch_template = "lt-0abc";
  spec.key_name = "halvorix";
  spec.user_data = "#!/bin/sh\n";
  const QueryParams p = launch_params(spec);
  ASSERT_GE(p.size(), 9u);
  // The first nine parameters are there for every launch and in a fixed order; the optional ones
  // follow.
  const QueryParams head(p.begin(), p.begin() + 9);
  EXPECT_EQ(head, (QueryParams{{"MinCount", "1"},
                               {"MaxCount", "1"},
                               {"InstanceType", "c7g.large"},
                               {"SubnetId", "subnet-1"},
                               {"ClientToken", "tok"},
                               {"MetadataOptions.HttpTokens", "required"},
                               {"MetadataOptions.HttpEndpoint", "enabled"},
                               {"MetadataOptions.HttpPutResponseHopLimit", "1"},
                               {"InstanceInitiatedShutdownBehavior", "terminate"}}));
  // The template comes first and the image after it. In EC2 an image given in the request
  // overrides the one in the template.
  EXPECT_EQ(p[9], (std::pair<std::string, std::string>{"LaunchTemplate.LaunchTemplateId", "lt-0abc"}));
  EXPECT_EQ(p[10].first, "ImageId");
  EXPECT_EQ(param(p, "SecurityGroupId.2"), "sg-2");
  // User data travels as base64. The script is 10 bytes, three groups of three and one left over,
  // so the text is 16 characters ending in two equals signs.
  EXPECT_EQ(param(p, "UserData"), "IyEvYmluL3NoCg==");
  EXPECT_EQ(param(p, "BlockDeviceMapping.1.Ebs.VolumeSize"), "40");
  EXPECT_EQ(param(p, "BlockDeviceMapping.1.Ebs.DeleteOnTermination"), "true");
  // The tags are repeated for the volume, so that the disk can be traced to its install as well as
  // the machine. A third set appears only for spot, where the request itself is tagged.
  EXPECT_EQ(param(p, "TagSpecification.2.ResourceType"), "volume");
  EXPECT_EQ(param(p, "TagSpecification.2.Tag.2.Value"), "m");
  EXPECT_EQ(param(p, "TagSpecification.3.ResourceType"), "<none>");
  EXPECT_EQ(param(p, "InstanceMarketOptions.MarketType"), "<none>");

  // Template by name; spot with and without a maximum price.
  struct Case {
    std::optional<std::string> tmpl;
    std::optional<double> max;
    const char* name_param;
    const char* max_text;
  };
  // A template counts as an id when it begins with `lt-`, even with nothing after it; `lt` alone
  // is a name. Prices are written as plain decimals without trailing zeros: 1.0 becomes `1`, and
  // 1e-7 becomes `0.0000001` and not an exponent.
  for (const Case& c : {Case{"lt", std::nullopt, "LaunchTemplate.LaunchTemplateName", "<none>"},
                        Case{"ci-template", 1.0, "LaunchTemplate.LaunchTemplateName", "1"},
                        Case{"lt-", 0.05, "LaunchTemplate.LaunchTemplateId", "0.05"},
                        Case{"lt-x", 0.0123456789, "LaunchTemplate.LaunchTemplateId", "0.0123456789"},
                        Case{"lt-x", 1e-7, "LaunchTemplate.LaunchTemplateId", "0.0000001"}}) {
    LaunchSpec s;
    s.launch_template = c.tmpl;
    s.spot = true;
    s.max_price = c.max;
    const QueryParams q = launch_params(s);
    SCOPED_TRACE(*c.tmpl);
    EXPECT_EQ(param(q, c.name_param), *c.tmpl);
    EXPECT_EQ(param(q, "TagSpecification.3.ResourceType"), "spot-instances-request");
    EXPECT_EQ(param(q, "InstanceMarketOptions.SpotOptions.SpotInstanceType"), "one-time");
    EXPECT_EQ(param(q, "InstanceMarketOptions.SpotOptions.InstanceInterruptionBehavior"), "terminate");
    EXPECT_EQ(param(q, "InstanceMarketOptions.SpotOptions.MaxPrice"), c.max_text);
    // This spec has no root device and no volume size, so no disk mapping is sent.
    EXPECT_EQ(param(q, "BlockDeviceMapping.1.DeviceName"), "<none>");
  }
}

// Tells a machine the provider took back from one that failed or was ended by its user, using the
// market, the state and the reason text together.
TEST(Ec2Ops, TakenBackByTheProvider) {
  struct Case {
    bool spot;
    const char* state;
    const char* reason;
    bool taken;
  };
  // A reason beginning with `Server.SpotInstance` is enough by itself, even for a running machine
  // or one not marked as spot. Any other reason counts only for a spot machine that is no longer
  // running, and it must begin with `Server.` including the dot; `Client.` reasons and on-demand
  // machines do not count.
  for (const Case& c : {Case{false, "running", "Server.SpotInstanceTermination", true},
                        Case{false, "stopped", "Server.SpotInstance", true},
                        Case{true, "running", "Server.SpotInstanceShutdown", true},
                        Case{true, "running", "Server.InternalError", false},
                        Case{true, "stopped", "Client.UserInitiatedShutdown", false},
                        Case{true, "stopped", "Server.InternalError", true},
                        Case{true, "shutting-down", "Server.", true},
                        Case{true, "shutting-down", "Server", false},
                        Case{false, "terminated", "Server.InternalError", false}}) {
    Ec2Instance i;
    i.spot = c.spot;
    i.state = c.state;
    i.state_reason = c.reason;
    EXPECT_EQ(taken_back_by_provider(i), c.taken) << c.state << " " << c.reason;
  }
}

TEST_F(Ec2OpsFake, InstancesLaunchedTaggedStoppedAndEnded) {
  LaunchSpec spec;
  spec.instance_type = "c7g.large";
  spec.subnet = "subnet-b";
  spec.tags = {{"halvorix:install", "i1"}, {"halvorix:backend", "ec2"}};
  spec.spot = true;
  // The fake needs to know the subnet, because the zone of the launched machine, eu-west-1b, is
  // taken from it.
  fake.with([](FakeEc2World& w) { w.subnets.push_back({"subnet-b", "eu-west-1b", "vpc-1", false, {}}); });
  auto launched = run_instance(api, spec);
  ASSERT_TRUE(launched) << launched.error().to_string();
  EXPECT_TRUE(launched->spot);
  EXPECT_EQ(launched->zone, "eu-west-1b");
  EXPECT_EQ(launched->tags.at("halvorix:backend"), "ec2");
  spec.spot = false;
  auto second = run_instance(api, spec);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->spot);

  // Adds to the tags given at launch: the listing below still finds the machine by those and also
  // shows the new name.
  ASSERT_TRUE(create_tags(api, launched->id, {{"Name", "halvorix-1"}}));
  EXPECT_EQ(param(last(), "Tag.1.Key"), "Name");
  const TagPairs mine = {{"halvorix:install", "i1"}, {"halvorix:backend", "ec2"}};
  auto listed = describe_instances(api, mine, {});
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].tags.at("Name"), "halvorix-1");
  // The two tags become the first two filters, and the allowed states always come after them as
  // the third.
  EXPECT_EQ(param(last(), "Filter.1.Name"), "tag:halvorix:install");
  EXPECT_EQ(param(last(), "Filter.3.Name"), "instance-state-name");
  // Stopped machines are asked for as well; they still exist and can be started again, so a
  // listing without them would make them look gone.
  EXPECT_EQ(param(last(), "Filter.3.Value.4"), "stopped");

  ASSERT_TRUE(instances_act(api, "stop-instances", {launched->id}));
  ASSERT_TRUE(instances_act(api, "terminate-instances", {second->id}));
  // The act is named in the command-line style and sent as the API's action name.
  EXPECT_EQ(param(last(), "Action"), "TerminateInstances");
  listed = describe_instances(api, mine, {});
  ASSERT_EQ(listed->size(), 1u);  // the terminated one is not live
  EXPECT_EQ((*listed)[0].state, "stopped");
  // By id: no filters, so the terminated one is there too.
  auto by_id = describe_instances(api, mine, {second->id});
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ((*by_id)[0].state, "terminated");
  // When ids are given, the tags passed along are not used: a machine asked for by id should be
  // found in whatever state it is.
  EXPECT_EQ(param(last(), "Filter.1.Name"), "<none>");
  // A gone id is an empty answer, not an error.
  by_id = describe_instances(api, {}, {"i-gone"});
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  EXPECT_TRUE(by_id->empty());

  const size_t sent = fake.requests().size();
  // An empty list succeeds without a request, and this is decided before the act's name is looked
  // at, so even an unknown act passes.
  EXPECT_TRUE(instances_act(api, "reboot", {}));
  EXPECT_EQ(fake.requests().size(), sent);
  // An unknown act is refused before anything is sent, which the unchanged number of requests
  // confirms.
  EXPECT_EQ(instances_act(api, "reboot", {"i-1"}).error().to_string(), "no such act `reboot`");
  EXPECT_EQ(fake.requests().size(), sent);
  // Goes over all requests so far, so a signing mistake in any of the operations above shows up
  // here.
  for (const auto& r : fake.requests()) EXPECT_TRUE(r.signed_right);
  // A page token the fake never gave is refused, and the fake goes on.
  EXPECT_EQ(code_of(ec2_query(api, "DescribeInstances", {{"NextToken", "zz"}}).error()), "InvalidParameterValue");

  // A refused launch keeps its code; answers without an instance are errors.
  fake.with([](FakeEc2World& w) { w.refuse["RunInstances"] = {"InsufficientInstanceCapacity", "none left"}; });
  EXPECT_EQ(code_of(run_instance(api, spec).error()), "InsufficientInstanceCapacity");
  // A canned answer replaces the fake's own for one request. Status 200 alone does not make a
  // launch: without an instance, or without its id, the caller would have nothing to track or end.
  fake.answer(200, "<RunInstancesResponse><instancesSet/></RunInstancesResponse>");
  EXPECT_EQ(run_instance(api, spec).error().to_string(), "RunInstances answered no instance");
  fake.answer(200, "<RunInstancesResponse><instancesSet><item><instanceType>x</instanceType></item></instancesSet>"
                   "</RunInstancesResponse>");
  EXPECT_EQ(run_instance(api, spec).error().to_string(), "RunInstances answered no instance id");
}

TEST_F(Ec2OpsFake, SubnetsGroupsKeyPairsRegionsAndTypes) {
  fake.with([](FakeEc2World& w) {
    // One item a page, so each list with more than one result also tests that the following pages
    // are fetched.
    w.page_size = 1;
    // The order is deliberately not the sorted one. The two default subnets have no tags; the
    // tagged one is not a default and has no VPC.
    w.subnets = {{"subnet-z", "eu-west-1b", "vpc-1", true, {}},
                 {"subnet-y", "eu-west-1a", "vpc-1", true, {}},
                 {"subnet-t", "eu-west-1c", "", false, {{"halvorix:install", "i1"}}}};
    w.instance_types = {{"c7g.large", {2, 4096}}, {"c7g.xlarge", {4, 8192}}, {"m7g.large", {2, 8192}}};
  });
  // A subnet tagged for this install is used alone, and the defaults are left out.
  auto tagged = tagged_or_default_subnets(api, "halvorix:install", "i1");
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  EXPECT_EQ(*tagged, (std::vector<Subnet>{{"subnet-t", "eu-west-1c", ""}}));
  // No subnet has this tag value, so the defaults are the answer, sorted although the fake lists
  // subnet-z first.
  auto defaults = tagged_or_default_subnets(api, "halvorix:install", "other");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (std::vector<Subnet>{{"subnet-y", "eu-west-1a", "vpc-1"}, {"subnet-z", "eu-west-1b", "vpc-1"}}));
  auto by_id = subnets_by_id(api, {"subnet-z", "subnet-y"});
  ASSERT_EQ(by_id->size(), 2u);  // in the answer's order, over two pages
  EXPECT_EQ((*by_id)[0].id, "subnet-z");

  // No such group is a successful answer with nothing in it, which keeps it apart from a failed
  // request.
  EXPECT_FALSE(find_security_group(api, "vpc-1", "halvorix:install", "i1").value());
  auto made = create_security_group(api, "halvorix-i1", "vpc-1", {{"halvorix:install", "i1"}});
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(param(last(), "GroupDescription"), "Halvorix check machines: ssh from the daemon only");
  ASSERT_TRUE(ssh_ingress(api, *made, "198.51.100.7/32", true));
  // Adding a block twice and removing it twice both succeed, so a caller can repeat the step
  // without first checking what is there.
  ASSERT_TRUE(ssh_ingress(api, *made, "198.51.100.7/32", true));  // already there
  ASSERT_TRUE(ssh_ingress(api, *made, "203.0.113.0/24", true));
  auto group = find_security_group(api, "vpc-1", "halvorix:install", "i1");
  // Two checks in one: the request succeeded, and it found a group.
  ASSERT_TRUE(group && *group);
  EXPECT_EQ((*group)->id, *made);
  EXPECT_EQ((*group)->ssh_cidrs, (std::vector<std::string>{"198.51.100.7/32", "203.0.113.0/24"}));
  ASSERT_TRUE(ssh_ingress(api, *made, "203.0.113.0/24", false));
  ASSERT_TRUE(ssh_ingress(api, *made, "203.0.113.0/24", false));  // already gone
  // Only the already-there and already-gone answers are taken as success; a group that does not
  // exist is still an error.
  EXPECT_EQ(code_of(ssh_ingress(api, "sg-nope", "203.0.113.0/24", true).error()), "InvalidGroup.NotFound");

  EXPECT_FALSE(key_pair_exists(api, "halvorix-i1").value());
  ASSERT_TRUE(import_key_pair(api, "halvorix-i1", "ssh-ed25519 AAAA halvorix\n", {{"halvorix:install", "i1"}}));
  // The key is sent as base64 without its final newline: 25 bytes give 36 characters, and the last
  // group holds only the x of `halvorix`.
  EXPECT_EQ(param(last(), "PublicKeyMaterial"), "c3NoLWVkMjU1MTkgQUFBQSBoYWx2b3JpeA==");
  EXPECT_EQ(param(last(), "TagSpecification.1.ResourceType"), "key-pair");
  EXPECT_TRUE(key_pair_exists(api, "halvorix-i1").value());
  // Unlike the ssh ingress, importing a key pair under a name that is taken is an error, so it is
  // worth asking first whether it exists.
  EXPECT_EQ(code_of(import_key_pair(api, "halvorix-i1", "k", {}).error()), "InvalidKeyPair.Duplicate");

  EXPECT_EQ(describe_regions(api).value(), (std::vector<std::string>{"eu-west-1", "us-east-1"}));
  auto family = instance_types_of_family(api, "c7g");
  ASSERT_TRUE(family) << family.error().to_string();
  ASSERT_EQ(family->size(), 2u);
  // The fake gives memory in MiB and the result holds bytes: 8192 times 1048576 is 8589934592.
  EXPECT_EQ(family->at("c7g.xlarge"), (InstanceTypeInfo{"c7g.xlarge", 8192ull * 1048576, 4}));
  EXPECT_EQ(param(last(), "Filter.1.Value.1"), "c7g.*");
  EXPECT_EQ(param(last(), "NextToken"), "1");  // the second of two pages
}

TEST_F(Ec2OpsFake, PricesFromThePriceListAndSpotHistory) {
  fake.with([](FakeEc2World& w) {
    w.on_demand["c7g.large@eu-west-1"] = "0.0725";
    w.storage["gp3@eu-west-1"] = "0.088";
    w.address["eu-west-1"] = "0.005";
    // For each zone the first entry with a usable price wins: 0.0301 and not 0.0999 in eu-west-1a,
    // and 0.031 in eu-west-1b, where `abc` is no number. The entry for the other region does not
    // come out.
    w.spot_history = {{"c7g.large", "eu-west-1a", "0.0301"},
                      {"c7g.large", "eu-west-1a", "0.0999"},
                      {"c7g.large", "eu-west-1b", "abc"},
                      {"c7g.large", "eu-west-1b", "0.031"},
                      {"c7g.large", "us-east-1a", "0.5"}};
  });
  EXPECT_DOUBLE_EQ(on_demand_price(api, "c7g.large").value(), 0.0725);
  // Read at once, because the next price call replaces the last request.
  const nlohmann::json asked = last_json();
  EXPECT_EQ(asked["ServiceCode"], "AmazonEC2");
  EXPECT_EQ(asked["MaxResults"], 1);
  EXPECT_EQ(asked["Filters"][1], (nlohmann::json{{"Type", "TERM_MATCH"}, {"Field", "regionCode"}, {"Value", "eu-west-1"}}));
  // The request is signed for us-east-1 although the client's region is eu-west-1. The price list
  // is served from a few regions only, so the region wanted goes into a filter instead.
  EXPECT_TRUE(fake.requests().back().headers.at("authorization").contains("/us-east-1/pricing/aws4_request"));
  EXPECT_EQ(on_demand_price(api, "m7g.large").error().to_string(), "the price list has no entry for m7g.large");
  EXPECT_DOUBLE_EQ(storage_price(api, "gp3").value(), 0.088);
  EXPECT_EQ(storage_price(api, "io2").error().to_string(), "the price list has no io2 storage");
  EXPECT_DOUBLE_EQ(public_ipv4_price(api).value(), 0.005);  // the idle entry's 0 is passed over
  EXPECT_EQ(public_ipv4_price(api_for_region(api, "us-east-1")).error().to_string(),
            "the price list has no public IPv4 address price here");

  auto spot = spot_prices(api, {"c7g.large"}, 951782400);
  ASSERT_TRUE(spot) << spot.error().to_string();
  EXPECT_EQ(*spot, (std::map<std::string, double>{{"c7g.large@eu-west-1a", 0.0301}, {"c7g.large@eu-west-1b", 0.031}}));
  // The leap day of 2000, a century year that does have one, is a good test of the date
  // arithmetic: 951782400 seconds are 11016 whole days.
  EXPECT_EQ(param(last(), "StartTime"), "2000-02-29T00:00:00Z");
  EXPECT_EQ(param(last(), "ProductDescription.1"), "Linux/UNIX");

  // Entries as the price list may give them: two terms, only zeros, no price.
  auto entry = [](nlohmann::json terms, std::string usage = "BoxUsage") {
    // The price list gives each entry as a string that itself holds JSON, so the entry is dumped
    // here and the list around it dumped again.
    return nlohmann::json{{"product", {{"attributes", {{"usagetype", usage}}}}}, {"terms", {{"OnDemand", terms}}}}.dump();
  };
  auto dim = [](std::string usd) { return nlohmann::json{{"priceDimensions", {{"D", {{"pricePerUnit", {{"USD", usd}}}}}}}}; };
  auto list = [](std::vector<std::string> entries) { return nlohmann::json{{"PriceList", entries}}.dump(); };
  fake.answer(200, list({entry({{"TB", dim("0.2")}, {"TA", dim("0.1")}})}));
  // nlohmann::json keeps object keys sorted, so TA comes before TB although it was written second,
  // and its 0.1 is the price expected.
  EXPECT_DOUBLE_EQ(on_demand_price(api, "c7g.large").value(), 0.1);
  fake.answer(200, list({entry({{"TA", dim("free")}})}));
  // A price that is not a number is an error with its own text, so an entry without a price can be
  // told from a missing entry.
  EXPECT_EQ(on_demand_price(api, "c7g.large").error().to_string(),
            "the price list entry for c7g.large has no hourly price");
  fake.answer(200, list({entry({{"TA", dim("x")}})}));
  EXPECT_EQ(storage_price(api, "gp3").error().to_string(), "the gp3 storage entry has no price");
  // Only the address in use counts, and the zero price in its second term does not hide the 0.005
  // in the first.
  fake.answer(200, list({entry({{"TA", dim("0.005")}}, "EUW1-PublicIPv4:IdleAddress"),
                         entry({{"TA", dim("0.005")}, {"TB", dim("0.0")}}, "EUW1-PublicIPv4:InUseAddress")}));
  EXPECT_DOUBLE_EQ(public_ipv4_price(api).value(), 0.005);
  fake.answer(200, list({entry({{"TA", dim("0.0")}}, "InUse")}));
  // If zero is all there is, the result is an error and not a free address, which would make the
  // cost estimate too low.
  EXPECT_EQ(public_ipv4_price(api).error().to_string(), "the price list has no public IPv4 address price here");
  fake.answer(200, list({"{not json"}));
  // A broken entry inside a well-formed list gives an error result and does not let a parse
  // exception escape.
  EXPECT_FALSE(on_demand_price(api, "c7g.large"));
}

TEST_F(Ec2OpsFake, QuotasCostsAndRefusals) {
  fake.with([](FakeEc2World& w) {
    w.quotas["eu-west-1|L-1216C47A"] = 64;
    // Again one item a page; for costs that is one day, so the three days below take three
    // requests.
    w.page_size = 1;
    w.costs = {{"2027-01-01", "EUW1-BoxUsage:c7g.large", "1.5", false},
               {"2027-01-02", "EUW1-BoxUsage:c7g.large", "2.25", false},
               {"2027-01-03", "EUW1-BoxUsage:c7g.large", "0.25", true},
               {"2027-01-03", "EUW1-EBS:VolumeUsage.gp3", "abc", false}};
  });
  EXPECT_DOUBLE_EQ(service_quota(api, "L-1216C47A").value(), 64.0);
  EXPECT_EQ(last_json(), (nlohmann::json{{"ServiceCode", "ec2"}, {"QuotaCode", "L-1216C47A"}}));
  // Quotas belong to a region, so unlike the price list this request is signed for the client's
  // own.
  EXPECT_TRUE(fake.requests().back().headers.at("authorization").contains("/eu-west-1/servicequotas/aws4_request"));
  EXPECT_EQ(code_of(service_quota(api, "L-34B43A08").error()), "NoSuchResourceException");
  fake.answer(200, R"({"Quota":{"Value":"64"}})");
  // The value arrives as text here and is not converted; only a JSON number is accepted.
  EXPECT_EQ(service_quota(api, "L-1216C47A").error().to_string(), "quota L-1216C47A has no value");

  const nlohmann::json tag = {{"Tags", {{"Key", "halvorix:install"}, {"Values", {"i1"}}}}};
  auto cost = cost_by_usage_type(api, {tag}, 1798761600, 1799020800);  // 2027-01-01 .. 2027-01-04
  ASSERT_TRUE(cost) << cost.error().to_string();
  // The days are added up by usage type: 1.5 + 2.25 + 0.25 = 4.0. An amount that is no number adds
  // 0 but still leaves its usage type in the result.
  EXPECT_EQ(cost->by_usage_type,
            (std::map<std::string, double>{{"EUW1-BoxUsage:c7g.large", 4.0}, {"EUW1-EBS:VolumeUsage.gp3", 0.0}}));
  // One estimated day out of three is enough to mark the whole sum as estimated.
  EXPECT_TRUE(cost->estimated);
  const auto sent = fake.requests();
  // Three pages were asked for, so the first request is the third from the end. It carries no page
  // token, and the last carries `2`.
  const auto first = nlohmann::json::parse(sent[sent.size() - 3].body);
  EXPECT_EQ(first["Filter"], tag);
  // The end date is not part of the period: the days counted are the 1st to the 3rd.
  EXPECT_EQ(first["TimePeriod"], (nlohmann::json{{"Start", "2027-01-01"}, {"End", "2027-01-04"}}));
  EXPECT_FALSE(first.contains("NextPageToken"));
  EXPECT_EQ(last_json()["NextPageToken"], "2");
  EXPECT_EQ(last_json()["GroupBy"], nlohmann::json::parse(R"([{"Type":"DIMENSION","Key":"USAGE_TYPE"}])"));
  ASSERT_TRUE(cost_by_usage_type(api, {tag, tag}, 1798761600, 1798848000));
  // Two filters are joined under `And`, while a single one is sent bare, as the check further up
  // shows.
  EXPECT_EQ(last_json()["Filter"], (nlohmann::json{{"And", {tag, tag}}}));
  ASSERT_TRUE(get_cost_and_usage(api, 1798761600, 1798848000, {{"halvorix:install", "i1"}}));
  EXPECT_EQ(last_json()["Filter"], tag);
  fake.answer(200, R"({"ResultsByTime":[{"Groups":[{"Keys":[],"Metrics":{"UnblendedCost":{"Amount":"1"}}}]}]})");
  // A group without a key is kept under an empty name, so its amount is not missing from the
  // total.
  EXPECT_EQ(cost_by_usage_type(api, {tag}, 0, 86400)->by_usage_type, (std::map<std::string, double>{{"", 1.0}}));
  fake.with([](FakeEc2World& w) { w.refuse["GetCostAndUsage"] = {"AccessDeniedException", "no bill"}; });
  EXPECT_EQ(code_of(cost_by_usage_type(api, {tag}, 0, 86400).error()), "AccessDeniedException");

  // Credentials: none, a wrong secret, an unknown key.
  Ec2Api none = api;
  none.key.reset();
  auto missing = ec2_credentials(none, "ec2-main");
  ASSERT_FALSE(missing);
  // The missing key has its own payload type with the backend's name, so callers can recognise the
  // case without comparing texts.
  ASSERT_NE(missing.error().payload_as<NoKey>(), nullptr);
  EXPECT_EQ(missing.error().payload_as<NoKey>()->backend, "ec2-main");
  EXPECT_EQ(missing.error().to_string(), no_key_text("ec2-main"));
  EXPECT_EQ(ec2_credentials(api, "ec2-main").value().first, "AKIDFAKEEC2");
  Ec2Api wrong = api;
  wrong.key = "AKIDFAKEEC2:wrong";
  // The same wrong secret gets a different code from each service, and so does an unknown key
  // below. Code that recognises a refused login has to know both forms.
  EXPECT_EQ(code_of(service_quota(wrong, "L-1216C47A").error()), "InvalidSignatureException");
  EXPECT_EQ(code_of(describe_regions(wrong).error()), "SignatureDoesNotMatch");
  wrong.key = "AKIDOTHER:wrong";
  EXPECT_EQ(code_of(describe_regions(wrong).error()), "AuthFailure");
  EXPECT_EQ(code_of(service_quota(wrong, "L-1216C47A").error()), "UnrecognizedClientException");
}

}  // namespace
}  // namespace halvorix::exec::ec2_ops_test
