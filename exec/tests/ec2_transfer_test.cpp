// Carrying the commits to an EC2 machine: git pushes them from a real
// clone into the lease's work dir on a stand-in machine over its ssh, as
// the check user, and the delivery time is kept for the machine's region.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "exec/adapters/ec2_backend.hpp"
#include "exec/adapters/ec2_check_run.hpp"
#include "exec/adapters/ec2_transfer.hpp"
#include "exec/tests/ec2_rig.hpp"

namespace halvorix::exec::ec2_transfer_test {
namespace {

namespace fs = std::filesystem;

bound::Finished git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto r = bound::run_bounded_no_input(bound::Command("git", std::move(args)), std::chrono::seconds(60));
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : bound::Finished{};
}

std::string trimmed_out(const bound::Finished& f) {
  std::string s = f.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct Rig : ec2_rig::Ec2Rig {
  Ec2Backend b;
  fs::path clone;
  explicit Rig(const std::string& name) : Ec2Rig("transfer", name) {
    b.fleet = f;
    clone = dir / "daemon-clone";
    fs::create_directories(clone);
    git(clone, {"init", "-q", "."});
    git(clone, {"config", "user.email", "ci@example.com"});
    git(clone, {"config", "user.name", "ci"});
  }
  std::string commit(const std::string& file) {
    std::ofstream(clone / file) << file << "\n";
    git(clone, {"add", file});
    git(clone, {"commit", "-q", "-m", file});
    return trimmed_out(git(clone, {"rev-parse", "HEAD"}));
  }
};

TEST(Ec2Transfer, TheCommandRefsAndUrlGitPushesWith) {
  Rig rig("words");
  // The same commit twice is pushed once; the tags always follow.
  EXPECT_EQ(transfer_refspecs({"aa", "bb", "aa"}),
            (std::vector<std::string>{"aa:refs/halvorix/c/aa", "bb:refs/halvorix/c/bb", "+refs/tags/*:refs/tags/*"}));
  EXPECT_EQ(transfer_refspecs({}), std::vector<std::string>{"+refs/tags/*:refs/tags/*"});

  // An ssh program whose path holds a quote reaches the shell unchanged.
  Ec2Fleet f = rig.f;
  f.settings.ssh = "/opt/it's/ssh";
  const std::string command = transfer_ssh_command(f, "i-1");
  EXPECT_TRUE(command.starts_with("'/opt/it'\\''s/ssh' '-i' ")) << command;
  EXPECT_TRUE(command.ends_with(" -o BatchMode=yes")) << command;
  auto echoed = bound::run_bounded_no_input(
      bound::Command("bash", {"-c", "set -- " + command + "; printf '%s\\n' \"$1\" \"$#\""}), std::chrono::seconds(10));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, fmt::format("/opt/it's/ssh\n{}\n", ssh_options(f, "i-1").size() + 3));
  f.settings.ssh.reset();
  EXPECT_TRUE(transfer_ssh_command(f, "i-1").starts_with("'ssh' '-i' "));

  Ec2Machine m;
  m.address = "10.0.0.7";
  EXPECT_EQ(transfer_url(f, m, "/work/acme/job"), "ssh://ec2-user@10.0.0.7/work/acme/job");
  m.address.reset();
  EXPECT_EQ(transfer_url(f, m, "/work/acme/job"), "ssh://ec2-user@/work/acme/job");
}

TEST(Ec2Transfer, TheCommitsArePushedIntoTheLeasesWorkDirAndAgainOnTheNextDelivery) {
  Rig rig("push");
  const std::string first = rig.commit("README");
  git(rig.clone, {"tag", "v1"});
  auto lease = rig.b.acquire("acme", "push/1");
  ASSERT_TRUE(lease) << lease.error().to_string();
  RunRequest place;
  place.name = lease->id;
  place.dir = lease->dir;
  place.tenant = "acme";
  auto handed = rig.b.prepare_clone(place, rig.clone.string(), {first, first});
  ASSERT_TRUE(handed) << handed.error().to_string() << "\n" << rig.ssh_log();
  ASSERT_TRUE(*handed);
  EXPECT_EQ(**handed, lease->dir);
  const fs::path work = lease->dir;
  EXPECT_EQ(trimmed_out(git(work, {"rev-parse", fmt::format("refs/halvorix/c/{}", first)})), first);
  EXPECT_EQ(trimmed_out(git(work, {"rev-parse", "refs/tags/v1^{commit}"})), first);
  // Received as the check user with hooks off, over the machine's ssh.
  const std::string log = rig.ssh_log();
  EXPECT_TRUE(log.contains("sudo -n -u halvorix-check -- git -c core.hooksPath=/dev/null receive-pack")) << log;
  {
    auto t = fleet_table(rig.f);
    std::lock_guard g(t->mu);
    EXPECT_TRUE(t->facts.deliver_secs.contains("us-east-1"));
  }

  // The next delivery into the same dir keeps the repository and moves on.
  const std::string second = rig.commit("NEXT");
  fs::remove(work / ".git" / "description");
  handed = rig.b.prepare_clone(place, rig.clone.string(), {second});
  ASSERT_TRUE(handed) << handed.error().to_string();
  EXPECT_FALSE(fs::exists(work / ".git" / "description"));  // not made again by `init`
  EXPECT_EQ(trimmed_out(git(work, {"rev-parse", fmt::format("refs/halvorix/c/{}", second)})), second);
  EXPECT_EQ(trimmed_out(git(work, {"rev-parse", fmt::format("refs/halvorix/c/{}", first)})), first);

  // The machine cannot read the daemon's clone itself: the push is its road.
  auto direct = bound::run_bounded_no_input(
      bound::Command(*rig.f.settings.ssh, {"ec2-user@127.0.0.1", fmt::format("git -C '{}' fetch -q '{}' {}",
                                                                             work.string(), rig.clone.string(), second)}),
      std::chrono::seconds(30));
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->success()) << direct->out << direct->err;
  rig.b.release(*lease);
}

TEST(Ec2Transfer, ADeliveryThatCannotLandSaysWhere) {
  Rig rig("fail");
  const std::string c = rig.commit("README");
  auto lease = rig.b.acquire("acme", "push/2");
  ASSERT_TRUE(lease) << lease.error().to_string();
  RunRequest place;
  place.name = lease->id;
  place.tenant = "acme";

  // A work dir that cannot be made.
  fs::create_directories(rig.dir / "machine" / "work");
  std::ofstream(rig.dir / "machine" / "work" / "file") << "x";
  place.dir = (rig.dir / "machine" / "work" / "file" / "job").string();
  auto handed = rig.b.prepare_clone(place, rig.clone.string(), {c});
  ASSERT_FALSE(handed);
  EXPECT_TRUE(handed.error().to_string().starts_with("fail: making the lease's clone: ")) << handed.error().to_string();

  // A commit the clone does not hold.
  place.dir = lease->dir;
  const std::string missing(40, 'e');
  handed = rig.b.prepare_clone(place, rig.clone.string(), {missing});
  ASSERT_FALSE(handed);
  EXPECT_TRUE(handed.error().to_string().starts_with(fmt::format("fail: delivering the commits to {}: ", lease->dir)))
      << handed.error().to_string();
  EXPECT_TRUE(handed.error().to_string().contains(missing)) << handed.error().to_string();
  {
    auto t = fleet_table(rig.f);
    std::lock_guard g(t->mu);
    EXPECT_FALSE(t->facts.deliver_secs.contains("us-east-1"));  // only a push that landed is timed
  }
  rig.b.release(*lease);
}

}  // namespace
}  // namespace halvorix::exec::ec2_transfer_test
