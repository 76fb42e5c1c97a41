// Per-region facts and the catalogue kept fresh against the EC2 fake: what
// is read, what is left alone while fresh, and the notes of failed reads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "exec/adapters/ec2_refresh.hpp"
#include "testing/fake_ec2.hpp"

namespace halvorix::exec::ec2_refresh_test {
namespace {

using halvorix::testing::FakeEc2;
using halvorix::testing::FakeEc2World;

// Runs the region and catalogue refreshes against an EC2 fake and checks both the table they fill
// and the requests the fake recorded. The fixture owns the settings, the clock value, the notes
// and the probe count. ctx reaches them through a pointer and lambdas over this, so a test changes
// a member and simply refreshes again. A request count taken before a call and handed to asked()
// separates what that call sent from earlier traffic. The later tests cover listing once across
// threads and the parallel helpers, whose shared counters are atomic or locked.
struct Ec2Refresh : ::testing::Test {
  FakeEc2 fake;
  config::Backend entry;
  // In seconds, and a multiple of 86400. An empty value stands for a clock that cannot be read.
  std::optional<uint64_t> now = 1798761600;
  std::vector<std::string> notes;
  int probes = 0;
  RefreshContext ctx;
  std::shared_ptr<MachineTable> table = std::make_shared<MachineTable>();

