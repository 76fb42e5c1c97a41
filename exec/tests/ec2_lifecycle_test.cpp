// The EC2 backend's machines at a fake provider: launching over the ranked
// pools (refusals for capacity and quotas, the capacity limit), listing and
// adopting by tags, reaping orphans, stopping and terminating, the tend pass,
// and a launcher killed mid-launch whose machine the next process finds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "exec/adapters/ec2_entry_points.hpp"
#include "exec/adapters/ec2_lifecycle.hpp"
#include "testing/fake_ec2.hpp"
#include "testing/fake_ec2_fleet.hpp"

namespace halvorix::exec::ec2_lifecycle_test {
namespace {

namespace fs = std::filesystem;
using testing::FakeEc2;
using testing::FakeEc2Fleet;
using testing::form_fields;

// The temporary state folder of one test, named by process id. Each test makes it before its
// fleet, because the state folder is found through HALVORIX_HOME. The tests in one process all get
// the same path, so each uses its own backend names; with a shared name, two tests could meet the
// same table and notes.
struct Home {
  fs::path dir;
  Home() {
    dir = fs::temp_directory_path() / fmt::format("hvx-ec2-life-{}", ::getpid());
    fs::create_directories(dir);
    ::setenv("HALVORIX_HOME", dir.c_str(), 1);
  }
  ~Home() {
    // The error_code form is used because a destructor must not throw: a folder that cannot be
    // removed is left behind and the test's result stands.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A backend in one region with two subnets' worth of places and two types.
Ec2Fleet fleet_of(const std::string& name, FakeEc2& ec2, std::vector<std::string> types = {"m5.large"}) {
  config::Settings s;
  s.region = "us-east-1";
  s.instance_types.value = types;
  s.security_groups = {"sg-1"};
  s.endpoint = ec2.url();
  // Each type gets the same price, so no type is cheaper than another. The launch note prints it
  // with four decimals, as $0.1000/h.
  for (const auto& t : types) s.on_demand_prices[t] = 0.1;
  config::Backend b;
  b.kind = config::Kind::ec2;
  b.api_key = ec2.key();
  // A fraction on purpose: the launch test checks that 20.5 is sent as 21.
  b.disk_gb = 20.5;
  b.provider = s;
  Ec2Fleet f = ec2_fleet(name, b);
  // The region and subnet lists are written into the table by hand. There is one subnet, so a
  // launch has one place for each type passed in, and with the default type just one in all.
  auto t = fleet_table(f);
  std::lock_guard g(t->mu);
  t->regions = {"us-east-1"};
  t->subnets_by_region["us-east-1"] = {{"subnet-a", "us-east-1a"}};
  return f;
}

std::vector<std::map<std::string, std::string>> calls(const FakeEc2& ec2, const std::string& action) {
  std::vector<std::map<std::string, std::string>> out;
  // The parsed map is a copy, so the lookup may insert an empty Action where a body has none; such
  // a request matches no action name and is left out.
  for (const auto& r : ec2.requests())
    if (auto f = form_fields(r.body); f["Action"] == action) out.push_back(f);
  return out;
}

// Follows one launch through its four traces: the instance at the fake with its tags, the
// RunInstances form as sent, the record in the table, and the note for the user.
TEST(Ec2Lifecycle, ALaunchTagsTheMachineAndTheTableKeepsIt) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet f = fleet_of("life-launch", ec2);
  auto m = launch_machine(f, std::string("acme"), false, std::nullopt, 300);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(provider.live_count(), 1u);
  const auto inst = *provider.instance(m->id);
  EXPECT_EQ(inst.tags.at("halvorix:install"), install_of(f));
  EXPECT_EQ(inst.tags.at("halvorix:backend"), "life-launch");
  EXPECT_EQ(inst.tags.at("Name"), "halvorix-life-launch");
  EXPECT_EQ(inst.tags.at("halvorix:tenant"), "acme");
  // The tag has to parse again, because a process that adopts the machine later has only the tags
  // to learn the launch time from.
  EXPECT_TRUE(launched_tag_value(inst.tags.at("halvorix:launched")));
  EXPECT_TRUE(inst.client_token.starts_with("hvx-"));

  const auto run = calls(ec2, "RunInstances").at(0);
  EXPECT_EQ(run.at("SecurityGroupId.1"), "sg-1");
  // EBS takes whole GiB, so the configured 20.5 is rounded up to 21; cutting it off would give a
  // disk smaller than was asked for.
  EXPECT_EQ(run.at("BlockDeviceMapping.1.Ebs.VolumeSize"), "21");
  // With `terminate`, a shutdown from inside the machine ends it at EC2. The default would only
  // stop it, and its disk would go on costing money.
  EXPECT_EQ(run.at("InstanceInitiatedShutdownBehavior"), "terminate");
  EXPECT_EQ(run.at("MetadataOptions.HttpTokens"), "required");
  EXPECT_TRUE(run.contains("UserData"));  // the dead-man switch, installed at first boot

  EXPECT_EQ(m->address, "127.0.0.1");
  // A fresh launch is recorded with state 0 and not ready. State 1 appears once a listing has seen
  // the machine running, as the listing test below shows.
  EXPECT_EQ(m->state, 0);
  EXPECT_FALSE(m->ready);
  auto t = fleet_table(f);
  {
    // The table is shared, so it is read under its lock. The tests hold this lock only around
    // their own reads and edits, never across a launch, a listing, an adoption, a stop or a tend
    // pass, since those work on the same table.
    std::lock_guard g(t->mu);
    EXPECT_TRUE(t->machines.contains(m->id));
    EXPECT_EQ(t->launched.size(), 1u);
    // The launch has ended, so it must no longer count as in flight; a count left behind would
    // take up room under the machine limit.
    EXPECT_EQ(t->launches_in_flight, 0u);
  }
  const auto notes = take_notes("life-launch");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("launched " + m->id + " (on-demand m5.large in us-east-1a, $0.1000/h")) << notes[0];
}

// Three refusals with three outcomes: try the next pool, give up the market and remember the
// limit, or fail at once. Each block has its own backend name, so a limit learned in one does not
// steer the next, while the fake and its request log are common to all three.
TEST(Ec2Lifecycle, RefusalsMoveOnOrEndTheLaunch) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  {
    // No capacity for the first type: the next one is launched and the note names what was passed over.
    Ec2Fleet f = fleet_of("life-refuse-a", ec2, {"m5.large", "m5.xlarge"});
    // Only the next launch is refused, so the second type goes through.
    provider.refuse_next_launch("InsufficientInstanceCapacity");
    auto m = launch_machine(f, std::nullopt, false, std::nullopt, 0);
    ASSERT_TRUE(m) << m.error().to_string();
    const auto notes = take_notes("life-refuse-a");
    ASSERT_EQ(notes.size(), 1u);
    // Both types cost the same, so the check looks for the shared prefix `m5` and does not depend
    // on which was tried first.
    EXPECT_NE(notes[0].find("passed over: m5"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find(": InsufficientInstanceCapacity)"), std::string::npos) << notes[0];
  }
  {
    // A quota refusal with one region excludes the market: nothing else is tried, and the limit is learned.
    Ec2Fleet f = fleet_of("life-refuse-b", ec2, {"m5.large", "m5.xlarge"});
    provider.refuse_next_launch("VcpuLimitExceeded");
    // The log still holds the launches of the block above, so the check is on the difference:
    // exactly one more call, although a second type was configured.
    const size_t before = calls(ec2, "RunInstances").size();
    auto m = launch_machine(f, std::nullopt, false, std::nullopt, 0);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "life-refuse-b: no capacity now (on-demand at its limit in us-east-1: VcpuLimitExceeded)");
    EXPECT_EQ(calls(ec2, "RunInstances").size(), before + 1);
    auto t = fleet_table(f);
    std::lock_guard g(t->mu);
    EXPECT_EQ(t->facts.limits.size(), 1u);
  }
  {
    // Any other refusal with one region ends the launch at once.
    Ec2Fleet f = fleet_of("life-refuse-c", ec2, {"m5.large", "m5.xlarge"});
    provider.refuse_next_launch("InvalidAMIID.Malformed");
    auto m = launch_machine(f, std::nullopt, false, std::nullopt, 0);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().to_string().starts_with("life-refuse-c: launching failed: ")) << m.error().to_string();
  }
  // The one machine is from the first block; neither of the refused launches left anything
  // running.
  EXPECT_EQ(provider.live_count(), 1u);
}

