// The EC2 backend's shared routines over its settings and fleet facts: the
// ranked places of a job, prices, start-up time, instance types, the spot
// verdict, quota families and the capacity view, and the small rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "exec/adapters/ec2_capacity.hpp"
#include "exec/adapters/ec2_fleet.hpp"
#include "exec/adapters/ec2_pricing.hpp"

namespace halvorix::exec::ec2_pricing_test {
namespace {

// Baseline settings with one region, one listed type and the market under test. Whatever is not
// set here keeps its default, so a test that needs a price, a cap or a per-size list sets it on
// its own copy.
config::Settings settings(config::Market market) {
  config::Settings s;
  s.region = "us-east-1";
  s.market = market;
  s.instance_types.value = config::InstanceTypes::List{"c7g.large"};
  return s;
}

// Wraps the settings as the provider part of an EC2 backend, for the routines that also read
// backend fields such as price_per_min, memory_gb, start_latency_secs or capacity.
config::Backend backend(config::Settings s) {
  config::Backend b;
  b.kind = config::Kind::ec2;
  b.provider = std::move(s);
  return b;
}

// The second region is known but has no subnet entry, so it must yield no candidates; us-east-1
// offers two zones to rank against each other.
FleetPlaces two_zones() {
  FleetPlaces p;
  p.regions = {"us-east-1", "eu-west-1"};
  p.subnets_by_region["us-east-1"] = {{"subnet-a", "us-east-1a"}, {"subnet-b", "us-east-1b"}};
  return p;
}

// Ranks the places step by step: market first, then capacity, then priced before unpriced, then
// expected cost, then the order of creation. Each block changes one fact and checks which place
// moves or drops out.
TEST(Ec2Places, CandidatesByMarketCapacityPriceAndOrder) {
  FleetFacts f;
  f.rtt["us-east-1"] = {0.02, 1};
  f.on_demand["c7g.large@us-east-1"] = {0.0725, 1};
  // The values that matter below are a 50 s measured launch, 7200 s of exposure with 3
  // interruptions, and a spot price of 0.03 an hour.
  f.pools["c7g.large@us-east-1a"] = Ec2Pool{2, 50, 7200, 3, 0.03, 1, false};
  // No pool entry in us-east-1b: price 0, after every priced candidate.
  const config::Settings s = settings(config::Market::both);
  std::vector<PoolCandidate> c = pool_candidates(two_zones(), f, s, {"c7g.large"}, false, 30, 90);
  ASSERT_EQ(c.size(), 4u);  // eu-west-1 has no subnets read: no candidates there
  EXPECT_TRUE(c[0].spot);
  EXPECT_EQ(c[0].zone, "us-east-1a");
  // A job of 30 s is weighed as 60 s; the measured launch, ten round trips of delivery.
  EXPECT_DOUBLE_EQ(c[0].start_secs, 50 + 0.2);
  // The rate is smoothed as if one extra hour with 0.05 interruptions had been seen: (3 + 0.05) /
  // (2 h + 1 h), about 1.02 an hour. A pool without history therefore starts at 0.05 rather than
  // zero.
  EXPECT_NEAR(c[0].interruptions_per_hour, 3.05 / 3, 1e-12);
  // Paid time is the weighed job length plus the start, 110.2 s here. The cost is the price for
  // that time, raised by 1.5 times the chance of an interruption within it, which is about 3
  // percent.
  const double t = 60 + 50.2;
  EXPECT_DOUBLE_EQ(c[0].expected_cost, 0.03 * t / 3600 * (1 + 1.5 * (1 - std::exp(-(3.05 / 3) * t / 3600))));
  EXPECT_EQ(c[1].zone, "us-east-1b");
  EXPECT_EQ(c[1].price_per_hour, 0);
  // A cost of zero here means the price is unknown, not that the place is free, so this place must
  // not sort ahead of the priced pool.
  EXPECT_EQ(c[1].expected_cost, 0);
  // With no measured launch the estimate is 40 round trips plus the fallback of 90 s, then the
  // same delivery time: 0.8 + 90 + 0.2 = 91 s.
  EXPECT_DOUBLE_EQ(c[1].start_secs, 40 * 0.02 + 90 + 0.2);
  EXPECT_DOUBLE_EQ(c[1].interruptions_per_hour, 0.05);
  // On-demand after spot, the region's price in every zone.
  EXPECT_FALSE(c[2].spot);
  EXPECT_EQ(c[2].zone, "us-east-1a");
  EXPECT_EQ(c[3].zone, "us-east-1b");
  EXPECT_EQ(c[3].price_per_hour, 0.0725);
  // Both zones carry the same regional price, so the difference comes from the start time: the
  // launch measured in us-east-1a is shorter than the estimate for us-east-1b.
  EXPECT_LT(c[2].expected_cost, c[3].expected_cost);
  EXPECT_EQ(c[2].interruptions_per_hour, 0);
  // Equal costs keep the order they were made in.
  FleetFacts flat;
  // Without pools or round trips nothing tells the two zones apart, so this checks that the sort
  // is stable.
  flat.on_demand["c7g.large@us-east-1"] = {0.0725, 1};
  c = pool_candidates(two_zones(), flat, settings(config::Market::on_demand), {"c7g.large"}, false, 30, 90);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].expected_cost, c[1].expected_cost);
  EXPECT_EQ(c[0].zone, "us-east-1a");

