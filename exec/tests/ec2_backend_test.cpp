// The EC2 backend object on the fake fleet: its placement answers from the
// table and facts, a lease per job (launched, reused warm, refused when
// full), work run on the leased machine or a shared probe machine, the
// machine given back, the connection test and the secret-store handle.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <mutex>

#include "config/backend_setup.hpp"
#include "exec/adapters/ec2_backend.hpp"
#include "exec/adapters/ec2_check_run.hpp"
#include "exec/adapters/ec2_entry_points.hpp"
#include "exec/list_builders.hpp"
#include "exec/adapters/ec2_tend.hpp"
#include "exec/tests/ec2_rig.hpp"

namespace halvorix::exec::ec2_backend_test {
namespace {

struct Rig : ec2_rig::Ec2Rig {
  Ec2Backend b;
  explicit Rig(const std::string& name) : Ec2Rig("backend", name) { b.fleet = f; }
  void know_type(const std::string& type, uint32_t vcpus, uint64_t memory) {
    auto t = fleet_table(f);
    std::lock_guard g(t->mu);
    t->facts.vcpus[type] = {vcpus, now_secs()};
    t->facts.memory[type] = {memory, now_secs()};
  }
};

// An in-memory secret store.
std::shared_ptr<Ec2Fleet::Secrets> memory_secrets() {
  auto kept = std::make_shared<std::pair<std::mutex, std::map<std::string, std::string>>>();
  auto s = std::make_shared<Ec2Fleet::Secrets>();
  s->read = [kept](std::string_view name) -> Result<std::optional<std::string>> {
    std::lock_guard g(kept->first);
    auto it = kept->second.find(std::string(name));
    if (it == kept->second.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  s->write = [kept](std::string_view name, std::string_view value) -> Status {
    std::lock_guard g(kept->first);
    kept->second[std::string(name)] = std::string(value);
    return ok();
  };
  return s;
}

RunRequest script_run(const Rig& rig, const Lease& lease, std::string script) {
  RunRequest req;
  req.name = lease.id;
  req.tenant = "acme";
  req.dir = (rig.dir / "machine" / "work" / "slot").string();
  req.script = std::move(script);
  req.limit_secs = 60;
  return req;
}

TEST(Ec2Backend, LeaseIdsDirsAndTheirRegion) {
  config::Backend e;
  e.workdir = "/srv/ci/";
  EXPECT_EQ(ec2_lease_dir(e, "acme", "a/b/c"), "/srv/ci/acme/a__b__c");
  e.workdir = "  ";
  EXPECT_EQ(ec2_lease_dir(e, "acme", "j"), "/opt/halvorix/acme/j");
  const std::string id = ec2_lease_id("i-0abc", "acme", "push/1", 7, 1700000000, "eu-west-1");
  EXPECT_EQ(id, "i-0abc|acme/push/1#7-1700000000|r=eu-west-1");
  EXPECT_EQ(lease_instance_id(id), "i-0abc");
  EXPECT_EQ(lease_region(id), "eu-west-1");
  EXPECT_EQ(lease_region("acme/job"), std::nullopt);
}

TEST(Ec2Backend, ObjectsTakeTheSecretStoreInstalledWhenTheyWereBuilt) {
  install_secret_store(nullptr);
  config::Backend e;
  e.kind = config::Kind::ec2;
  const Ec2Backend before = new_ec2_backend("b", e, "/tmp/none");
  auto handle = memory_secrets();
  install_secret_store(handle);
  const Ec2Backend after = new_ec2_backend("b", e, "/tmp/none");
  install_secret_store(nullptr);
  EXPECT_EQ(before.fleet.secrets, nullptr);
  EXPECT_EQ(after.fleet.secrets, handle);
  // No provider block: the empty settings, in the default home region.
  EXPECT_EQ(after.fleet.settings.market, config::Market::on_demand);
  EXPECT_EQ(after.fleet.settings.connect, config::Connect::private_ip);
  EXPECT_EQ(after.fleet.client.region, "us-east-1");
  config::Settings s;
  s.regions = config::Regions{false, {"eu-west-1", "us-west-2"}};
  e.provider = s;
  EXPECT_EQ(new_ec2_backend("b", e, "/tmp/none").fleet.client.region, "eu-west-1");
}

TEST(Ec2Backend, PlacementIsAnsweredFromTheTableAndFacts) {
  Rig rig("place");
  rig.know_type("m5.large", 2, 8589934592ull);
  // The type tops out at 2 vCPUs: a need of 64 never fits.
  JobNeed big;
  big.need = Need{16000000000ull, 64};
  EXPECT_EQ(rig.b.check_fit(big), "place: no type it launches has 64 vCPUs and 16.0 GB of memory (as described)");
  JobNeed small;
  small.need = Need{8000000000ull, 2};
  EXPECT_EQ(rig.b.check_fit(small), std::nullopt);
  // A spot-only backend cannot take steady work it cannot judge.
  rig.b.fleet.settings.market = config::Market::spot;
  rig.b.fleet.entry.provider->market = config::Market::spot;
  JobNeed steady;
  steady.steady = true;
  EXPECT_EQ(rig.b.check_fit(steady),
            "place buys only machines that may be taken back, and this work must run to its end (its run time is "
            "not measured yet)");
  rig.b.fleet = rig.f;

  // The on-demand price of the settings, 0.1 $/h: 1,667 millionths a minute.
  const Quote q = rig.b.quote(JobNeed{});
  EXPECT_EQ(q.price_per_min_micros, 1667u);
  EXPECT_FALSE(q.interruptible);
  const BackendProfile p = rig.b.profile();
  EXPECT_EQ(p.price_per_min_micros, 1667u);
  EXPECT_FALSE(p.price_unknown);
  const std::vector<SizePrice> sizes = rig.b.sizes();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].size, "m5.large");
  EXPECT_EQ(sizes[0].vcpus, 2u);
  EXPECT_DOUBLE_EQ(sizes[0].price_per_min, 0.001667);
  const FullEstimate e = rig.b.full_reason(100);
  EXPECT_TRUE(e.free);
  EXPECT_EQ(e.cost_low_micros, 2779u);  // ceil(100 s × 1,667 / 60)

  // Held machines and the launches of the last hour are counted.
  auto t = fleet_table(rig.f);
  {
    std::lock_guard g(t->mu);
    const uint64_t now = now_secs();
    t->machines["i-1"].holder = "x|y";
    t->machines["i-2"];
    t->machines["i-3"];
    t->launched = {now - 7200, now - 600};
  }
  const RunningCount c = rig.b.running_count();
  EXPECT_EQ(c.running, 1u);
  EXPECT_EQ(c.created, 1u);
  // An idle machine makes the start the fleet's reuse time.
  {
    std::lock_guard g(t->mu);
    t->facts.reuse_secs = 4.5;
  }
  EXPECT_DOUBLE_EQ(rig.b.quote(JobNeed{}).start_latency_secs, 4.5);
}

TEST(Ec2Backend, AJobLeasesAMachineRunsOnItAndTheNextJobReusesItWarm) {
  Rig rig("lease");
  auto lease = rig.b.acquire("acme", "push/1");
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_EQ(rig.provider.launches(), 1u);
  const std::string id = lease_instance_id(lease->id);
  EXPECT_TRUE(lease->id.starts_with(id + "|acme/push/1#")) << lease->id;
  EXPECT_TRUE(lease->id.ends_with("|r=us-east-1")) << lease->id;
  EXPECT_TRUE(lease->dir.ends_with("/acme/push__1")) << lease->dir;
  auto t = fleet_table(rig.f);
  {
    std::lock_guard g(t->mu);
    EXPECT_EQ(t->machines.at(id).holder, lease->id);
    EXPECT_EQ(t->machines.at(id).tenant, "acme");
    EXPECT_EQ(t->asked.size(), 1u);
  }
  auto ran = rig.b.run(script_run(rig, *lease, "echo ran-on-the-lease"));
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_TRUE(ran->exited) << ran->output;
  EXPECT_TRUE(ran->output.contains("ran-on-the-lease")) << ran->output;
  ASSERT_TRUE(ran->machine_job);
  EXPECT_EQ(ran->machine_job->id, id);
  EXPECT_EQ(ran->machine_job->list_price, 1667u);
  EXPECT_FALSE(ran->machine_job->billed_ms);  // a plain run bills nothing
  rig.b.release(*lease);
  EXPECT_FALSE(lease_entry(lease->id));
  {
    std::lock_guard g(t->mu);
    EXPECT_FALSE(t->machines.at(id).holder);
    EXPECT_EQ(t->facts.reuse_secs, 0);
  }

  // The next job of the tenant takes the same machine, warm: no launch,
  // and its wait (well under 10 s) moves the fleet's reuse time.
  {
    std::lock_guard g(t->mu);
    t->facts.reuse_secs = 10;
  }
  auto again = rig.b.acquire("acme", "push/2");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(lease_instance_id(again->id), id);
  EXPECT_EQ(rig.provider.launches(), 1u);
  ASSERT_TRUE(lease_entry(again->id));
  EXPECT_TRUE(lease_entry(again->id)->warm);
  ASSERT_TRUE(rig.b.run(script_run(rig, *again, "true")));
  {
    std::lock_guard g(t->mu);
    EXPECT_LT(t->facts.reuse_secs, 10);
    EXPECT_GE(t->facts.reuse_secs, 7);
  }
  // With a capacity of one and that machine leased, another job is refused.
  rig.b.fleet.entry.capacity = 1;
  auto third = rig.b.acquire("acme", "push/3");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), "lease full (1 machines leased of 1)");
  rig.b.release(*again);
}