// The limit has to count a launch that is still waiting for the provider's answer. Otherwise two
// callers would both see an empty table and start two machines where one is allowed.
TEST(Ec2Lifecycle, TwoLaunchesAtOnceWithRoomForOneGiveOneMachine) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet f = fleet_of("life-cap", ec2);
  // The fleet holds the settings twice, in `entry.provider` and in `settings`. Both are set, so
  // the limit is 1 whichever copy is read.
  f.entry.provider->max_instances = 1;
  f.settings.max_instances = 1;
  // The first launch waits inside the provider until the second has been answered.
  std::promise<void> second_done;
  // A shared future can be copied into the callback and waited on by more than one launch; a plain
  // future could be neither.
  auto gate = second_done.get_future().share();
  // The wait is bounded: if the second launch wrongly reached the provider too, it would return
  // after 20 seconds and fail the test instead of hanging it.
  provider.on_launch([gate](const testing::FakeInstance&) { gate.wait_for(std::chrono::seconds(20)); });
  // A Result needs some content from the start, so it begins as an error. The thread overwrites
  // it, and it is read only after the join.
  Result<Ec2Machine> first = fail("not run");
  // The loop after this waits until the provider has counted the first launch; without it the
  // second could overtake the first and be the one that gets the place.
  std::thread t1([&] { first = launch_machine(f, std::nullopt, false, std::nullopt, 0); });
  while (provider.launches() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = launch_machine(f, std::nullopt, false, std::nullopt, 0);
  // This has to come before the join, or the join would sit out the whole 20 seconds of the gate.
  second_done.set_value();
  t1.join();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().to_string().starts_with("life-cap: 1 machines up, its most (1")) << second.error().to_string();
  EXPECT_EQ(provider.live_count(), 1u);
}