  // A pool without capacity goes last; avoiding spot leaves on-demand alone.
  f.pools["c7g.large@us-east-1a"].no_capacity = true;
  c = pool_candidates(two_zones(), f, s, {"c7g.large"}, false, 30, 90);
  // Capacity outranks price: the unpriced pool now leads the priced one. The flagged pool lands at
  // index 1, behind the other spot place but still ahead of on-demand.
  EXPECT_EQ(c[0].zone, "us-east-1b");
  EXPECT_TRUE(c[1].no_capacity);
  c = pool_candidates(two_zones(), f, s, {"c7g.large"}, true, 30, 90);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_FALSE(c[0].spot);
  // A cap below the spot price skips the pool; a negative one every spot place.
  config::Settings capped = s;
  capped.max_spot_price = config::SpotCap::dollars(0.02);
  // Only the 0.03 pool exceeds the cap. The unpriced pool counts as 0 and stays, which leaves one
  // spot and two on-demand places. At a cap of -1 even 0 is too much.
  EXPECT_EQ(pool_candidates(two_zones(), f, capped, {"c7g.large"}, false, 30, 90).size(), 3u);
  capped.max_spot_price = config::SpotCap::dollars(-1);
  EXPECT_EQ(pool_candidates(two_zones(), f, capped, {"c7g.large"}, false, 30, 90).size(), 2u);
  EXPECT_TRUE(pool_candidates(two_zones(), f, s, {}, false, 30, 90).empty());

  // Avoiding spot under a spot-only setting leaves no market at all; it does not fall back to
  // on-demand. all_markets takes no such flag and lists what the setting allows.
  EXPECT_EQ(candidate_markets(settings(config::Market::spot), true), std::vector<Ec2Market>{});
  EXPECT_EQ(candidate_markets(settings(config::Market::both), true), std::vector<Ec2Market>{Ec2Market::on_demand});
  EXPECT_EQ(all_markets(settings(config::Market::both)),
            (std::vector<Ec2Market>{Ec2Market::spot, Ec2Market::on_demand}));
}

