// Shared-service canaries on this machine, with real scripts: a passing
// canary, one that fails until its restart brings the service back, one the
// restart cannot mend (checks then wait for it), and when a machine is due.

#include <gtest/gtest.h>

#include <filesystem>

#include "exec/machine_backend.hpp"
#include "exec/progress_watch.hpp"
#include "exec/service_canaries.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tests/exec_fixtures.hpp"

namespace halvorix::exec {
namespace {

TEST(ServiceCanaries, ARestartMendsOneServiceAndAnotherStaysDown) {
  testing::TempDir dir("halvorix-services");
  config::Backend entry = fixtures::local_entry(dir.path() / "w");
  const std::string flag = shell_quote((dir.path() / "up").string());
  entry.services["cache"] = config::Service{fmt::format("[ -f {} ] || {{ echo cache is down; exit 3; }}", flag),
                                            fmt::format("touch {}", flag), 30};
  entry.services["db"] = config::Service{"echo no db; exit 4", "echo cannot; exit 1", 30};
  entry.services["fine"] = config::Service{"pwd", "true", 30};
  MachineBackend m(fixtures::unique_name("svc"), entry);

  const uint64_t before = now_ms();
  auto claim = services_due(m);
  ASSERT_TRUE(claim);
  // A check of the machine runs: checks wait for it, and no second one starts.
  EXPECT_TRUE(m.services_refusal()->find("being checked") != std::string::npos);
  EXPECT_FALSE(services_due(m));
  const auto outcomes = check_services(m);
  release_service_claim(*claim);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].up);
  EXPECT_EQ(outcomes[0].text, "restarted: its canary exited 3: cache is down");
  EXPECT_EQ(outcomes[0].restarts, 1u);
  EXPECT_TRUE(outcomes[0].restarted);
  EXPECT_EQ(outcomes[0].failure, "its canary exited 3: cache is down");
  EXPECT_EQ(outcomes[0].restart_said, "");
  EXPECT_FALSE(outcomes[1].up);
  EXPECT_FALSE(outcomes[1].restarted);
  EXPECT_EQ(outcomes[1].restart_said, "cannot");
  EXPECT_FALSE(outcomes[2].restarted);
  EXPECT_FALSE(claim->cause);
  EXPECT_EQ(outcomes[1].text,
            "its canary exited 4: no db; its restart ended with 1: cannot; its canary exited 4: no db");
  EXPECT_TRUE(outcomes[2].up);
  EXPECT_EQ(outcomes[2].text, "");
  // Without a run-as user the canary runs in a dir of its own under the work dir.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "w" / ".halvorix-services" / "fine"));
  EXPECT_EQ(*m.services_refusal(),
            m.name + ": its shared service `db` is down (its canary exited 4: no db; its restart ended with 1: cannot; "
                     "its canary exited 4: no db); checks wait until its canary passes");

  // A job that started before the failure is stopped by the note; one after it is not.
  ProgressWatch older(std::nullopt, m.machine_key(), before);
  auto note = check_progress(older, 1, 0);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("stalled: the shared service `")) << *note;
  ProgressWatch newer(std::nullopt, m.machine_key(), now_ms() + 1000);
  EXPECT_FALSE(check_progress(newer, 1, 0));

  // Checked a moment ago: not due, until a stall on the machine moves it.
  EXPECT_FALSE(services_due(m));
  move_services_generation(m.services_key());
  auto again = services_due(m);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cause, "a compiler cache that failed on " + m.name);
  if (again) release_service_claim(*again);
}

TEST(ServiceCanaries, ACanaryPastItsLimitAndOneThatPrintsNothing) {
  testing::TempDir dir("halvorix-services");
  config::Backend entry = fixtures::local_entry(dir.path() / "w");
  MachineBackend m(fixtures::unique_name("svc"), entry);
  EXPECT_EQ(run_canary(m, "slow", config::Service{"sleep 30", "true", 1}), "its canary did not finish within 1 s");
  EXPECT_EQ(run_canary(m, "mute", config::Service{"exit 3", "true", 30}), "its canary exited 3: ");
  EXPECT_FALSE(run_canary(m, "ok", config::Service{"true", "true", 30}));
}

}  // namespace
}  // namespace halvorix::exec