// Four machines cover the cases of a listing. Gone and held: kept, with a loss set for its holder.
// Gone and not held: dropped. Missing from the listing but just launched: kept. Listed but not in
// the table: adopted.
TEST(Ec2Lifecycle, ListingReconcilesTheTable) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet f = fleet_of("life-sync", ec2);
  auto a = launch_machine(f, std::nullopt, false, std::nullopt, 0);
  auto b = launch_machine(f, std::nullopt, false, std::nullopt, 0);
  auto c = launch_machine(f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(a && b && c);
  auto t = fleet_table(f);
  {
    std::lock_guard g(t->mu);
    t->machines[a->id].holder = "job-1";
    // Two minutes back, which is past the minute during which a machine missing from the listing
    // is still taken as new.
    t->machines[a->id].launched -= 120;
    t->machines[b->id].launched -= 120;
    // c launched just now: not listed yet is not gone.
    t->machines.erase(c->id);  // and one the table forgot is adopted again
  }
  provider.set_state(a->id, "terminated");
  provider.set_state(b->id, "terminated");
  // A copy of c with its recent launch time, under an id the provider has never heard of: the
  // picture of a launch that the listing does not show yet.
  Ec2Machine young = *c;
  young.id = "i-young";
  {
    std::lock_guard g(t->mu);
    t->machines[young.id] = young;
  }
  (void)take_notes("life-sync");
  // The launch notes were taken just before, and taking them empties the list, so the check at the
  // end sees only what this listing wrote.
  ASSERT_TRUE(sync_with_provider(f));
  std::lock_guard g(t->mu);
  EXPECT_EQ(t->machines.at(a->id).loss, "gone at the provider");
  EXPECT_FALSE(t->machines.contains(b->id));
  EXPECT_TRUE(t->machines.contains("i-young"));
  ASSERT_TRUE(t->machines.contains(c->id));
  EXPECT_EQ(t->machines.at(c->id).state, 1);
  // Comparing the whole list also shows that neither the loss of a nor the dropping of b writes a
  // note here.
  EXPECT_EQ(take_notes("life-sync"), std::vector<std::string>{fmt::format("adopted {} (m5.large in us-east-1)", c->id)});
}