// Follows one backend through its price sources, its type list, its expected start and the spot
// verdict. The facts are changed along the way, so later checks depend on the pools and memory
// sizes set earlier.
TEST(Ec2Places, PricesStartTypesAndTheSpotVerdict) {
  config::Settings s = settings(config::Market::both);
  s.on_demand_prices["m7i.large"] = 0.1;
  config::Backend b = backend(s);
  b.price_per_min = 0.002;
  FleetFacts f;
  f.on_demand["c7g.large@us-east-1"] = {0.0725, 1};
  f.pools["c7g.large@us-east-1a"] = Ec2Pool{0, 0, 0, 0, 0, 0, false};
  f.pools["c7g.large@us-east-1b"] = Ec2Pool{0, 0, 0, 0, 0.031, 1, false};
  // The price is taken from the first source that has one: the spot pool when spot is asked for,
  // the on-demand fact, the price in the settings, and last the backend's price per minute, 0.002
  // * 60 = 0.12 an hour.
  EXPECT_EQ(hourly_price(b, f, false, "c7g.large", "us-east-1a", "us-east-1"), 0.0725);
  EXPECT_EQ(hourly_price(b, f, true, "c7g.large", "us-east-1a", "us-east-1"), 0.0725);  // spot price 0
  EXPECT_EQ(hourly_price(b, f, true, "c7g.large", "us-east-1b", "us-east-1"), 0.031);
  EXPECT_EQ(hourly_price(b, f, false, "m7i.large", "us-east-1a", "us-east-1"), 0.1);
  EXPECT_DOUBLE_EQ(hourly_price(b, f, false, "r7i.large", "us-east-1a", "us-east-1"), 0.12);

  // Types for the size, then the families' types the facts list, each once.
  config::Settings fam = s;
  fam.instance_types.value = config::InstanceTypes::List{"c7g.large", "c7g", "m7i"};
  f.families["c7g"] = {{"c7g.medium", "c7g.large", "c7g.xlarge"}, 1};
  // c7g.large is both named and part of the c7g family, yet appears once, in its named place. No
  // facts exist for m7i, so that family adds nothing.
  EXPECT_EQ(backend_instance_types(backend(fam), f),
            (std::vector<std::string>{"c7g.large", "c7g.medium", "c7g.xlarge"}));
  config::Settings per_size = s;
  per_size.instance_types.value = config::InstanceTypes::PerSize{{"large", {"m7i.xlarge"}}, {"small", {"t4g.small"}}};
  // Only the list for the backend's own size is used. This backend sets no size and gets the
  // "large" entry.
  EXPECT_EQ(backend_instance_types(backend(per_size), f), std::vector<std::string>{"m7i.xlarge"});

  // Only families named: the backend's memory picks the types that have it.
  config::Settings only_family = s;
  only_family.instance_types.value = config::InstanceTypes::List{"c7g"};
  config::Backend fb = backend(only_family);
  fb.memory_gb = 3;
  // The need of 3 GB falls between these two: 2 GiB is too little and 4 GiB is enough. c7g.xlarge
  // has no memory or vCPU facts and must not be picked either.
  f.memory["c7g.medium"] = {2147483648ull, 1}, f.vcpus["c7g.medium"] = {1, 1};
  f.memory["c7g.large"] = {4294967296ull, 1}, f.vcpus["c7g.large"] = {2, 1};
  FleetPlaces places = two_zones();
  f.pools["c7g.large@us-east-1a"] = Ec2Pool{1, 33, 0, 0, 0.03, 1, false};
  const std::vector<PoolCandidate> z = zazo_for(fb, places, f, false, Need{3'000'000'000, 0}, 0);
  ASSERT_FALSE(z.empty());
  for (const PoolCandidate& c : z) EXPECT_EQ(c.instance_type, "c7g.large");
  // The start of the best place, here the pool with the measured 33 s launch. No round trip is
  // known in this test, so nothing is added for delivery.
  EXPECT_DOUBLE_EQ(expected_start_secs(fb, places, f), 33);
  fb.start_latency_secs = 12;
  // With no places to rank, the backend's configured latency answers, and without that the default
  // of 90 s.
  EXPECT_EQ(expected_start_secs(fb, FleetPlaces{}, f), 12);
  EXPECT_EQ(expected_start_secs(backend(s), FleetPlaces{}, f), 90);

  // The spot verdict on the best spot place for the job.
  JobNeed job;
  job.secs = 600;
  job.p90 = 600;
  // No verdict is given when spot is not an allowed market or when there is no place to judge.
  EXPECT_EQ(spot_fit_for_job(backend(settings(config::Market::on_demand)), places, f, job), std::nullopt);
  EXPECT_EQ(spot_fit_for_job(b, FleetPlaces{}, f, job), std::nullopt);
  std::optional<SpotFit> fit = spot_fit_for_job(b, places, f, job);
  ASSERT_TRUE(fit);  // the best place is a pool with no exposure yet
  EXPECT_EQ(fit->verdict, SpotVerdict::not_known);
  // Ten hours without an interruption give a rate of 0.05 / 11, about 0.005 an hour, low enough
  // for a ten-minute job.
  f.pools["c7g.large@us-east-1a"].exposure_secs = 36000;
  fit = spot_fit_for_job(b, places, f, job);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->verdict, SpotVerdict::fits) << fit->text;
  // Four interruptions in the same ten hours raise the rate to 4.05 / 11, about 0.37 an hour. The
  // job has not changed, only the risk.
  f.pools["c7g.large@us-east-1a"].interruptions = 4;
  EXPECT_EQ(spot_fit_for_job(b, places, f, job)->verdict, SpotVerdict::too_long);

  EXPECT_EQ(no_type_text(8, 16'000'000'000),
            "no type it launches has 8 vCPUs and 16.0 GB of memory (as described)");
}

// The whole run of letters before the first digit decides the family, not the first letter alone:
// dl1 is not counted under D, and hpc7g has no quota although H is a Standard letter. Upper case
// or a missing prefix matches nothing.
TEST(Ec2Capacity, QuotaFamilies) {
  const struct {
    const char* type;
    bool spot;
    std::optional<std::pair<std::string, std::string>> quota;
  } cases[] = {
      {"c7g.2xlarge", true, {{"L-34B43A08", "All Standard (A, C, D, H, I, M, R, T, Z) Spot Instance Requests"}}},
      {"c7g.2xlarge", false, {{"L-1216C47A", "Running On-Demand Standard (A, C, D, H, I, M, R, T, Z) instances"}}},
      {"g5.xlarge", true, {{"L-3819A6DF", "All G and VT Spot Instance Requests"}}},
      {"vt1.3xlarge", true, {{"L-3819A6DF", "All G and VT Spot Instance Requests"}}},
      {"trn1.2xlarge", false, {{"L-2C3B7624", "Running On-Demand Trn instances"}}},
      {"inf2.xlarge", true, {{"L-B5D1601B", "All Inf Spot Instance Requests"}}},
      {"dl1.24xlarge", false, {{"L-6E869C2A", "Running On-Demand DL instances"}}},
      {"x2iedn.xlarge", false, {{"L-7295265B", "Running On-Demand X instances"}}},
      {"im4gn.large", false, {{"L-1216C47A", "Running On-Demand Standard (A, C, D, H, I, M, R, T, Z) instances"}}},
      {"p4d.24xlarge", true, {{"L-7212CCBC", "All P Spot Instance Requests"}}},
      {"f1.2xlarge", false, {{"L-74FC7D96", "Running On-Demand F instances"}}},
      {"mac2.metal", false, std::nullopt},
      {"hpc7g.4xlarge", false, std::nullopt},
      {"u-6tb1.metal", false, std::nullopt},
      {"C7g.large", false, std::nullopt},
      {"7g.large", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_of(c.type, c.spot), c.quota) << c.type;
  // Two families in two markets give four codes. c7g and m7i share theirs, mac2 adds none, and the
  // result is sorted by code.
  EXPECT_EQ(quota_codes(settings(config::Market::both), {"c7g.large", "m7i.large", "g5.xlarge", "mac2.metal"}),
            (std::vector<std::string>{"L-1216C47A", "L-34B43A08", "L-3819A6DF", "L-DB2E81BA"}));
}

// Turns vCPU quotas into machine counts for each region, adds them up and applies the configured
// caps. The later blocks cover the ways a region ends up without a number.
TEST(Ec2Capacity, TheViewFromQuotasRefusalsAndSettings) {
  const uint64_t now = 1'700'000'000;
  config::Settings s = settings(config::Market::on_demand);
  FleetFacts f;
  f.vcpus["c7g.2xlarge"] = {8, now};
  f.vcpus["c7g.xlarge"] = {4, now};
  f.quotas["us-east-1|L-1216C47A"] = {644, 1'699'999'000};
  f.quotas["eu-west-1|L-1216C47A"] = {320, now};
  const std::vector<std::string> types{"c7g.xlarge", "c7g.2xlarge"};
  CapacityView v = fleet_capacity(s, {"us-east-1", "eu-west-1"}, types, f, 0, now);
  ASSERT_EQ(v.regions.size(), 2u);
  // Jobs are counted with the largest type that may be launched, so the figure holds whichever is
  // chosen: 644 / 8 is 80.5, rounded down to 80.
  EXPECT_EQ(v.regions[0].jobs, 80u);  // 644 vCPUs, 8 a machine
  EXPECT_EQ(v.regions[0].vcpus_per_job, 8u);
  EXPECT_EQ(v.regions[0].source,
            "Service Quotas L-1216C47A (644 vCPUs, read 2023-11-14T21:56:40Z), 8 vCPUs a machine");
  EXPECT_EQ(v.regions[1].jobs, 40u);
  EXPECT_EQ(v.derived, 120u);
  EXPECT_EQ(v.capacity, 120u);
  EXPECT_EQ(v.capped_by, std::nullopt);
  // The total of 120 exceeds the configured 100, so that cap is named. Once max_instances is 50 as
  // well, the smallest of the three wins.
  EXPECT_EQ(fleet_capacity(s, {"us-east-1", "eu-west-1"}, types, f, 100, now).capped_by, "capacity: 100");
  s.max_instances = 50;
  v = fleet_capacity(s, {"us-east-1", "eu-west-1"}, types, f, 100, now);
  EXPECT_EQ(v.capacity, 50u);
  EXPECT_EQ(v.capped_by, "max_instances: 50");
  s.max_instances.reset();

  // A refusal teaches a limit for six hours; a type of no family has no quota.
  f.limits["us-west-2|none"] = {3, "VcpuLimitExceeded", now - 21600};
  f.quota_errors["us-west-2|L-1216C47A"] = {"AccessDenied", now};
  v = fleet_capacity(s, {"us-west-2"}, {"mac2.metal", "c7g.xlarge"}, f, 0, now);
  // One region gives two entries here, one for each quota its types fall under, with the types of
  // no quota in an entry of their own.
  ASSERT_EQ(v.regions.size(), 2u);
  EXPECT_EQ(v.regions[0].quota, std::nullopt);
  EXPECT_EQ(v.regions[0].quota_name, "no quota known");
  EXPECT_EQ(v.regions[0].jobs, 3u);
  EXPECT_EQ(v.regions[0].source, "no quota is known for mac2.metal: 3 from the provider's refusal "
                                 "(VcpuLimitExceeded, 2023-11-14T16:13:20Z)");
  EXPECT_EQ(v.regions[1].jobs, std::nullopt);
  EXPECT_EQ(v.regions[1].source,
            "quota L-1216C47A unreadable (AccessDenied): not capped until the provider refuses a launch");
  EXPECT_EQ(v.notes, std::vector<std::string>{"capacity in us-west-2: quota L-1216C47A unreadable (AccessDenied): "
                                              "not capped; a launch the provider refuses for the account's limit "
                                              "sets it"});
  // One entry without a number makes the whole total unknown; the 3 from the other entry must not
  // pass for the fleet's limit.
  EXPECT_EQ(v.derived, std::nullopt);
  EXPECT_EQ(v.capacity, kUncapped);
  f.limits["us-west-2|none"] = {3, "VcpuLimitExceeded", now - 21601};
  EXPECT_EQ(fleet_capacity(s, {"us-west-2"}, {"mac2.metal"}, f, 0, now).regions[0].jobs, std::nullopt);

  // A quota whose types' vCPUs are not read falls back like an unread one.
  f.quotas["us-west-2|L-34B43A08"] = {64, now};
  v = fleet_capacity(settings(config::Market::spot), {"us-west-2"}, {"m7i.large"}, f, 0, now);
  // The quota figure is still reported, but without the vCPUs of a machine it cannot be turned
  // into jobs.
  EXPECT_EQ(v.regions[0].vcpus, 64);
  EXPECT_EQ(v.regions[0].source, "Service Quotas L-34B43A08, but the vCPUs of m7i.large could not be read: not "
                                 "capped until the provider refuses a launch");

  v = fleet_capacity(s, {}, types, f, 0, now);
  EXPECT_EQ(v.capacity, kUncapped);
  EXPECT_TRUE(v.regions.empty());
  EXPECT_EQ(v.notes, std::vector<std::string>{"capacity: the account's regions and limits are not read yet: not capped"});
  const nlohmann::json j = capacity_view_json(fleet_capacity(s, {"eu-west-1"}, types, f, 0, now));
  // Comparing the dumped text fixes the key names and number forms too: keys come out in sorted
  // order, vcpus as a floating-point value and vcpus_per_job as an integer.
  EXPECT_EQ(j.dump(), R"({"capacity":40,"capped_by":null,"derived":40,"notes":[],"regions":[{"jobs":40,)"
                      R"("market":"on-demand","quota":"L-1216C47A","quota_name":"Running On-Demand Standard (A, C, D, )"
                      R"(H, I, M, R, T, Z) instances","region":"eu-west-1","source":"Service Quotas L-1216C47A (320 )"
                      R"(vCPUs, read 2023-11-14T22:13:20Z), 8 vCPUs a machine","vcpus":320.0,"vcpus_per_job":8}]})");

  config::Backend b = backend(s);
  b.capacity = 30;
  // The types and the cap come from the backend itself. The vCPUs of c7g.large are not in the
  // facts, so the quota gives no number and only the cap of 30 applies.
  EXPECT_EQ(capacity_view(b, {"eu-west-1"}, f, now).capacity, 30u);
}

TEST(Ec2Rules, TheSmallRulesHandedToOtherParts) {
  EXPECT_TRUE(region_priced({{"us-east-1", 0.1}}, "us-east-1"));
  // A price of zero counts as not priced, just like a missing region.
  EXPECT_FALSE(region_priced({{"us-east-1", 0}}, "us-east-1"));
  EXPECT_FALSE(region_priced({}, "us-east-1"));
  // The flag says whether the list restricts at all; when it is false, the empty list refuses
  // nothing.
  EXPECT_TRUE(name_accepted(false, {}, "x"));
  EXPECT_TRUE(name_accepted(true, {"x"}, "x"));
  EXPECT_FALSE(name_accepted(true, {"y"}, "x"));
  const std::set<std::string> regions{"us-east-1"}, ids{"i-1"};
  // A machine is gone only if its region was read, its id is absent and more than 60 s have passed
  // since its time of 1000. At exactly 60 s it is kept, and an unread region proves nothing.
  EXPECT_TRUE(machine_gone("us-east-1", "i-2", 1000, regions, ids, 1061));
  EXPECT_FALSE(machine_gone("us-east-1", "i-2", 1000, regions, ids, 1060));
  EXPECT_FALSE(machine_gone("us-east-1", "i-1", 1000, regions, ids, 5000));
  EXPECT_FALSE(machine_gone("eu-west-1", "i-2", 1000, regions, ids, 5000));
  const std::map<std::string, uint64_t> a{{"k", 1000}}, b{{"k", 100'000}};
  // An entry is still fresh at exactly 86400 s. One second later it is due, even though the second
  // map holds a newer time, and a key missing from the second map is due at once.
  EXPECT_FALSE(refresh_due(a, a, "k", 87'400));
  EXPECT_TRUE(refresh_due(a, b, "k", 87'401));
  EXPECT_TRUE(refresh_due(a, {}, "k", 1000));
  using Rec = std::tuple<std::string, std::string, std::string>;
  // Two records start with "b"; the earlier one is returned.
  EXPECT_EQ(record_with_first({Rec{"a", "1", "2"}, Rec{"b", "3", "4"}, Rec{"b", "5", "6"}}, "b"), (Rec{"b", "3", "4"}));
  EXPECT_EQ(record_with_first({}, "b"), std::nullopt);
}

}  // namespace
}  // namespace halvorix::exec::ec2_pricing_test
