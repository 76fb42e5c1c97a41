// Fleet statistics, reuse picks, overhead charges and tend decisions over a
// small machine table.
#include <gtest/gtest.h>

#include "exec/adapters/ec2_tend.hpp"

namespace halvorix::exec::ec2_tend_test {
namespace {

// Fills small machine tables by hand and checks the figures and choices the fleet functions derive
// from them: smoothed statistics, the machine to reuse, overhead charges and the actions of a tend
// pass. Times are plain seconds passed in, so no clock or provider is needed. The tests use state
// 0 for a machine still launching, 1 for a running one and 3 for a stopped one. Calls within a
// test build on each other, because the functions move marks inside the table, so their order
// matters.
Ec2Machine machine(std::string id, uint8_t state, uint64_t idle_since = 0) {
  Ec2Machine m;
  m.id = std::move(id);
  m.region = "eu-west-1";
  m.instance_type = "c7g.large";
  m.zone = "eu-west-1a";
  m.state = state;
  m.idle_since = idle_since;
  return m;
}

// The id is read as the key before the assignment moves the machine. A machine with the same id is
// replaced.
void put(MachineTable& t, Ec2Machine m) { t.machines[m.id] = std::move(m); }

auto any_type = [](std::string_view) { return true; };

TEST(Ec2Stats, SmoothedLaunchesDeliveriesExposureAndSizes) {
  FleetFacts f;
  note_launch(f, "c7g.large@eu-west-1a", 200);
  EXPECT_EQ(f.pools["c7g.large@eu-west-1a"].launch_secs, 200);
  note_launch(f, "c7g.large@eu-west-1a", 100);
  // The first sample is stored as it is; later ones weigh 0.3 against 0.7 for the old value: 0.7 *
  // 200 + 0.3 * 100 = 170.
  EXPECT_DOUBLE_EQ(f.pools["c7g.large@eu-west-1a"].launch_secs, 170);
  EXPECT_EQ(f.pools["c7g.large@eu-west-1a"].launches, 2u);
  note_delivery(f, "eu-west-1", 10);
  note_delivery(f, "eu-west-1", 20);
  EXPECT_DOUBLE_EQ(f.deliver_secs["eu-west-1"], 13);
  note_type_size(f, "c7g.large", 2, 4ull << 30, 5);
  // The pair comes back with memory first, the reverse of the order in which note_type_size takes
  // the two.
  EXPECT_EQ(type_size(f, "c7g.large"), (std::pair<uint64_t, uint32_t>{4ull << 30, 2}));

  MachineTable t;
  Ec2Machine spot = machine("i-1", 1);
  spot.spot = true;
  spot.ready_at = 1000;
  spot.ready_since = 1200;
  put(t, spot);
  Ec2Machine fresh = machine("i-2", 1);
  fresh.spot = true;  // not ready yet: nothing counted
  put(t, fresh);
  put(t, machine("i-3", 1));
  note_exposure(t, 1500);
  // Counted from ready_since, not from the earlier ready_at: 1500 - 1200 = 300. The on-demand i-3
  // adds nothing.
  EXPECT_EQ(t.facts.pools["c7g.large@eu-west-1a"].exposure_secs, 300);
  note_exposure(t, 1600);  // from the mark on, nothing twice
  EXPECT_EQ(t.facts.pools["c7g.large@eu-west-1a"].exposure_secs, 400);
  // The mark moves on an on-demand machine as well, although no exposure is counted for it.
  EXPECT_EQ(t.machines["i-3"].ready_at, 1600u);
}

TEST(Ec2Stats, OfferMarketsAndReusePicks) {
  config::Settings s;
  s.market = config::Market::both;
  MachineTable t;
  t.regions = {"eu-west-1"};
  t.subnets_by_region["eu-west-1"] = {{"subnet-a", "eu-west-1a"}};
  t.facts.pools["c7g.large@eu-west-1a"].no_capacity = true;
  // The only spot pool is marked as out of capacity, so with both markets allowed the offer falls
  // back to on-demand.
  EXPECT_EQ(offer_market(t, s, {"c7g.large"}, false), Ec2Market::on_demand);
  s.market = config::Market::spot;
  // A spot-only setting has no market to fall back to, so spot is still offered.
  EXPECT_EQ(offer_market(t, s, {"c7g.large"}, false), Ec2Market::spot);
  // The last argument rules spot out, which leaves a spot-only setting without a market.
  EXPECT_EQ(offer_market(t, s, {"c7g.large"}, true), std::nullopt);
  t.facts.pools["c7g.large@eu-west-1a"].no_capacity = false;
  s.market = config::Market::both;
  EXPECT_EQ(offer_market(t, s, {"c7g.large"}, false), Ec2Market::spot);

  MachineTable m;
  Ec2Machine a = machine("i-a", 1, 100);
  a.tenant = "acme";
  Ec2Machine b = machine("i-b", 1, 50);
  b.tenant = "acme";
  b.ready = true;
  Ec2Machine c = machine("i-c", 1, 900);  // no tenant
  Ec2Machine d = machine("i-d", 1, 50);
  d.tenant = "acme";
  d.ready = true;
  d.spot = true;
  for (auto x : {a, b, c, d}) put(m, x);
  EXPECT_EQ(pick_idle_machine(m, "acme", false, any_type), "i-d");  // ready, equal idle: the last
  // Ruling out spot removes i-d; i-b then wins over i-a, which is not ready.
  EXPECT_EQ(pick_idle_machine(m, "acme", true, any_type), "i-b");
  // A machine that belongs to acme is not given to another tenant; one without a tenant is open to
  // anyone.
  EXPECT_EQ(pick_idle_machine(m, "other", false, any_type), "i-c");
  EXPECT_EQ(pick_idle_machine(m, "acme", false, [](std::string_view) { return false; }), std::nullopt);
  Ec2Machine s1 = machine("i-s1", 3);
  s1.tenant = "acme";
  s1.stopped_at = 10;
  s1.notice = "retire";
  Ec2Machine s2 = machine("i-s2", 3);
  s2.stopped_at = 20;  // no tenant: never restarted
  put(m, s1);
  put(m, s2);
  EXPECT_EQ(pick_stopped_machine(m, "acme", any_type), "i-s1");
  // Asking without a tenant does not match the stopped machine that has none.
  EXPECT_EQ(pick_stopped_machine(m, std::nullopt, any_type), std::nullopt);
  // The two stopped machines are not counted.
  EXPECT_EQ(live_machine_count(m), 4u);
}

TEST(Ec2Charges, IdleDiskAndAddressAreBookedOnce) {
  MachineTable t;
  Ec2Machine m = machine("i-1", 1);
  m.price_per_hour = 0.0416;
  m.tenant = "acme";
  m.public_address = true;
  put(t, m);
  open_booking(t.facts, "i-1", 1000);
  t.facts.booked["i-1"].address = 0;  // starts at the compute mark
  t.facts.address["eu-west-1"] = {0.005, 1};
  charge_idle(t, "i-1", 4600, "waiting for a job");
  // The first call moved the marks to 4600, so repeating it covers no time and books nothing.
  charge_idle(t, "i-1", 4600, "waiting for a job");
  ASSERT_EQ(t.facts.overhead.size(), 2u);
  EXPECT_EQ(t.facts.overhead[0],
            (Ec2Overhead{"acme", OverheadCharge::address, 1000, 4600, 5000,
                         "i-1's public IPv4 address for 3600 s, at $0.0050/h"}));
  // Costs are whole millionths of a dollar: one hour at $0.0416 is 41600.
  EXPECT_EQ(t.facts.overhead[1],
            (Ec2Overhead{"acme", OverheadCharge::idle, 1000, 4600, 41600,
                         "i-1 (on-demand c7g.large in eu-west-1a) ran 3600 s with no job on it (waiting for a job), at "
                         "$0.0416/h"}));
  // Without an address price no address charge is added, so the last entry is the idle one.
  t.facts.address.clear();
  charge_idle(t, "i-1", 4601, "after its job");
  EXPECT_EQ(t.facts.overhead.back().cost, 12u);  // 11.56 rounded up
  t.machines["i-1"].price_per_hour = 0;
  charge_idle(t, "i-1", 4700, "after its job");
  // A price of zero still books the time, at no cost, and the text says that the price was not
  // read.
  EXPECT_EQ(t.facts.overhead.back().cost, 0u);
  EXPECT_TRUE(t.facts.overhead.back().what.ends_with("(after its job); its price was not read"));

  charge_disk(t, "i-1", 4600, true, 100, 0.08);
  // The disk has its own mark, still at 1000, so this covers 3600 seconds. With a month of 730
  // hours, 100 * 0.08 / 730 is $0.0109589, rounded up to 10959.
  EXPECT_EQ(t.facts.overhead.back().cost, 10959u);
  EXPECT_EQ(t.facts.overhead.back().what, "i-1's 100 GB disk for 3600 s (last running), at $0.0800/GB-month");
  const size_t n = t.facts.overhead.size();
  charge_disk(t, "i-1", 9000, false, 100, 0.08);
  charge_disk(t, "i-1", 9000, true, 0, 0.08);
  EXPECT_EQ(t.facts.overhead.size(), n);
  // A booking whose machine is not in the table is still charged, but with no tenant to put it on.
  ensure_booking(t.facts, "i-gone", 0);
  charge_disk(t, "i-gone", 3600, true, 10, 0.08);
  EXPECT_EQ(t.facts.overhead.back().tenant, std::nullopt);
  EXPECT_TRUE(t.facts.overhead.back().what.contains("(last gone)"));
}

TEST(Ec2Charges, TheDailyCutStopsAtMidnight) {
  MachineTable t;
  Ec2Machine m = machine("i-1", 1);
  m.price_per_hour = 0.36;
  put(t, m);
  const uint64_t midnight = 1798761600;
  open_booking(t.facts, "i-1", midnight - 100);
  ensure_booking(t.facts, "i-gone", 0);
  t.facts.storage["eu-west-1"] = {0.08, 1};
  // Charges run only up to midnight, though the call comes 30 seconds later: 100 seconds at $0.36
  // an hour is $0.01, or 10000. The disk size of 7.2 is billed as 8 GB.
  cut_at_midnight(t, midnight + 30, 7.2);
  ASSERT_EQ(t.facts.overhead.size(), 2u);
  EXPECT_EQ(t.facts.overhead[0].to, midnight);
  EXPECT_EQ(t.facts.overhead[0].cost, 10000u);
  EXPECT_EQ(t.facts.overhead[1].charge, OverheadCharge::storage);
  EXPECT_TRUE(t.facts.overhead[1].what.starts_with("i-1's 8 GB disk for 100 s"));
  // A booking without a machine in the table is dropped by the cut, and no charge is added for it.
  EXPECT_FALSE(t.facts.booked.contains("i-gone"));
  // The mark stands at midnight, not at the time of the call, so the next charge picks up the
  // remaining 30 seconds.
  EXPECT_EQ(t.facts.booked["i-1"].compute, midnight);
}

TEST(Ec2Tend, WarmTargetsAndDecisions) {
  config::Settings s;
  s.warm_pool = 2;
  struct Case {
    uint64_t requests;
    double start;
    uint32_t target;
  };
  // The target is the number of requests arriving in an hour that fall within one start time,
  // rounded up and never below warm_pool: 30 * 300 / 3600 = 2.5 gives 3. The negative start falls
  // back to the pool size of 2.
  for (const Case& c : {Case{30, 240, 2}, Case{60, 240, 4}, Case{45, 240, 3}, Case{30, 300, 3}, Case{0, -5, 2}})
    EXPECT_EQ(warm_target(s, c.requests, c.start), c.target) << c.requests << " " << c.start;

  s.warm_pool = 1;
  s.idle_shutdown_secs = 600;
  s.keep_stopped_secs = 86400;
  const uint64_t now = 100000;
  MachineTable t;
  put(t, machine("i-a", 1, now - 10));     // the warm one kept
  Ec2Machine old = machine("i-b", 1, now - 700);
  old.spot = true;
  put(t, old);                              // idle past the limit: terminated (spot)
  put(t, machine("i-c", 1, now - 800));     // stopped
  Ec2Machine held = machine("i-d", 1);
  held.holder = "lease";
  held.last_used = now - 900;               // a stale hold is released, then stopped
  put(t, held);
  Ec2Machine lost = machine("i-e", 3);
  // A recorded loss is enough to terminate the machine, even though it was stopped only now.
  lost.loss = "gone at the provider";
  lost.stopped_at = now;
  put(t, lost);
  Ec2Machine stopped = machine("i-f", 3);
  stopped.stopped_at = now - 86401;
  put(t, stopped);
  Ec2Machine pending = machine("i-g", 0);
  pending.launched = now - 601;
  pending.tenant = "acme";
  put(t, pending);
  const auto actions = decide_actions(t, s, now, 600, 90);
  // The first number is the action: 0 stops, 1 terminates and 2 launches, with the second number
  // as the count to launch. Each limit is passed by at least a second, such as 86401 against
  // 86400.
  EXPECT_EQ(actions, (std::vector<TendAction>{{1, 0, "i-b", "idle 700 s"},
                                              {0, 0, "i-c", "idle 800 s"},
                                              {0, 0, "i-d", "idle 900 s"},
                                              {1, 0, "i-e", "gone at the provider"},
                                              {1, 0, "i-f", "stopped 86401 s"},
                                              {1, 0, "i-g", "not reachable 601 s after launch"}}));
  // Deciding also changes the table: the stale hold is cleared there, not just ignored.
  EXPECT_FALSE(t.machines["i-d"].holder);
  t.machines["i-a"].address = "10.0.0.1";
  EXPECT_EQ(warm_set(t, now, 5), (std::vector<std::string>{"i-a"}));

  // A launch tops up the spare machines, within max_instances.
  MachineTable empty;
  s.warm_pool = 3;
  EXPECT_EQ(decide_actions(empty, s, now, 600, 90), (std::vector<TendAction>{{2, 3, "", ""}}));
  s.max_instances = 5;
  for (int i = 0; i < 5; ++i) {
    Ec2Machine busy = machine(fmt::format("i-{}", i), 1);
    // A run marks the machine as truly busy; i-d above had a holder but no run set, and its hold
    // was released.
    busy.runs = 1;
    busy.holder = "x";
    put(empty, busy);
  }
  // Three spare machines are wanted, but the five busy ones already fill max_instances, so nothing
  // is launched.
  EXPECT_TRUE(decide_actions(empty, s, now, 600, 90).empty());
}

}  // namespace
}  // namespace halvorix::exec::ec2_tend_test