  Ec2Refresh() {
    config::Settings s;
    s.region = "eu-west-1";
    s.market = config::Market::both;
    s.instance_types.value = config::InstanceTypes::List{"c7g.large"};
    entry.provider = s;
    // A positive size brings in a read of the disk storage price; the test that sets -1 sees no
    // such request.
    entry.disk_gb = 0.2;
    ctx.backend = "ec2";
    ctx.api = Ec2Api{"eu-west-1", "no key", fake.key(), fake.url()};
    ctx.entry = &entry;
    ctx.install_id = "i1";
    // Counts its calls, so a test can tell a measured round trip from a stored one.
    ctx.rtt_probe = [this](std::string_view) -> std::optional<double> {
      ++probes;
      return 0.03;
    };
    ctx.note = [this](std::string n) { notes.push_back(std::move(n)); };
    // Reads the member at each call, so moving now ages every stored fact without building a new
    // context.
    ctx.clock = [this] { return now; };
    fake.with([](FakeEc2World& w) {
      w.subnets = {{"subnet-a", "eu-west-1a", "vpc-1", true, {}}, {"subnet-b", "eu-west-1b", "vpc-1", true, {}}};
      w.spot_history = {{"c7g.large", "eu-west-1a", "0.03"}};
      // The fake holds prices as text, while the table is checked for the parsed numbers.
      w.on_demand["c7g.large@eu-west-1"] = "0.0725";
      w.storage["gp3@eu-west-1"] = "0.088";
      w.address["eu-west-1"] = "0.005";
      w.quotas["eu-west-1|L-1216C47A"] = 64;
      w.quotas["eu-west-1|L-34B43A08"] = 32;
    });
  }
  // Relies on the constructor having filled entry.provider, as an empty optional must not be
  // dereferenced.
  config::Settings& settings() { return *entry.provider; }
  // The actions and targets asked since `from`.
  std::vector<std::string> asked(size_t from) {
    std::vector<std::string> out;
    const auto all = fake.requests();
    for (size_t i = from; i < all.size(); ++i) {
      // Some requests name their action after a dot in this header, others in the first field of
      // the form body. A target without a dot is kept whole, because npos + 1 wraps to 0.
      auto t = all[i].headers.find("x-amz-target");
      if (t != all[i].headers.end()) out.push_back(t->second.substr(t->second.find('.') + 1));
      else out.push_back(halvorix::testing::fake_ec2_form(all[i].body)[0].second);
    }
    return out;
  }
  void refresh() { refresh_region(ctx, "eu-west-1", table, {"c7g.large"}); }
};

TEST_F(Ec2Refresh, EveryFactIsReadThenLeftWhileFresh) {
  refresh();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(notes.empty()) << notes.front();
  // The two quota reads match the two quotas in the fake. The three GetProducts are, in order,
  // disk storage, the public address and the on-demand price, as the notes of the failing test
  // show.
  EXPECT_EQ(asked(0), (std::vector<std::string>{"DescribeSubnets", "DescribeSubnets", "DescribeSpotPriceHistory",
                                                "GetServiceQuota", "GetServiceQuota", "GetProducts", "GetProducts",
                                                "GetProducts"}));
  EXPECT_EQ(probes, 0);  // no `regions`: no round trip measured
  {
    const MachineTable& t = *table;
    EXPECT_EQ(t.subnets_by_region.at("eu-west-1"),
              (std::vector<std::pair<std::string, std::string>>{{"subnet-a", "eu-west-1a"}, {"subnet-b", "eu-west-1b"}}));
    EXPECT_EQ(t.subnet_zones.at("subnet-b"), "eu-west-1b");
    EXPECT_EQ(t.facts.pools.at("c7g.large@eu-west-1a").spot_per_hour, 0.03);
    // A dated fact pairs the value with the time it was read, which is what later refreshes
    // measure its age from.
    EXPECT_EQ(t.facts.quotas.at("eu-west-1|L-1216C47A"), (Dated<double>{64, *now}));
    EXPECT_EQ(t.facts.storage.at("eu-west-1").first, 0.088);
    EXPECT_EQ(t.facts.address.at("eu-west-1").first, 0.005);
    EXPECT_EQ(t.facts.on_demand.at("c7g.large@eu-west-1").first, 0.0725);
  }
  const uint64_t start = *now;
  size_t seen = fake.requests().size();
  *now = start + 600;
  // Spot prices exactly 600 seconds old still count as fresh; at 601 they are read again.
  refresh();
  EXPECT_TRUE(asked(seen).empty());
  seen = fake.requests().size();
  *now = start + 601;  // spot prices only
  refresh();
  EXPECT_EQ(asked(seen), (std::vector<std::string>{"DescribeSpotPriceHistory"}));
  seen = fake.requests().size();
  *now = start + 21601;  // then the quotas
  // The quotas still date from start, so they are 21601 seconds old here. Subnets and the
  // GetProducts prices have the same age and are still left alone.
  refresh();
  EXPECT_EQ(asked(seen), (std::vector<std::string>{"DescribeSpotPriceHistory", "GetServiceQuota", "GetServiceQuota"}));
  // With the clock unreadable, stored facts stand.
  seen = fake.requests().size();
  now.reset();
  refresh();
  EXPECT_TRUE(asked(seen).empty());
}

TEST_F(Ec2Refresh, MarketsSettingsAndConfiguredSubnets) {
  settings().market = config::Market::on_demand;
  // A price given in the settings takes the place of the on-demand price read.
  settings().on_demand_prices["c7g.large"] = 0.05;
  // The fake has no subnet-x, and subnet-a is not named here, so only subnet-b passes both the
  // settings and the answer.
  settings().subnets = {"subnet-x", "subnet-b"};
  // Naming regions is what makes the refresh measure a round trip; the test above leaves them
  // unset and sees no probe.
  settings().regions = config::Regions::of({"eu-west-1"});
  entry.disk_gb = -1;
  refresh();
  const auto a = asked(0);
  EXPECT_EQ(std::count(a.begin(), a.end(), "DescribeSpotPriceHistory"), 0);
  EXPECT_EQ(std::count(a.begin(), a.end(), "GetProducts"), 1);  // the address only
  EXPECT_EQ(table->subnets_by_region.at("eu-west-1"),
            (std::vector<std::pair<std::string, std::string>>{{"subnet-b", "eu-west-1b"}}));
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(table->facts.rtt.at("eu-west-1").first, 0.03);
  // The clock has not moved, so the stored round trip is still fresh and the probe count stays at
  // 1.
  refresh();
  EXPECT_EQ(probes, 1);
}

TEST_F(Ec2Refresh, FailedReadsAreNotedOnceEachAndChangeNothing) {
  fake.with([](FakeEc2World& w) {
    for (const char* a : {"DescribeSubnets", "DescribeSpotPriceHistory", "GetProducts", "GetServiceQuota"})
      w.refuse[a] = {"UnauthorizedOperation", "not allowed"};
  });
  refresh();
  // Refused quota reads are absent here: they are kept in quota_errors instead of being noted.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "reading the subnets in eu-west-1: UnauthorizedOperation: not allowed",
                       "reading spot prices in eu-west-1: UnauthorizedOperation: not allowed",
                       "reading the disk storage price in eu-west-1: UnauthorizedOperation: not allowed",
                       "reading the public IPv4 address price in eu-west-1: UnauthorizedOperation: not allowed",
                       "reading the on-demand price of c7g.large in eu-west-1: UnauthorizedOperation: not allowed"}));
  EXPECT_TRUE(table->subnets_by_region.empty());
  EXPECT_TRUE(table->facts.pools.empty());
  EXPECT_EQ(table->facts.quota_errors.at("eu-west-1|L-1216C47A"),
            (Dated<std::string>{"UnauthorizedOperation: not allowed", *now}));
  const size_t seen = fake.requests().size();
  *now += 100;
  // The dated quota error holds back a new attempt just as a fresh value would, so 100 seconds
  // later the refused quotas are not asked again.
  refresh();
  const auto again = asked(seen);
  EXPECT_EQ(std::count(again.begin(), again.end(), "GetServiceQuota"), 0);
}

