// Bringing an EC2 machine up on a stand-in machine reached through an ssh
// program: one caller bootstraps it while the others wait for the same
// record; a failed bootstrap or setup marks the machine lost; the install's
// key pair is made once and kept in its secret store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "exec/adapters/ec2_ssh.hpp"
#include "testing/fake_ec2.hpp"
#include "exec/tests/ec2_rig.hpp"
#include "testing/fake_ec2_fleet.hpp"

namespace halvorix::exec::ec2_bring_up_test {
namespace {

namespace fs = std::filesystem;
using testing::FakeEc2;
using testing::FakeEc2Fleet;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

struct Rig : ec2_rig::Ec2Rig {
  explicit Rig(const std::string& name) : Ec2Rig("up", name) {}
};

TEST(Ec2BringUp, OneCallerBootstrapsAndTheOthersGetTheSameRecord) {
  Rig rig("two");
  auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(m) << m.error().to_string();
  BringUpTimes quick{60, 5, 5};
  Result<Ec2Machine> a = fail("not run"), b = fail("not run");
  std::thread other([&] { b = bring_up_machine(rig.f, m->id, quick); });
  a = bring_up_machine(rig.f, m->id, quick);
  other.join();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->ready);
  EXPECT_EQ(a->state, 1);
  EXPECT_TRUE(a->ready_since);
  EXPECT_EQ(count_lines(rig.ssh_log(), "bash -s"), 1u) << rig.ssh_log();
  EXPECT_TRUE(fs::is_directory(rig.dir / "machine" / "work"));
  EXPECT_EQ(read(rig.dir / "machine" / "root/etc/halvorix-deadman.conf"), "900\n");
  // A later call answers from the table without touching the machine.
  const std::string before = rig.ssh_log();
  ASSERT_TRUE(bring_up_machine(rig.f, m->id, quick));
  EXPECT_EQ(rig.ssh_log(), before);
}

TEST(Ec2BringUp, AFailedBootstrapOrSetupLosesTheMachine) {
  {
    Rig rig("boot");
    // The check account still reaches the metadata service.
    std::ofstream(rig.dir / "machine" / "bin" / "curl") << "#!/bin/sh\nexit 0\n";
    auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
    ASSERT_TRUE(m);
    auto up = bring_up_machine(rig.f, m->id, {60, 5, 5});
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().to_string(),
              fmt::format("boot: machine {} did not come up: bootstrap failed: halvorix: infra: checks still reach the "
                          "metadata service",
                          m->id));
    auto again = bring_up_machine(rig.f, m->id, {60, 5, 5});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().to_string().starts_with(fmt::format("boot: machine {} is lost: bootstrap failed", m->id)));
  }
  {
    Rig rig("setup");
    rig.f.settings.setup = "for i in $(seq 1 50); do echo line $i; done; false";
    auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
    ASSERT_TRUE(m);
    auto up = bring_up_machine(rig.f, m->id, {60, 5, 5});
    ASSERT_FALSE(up);
    std::string want = "its setup failed: line 31";
    for (int i = 32; i <= 50; ++i) want += fmt::format("\nline {}", i);
    EXPECT_NE(up.error().to_string().find(want), std::string::npos) << up.error().to_string();
    EXPECT_TRUE(up.error().to_string().ends_with("line 50")) << up.error().to_string();
  }
  {
    Rig rig("lost");
    auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
    ASSERT_TRUE(m);
    {
      auto t = fleet_table(rig.f);
      std::lock_guard g(t->mu);
      t->machines[m->id].loss = "taken back";
    }
    auto up = bring_up_machine(rig.f, m->id, {60, 5, 5});
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().to_string(), fmt::format("lost: machine {} is lost: taken back", m->id));
    EXPECT_EQ(rig.ssh_log(), "");
  }
}

TEST(Ec2BringUp, TheKeyPairIsMadeOnceAndKeptInTheSecretStore) {
  Rig rig("key");
  auto store = std::make_shared<std::map<std::string, std::string>>();
  auto secrets = std::make_shared<Ec2Fleet::Secrets>();
  secrets->read = [store](std::string_view n) -> Result<std::optional<std::string>> {
    auto it = store->find(std::string(n));
    if (it == store->end()) return std::optional<std::string>();
    return std::optional(it->second);
  };
  secrets->write = [store](std::string_view n, std::string_view v) -> Status {
    (*store)[std::string(n)] = std::string(v);
    return ok();
  };
  Ec2Fleet no_store = rig.f;
  auto none = machines_ssh_key(no_store);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no secret store to keep the machines' ssh key in");

  rig.f.secrets = secrets;
  auto k1 = machines_ssh_key(rig.f);
  ASSERT_TRUE(k1) << k1.error().to_string();
  EXPECT_TRUE(k1->public_key.starts_with("ssh-ed25519 "));
  EXPECT_EQ(read(k1->private_key_path), store->at("HALVORIX_EC2_SSH_KEY"));
  EXPECT_EQ(fs::status(k1->private_key_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // With both secrets there and the file gone, the file is written again and no key is made.
  fs::remove(k1->private_key_path);
  auto k2 = machines_ssh_key(rig.f);
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->key_pair_name, k1->key_pair_name);
  EXPECT_TRUE(fs::exists(k2->private_key_path));
  // A blank public entry makes a new pair, replacing both.
  (*store)["HALVORIX_EC2_SSH_KEY_PUB"] = " \n";
  auto k3 = machines_ssh_key(rig.f);
  ASSERT_TRUE(k3);
  EXPECT_NE(k3->key_pair_name, k1->key_pair_name);
  EXPECT_EQ(k3->key_pair_name, key_pair_name_for(install_of(rig.f), k3->public_key));
  // A launch names the key pair.
  auto m = launch_machine(rig.f, std::nullopt, false, std::nullopt, 0);
  ASSERT_TRUE(m) << m.error().to_string();
  bool named = false;
  for (const auto& r : rig.ec2.requests())
    if (auto fields = testing::form_fields(r.body); fields["Action"] == "RunInstances")
      named = fields["KeyName"] == k3->key_pair_name;
  EXPECT_TRUE(named);
  // The key pair was imported into the region once; the next launch finds it in the network cache.
  ASSERT_TRUE(launch_machine(rig.f, std::nullopt, false, std::nullopt, 0));
  size_t imports = 0;
  for (const auto& r : rig.ec2.requests()) imports += testing::form_fields(r.body)["Action"] == "ImportKeyPair";
  EXPECT_EQ(imports, 1u);

  Ec2Machine nowhere;
  nowhere.id = "i-x";
  auto run = ssh_run(rig.f, nowhere, "true", "", 5);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "the machine has no address yet");
  EXPECT_EQ(ssh_options(rig.f, "i-x").size(), 10u);
}

}  // namespace
}  // namespace halvorix::exec::ec2_bring_up_test
