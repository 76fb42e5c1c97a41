// The backend probe's round on real local machines (bash run as this user),
// and what its notes do to the service: the moves that waited on the
// environment are let go when the notes change, the alarms name what it found.

#include "daemon/service/jobs/backend_probe.hpp"

#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "exec/capabilities.hpp"

namespace halvorix::daemon {
namespace {

using plain_service_test::PlainServiceTest;

class BackendProbe : public PlainServiceTest {
 protected:
  config::Backend local(const std::string& work) const {
    config::Backend b;
    b.kind = config::Kind::local;
    b.unsafe_same_user = true;
    b.workdir = (home / work).string();
    return b;
  }
  ProbeTask task() const {
    ProbeTask t;
    t.service = service;
    t.tenant = "acme";
    return t;
  }
  EnvironmentNotes notes() { return *service->environment_notes.lock(); }
  std::vector<std::string> due(const std::string& repo) {
    std::vector<std::string> out;
    for (const DueReason& r : events::take_due_reasons(*service, repo)) out.push_back(r.reason);
    return out;
  }
};

// A round looks up what the backend and the checks bound to it call, notes
// the command it lacks with the PATH searched, measures the requirement
// (written to the backend's capability record), and says which requirement
// no backend serves. A disabled backend is passed over.
TEST_F(BackendProbe, ARoundNotesTheMissingCommandAndTheRequirementNoBackendHas) {
  ProbeTask t = task();
  t.backends["here"] = local("here");
  t.backends["here"].commands = {"bash", "halvorix-no-such-tool"};
  t.backends["off"] = local("off");
  t.backends["off"].enabled = false;
  t.backends["off"].commands = {"also-missing"};
  config::BranchFile file;
  file.checks["unit"].commands = {"sh"};
  file.checks["elsewhere"].backend = "gpu-box";
  file.checks["elsewhere"].commands = {"nvcc"};
  t.tenant_branch_files = {file};
  t.requirements = {"halvorix-no-such-capability"};
  probe_thread_main(std::move(t));

  const EnvironmentNotes n = notes();
  ASSERT_EQ(n.commands.size(), 1u);
  const CommandsFound& seen = n.commands.at("here");
  EXPECT_EQ(seen.found, (std::map<std::string, bool>{{"bash", true}, {"halvorix-no-such-tool", false}, {"sh", true}}));
  EXPECT_FALSE(seen.path.empty());
  ASSERT_EQ(n.backends.size(), 1u);
  EXPECT_EQ(n.backends.at("here"),
            fmt::format("environment: halvorix-no-such-tool not found on backend here (PATH {}); set the backend's "
                        "`path` or install it there; the job runs once it resolves",
                        seen.path));
  ASSERT_EQ(n.requirements.size(), 1u);
  EXPECT_TRUE(n.requirements.at("halvorix-no-such-capability")
                  .starts_with("placement: not started: needs halvorix-no-such-capability, which no backend has"))
      << n.requirements.at("halvorix-no-such-capability");
  const exec::Probed record = exec::read_capabilities(service->tenant_store(), "here");
  EXPECT_NE(record.at, 0u);
  EXPECT_EQ(record.has.at("halvorix-no-such-capability"), false);

  // The alarms name the backend and the requirement.
  const std::vector<Alarm> alarms = alarms::probe_finding_alarms(n.backends, n.requirements);
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0], (Alarm{"backend.environment", "here", n.backends.at("here")}));
  EXPECT_EQ(alarms[1].name, "check.unplaceable");
  EXPECT_EQ(alarms[1].subject, "halvorix-no-such-capability");
  EXPECT_EQ(alarms::probe_finding_alarms({{"b", "isolation: no room"}}, {})[0].name, "backend.isolation");
}