TEST_F(Ec2Refresh, TheCatalogueListsRegionsFamiliesAndSizes) {
  settings().regions = config::Regions::any_region();
  settings().exclude_regions = {"us-east-1"};
  // A name without a dot is a family to be expanded into its sizes; m7g.large is already one size.
  // The fake has no type for zz9.
  settings().instance_types.value = config::InstanceTypes::List{"c7g", "zz9", "m7g.large"};
  fake.with([](FakeEc2World& w) {
    w.regions = {"us-west-2", "us-east-1", "eu-north-1"};
    w.instance_types = {{"c7g.large", {2, 4096}}, {"c7g.xlarge", {4, 8192}}, {"m7g.large", {2, 8192}}};
  });
  // A region that is not in the new list must lose its stored subnets, or machines could still be
  // placed there.
  table->subnets_by_region["gone-1"] = {{"subnet-old", "gone-1a"}};
  refresh_catalog(ctx, table);
  // The excluded us-east-1 is gone and the rest are sorted, unlike the fake's own order.
  EXPECT_EQ(table->regions, (std::vector<std::string>{"eu-north-1", "us-west-2"}));
  EXPECT_FALSE(table->subnets_by_region.contains("gone-1"));
  EXPECT_EQ(table->facts.families.at("c7g").first, (std::vector<std::string>{"c7g.large", "c7g.xlarge"}));
  EXPECT_EQ(table->facts.vcpus.at("m7g.large").first, 2u);
  // The fake gives memory in MiB and the table keeps bytes: 8192 * 1048576.
  EXPECT_EQ(table->facts.memory.at("c7g.xlarge").first, 8192ull * 1048576);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "listing the types of family zz9: none described in any region"), 1);
  // Fresh regions, families and sizes are not asked again; the family no
  // region knows is, in each region (home first), with one note again.
  const size_t seen = fake.requests().size();
  refresh_catalog(ctx, table);
  const auto all = fake.requests();
  int family_asks = 0;
  for (size_t i = seen; i < all.size(); ++i) {
    const auto form = halvorix::testing::fake_ec2_form(all[i].body);
    if (form.empty() || all[i].headers.contains("x-amz-target")) continue;
    EXPECT_NE(form[0].second, "DescribeRegions");
    if (form[0].second == "DescribeInstanceTypes") {
      ++family_asks;
      EXPECT_EQ(form.back().second, "zz9.*");
    }
  }
  // The home region eu-west-1 plus the two listed regions.
  EXPECT_EQ(family_asks, 3);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "listing the types of family zz9: none described in any region"), 2);
  // A named region list never asks for the regions.
  settings().regions = config::Regions::of({"eu-west-1", "eu-north-1"});
  settings().exclude_regions = {};
  const size_t before = fake.requests().size();
  refresh_catalog(ctx, table);
  const auto later = asked(before);
  EXPECT_EQ(std::count(later.begin(), later.end(), "DescribeRegions"), 0);
  // A named list keeps the order of the settings; sorting would have put eu-north-1 first.
  EXPECT_EQ(table->regions, (std::vector<std::string>{"eu-west-1", "eu-north-1"}));
  EXPECT_EQ(regions_text(settings()), "eu-west-1,eu-north-1");
  settings().regions = config::Regions::any_region();
  EXPECT_EQ(regions_text(settings()), "any");
  // Without a key nothing is asked.
  ctx.api.key.reset();
  const size_t none = fake.requests().size();
  refresh_catalog(ctx, table);
  EXPECT_EQ(fake.requests().size(), none);
}