// Work that must run to its end on a backend that buys only spot machines
// never starts the tenant's stopped (on-demand) machine: the launch refuses.
TEST(Ec2Backend, SteadyWorkOnASpotOnlyBackendStartsNoStoppedMachine) {
  Rig rig("steady");
  rig.f.settings.market = config::Market::spot;
  rig.f.entry.provider->market = config::Market::spot;
  rig.b.fleet = rig.f;
  auto t = fleet_table(rig.f);
  {
    std::lock_guard g(t->mu);
    Ec2Machine m;
    m.id = "i-stopped";
    m.region = "us-east-1";
    m.instance_type = "m5.large";
    m.state = 3;
    m.tenant = "acme";
    m.launched = m.stopped_at = now_secs();
    t->machines[m.id] = m;
  }
  JobNeed steady;
  steady.steady = true;
  auto lease = rig.b.acquire_with("acme", "j", steady);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().to_string(),
            "steady buys only machines that may be taken back, and this work must run to its end");
  EXPECT_EQ(rig.provider.launches(), 0u);
  std::lock_guard g(t->mu);
  EXPECT_EQ(t->machines.at("i-stopped").state, 3);
  EXPECT_FALSE(t->machines.at("i-stopped").holder);
}

TEST(Ec2Backend, AMachineGivenBackWithANoticeIsEndedAndALeaseIsTakenUpAgainAfterARestart) {
  Rig rig("give");
  auto lease = rig.b.acquire("acme", "j");
  ASSERT_TRUE(lease) << lease.error().to_string();
  const std::string id = lease_instance_id(lease->id);
  auto t = fleet_table(rig.f);
  mark_notice(*t, id, "rebalance recommended");
  rig.b.release(*lease);
  EXPECT_EQ(rig.provider.live_count(), 0u);
  {
    std::lock_guard g(t->mu);
    EXPECT_FALSE(t->machines.contains(id));
  }
  // A lease whose machine is gone everywhere changes nothing but is known.
  rig.b.adopt(Lease{"i-gone|acme/j#1-1|r=us-east-1", "/w"});
  ASSERT_TRUE(lease_entry("i-gone|acme/j#1-1|r=us-east-1"));
  EXPECT_EQ(lease_entry("i-gone|acme/j#1-1|r=us-east-1")->wait_ms, 0u);
  std::lock_guard g(t->mu);
  EXPECT_FALSE(t->machines.contains("i-gone"));
}

