// Tenant rooms on a machine: which backends get a room, the refusals read
// from the room script's output (a fake runner answers as the machine
// would), and which tenant a path on the machine belongs to.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bound/child_process.hpp"
#include "exec/tenant_rooms.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec {
namespace {

// Every backend built here runs as ci-acme, so the tests that expect error texts can spell that
// user out. Left without a shared work dir, the entry has no pattern from which a tenant could be
// read out of a path.
config::Backend local_as(std::string workdir, std::optional<std::string> shared = std::nullopt) {
  config::Backend b;
  b.kind = config::Kind::local;
  b.run_as = "ci-acme";
  b.workdir = std::move(workdir);
  b.shared_workdir = std::move(shared);
  return b;
}

// Stands in for the machine: it ignores the script and reports a run that exited with the given
// code and output. It also checks on each call that the time limit passed is 60. The counter is
// held as a raw pointer, so it must outlive the runner; null means nobody counts.
RoomScriptRunner answering(std::string output, int* calls = nullptr, int32_t code = 0) {
  return [output, calls, code](const std::string&, uint64_t limit) -> Result<RoomScriptRun> {
    EXPECT_EQ(limit, 60u);
    if (calls) ++*calls;
    return RoomScriptRun{true, code, output};
  };
}

TEST(TenantRooms, BackendsWithoutARoomAndWorkDirsInsideForbiddenPaths) {
  int calls = 0;
  config::Backend ssh = local_as("/srv/ci");
  // With a kind other than local the call succeeds without asking the runner anything.
  ssh.kind = config::Kind::ssh;
  EXPECT_TRUE(make_tenant_rooms("far", ssh, {}, std::nullopt, answering("", &calls), 1000));
  config::Backend plain = local_as("/srv/ci");
  // Without a run_as there is no separate user whose reach could be checked, so this too succeeds
  // without a script.
  plain.run_as.reset();
  EXPECT_TRUE(make_tenant_rooms("here", plain, {}, std::nullopt, answering("", &calls), 1000));
  // The work dir equals the forbidden path once its trailing slash is dropped, and equality counts
  // as inside. The message shows the path without the slash.
  auto inside = make_tenant_rooms("here", local_as("/srv/ci/"), {"/srv/ci"}, std::nullopt, answering("", &calls), 1000);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().to_string(),
            "here: its workdir /srv/ci is inside /srv/ci, which ci-acme must not reach: give it a workdir of its own");
  // One counter serves all three calls, so zero also proves that the refusal above comes from
  // comparing paths, before the runner is used.
  EXPECT_EQ(calls, 0) << "no script runs";
}