TEST_F(Ec2Refresh, ListingHappensOncePerTable) {
  std::atomic<int> syncs = 0;
  auto sync = [&] {
    ++syncs;
    // The callback takes the table's lock itself, so a caller already holding it would deadlock on
    // a plain mutex.
    std::lock_guard g(table->mu);
    table->listed_everywhere = true;
    return true;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(ensure_listed(ctx, table, "ec2|eu-west-1|i1", sync)); });
  // Joining first makes the count final and keeps the captured locals alive for as long as the
  // threads use them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(syncs, 1);
  EXPECT_TRUE(table->subnets_by_region.contains("eu-west-1"));  // the catalogue ran first
}

TEST(Ec2FanOut, EveryItemRunsAndAFailureIsRaisedAfterAll) {
  std::atomic<int> ran = 0;
  const std::vector<int> items = {1, 2, 3};
  // Item 2 throws, yet the count reaches 3: the exception is held until the other items have run.
  EXPECT_THROW(fan_out(items,
                       [&](int i) {
                         ++ran;
                         if (i == 2) throw std::runtime_error("boom");
                       }),
               std::runtime_error);
  EXPECT_EQ(ran, 3);
  fan_out(std::vector<int>{}, [&](int) { ++ran; });
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(list_regions_parallel({}, Ec2Api{}, "i1", "ec2").empty());
  // The callback may run on several threads at once, and push_back on a shared vector needs a
  // lock.
  std::mutex seen_lock;
  std::vector<std::string> touched;
  std::vector<Ec2Machine> machines(2);
  machines[0].id = "i-1";
  machines[1].id = "i-2";
  touch_deadman_all(machines,
                    [&](const Ec2Machine& m, std::string_view command, std::chrono::seconds limit) {
                      std::lock_guard g(seen_lock);
                      touched.push_back(m.id);
                      EXPECT_EQ(command.size(), 73u);
                      EXPECT_EQ(limit, std::chrono::seconds(30));
                    });
  // The order in which machines are touched is not fixed, so the ids are sorted before comparing.
  std::sort(touched.begin(), touched.end());
  EXPECT_EQ(touched, (std::vector<std::string>{"i-1", "i-2"}));

  FakeEc2 fake;
  const Ec2Api api{"eu-west-1", "no key", fake.key(), fake.url()};
  fake.with([](FakeEc2World& w) {
    w.instances.push_back({"i-1", "c7g.large", "eu-west-1a", "s", "running", "", "", "", {{"halvorix:install", "i1"},
                           {"halvorix:backend", "ec2"}}, false});
    w.instances.push_back({"i-2", "c7g.large", "eu-west-1a", "s", "running", "", "", "", {{"halvorix:install", "i1"}}, false});
  });
  const auto listed = list_regions_parallel({"eu-west-1", "us-east-1"}, api, "i1", "ec2");
  // A region without machines still gets its entry, and results keep the order in which the
  // regions were asked.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "eu-west-1");
  ASSERT_TRUE(listed[0].second);
  EXPECT_EQ(listed[0].second->size(), 1u);  // only the one with both tags
}

}  // namespace
}  // namespace halvorix::exec::ec2_refresh_test