TEST(Ec2Backend, WorkWithoutALeaseSharesOneProbeMachine) {
  Rig rig("probe");
  RunRequest req;
  req.name = "acme/what-it-has";
  req.tenant = "acme";
  req.dir = (rig.dir / "machine" / "work" / "probe").string();
  req.script = "echo probed";
  req.limit_secs = 60;
  auto r = rig.b.run(req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->output.contains("probed")) << r->output;
  EXPECT_EQ(rig.provider.launches(), 1u);
  auto notes = take_notes("probe");
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.contains("to probe what the backend's machines have");
  }));
  auto t = fleet_table(rig.f);
  std::string id;
  {
    std::lock_guard g(t->mu);
    ASSERT_EQ(t->machines.size(), 1u);
    id = t->machines.begin()->first;
    EXPECT_FALSE(t->machines.at(id).holder);
  }
  // The next one finds the same machine free and launches nothing.
  ASSERT_TRUE(rig.b.run(req));
  EXPECT_EQ(rig.provider.launches(), 1u);
  // A sink hears nothing of a run that failed as an error.
  bool heard = false;
  RunRequest gone = req;
  gone.name = "i-none|acme/j#1-1|r=us-east-1";
  auto g2 = rig.b.run_with_sink(gone, seam::new_cancel(), [&](std::string_view) { heard = true; });
  ASSERT_TRUE(g2);  // the machine cannot come up: an infra result
  EXPECT_TRUE(g2->infra);
  EXPECT_FALSE(rig.b.stage_path(req, "", {}));
  EXPECT_EQ(rig.b.stage_path(req, "", {}).error().to_string(), "probe keeps its work dir: prepare it there");
}

