// The built `halvorix daemon` with repos on two Gitea servers: one that
// refuses calls for rate limiting is held back (nothing reaches it until
// its wait has passed) and then retried, while the repos on the other one
// go on.

#include <fstream>

#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "testing/fake_gitea.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class GiteaRateLimitTest : public CheckJobsRoadTest {
 protected:
  testing::FakeForge& road() override { return held; }
  testing::FakeGitea held;   // the host that refuses
  testing::FakeGitea other;  // a host of its own
};

TEST_F(GiteaRateLimitTest, ARateLimitedHostIsHeldBackAndRetriedWhileTheOtherHostsReposGoOn) {
  std::ofstream(home() / "seams.yaml", std::ios::trunc)
      << "forge_roots:\n  - " << held.api_root() << "\n  - " << other.api_root() << "\n";
  backends(2);
  const std::map<std::string, std::string> files = {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}};
  constexpr auto wait = std::chrono::seconds(8);
  for (const char* method : {"GET", "POST"})
    held.answer_every(method, "repos/acme/held", 429, R"({"message":"rate limit exceeded"})",
                      {{"Retry-After", std::to_string(wait.count())}});
  add_repo("acme/held", files);
  auto free = train_road::add_forge_repo(other, ts(), "acme/free", files);
  ASSERT_TRUE(free) << free.error().to_string();
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string held_head = open_pull("acme/held", "fix");
  const std::string free_head = train_road::open_pull(other, free->work, free->bare, "acme/free", "fix");

  // The other host's repo is judged while this host refuses.
  auto state_on = [](testing::FakeForge& forge, const std::string& repo, const std::string& sha) {
    std::optional<std::string> last;
    for (const auto& s : forge.statuses(repo, sha))
      if (s.context == "ci") last = s.state;
    return last;
  };
  ASSERT_TRUE(eventually(*daemon, [&] { return state_on(other, "acme/free", free_head) == "success"; }, 90s))
      << daemon->err();
  EXPECT_EQ(ci_state("acme/held", held_head), std::nullopt);
  EXPECT_GE(held.count("GET", "repos/acme/held"), 1u);
  for (const char* method : {"GET", "POST"}) held.stop_answering(method, "repos/acme/held");

  // Then it is retried, once its wait has passed, and judged too.
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/held", held_head) == "success"; }, 90s))
      << daemon->err();

  // Held back: after its last refusal the host heard no API call until the
  // wait had passed. (A call already on its way when the refusal went out
  // may come just after it: two seconds leave room for those.)
  std::optional<std::chrono::steady_clock::time_point> last_refusal;
  std::vector<std::chrono::steady_clock::time_point> api_calls;
  for (const auto& r : held.requests()) {
    if (r.target.starts_with("/")) continue;  // git over smart HTTP
    api_calls.push_back(r.at);
    if (r.status == 429) last_refusal = r.answered;
  }
  ASSERT_TRUE(last_refusal);
  for (const auto& at : api_calls)
    EXPECT_FALSE(at > *last_refusal + std::chrono::seconds(2) && at < *last_refusal + wait - std::chrono::seconds(1))
        << "a call reached the held host " << std::chrono::duration_cast<std::chrono::milliseconds>(at - *last_refusal).count()
        << " ms after its refusal";
  EXPECT_TRUE(std::ranges::any_of(api_calls, [&](const auto& at) { return at >= *last_refusal + wait - std::chrono::seconds(1); }));
}

}  // namespace halvorix::daemon::check_jobs_road_test
