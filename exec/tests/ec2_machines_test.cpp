// The EC2 backend's machine table: one a backend configuration, shared by
// everything that works on it; the state folder and install name; the small
// operations and counts over a table; the capacity view over its regions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "exec/adapters/ec2_machines.hpp"

namespace halvorix::exec::ec2_machines_test {
namespace {

namespace fs = std::filesystem;

// Only the regions are set, since the table key, the install name and the state file are built
// from no more than these, the name, the tag and the folder.
config::Backend ec2(std::vector<std::string> regions) {
  config::Settings s;
  s.regions = config::Regions::of(std::move(regions));
  config::Backend b;
  b.kind = config::Kind::ec2;
  b.provider = std::move(s);
  return b;
}

// Sets (or, with none, unsets) a variable for one scope.
class EnvSet {
 public:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer getenv returned. The name itself is only pointed to, so callers pass literals.
  EnvSet(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) was_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that was unset is unset again rather than left empty, since machines_dir can treat
  // the two differently, as with HOME. Nested scopes restore in reverse order.
  ~EnvSet() {
    if (was_) ::setenv(name_, was_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

TEST(Ec2MachineTable, OneTableABackendConfigurationAndANewOneForOtherRegions) {
  const fs::path dir = "/var/state/machines";
  const config::Backend a = ec2({"eu-west-1", "us-west-2"});
  // Held to the end of the test, so that the comparisons below are against a table that is still
  // alive; the address of a freed one could be handed out again.
  const auto t1 = machine_table("fleet-one", a, dir);
  // A copy of the configuration finds the same table, so identity goes by content and not by the
  // object passed in.
  const auto t2 = machine_table("fleet-one", config::Backend(a), dir);
  EXPECT_EQ(t1.get(), t2.get());
  const config::Backend other = ec2({"eu-west-1"});
  EXPECT_NE(machine_table("fleet-one", other, dir).get(), t1.get());
  EXPECT_NE(machine_table("fleet-two", a, dir).get(), t1.get());
  EXPECT_NE(machine_table("fleet-one", a, "/elsewhere").get(), t1.get());

  const config::Settings& s = *a.provider;
  const std::string install = install_id(s, dir);
  // The letter i and 16 more characters, derived from the state folder: the same folder gives the
  // same name each time, another folder another one.
  ASSERT_EQ(install.size(), 17u);
  EXPECT_EQ(install[0], 'i');
  EXPECT_EQ(install_id(s, dir), install);
  EXPECT_NE(install_id(s, "/elsewhere"), install);
  config::Settings tagged = s;
  tagged.tag = "ci-7";
  // A configured tag is used as it stands in place of the derived name.
  EXPECT_EQ(install_id(tagged, dir), "ci-7");
  EXPECT_EQ(machine_table_key("fleet-one", s, "ci-7"), "fleet-one|eu-west-1,us-west-2|ci-7");
  // Without configured regions the middle part of the key is the word `any`, so it cannot be
  // confused with a list of regions.
  EXPECT_EQ(machine_table_key("fleet-one", config::Settings{}, "ci-7"), "fleet-one|any|ci-7");
  const fs::path f1 = facts_file_path(dir, machine_table_key("fleet-one", s, "ci-7"));
  const fs::path f2 = facts_file_path(dir, machine_table_key("fleet-one", *other.provider, "ci-7"));
  EXPECT_NE(f1, f2);
  EXPECT_EQ(f1.parent_path(), dir);
  // Only the shape is fixed: 4 characters of prefix, 16 in the middle and 5 of suffix make 25,
  // whatever the key's length.
  EXPECT_EQ(f1.filename().string().size(), std::string("ec2-0123456789abcdef.json").size());
  EXPECT_TRUE(f1.filename().string().starts_with("ec2-"));
}

// The variables are tried in turn: HALVORIX_HOME, XDG_STATE_HOME, HOME, then the temporary folder.
// The first takes only `machines` below it; the others also get a `halvorix` folder.
TEST(Ec2MachineTable, TheStateFolderByTheVariablesSet) {
  EnvSet tmp("TMPDIR", "/scratch");
  {
    EnvSet h("HALVORIX_HOME", "/srv/hx");
    EnvSet x("XDG_STATE_HOME", "/xdg");
    EXPECT_EQ(machines_dir(), fs::path("/srv/hx/machines"));
  }
  {
    // An empty HALVORIX_HOME counts as unset, and so does an empty XDG_STATE_HOME in the next
    // block.
    EnvSet h("HALVORIX_HOME", "");
    EnvSet x("XDG_STATE_HOME", "/xdg");
    EXPECT_EQ(machines_dir(), fs::path("/xdg/halvorix/machines"));
  }
  {
    EnvSet h("HALVORIX_HOME", std::nullopt);
    EnvSet x("XDG_STATE_HOME", "");
    EnvSet home("HOME", "/home/ci");
    EXPECT_EQ(machines_dir(), fs::path("/home/ci/.local/state/halvorix/machines"));
  }
  {
    EnvSet h("HALVORIX_HOME", std::nullopt);
    EnvSet x("XDG_STATE_HOME", std::nullopt);
    // HOME is different: set but empty it is still used, which gives a relative path. Only an
    // unset HOME falls through to TMPDIR.
    EnvSet home("HOME", "");
    EXPECT_EQ(machines_dir(), fs::path(".local/state/halvorix/machines"));
  }
  {
    EnvSet h("HALVORIX_HOME", std::nullopt);
    EnvSet x("XDG_STATE_HOME", std::nullopt);
    EnvSet home("HOME", std::nullopt);
    EXPECT_EQ(machines_dir(), fs::path("/scratch/halvorix/machines"));
  }
}

Ec2Machine machine(std::string id, std::string region, std::string type, bool spot) {
  Ec2Machine m;
  m.id = std::move(id);
  m.region = std::move(region);
  m.instance_type = std::move(type);
  m.spot = spot;
  return m;
}

TEST(Ec2MachineTable, RunsNoticesHoldersAndFamilyCounts) {
  MachineTable t;
  // The machines differ in region, family or market, so each count below can be reached in one way
  // only. The table is local to this test and is used without its lock.
  for (Ec2Machine m : {machine("i-1", "eu-west-1", "c7g.large", false), machine("i-2", "eu-west-1", "m7i.large", false),
                       machine("i-3", "eu-west-1", "c7g.large", true), machine("i-4", "us-east-1", "c7g.large", false),
                       machine("i-5", "eu-west-1", "g5.xlarge", false), machine("i-6", "eu-west-1", "q9.odd", false),
                       machine("i-7", "eu-west-1", "r7i.large", false)})
    t.machines[m.id] = m;
  t.machines["i-7"].loss = "gone at the provider";

  // The count is unsigned and stops at 0 instead of wrapping round, but the time of last use still
  // moves to 50.
  adjust_runs(t, "i-1", -1, 50);
  EXPECT_EQ(t.machines["i-1"].runs, 0u);
  EXPECT_EQ(t.machines["i-1"].last_used, 50u);
  adjust_runs(t, "i-1", 2, 60);
  adjust_runs(t, "i-1", -1, 70);
  EXPECT_EQ(t.machines["i-1"].runs, 1u);
  // An unknown id is ignored; an entry made here by accident would look like a machine that does
  // not exist.
  adjust_runs(t, "i-404", 1, 80);
  EXPECT_FALSE(t.machines.contains("i-404"));

  mark_notice(t, "i-2", "a rebalance recommendation");
  // The first notice is kept, so the later one does not replace it.
  mark_notice(t, "i-2", "an interruption notice");
  EXPECT_EQ(t.machines["i-2"].notice, "a rebalance recommendation");
  EXPECT_FALSE(machine_available(t.machines["i-2"]));
  EXPECT_TRUE(machine_available(t.machines["i-1"]));
  EXPECT_FALSE(machine_warm(t.machines["i-1"]));
  // State 1 and an address are both set before the machine is expected to be warm; with neither it
  // was available but not warm.
  t.machines["i-1"].state = 1;
  t.machines["i-1"].address = "10.0.0.5";
  EXPECT_TRUE(machine_warm(t.machines["i-1"]));

  EXPECT_EQ(held_count(t), 0u);
  t.machines["i-3"].holder = "lease-1";
  EXPECT_EQ(held_count(t), 1u);

  // The standard family on demand in eu-west-1: i-1 and i-2 (i-7 is lost).
  EXPECT_EQ(family_count(t, "eu-west-1", false, std::string("L-1216C47A")), 2u);
  // Spot machines count apart from on-demand ones: i-3 has the same type as i-1 but is counted
  // only here.
  EXPECT_EQ(family_count(t, "eu-west-1", true, std::string("L-34B43A08")), 1u);
  EXPECT_EQ(family_count(t, "eu-west-1", false, std::string("L-DB2E81BA")), 1u);
  EXPECT_EQ(family_count(t, "eu-west-1", false, std::nullopt), 1u);  // q9.odd
  EXPECT_EQ(family_count(t, "us-east-1", false, std::string("L-1216C47A")), 1u);
  EXPECT_EQ(family_count(t, "ap-south-1", false, std::string("L-1216C47A")), 0u);
}

TEST(Ec2MachineTable, RegionsToListAndTheCapacityViewOverTheTablesRegions) {
  config::Backend named = ec2({"eu-west-1"});
  MachineTable t;
  t.regions = {"us-east-1", "eu-north-1"};
  // Regions named in the configuration win over those in the table; the table's are used only when
  // none are named.
  EXPECT_EQ(regions_to_list(named, t), std::vector<std::string>{"eu-west-1"});
  config::Backend any;
  any.kind = config::Kind::ec2;
  any.provider = config::Settings{};
  EXPECT_EQ(regions_to_list(any, t), (std::vector<std::string>{"us-east-1", "eu-north-1"}));

  // A folder that does not exist, so that no facts saved on the developer's own machine can enter
  // the view.
  EnvSet h("HALVORIX_HOME", "/nonexistent/capacity-view");
  config::Settings s;
  s.region = "eu-west-1";
  s.instance_types.value = config::InstanceTypes::List{"c7g.large"};
  config::Backend b;
  b.kind = config::Kind::ec2;
  b.provider = s;
  // Before the account's regions are listed: not capped, and said so.
  CapacityView v = capacity_view("capacity-view", b, 1'700'000'000);
  EXPECT_EQ(v.capacity, kUncapped);
  EXPECT_TRUE(v.regions.empty());
  ASSERT_EQ(v.notes.size(), 1u);
  // Once listed, the view reads the table's regions and facts.
  {
    // The pointer is dropped at the end of the block, yet the view afterwards still sees these
    // values, so the table lives on without its callers.
    std::shared_ptr<MachineTable> table = machine_table("capacity-view", b);
    std::lock_guard lock(table->mu);
    table->regions = {"eu-west-1"};
    // Each fact is a value with the time it was learned. Both carry the same time the view is
    // asked for, so they are not out of date.
    table->facts.quotas["eu-west-1|L-1216C47A"] = {16, 1'700'000'000};
    table->facts.vcpus["c7g.large"] = {2, 1'700'000'000};
  }
  v = capacity_view("capacity-view", b, 1'700'000'000);
  ASSERT_EQ(v.regions.size(), 1u);
  EXPECT_EQ(v.regions[0].region, "eu-west-1");
  // A quota of 16 vCPUs at 2 for each c7g.large leaves room for 16 / 2 = 8 jobs, and with one
  // region that is also the total.
  EXPECT_EQ(v.regions[0].jobs, 8u);
  EXPECT_EQ(v.capacity, 8u);
}

}  // namespace
}  // namespace halvorix::exec::ec2_machines_test
