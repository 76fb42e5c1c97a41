// The built daemon moving a repo between two tenants: a change lands in
// acme, the move is staged on the running daemon, the next start applies it,
// and beta answers the repo's moves and secrets while acme's own token finds
// nothing of it.

#include <fstream>

#include "bound/http.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::repo_move_road_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a repo move end to end against a started daemon, using a fixture that supplies the home,
// the store and the backends. The test lands a change in acme, tries the move dry, stages it, then
// kills and starts the daemon so that the move is applied. Afterwards it asks beta through
// host_call and acme through as_tenant, which sends the tenant's own bearer token, to see who
// still answers for the repo.
class RepoMoveRoadTest : public check_jobs_road_test::CheckJobsRoadTest {
 protected:
  // An op sent to the running daemon with acme's own token.
  Result<json> as_tenant(const std::string& token, std::string_view op, const json& args) {
    const Home at_home{home(), store, nullptr, nullptr};
    return host_call(at_home, "acme", op, args,
                     [&](std::string_view url, std::string_view, std::string_view name, json a) -> Result<json> {
                       // The tenant's token names its tenant itself.
                       a.erase("tenant");
                       bound::HttpAgent agent = bound::bounded_http_agent_default();
                       // A redirect then comes back as its own 3xx status, which the check for 300
                       // and above turns into an error instead of following it.
                       agent.follow_redirects = false;
                       auto request = bound::http_request(agent, "POST", fmt::format("{}/api/{}", url, name));
                       request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
                       auto response = bound::bounded_http_request_with_body(request, a);
                       if (!response) return fail(std::move(response.error()));
                       if (response->status >= 300) return fail("status {}: {}", response->status, response->body);
                       return json::parse(response->body);
                     });
  }
};

TEST_F(RepoMoveRoadTest, ALandedRepoMovesWithItsRecordsAndSecretsAndTheOldTenantKeepsNothingOfIt) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  {
    // The block closes this Home before the daemon is started on the same directory.
    Home opened;
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(opened, home(), {"beta"}));
    ASSERT_TRUE(set_compute_for_tenant(home(), "acme", true));
    ASSERT_TRUE(set_compute_for_tenant(home(), "beta", true));
    store::Scope scope;
    // The secret is narrowed to the one repo, so it can leave acme together with it.
    scope.repos = {"acme/app"};
    ASSERT_TRUE(opened.secrets->put_secret(*seam::parse_tenant_id("acme"), "DEPLOY_KEY", "k", scope));
  }
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 2 tenant(s)")) << daemon->err();
  open_pull("acme/app", "c1");
  // The landing is seen first in the bare repo's main, then as a recorded move. Both must be there
  // before the move is staged, since beta is asked for that record later.
  ASSERT_TRUE(eventually(*daemon, [&] { return train_road::holds(*bare, bare->rev("main"), "change-c1"); }, 120s))
      << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return move_of("acme/app", "c1").has_value(); }, 30s)) << daemon->err();

  const Home at_home{home(), store, nullptr, nullptr};
  const json ask = {{"tenant", "acme"}, {"repo", "acme/app"}, {"to", "beta"}};
  json dry_ask = ask;
  dry_ask["dry_run"] = true;
  // The dry run comes first: it must report no blockers, and last is true because acme/app is the
  // one repo this test adds to acme.
  auto dry = host_call(at_home, std::nullopt, "repo_move", dry_ask);
  ASSERT_TRUE(dry) << dry.error().to_string();
  EXPECT_EQ((*dry)["blockers"], json::array()) << dry->dump();
  EXPECT_TRUE((*dry)["last"].get<bool>());
  auto staged = host_call(at_home, std::nullopt, "repo_move", ask);
  ASSERT_TRUE(staged) << staged.error().to_string();
  // A running daemon doesn't apply the move itself. The answer says applied is false, and the
  // restart file is the sign that a new start is wanted.
  EXPECT_EQ((*staged)["applied"], false);
  EXPECT_TRUE(std::filesystem::exists(home() / "restart"));

  // The restart the supervisor makes: the next start applies the move.
  daemon->kill_now();
  // No supervisor runs here, so the test clears the restart file and starts the daemon itself.
  std::filesystem::remove(home() / "restart");
  daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 2 tenant(s)")) << daemon->err();
  // The outcome is printed on the daemon's error output, and the staged file is gone once it has
  // been dealt with.
  EXPECT_NE(daemon->err().find("repo_move acme/app: {\"applied\":true"), std::string::npos) << daemon->err();
  EXPECT_FALSE(std::filesystem::exists(home() / "repo-move.json"));

  // beta answers the repo's moves and secrets.
  auto moved = host_call(at_home, "beta", "move", json{{"repo", "acme/app"}, {"from", "c1"}});
  ASSERT_TRUE(moved) << moved.error().to_string();
  auto secrets = host_call(at_home, "beta", "secrets", json::object());
  ASSERT_TRUE(secrets) << secrets.error().to_string();
  EXPECT_NE(secrets->dump().find("DEPLOY_KEY"), std::string::npos) << secrets->dump();

  // acme's own token reaches nothing of it.
  auto run = parse_run_file(slurp(run_file_path(home())));
  // The run file is read after the second start, so the token is taken from what the daemon now
  // running has written.
  ASSERT_TRUE(run && run->tenants.contains("acme"));
  const std::string acme_token = run->tenants["acme"];
  auto repos = as_tenant(acme_token, "repos", json::object());
  ASSERT_TRUE(repos) << repos.error().to_string();
  EXPECT_EQ(repos->dump().find("acme/app"), std::string::npos) << repos->dump();
  // The listing calls succeed and merely leave the repo out, while a call that names the repo has
  // to fail.
  EXPECT_FALSE(as_tenant(acme_token, "move", json{{"repo", "acme/app"}, {"from", "c1"}}));
  auto acme_secrets = as_tenant(acme_token, "secrets", json::object());
  ASSERT_TRUE(acme_secrets) << acme_secrets.error().to_string();
  EXPECT_EQ(acme_secrets->dump().find("DEPLOY_KEY"), std::string::npos) << acme_secrets->dump();
  std::error_code ec;
  // The record's old path is checked on disk as well, so a record left behind but no longer served
  // would still be noticed. The error code overload keeps the check from throwing.
  EXPECT_FALSE(std::filesystem::exists(moves_path("acme/app"), ec));
  daemon->kill_now();
}

}  // namespace halvorix::daemon::repo_move_road_test