TEST(Ec2Lifecycle, AdoptedLaunchTimesAndAdoptingById) {
  // A tag value is digits with an optional leading plus. A lone plus, trailing letters and an
  // empty text give nothing, and so does the last number, which is larger than the
  // 18446744073709551615 a uint64_t can hold.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"+1700000000", 1700000000}, {"1700000000", 1700000000}, {"+", std::nullopt},
      {"17a", std::nullopt},       {"", std::nullopt},         {"99999999999999999999", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(launched_tag_value(text), want) << text;

  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet f = fleet_of("life-adopt", ec2);
  auto m = launch_machine(f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(m);
  auto t = fleet_table(f);
  {
    std::lock_guard g(t->mu);
    // A run count that only the table knows; it would be lost if adopting replaced the record with
    // one built from the provider's answer.
    t->machines[m->id].runs = 3;
  }
  ASSERT_TRUE(adopt_by_id(f, m->id, std::nullopt));
  {
    std::lock_guard g(t->mu);
    EXPECT_EQ(t->machines.at(m->id).runs, 3u);  // the table's record is kept
    t->machines.clear();
  }
  // With the table emptied the record has to come from the provider, this time with the region
  // named by the caller.
  ASSERT_TRUE(adopt_by_id(f, m->id, std::string("us-east-1")));
  {
    std::lock_guard g(t->mu);
    EXPECT_EQ(t->machines.at(m->id).state, 1);
  }
  auto gone = adopt_by_id(f, "i-nothere", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "life-adopt: machine i-nothere is gone");
}

TEST(Ec2Lifecycle, OrphansOfUnconfiguredBackendsAreTerminated) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet kept = fleet_of("life-kept", ec2);
  Ec2Fleet old = fleet_of("life-old", ec2);
  auto k = launch_machine(kept, std::nullopt, false, std::nullopt, 0);
  auto o = launch_machine(old, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(k && o);
  // Both backends share a state folder and so an install name. What makes a machine an orphan is
  // that its backend tag is not among the names passed in.
  const auto notes = reap_orphans(kept, {"life-kept"});
  EXPECT_EQ(notes, std::vector<std::string>{fmt::format(
                       "terminated {} in us-east-1: an orphan of backend `life-old`, no longer configured", o->id)});
  EXPECT_EQ(provider.live_count(), 1u);
  // With no names configured, even the machine of the backend doing the sweep is an orphan. The
  // size of 1 also shows that the one ended before is not reported again.
  EXPECT_EQ(reap_orphans(kept, {}).size(), 1u);
  EXPECT_EQ(provider.live_count(), 0u);
}

TEST(Ec2Lifecycle, TendStopsIdleMachinesKeepsTheWarmPoolAndEndsTheLost) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet f = fleet_of("life-tend", ec2);
  // Set in both copies of the settings, as for the machine limit above.
  f.settings.warm_pool = 1;
  f.entry.provider->warm_pool = 1;
  // An empty table is topped up to the warm pool.
  auto notes = tend_machines(f);
  ASSERT_EQ(provider.live_count(), 1u) << (notes.empty() ? "" : notes[0]);
  auto t = fleet_table(f);
  std::string warm;
  {
    std::lock_guard g(t->mu);
    warm = t->machines.begin()->first;
  }
  auto extra = launch_machine(f, std::nullopt, false, std::nullopt, 0);
  auto lost = launch_machine(f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(extra && lost);
  {
    std::lock_guard g(t->mu);
    // All three machines become long idle, the warm one included, so it survives because the pool
    // wants one and not because it was used lately.
    for (auto& [id, m] : t->machines) m.idle_since -= 100000;
    t->machines[lost->id].loss = "taken back";
  }
  notes = tend_machines(f);
  EXPECT_EQ(provider.instance(warm)->state, "running");
  // An idle on-demand machine is stopped and can be started again; a lost one is terminated, with
  // its loss as the reason in the note.
  EXPECT_EQ(provider.instance(extra->id)->state, "stopped");
  EXPECT_EQ(provider.instance(lost->id)->state, "terminated");
  EXPECT_NE(std::find(notes.begin(), notes.end(), fmt::format("terminated {}: taken back", lost->id)), notes.end());

  // A stop the provider refuses leaves the machine in the table and says why.
  provider.set_state(extra->id, "terminated");
  {
    std::lock_guard g(t->mu);
    t->machines[extra->id].launched -= 30;  // listed as gone only after a minute
  }
  auto refused = stop_machine(f, extra->id, "idle");
  ASSERT_FALSE(refused);
  notes = take_notes("life-tend");
  // tend_machines returned its own notes, so the failed stop is the only one left to take.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with(fmt::format("stopping {} (idle) failed: ", extra->id))) << notes[0];
}

// A launcher killed while the provider makes its machine: the next process
// finds the machine by its tags and adopts it, and the tend pass ends it
// when idle; no machine is left running unknown.
TEST(Ec2Lifecycle, AMachineOfAKilledLauncherIsFoundByItsTags) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet f = fleet_of("life-killed", ec2);
  // Written by the test's thread after the fork and read by the fake's thread in the callback,
  // hence atomic.
  std::atomic<pid_t> child{0};
  // The callback runs in the parent, when the machine is already made but the child has no answer
  // yet. It may run before fork's result has been stored, so it first waits for the pid.
  provider.on_launch([&child](const testing::FakeInstance&) {
    while (child.load() == 0) std::this_thread::yield();
    ::kill(child.load(), SIGKILL);
  });
  const pid_t pid = ::fork();
  // The child stores 0 in its own copy of the memory, which the parent's callback does not see.
  child = pid;
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which runs no destructors, so it cannot remove the home folder
  // the parent still uses.
  if (pid == 0) {
    // The fake's threads are the parent's; the child only launches.
    (void)launch_machine(f, std::nullopt, false, std::nullopt, 0);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by signal shows the child was cut off inside the launch and did not reach its normal
  // exit.
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(provider.live_count(), 1u);
  // The id has to come from the provider: the child's table was a copy that died with it, and the
  // parent's knows nothing of the machine.
  const std::string id = provider.instances().at(0).id;

  ASSERT_TRUE(sync_with_provider(f));
  auto t = fleet_table(f);
  {
    std::lock_guard g(t->mu);
    ASSERT_TRUE(t->machines.contains(id));
    t->machines[id].idle_since -= 100000;
  }
  f.settings.market = config::Market::spot;  // an idle spot machine is terminated, not stopped
  {
    std::lock_guard g(t->mu);
    // The machine was launched on demand, so its record is marked as spot by hand to match the
    // market set above.
    t->machines[id].spot = true;
  }
  (void)tend_machines(f);
  EXPECT_EQ(provider.live_count(), 0u);
}

}  // namespace
}  // namespace halvorix::exec::ec2_lifecycle_test