// The daemon's uid is passed as 1000 in each row, which is why an output of uid 1000 is refused
// while 1001 goes through.
TEST(TenantRooms, WhatTheRoomScriptSays) {
  const config::Backend shared = local_as("/srv/ci/acme", "/srv/ci");
  const config::Backend roomed = local_as("/home/acme/ci", "/home/{tenant}/ci");
  // A row that leaves the code out exits with 0. Exit code 97 alone refuses nothing: the unsafe
  // PATH line must be there too. A uid line that holds no number is passed over and the next one
  // counts, so "uid x" followed by "uid 1001" is ready. Where no uid line comes at all, the run is
  // taken as a failure to become the user, and the first three lines of output are quoted, which
  // drops "line four".
  const struct {
    const config::Backend* entry;
    std::string output;
    std::string error;  // empty: the room is ready
    int32_t code = 0;
  } cases[] = {
      {&shared, "halvorix: unsafe PATH: /usr/local/bin is writable by others\nuid 1001\n",
       "here: ci-acme's checks do not start: a dir on its PATH is not safe from other users: /usr/local/bin is "
       "writable by others (make each one root's and closed to others: `chown root: <dir> && chmod go-w <dir>`)",
       97},
      // Another infrastructure line at 97 is not the PATH check's.
      {&shared, "halvorix: infra: the disk is full\nuid 1001\n", "", 97},
      {&shared, "uid 0\nreaches /home/d\n", "here: ci-acme is uid 0: root"},
      {&shared, "uid 1000\n", "here: ci-acme is uid 1000: the daemon's own user (or a pull host's runner)"},
      {&shared, "uid x\nuid 1001\n", ""},
      {&shared, "sudo: a password is required\nline two\nline three\nline four\n",
       "here: cannot run as ci-acme through `sudo -n -u ci-acme` (make it, as root, with `useradd --create-home "
       "ci-acme`, and let the daemon's user start its checks' shell as it without a password, a sudoers line `<the "
       "daemon's user> ALL=(ci-acme) NOPASSWD: /usr/bin/bash --noprofile --norc -s`): sudo: a password is required / "
       "line two / line three"},
      {&shared, "uid 1001\nreaches /home/d\nreaches /srv/other\n",
       "here: ci-acme can read /home/d, /srv/other: close them to it (the daemon's home is 0700, each tenant's run_as "
       "its own user)"},
      {&roomed, "uid 1001\nwritable /home\n",
       "here: ci-acme can write /home, above its work dir and not its own: another tenant's build would read what it "
       "plants there; give each tenant a work dir under its own user's home (`useradd --create-home` makes it)"},
      {&roomed, "uid 1001\ncannot write /home/acme/ci\n",
       "here: ci-acme cannot make its work dir /home/acme/ci: its home is ci-acme's own, made with the user (`useradd "
       "--create-home ci-acme`)"},
      {&shared, "uid 1001\ncannot write /srv/ci/acme\n",
       "here: ci-acme cannot write /srv/ci/acme: as root, `install -d -o ci-acme -g ci-acme -m 0700 /srv/ci/acme`"},
  };
  for (const auto& c : cases) {
    // Only /home/d is passed as forbidden, yet one row expects /srv/other in its error as well:
    // the paths named are those the script reports, not those in this list.
    auto made = make_tenant_rooms("here", *c.entry, {"/home/d"}, std::nullopt, answering(c.output, nullptr, c.code), 1000);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << c.output << made.error().to_string();
    } else {
      // This has to be an ASSERT, because the next line reads the error, which a successful result
      // does not have.
      ASSERT_FALSE(made) << c.output;
      EXPECT_EQ(made.error().to_string(), c.error);
    }
  }
}

TEST(TenantRooms, TheScriptQuotesEveryPathAndChecksEachAncestorInRoomMode) {
  // The quote in /it's must not end the shell string early. It is written by closing the string,
  // adding an escaped quote and opening it again, which gives '/it'\''s'.
  auto script = tenant_room_script(local_as("/home/acme/ci", "/home/{tenant}/ci"), {"/it's"}, std::string("/home/acme/ci/j1"));
  ASSERT_TRUE(script) << script.error().to_string();
  EXPECT_NE(script->find("if [ -r '/it'\\''s' ]"), std::string::npos) << *script;
  // These are the ancestors of /home/acme/ci up to the root. The condition pairs -w with a negated
  // -O, so a directory the user owns, such as its own home, may be writable, while one that is
  // writable and belongs to somebody else is reported.
  for (const char* a : {"'/home/acme'", "'/home'", "'/'"})
    EXPECT_NE(script->find(std::string("if [ -w ") + a + " ] && [ ! -O " + a + " ]"), std::string::npos) << a;
  // The work dir itself is created with mode 0700, closed to other users. The job dir below it,
  // given as the third argument, is made by a second mkdir without a mode.
  EXPECT_NE(script->find("mkdir -p -m 0700 '/home/acme/ci'"), std::string::npos);
  EXPECT_NE(script->find("mkdir -p '/home/acme/ci/j1'"), std::string::npos);
}