// With the install's lists unreadable, a machine whose checks run under a
// user of their own starts none and is neither probed nor looked up; one run
// as the daemon's user has its rooms made with no list. A tenant whose
// checks require nothing runs no probe and notes no requirement.
TEST_F(BackendProbe, AnUnreadableRosterStopsOnlyTheIsolatedMachine) {
  ProbeTask t = task();
  t.roster = std::string("listing the tenants: the disk is gone");
  t.backends["fenced"] = local("fenced");
  t.backends["fenced"].unsafe_same_user = false;
  t.backends["fenced"].run_as = "halvorix-nobody";
  t.backends["open"] = local("open");
  t.backends["open"].commands = {"bash"};
  probe_thread_main(std::move(t));
  const EnvironmentNotes n = notes();
  EXPECT_EQ(n.backends, (std::map<std::string, std::string>{
                            {"fenced", "isolation: fenced: what its checks must not reach could not be listed "
                                       "(listing the tenants: the disk is gone): none starts until it can"}}));
  EXPECT_TRUE(n.requirements.empty());
  EXPECT_FALSE(n.commands.contains("fenced"));
  EXPECT_EQ(n.commands.at("open").found, (std::map<std::string, bool>{{"bash", true}}));
  EXPECT_EQ(exec::read_capabilities(service->tenant_store(), "open").at, 0u) << "nothing was required";
}

// A rented runner's machines are fresh per job and never probed: their last
// record stands for them while it is fresh; with a persistent lifecycle the
// same backend gives no capabilities at all.
TEST_F(BackendProbe, FreshMachinesStandOnTheirLastRecord) {
  exec::Probed gpu;
  gpu.at = core::now_unix_secs();
  gpu.has["gpu"] = true;
  ASSERT_TRUE(seam::store_write(service->tenant_store(), exec::capabilities_key("rented"), base::to_json_pretty(gpu)));
  for (const bool ephemeral : {true, false}) {
    ProbeTask t = task();
    config::Backend b;
    b.kind = config::Kind::brindlow;
    if (!ephemeral) b.lifecycle = config::Lifecycle::persistent;
    t.backends["rented"] = b;
    t.requirements = {"gpu"};
    probe_thread_main(std::move(t));
    EXPECT_EQ(notes().requirements.contains("gpu"), !ephemeral) << ephemeral;
  }
}

// Notes that do not change let the waits be; a change, or a round told the
// settings changed, drops every wait that begins "environment: " and marks
// its repo due once.
TEST_F(BackendProbe, ChangedNotesLetTheEnvironmentWaitsGo) {
  auto waits = [&] {
    auto w = service->wait_notes.lock();
    w->clear();
    (*w)[{"acme/a", "one"}] = core::Waiting{"environment: jq not found on backend here", "x", {}};
    (*w)[{"acme/a", "two"}] = core::Waiting{"environment: ", "x", {}};
    (*w)[{"acme/b", "three"}] = core::Waiting{"environment", "x", {}};
    (*w)[{"acme/c", "four"}] = core::Waiting{"infra: the disk", "x", {}};
  };
  auto left = [&] {
    std::vector<std::string> out;
    for (const auto& [key, w] : *service->wait_notes.lock()) out.push_back(key.second);
    return out;
  };
  waits();
  store_environment_notes(*service, {}, {}, {}, false);
  EXPECT_EQ(left().size(), 4u);
  EXPECT_TRUE(due("acme/a").empty());

  store_environment_notes(*service, {}, {}, {}, true);
  EXPECT_EQ(left(), (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(due("acme/a"), (std::vector<std::string>{"environment"}));
  EXPECT_TRUE(due("acme/b").empty());

  waits();
  store_environment_notes(*service, {{"here", "environment: jq not found"}}, {}, {}, false);
  EXPECT_EQ(left(), (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(notes().backends.at("here"), "environment: jq not found");
  waits();
  store_environment_notes(*service, {{"here", "environment: jq not found"}}, {}, {}, false);
  EXPECT_EQ(left().size(), 4u) << "the same notes again";
}

}  // namespace
}  // namespace halvorix::daemon