TEST(Ec2Backend, TheConnectionTestSaysWhatIsWrongInTheOperatorsWords) {
  Rig rig("conn");
  rig.b.fleet.secrets = memory_secrets();
  ASSERT_TRUE(rig.b.test_connection()) << rig.b.test_connection().error().to_string();
  // A key without ":" fails before anything is sent.
  const size_t sent = rig.ec2.requests().size();
  rig.b.fleet.client.key = "no-colon";
  auto bad = rig.b.test_connection();
  ASSERT_FALSE(bad);
  EXPECT_EQ(rig.ec2.requests().size(), sent);
  // A key the provider does not know: its code and its words, as a refused key.
  rig.b.fleet.client.key = "AKIAUNKNOWN:secret";
  auto refused = rig.b.test_connection();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("AuthFailure: ")) << refused.error().to_string();
  EXPECT_TRUE(config::is_key_refused(refused.error()));
  // An endpoint nobody answers at.
  rig.b.fleet = rig.f;
  rig.b.fleet.client.endpoint = "http://127.0.0.1:9";
  auto unreachable = rig.b.test_connection();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().to_string().starts_with("conn: reaching the provider: "))
      << unreachable.error().to_string();
  // Which read-only call proves the key: DescribeRegions when `regions` is
  // set, even beside listed subnets; else the listed subnets by id.
  const auto last_action = [&] {
    const auto sent = rig.ec2.requests();
    return sent.empty() ? std::string() : testing::fake_ec2_form(sent.back().body).front().second;
  };
  // Without a store for the machines' ssh key the test fails at that step.
  rig.b.fleet.client.endpoint = rig.f.client.endpoint;
  EXPECT_TRUE(rig.b.test_connection().error().to_string().starts_with("conn: the machines' ssh key: "));
  rig.b.fleet.secrets = memory_secrets();
  rig.b.fleet.settings.subnets = {"subnet-a"};
  ASSERT_TRUE(rig.b.test_connection()) << rig.b.test_connection().error().to_string();
  EXPECT_EQ(last_action(), "DescribeSubnets");
  rig.b.fleet.settings.regions = config::Regions::of({"us-east-1"});
  ASSERT_TRUE(rig.b.test_connection()) << rig.b.test_connection().error().to_string();
  EXPECT_EQ(last_action(), "DescribeRegions");
  // A key whose policy does not allow the call: the setup text's policy,
  // after the backend's name.
  rig.ec2.with([](testing::FakeEc2World& w) {
    w.refuse["DescribeRegions"] = {"UnauthorizedOperation", "You are not authorized to perform this operation."};
  });
  auto denied = rig.b.test_connection();
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().to_string().starts_with("conn: the key's policy does not allow this ("))
      << denied.error().to_string();
  EXPECT_TRUE(denied.error().to_string().ends_with("): give its IAM user the policy in the setup text"))
      << denied.error().to_string();
  EXPECT_FALSE(config::is_key_refused(denied.error()));
}

