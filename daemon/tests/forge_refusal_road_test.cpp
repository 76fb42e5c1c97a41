// The built `halvorix daemon` against a fake GitHub that refuses it: a forge
// token it does not take (401) and a registered repo it does not have (404)
// are said in the repo's health and alarms in the forge's own words, and
// `repo_add` registers a repo only once the forge shows it to the token.

#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class ForgeRefusalRoadTest : public CheckJobsRoadTest {
 protected:
  // `halvorix call --tenant acme <op> <args>`.
  bound::Finished call(const std::string& op, std::vector<std::string> args = {}) const {
    std::vector<std::string> all{"call", "--tenant", "acme", op};
    all.insert(all.end(), args.begin(), args.end());
    return halvorix(all);
  }
  json health_errors() const {
    auto h = call("health");
    if (!h.success()) return json();
    auto parsed = json::parse(h.out, nullptr, false);
    return parsed.is_object() ? parsed["errors"] : json();
  }
};

TEST_F(ForgeRefusalRoadTest, AForgesRefusalIsSaidInHealthAndRepoAddRegistersOnlyARepoTheTokenReads) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  // The forge no longer takes the token for acme/app's calls, and has no
  // acme/gone at all, though both are registered.
  gh.answer_every("GET", "repos/acme/app/", 401, R"({"message":"Bad credentials"})");
  auto gone = new_repo("acme/gone");
  ASSERT_TRUE(gone);
  gone->forge = GithubForge{gh.api_root()};
  gone->targets = {"main"};
  ASSERT_TRUE(save_repo(ts(), *gone, std::nullopt));
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();

  const json want = {
      {"acme/app", "the forge does not take the tenant's forge token (401 Bad credentials): give it a working one "
                   "(`halvorix forge-token`)"},
      {"acme/gone", "the forge has no repo acme/gone, or the tenant's forge token cannot see it (404 Not Found)"}};
  ASSERT_TRUE(eventually(*daemon, [&] {
    const json errors = health_errors();
    return errors.is_object() && errors.contains("acme/app") && errors.contains("acme/gone");
  })) << daemon->err();
  const json errors = health_errors();
  for (const auto& [repo, text] : want.items()) EXPECT_EQ(errors.value(repo, ""), text) << errors.dump();
  // The tenant's alarms say the same, as each repo's error.
  auto alarmed = call("alarms");
  ASSERT_TRUE(alarmed.success()) << alarmed.err;
  const json alarms = json::parse(alarmed.out);
  for (const auto& [repo, text] : want.items()) {
    bool found = false;
    for (const json& a : alarms)
      if (a.value("name", "") == "repo.error" && a.value("subject", "") == repo) {
        found = true;
        EXPECT_EQ(a.value("detail", ""), text) << a.dump();
      }
    EXPECT_TRUE(found) << repo << "\n" << alarms.dump();
  }

  // `repo_add` asks the forge first.
  testing::FakeRepoSettings unread;
  unread.pull = false;
  gh.add_repo("acme/unread", unread);
  gh.add_repo("acme/web");
  struct Case {
    std::string repo;
    int code;
    std::string said;
  };
  const std::vector<Case> cases{
      {"acme/nosuch", 2,
       "`acme/nosuch` is not registered: the forge has no repo acme/nosuch, or the tenant's forge token cannot see it "
       "(404 Not Found)"},
      {"acme/unread", 2, "`acme/unread` is not registered: the tenant's forge token cannot read it"},
      {"acme/web", 0, ""},
  };
  for (const Case& c : cases) {
    auto added = call("repo_add", {"--repo", c.repo, "--root", gh.api_root(), "--targets", "main"});
    EXPECT_EQ(added.code(), c.code) << c.repo << "\n" << added.out << added.err;
    if (!c.said.empty()) {
      EXPECT_NE(added.err.find(c.said), std::string::npos) << c.repo << "\n" << added.err;
    }
  }
  daemon->kill_now();
  auto repos = load_repos(ts());
  ASSERT_TRUE(repos);
  std::set<std::string> names;
  for (const Repo& r : *repos) names.insert(r.repo);
  EXPECT_EQ(names, (std::set<std::string>{"acme/app", "acme/gone", "acme/web"}));
}

}  // namespace halvorix::daemon::check_jobs_road_test