namespace halvorix::exec::ec2_lifecycle_test {
namespace {

// One pass over a mixed set: an enabled EC2 backend, a disabled one with a machine, an ssh
// backend, and a machine whose backend is not in the map. The three fleets share one install, so
// its orphans must be swept once, not once for each backend.
TEST(Ec2EntryPoints, TheMachinesPassTendsEnabledBackendsAndSweepsEachInstallOnce) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet on = fleet_of("pass-on", ec2);
  Ec2Fleet off = fleet_of("pass-off", ec2);
  Ec2Fleet gone = fleet_of("pass-gone", ec2);
  auto kept = launch_machine(off, std::nullopt, false, std::nullopt, 0);
  auto orphan = launch_machine(gone, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(kept && orphan);
  std::map<std::string, config::Backend> backends;
  backends["pass-on"] = on.entry;
  // Only the copy in the map asks for a warm machine, and the pass works from the map.
  backends["pass-on"].provider->warm_pool = 1;
  backends["pass-off"] = off.entry;
  backends["pass-off"].enabled = false;
  config::Backend plain;
  plain.kind = config::Kind::ssh;
  plain.capacity = 3;
  backends["plain"] = plain;
  const auto notes = tend_ec2_backends(backends, on.state_dir);
  // The enabled one launched its warm machine; the disabled one was swept, not tended; the orphan ended once.
  EXPECT_EQ(provider.live_count(), 2u);
  EXPECT_EQ(provider.instance(orphan->id)->state, "terminated");
  // A disabled backend is still a configured name, so its machine is no orphan.
  EXPECT_EQ(provider.instance(kept->id)->state, "running");
  size_t orphan_notes = 0;
  // Adds 1 for each note that contains the text; a second sweep of the same install that reported
  // the orphan again would make it 2.
  for (const auto& [name, text] : notes) orphan_notes += text.find("an orphan of backend `pass-gone`") != std::string::npos;
  EXPECT_EQ(orphan_notes, 1u);

  // For a backend that is not EC2 the capacity is its configured number, and its busy count is 0.
  EXPECT_EQ(backend_job_capacity("plain", plain), 3u);
  EXPECT_EQ(ec2_busy_count("plain", plain), 0u);
  EXPECT_EQ(ec2_busy_count("pass-off", off.entry), 0u);
  auto t = fleet_table(off);
  {
    std::lock_guard g(t->mu);
    // The table of this backend holds just the kept machine, so the first entry is that one. The
    // lock is released before the count reads the same table.
    t->machines.begin()->second.holder = "job";
  }
  EXPECT_EQ(ec2_busy_count("pass-off", off.entry), 1u);
}

}  // namespace
}  // namespace halvorix::exec::ec2_lifecycle_test