TEST(TenantRooms, TheTenantOfAPath) {
  const config::Backend roomed = local_as("/home/acme/ci", "/home/{tenant}/ci");
  const config::Backend shared = local_as("/srv/ci/acme", "/srv/ci");
  // Matching goes by whole path components: /home/acme/cix and /srv/cix/acme share only leading
  // characters with the pattern and give no tenant. Acme fails for its capital letter, and the
  // shared root alone names nobody. Anything below the room, such as job1 or x, is ignored.
  const struct {
    const config::Backend* entry;
    std::string path;
    std::optional<std::string> tenant;
  } cases[] = {{&roomed, "/home/acme/ci/job1", "acme"}, {&roomed, "/home/acme/cix", std::nullopt},
               {&roomed, "/home/Acme/ci", std::nullopt}, {&shared, "/srv/ci/acme/x", "acme"},
               {&shared, "/srv/ci", std::nullopt},       {&shared, "/srv/cix/acme", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(tenant_of_room_dir(*c.entry, c.path), c.tenant) << c.path;
  config::Backend unbound = shared;
  unbound.shared_workdir.reset();
  EXPECT_EQ(tenant_of_room_dir(unbound, "/srv/ci/acme/x"), std::nullopt);
}

// Runs the rooms script with this machine's bash, as the machine would.
Result<RoomScriptRun> run_here(const std::string& script, uint64_t limit) {
  HX_ASSIGN(bound::Finished done, bound::run_bounded(bound::Command("bash"), script, std::chrono::seconds(limit)));
  // Only standard output is handed on, so whatever bash writes to standard error does not reach
  // the reader of the listing.
  return RoomScriptRun{done.exited(), done.code(), done.out};
}

TEST(TenantRooms, TheOtherTenantsRoomsOnAMachine) {
  testing::TempDir dir;
  // The space and the quote in this name put the script's quoting to the test in a real shell.
  const std::string root = (dir.path() / "it's home").string();
  // Each directory has its part: gamma has no ci below it, so it is a room only in the shared root
  // layout further down, and Bad_ is not accepted as a tenant name in either layout.
  for (const char* d : {"acme/ci", "beta/ci", "gamma", "Bad_/ci", "delta/ci"})
    std::filesystem::create_directories(std::filesystem::path(root) / d);
  // A neighbour whose name merely starts with ci must not be listed as another room of delta.
  std::ofstream(std::filesystem::path(root) / "delta" / "ci-file") << "x";
  config::Backend roomed;
  roomed.kind = config::Kind::local;
  roomed.run_as = "ci-{tenant}";
  roomed.workdir = root + "/{tenant}/ci/";
  // Binding to acme fills both {tenant} placeholders, and acme's own room is then left out of the
  // list of others. The trailing slash of the pattern does not appear in the work dirs found.
  const MachineBackend machine("here", config::backend_for_tenant(roomed, "acme"));

  std::vector<std::pair<std::string, std::string>> found;
  for (const MachineBackend& m : list_tenant_rooms(machine, run_here)) {
    EXPECT_EQ(m.name, "here");
    found.emplace_back(m.entry.workdir, m.entry.run_as.value_or(""));
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{root + "/beta/ci", "ci-beta"},
                                                                      {root + "/delta/ci", "ci-delta"}}));

  // One shared root: the rooms are the directories under it.
  config::Backend shared = roomed;
  // With no {tenant} in the work dir, each tenant's room is the directory of its name directly
  // under it. The machine is bound to beta this time, so beta is missing from the result and acme
  // appears.
  shared.workdir = root;
  const MachineBackend under_root("here", config::backend_for_tenant(shared, "beta"));
  std::vector<std::string> tenants;
  for (const MachineBackend& m : list_tenant_rooms(under_root, run_here)) tenants.push_back(*m.entry.bound_tenant);
  EXPECT_EQ(tenants, (std::vector<std::string>{"acme", "delta", "gamma"}));
  // The listed lines with a tenant passed over by name and others by a set.
  tenants.clear();
  // Only lines of the form tenant, tab, path are read, so "noise" is skipped. Of the four rooms
  // left, acme is passed over by name, gamma by the set and Bad_ for its name, which leaves delta.
  const std::vector<std::string> lines = {"tenant\t" + root + "/acme", "noise", "tenant\t" + root + "/delta",
                                          "tenant\t" + root + "/gamma", "tenant\t" + root + "/Bad_"};
  for (const MachineBackend& m : tenant_rooms_listed(under_root, lines, "acme", {"gamma"}))
    tenants.push_back(*m.entry.bound_tenant);
  EXPECT_EQ(tenants, std::vector<std::string>{"delta"});
  EXPECT_TRUE(tenant_rooms_listed(under_root, {}, std::nullopt, {}).empty());

  // A machine the script cannot run on holds no other rooms.
  auto unreachable = [](const std::string&, uint64_t) -> Result<RoomScriptRun> { return fail("ssh: no route"); };
  EXPECT_TRUE(list_tenant_rooms(machine, unreachable).empty());
  // A machine not made per tenant has no rooms and binds to none.
  const MachineBackend one("here", roomed);
  EXPECT_TRUE(list_tenant_rooms(one, run_here).empty());
  EXPECT_FALSE(machine_for_tenant(one, "beta").has_value());
}

}  // namespace
}  // namespace halvorix::exec