// The tend pass tops the warm pool up and brings the new machine up on its
// own; a held machine's dead-man switch is touched however long it is held.
TEST(Ec2Backend, TheTendPassBringsTheWarmPoolUpAndKeepsHeldMachinesAlive) {
  Rig rig("tend");
  rig.f.settings.warm_pool = 1;
  rig.f.entry.provider->warm_pool = 1;
  rig.f.settings.idle_shutdown_secs = 3600;
  rig.f.entry.provider->idle_shutdown_secs = 3600;
  rig.b.fleet = rig.f;
  (void)tend_machines(rig.f);
  ASSERT_EQ(rig.provider.launches(), 1u);
  auto t = fleet_table(rig.f);
  std::string id;
  {
    std::lock_guard g(t->mu);
    ASSERT_EQ(t->machines.size(), 1u);
    id = t->machines.begin()->first;
  }
  // Nobody asked for it: the bring-up thread makes it ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    {
      std::lock_guard g(t->mu);
      if (t->machines.at(id).ready && !t->machines.at(id).bringing_up) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the warm machine never came up";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A job takes it at once, warm; the next pass launches another for the
  // pool and touches the held one.
  auto lease = rig.b.acquire("acme", "j");
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_EQ(lease_instance_id(lease->id), id);
  EXPECT_TRUE(lease_entry(lease->id)->warm);
  const std::string before = rig.ssh_log();
  (void)tend_machines(rig.f);
  EXPECT_EQ(rig.provider.launches(), 2u);
  const std::string after = rig.ssh_log().substr(before.size());
  EXPECT_TRUE(after.contains("halvorix-deadman/alive")) << after;
  rig.b.release(*lease);
}

TEST(Ec2Backend, EntryPointsAskTheKindFirst) {
  config::Backend local;
  local.kind = config::Kind::local;
  local.capacity = 3;
  EXPECT_EQ(backend_job_capacity("here", local), 3u);
  EXPECT_EQ(backend_capacity("here", local), 3u);
  EXPECT_EQ(ec2_busy_count("here", local), 0u);
  EXPECT_EQ(ec2_capacity_view("here", local), std::nullopt);
  Rig rig("entry");
  rig.f.entry.capacity = 5;
  EXPECT_EQ(backend_capacity("entry", rig.f.entry), 5u);
  const auto view = ec2_capacity_view("entry", rig.f.entry);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["capacity"], 5);
  EXPECT_TRUE(dynamic_cast<Ec2Backend*>(open_backend("entry", rig.f.entry).get()));
}

// The machine lists the backend picks from: running ones holding an
// address, or pending and running ones, each lacking the texts named.
TEST(Ec2Backend, MachineListsKeepTheirStatesAndTexts) {
  std::map<std::string, Ec2Machine> machines;
  auto put = [&](const std::string& id, uint8_t state, bool address, bool held) {
    Ec2Machine m;
    m.id = id;
    m.state = state;
    if (address) m.address = "10.0.0.1";
    if (held) m.holder = "lease";
    machines[id] = m;
  };
  put("a", 1, true, false);
  put("b", 1, false, false);
  put("c", 0, false, false);
  put("d", 1, true, true);
  put("e", 3, true, false);
  const std::vector<MachineText> free{&Ec2Machine::holder, &Ec2Machine::notice, &Ec2Machine::loss};
  auto ids = [](const std::vector<const Ec2Machine*>& l) {
    std::string out;
    for (const Ec2Machine* m : l) out += m->id;
    return out;
  };
  EXPECT_EQ(ids(state_one_machines(machines, &Ec2Machine::address, free)), "a");
  EXPECT_EQ(ids(early_state_machines(machines, free)), "abc");
  EXPECT_EQ(ids(early_state_machines({}, free)), "");
  struct Row {
    bool on;
  };
  const std::vector<Row> rows{{true}, {false}, {true}};
  EXPECT_EQ(flagged_elements(rows, &Row::on).size(), 2u);
}