namespace halvorix::exec::ec2_lifecycle_test {
namespace {

TEST(Ec2Lifecycle, ABackendWithoutGroupsKeepsItsOwnAndItsSshIngressFollowsTheSettings) {
  Home home;
  FakeEc2 ec2;
  FakeEc2Fleet provider(ec2, "127.0.0.1");
  Ec2Fleet f = fleet_of("life-net", ec2);
  // Without configured groups the launch has to find or make a group of its own.
  f.settings.security_groups.clear();
  f.settings.ssh_from = config::SshFrom::auto_blocks();
  // Stands in for the lookup of the daemon's own address. A single IPv6 address becomes a block of
  // one, hence the /128 below.
  f.own_address = std::make_shared<std::function<Result<std::string>()>>([] { return Result<std::string>("2001:db8::7"); });
  auto m = launch_machine(f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(provider.group_ids().size(), 1u);
  const std::string group = provider.group_ids()[0];
  EXPECT_EQ(provider.group_ssh_from(group), std::vector<std::string>{"2001:db8::7/128"});
  auto notes = take_notes("life-net");
  // The order of the notes follows the order of the work: the group has to exist before ssh can be
  // admitted to it.
  EXPECT_EQ(notes.at(0), fmt::format("made security group {} in us-east-1", group));
  EXPECT_EQ(notes.at(1), fmt::format("{} in us-east-1 admits ssh from 2001:db8::7/128", group));

  // Once the region's cache entry is old, a block no longer listed is revoked and the group is kept.
  f.settings.ssh_from = config::SshFrom::of({"203.0.113.0/24"});
  {
    auto t = fleet_table(f);
    std::lock_guard g(t->mu);
    // Moves the entry's time 4000 seconds back. While the entry is fresh a launch could go by it
    // and leave the ingress as it was.
    t->networks["us-east-1"].second -= 4000;
  }
  ASSERT_TRUE(launch_machine(f, std::nullopt, false, std::nullopt, 0));
  EXPECT_EQ(provider.group_ids().size(), 1u);
  // The exact list shows both halves of the change: the new block was added and the old one taken
  // away, on the same group.
  EXPECT_EQ(provider.group_ssh_from(group), std::vector<std::string>{"203.0.113.0/24"});
  notes = take_notes("life-net");
  EXPECT_NE(std::find(notes.begin(), notes.end(), fmt::format("{} in us-east-1 no longer admits ssh from 2001:db8::7/128", group)),
            notes.end());
}

}  // namespace
}  // namespace halvorix::exec::ec2_lifecycle_test
