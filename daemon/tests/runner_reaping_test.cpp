// What reaping takes from a tenant's job clones: the clones of repos no
// longer registered, and the pinned commits of clones no judgement holds.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/boot/heal_log.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/pass/runner_reaping.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/fake_runner_service.hpp"
#include "testing/git_repo.hpp"
#include "config/backend.hpp"
#include "exec/backends_state.hpp"
#include "exec/remote/brindlow_account.hpp"
#include "exec/remote/brindlow_client.hpp"
#include "exec/remote/context_archive.hpp"

namespace halvorix::daemon::runner_reaping_test {

using RunnerReaping = plain_service_test::PlainServiceTest;

TEST_F(RunnerReaping, ClonesOfRemovedReposGoAndPinsNoJudgementHoldsAreDeleted) {
  service->heals = std::make_shared<HealLog>();
  service->carried_runs_read = true;
  ASSERT_TRUE(save_repo(ts(), *new_repo("acme/app"), std::nullopt));
  const std::filesystem::path jobs = home / "jobs" / "acme";
  // Two clones of the registered repo with a pinned commit each; the second
  // (slot 1) is held by a judgement.
  auto pinned_clone = [&](const std::string& name) {
    const std::filesystem::path dir = jobs / name;
    std::filesystem::create_directories(dir);
    testing::run_git_in(dir, {"init", "-q"});
    testing::run_git_in(dir, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty",
                              "-m", "one"});
    testing::run_git_in(dir, {"update-ref", "refs/halvorix/c/one", "HEAD"});
    testing::run_git_in(dir, {"update-ref", "refs/halvorix/c/two", "HEAD"});
    return dir;
  };
  const auto free_clone = pinned_clone("acme__app");
  const auto held_clone = pinned_clone("acme__app~2");
  (*service->clone_slots.lock())["acme/app"] = {1};
  // A landed step's clone of a repo no longer registered, 2.5 MB.
  const std::filesystem::path gone = jobs / "web__api~3.landed";
  std::filesystem::create_directories(gone / "sub");
  std::ofstream(gone / "sub" / "big") << std::string(2500000, 'x');
  std::ofstream(jobs / "stray-file") << "not a dir";

  reap_runners(*service);
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(jobs / "stray-file"));
  auto refs = [](const std::filesystem::path& dir) {
    return testing::run_git_in(dir, {"for-each-ref", "--format=%(refname)", "refs/halvorix/c/"}).out;
  };
  EXPECT_EQ(refs(free_clone), "");
  EXPECT_NE(refs(held_clone), "");
  std::vector<std::string> said;
  for (const Heal& h : recent_heals(*service->heals, ts())) said.push_back(h.kind + " " + h.subject + ": " + h.detail);
  EXPECT_EQ(said, (std::vector<std::string>{
                      fmt::format("reaped.dir {}: a job clone of web__api (no longer registered): 2 MB freed",
                                  gone.string()),
                      fmt::format("reaped.pins {}: 2 pinned commit(s) of acme/app no judgement holds",
                                  free_clone.string()),
                  }));
}

// The space a path takes as reaping counts it: a link its own length, never
// what it points at; a directory what it holds.
TEST(RunnerReapingSizes, ALinkCountsItsOwnLengthAndADirectoryWhatItHolds) {
  testing::GitTempDir tmp;
  const std::filesystem::path big = tmp.path() / "big";
  std::ofstream(big, std::ios::binary) << std::string(100'000, 'x');
  std::filesystem::create_directory(tmp.path() / "d");
  const std::filesystem::path link = tmp.path() / "d" / "link";
  std::filesystem::create_symlink(big, link);
  const uint64_t own = big.string().size();
  EXPECT_EQ(path_size(big), 100'000u);
  EXPECT_EQ(path_size(link), own);
  EXPECT_EQ(path_size(tmp.path() / "d"), own);
  EXPECT_EQ(path_size(tmp.path()), 100'000u + own);
  EXPECT_EQ(path_size(tmp.path() / "missing"), 0u);
  std::filesystem::create_directory(tmp.path() / "empty");
  EXPECT_EQ(path_size(tmp.path() / "empty"), 0u);
}

// Jobs an earlier daemon submitted to the tenant's runner service, which
// nothing here follows now: the `machines` thread's body cancels the one no
// run names and writes it to the heal log; the one a run on disk names (a
// run about to be taken over) is left alone.
TEST_F(RunnerReaping, ARentedRunnerNoRunHoldsIsCancelledAndOneARunNamesIsKept) {
  testing::FakeRunnerService runners;
  // The jobs wait for this file; made on the way out, however the test ends.
  struct Go {
    std::filesystem::path file;
    ~Go() { std::ofstream(file) << ""; }
  } go{home / "go"};
  exec::forget_brindlow_accounts();
  exec::set_backends_state_dir(home / "backends-state");
  service->heals = std::make_shared<HealLog>();
  config::Backend entry;
  entry.kind = config::Kind::brindlow;
  entry.api_url = runners.url();
  entry.key_secret = "RUNNER_KEY";
  entry.api_key = runners.key();

  const exec::BrindlowClient client = exec::make_client(runners.url(), runners.key());
  int made_count = 0;
  auto submit = [&] {
    const std::filesystem::path archive = home / fmt::format("context-{}.tar.gz", ++made_count);
    auto bytes = exec::pack_context(
        archive, {exec::ContextBytes{"job.sh", 0644,
                                     fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\n", go.file.string())}});
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    auto made = exec::create_job(client, "bash job.sh", "small", 60, bytes.value_or(0));
    EXPECT_TRUE(made && made->context_upload_url);
    EXPECT_TRUE(exec::upload_context(client, *made->context_upload_url, archive));
    EXPECT_TRUE(exec::submit_job(client, made->job_id));
    return made->job_id;
  };
  const std::string lost = submit(), named = submit();
  exec::with_account("rented", entry, [&](exec::BrindlowAccount& r) { r.ours = {{lost, "acme"}, {named, "acme"}}; });
  std::filesystem::create_directories(home / "runs" / "acme.7");
  std::ofstream(home / "runs" / "acme.7" / "job") << named << "\n";

  machines_thread(*service, {{"rented", entry}});
  std::vector<std::string> said;
  for (const Heal& h : recent_heals(*service->heals, ts())) said.push_back(h.kind + " " + h.subject + ": " + h.detail);
  EXPECT_EQ(said, std::vector<std::string>{fmt::format(
                      "reaped.machine rented: a rented runner of job {} held by no running check: cancelled", lost)});
  EXPECT_EQ(runners.cancelled(), std::vector<std::string>{lost});
  exec::set_backends_state_dir(std::nullopt);
  exec::forget_brindlow_accounts();
}

}  // namespace halvorix::daemon::runner_reaping_test