// After a failed run the provider is asked what became of the machine;
// a lost machine turns the run into an infra failure that runs again, and
// every run's record gets the lease's wait and the machine's price.
TEST(Ec2Backend, AFailedRunIsJudgedByWhatBecameOfItsMachine) {
  struct Case {
    bool spot;
    std::string state, reason;
    std::string sentence, detail;  // empty: not lost
  };
  const std::vector<Case> cases{
      {false, "stopped", "Client.UserInitiatedShutdown", "the machine running it stopped mid-run",
       "stopped (Client.UserInitiatedShutdown)"},
      {false, "terminated", "Server.SpotInstanceTermination",
       "the machine running it was taken back by its provider mid-run", "terminated (Server.SpotInstanceTermination)"},
      {true, "terminated", "", "the machine running it was taken back by its provider mid-run", "terminated ()"},
      {false, "running", "", "", ""},
  };
  for (const Case& c : cases) {
    Rig rig("judge");
    auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
    ASSERT_TRUE(m) << m.error().to_string();
    auto t = fleet_table(rig.f);
    {
      std::lock_guard g(t->mu);
      t->machines.at(m->id).spot = c.spot;
    }
    rig.provider.set_state(m->id, c.state, c.reason);
    const std::string lease = m->id + "|acme/j#1-1|r=us-east-1";
    register_lease(lease, Ec2LeaseEntry{1500, std::chrono::steady_clock::now(), false});
    RunResult run;
    run.exited = true;
    run.code = 1;
    run.elapsed_secs = 2;
    run.output = "check output";
    judge_machine_loss(rig.f, m->id, run, std::nullopt, lease, false);
    ASSERT_TRUE(run.machine_job) << c.state;
    EXPECT_EQ(run.machine_job->start_ms, 1500u) << c.state;
    EXPECT_EQ(run.machine_job->duration_ms, 3500u) << c.state;
    EXPECT_EQ(run.machine_job->list_price, 1667u) << c.state;
    EXPECT_EQ(lease_entry(lease)->wait_ms, std::nullopt) << "the wait is taken once";
    std::lock_guard g(t->mu);
    const Ec2Pool* pool = t->facts.pools.contains(pool_key(m->instance_type, m->zone))
                              ? &t->facts.pools.at(pool_key(m->instance_type, m->zone))
                              : nullptr;
    if (c.sentence.empty()) {
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.output, "check output");
      EXPECT_FALSE(t->machines.at(m->id).loss);
      continue;
    }
    EXPECT_FALSE(run.exited) << c.state;
    EXPECT_TRUE(run.infra);
    EXPECT_TRUE(run.output.ends_with(fmt::format("\nhalvorix: infra: {}; it runs again\n", c.sentence))) << run.output;
    EXPECT_EQ(run.machine_job->infra, fmt::format("judge: {}; it runs again", c.sentence));
    EXPECT_EQ(t->machines.at(m->id).loss, c.detail);
    EXPECT_EQ(pool ? pool->interruptions : 0u, c.spot ? 1u : 0u);
  }
}

TEST(Ec2Backend, OverheadChargesAreHandedOutOnce) {
  Rig rig("events");
  auto t = fleet_table(rig.f);
  {
    std::lock_guard g(t->mu);
    t->facts.overhead.push_back(Ec2Overhead{"acme", OverheadCharge::storage, 10, 20, 5, "i-1's 8 GB disk"});
  }
  const auto events = rig.b.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "storage");
  EXPECT_EQ(events[0].text, "i-1's 8 GB disk");
  EXPECT_EQ(events[0].tenant, "acme");
  EXPECT_EQ(std::tuple(events[0].from, events[0].to, events[0].cost), std::tuple(10u, 20u, 5u));
  EXPECT_TRUE(rig.b.take_events().empty());
}

}  // namespace
}  // namespace halvorix::exec::ec2_backend_test
