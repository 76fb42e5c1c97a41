// The built `halvorix daemon` judging pull requests end to end against the
// fake GitHub: a green change's "ci" status turns green with its verdict
// text, a red one's turns red with its verdict line and its failing check's
// work item, and what the judging booked (the move verdicts) reads back the
// same after a restart, with nothing judged twice.

#include "daemon/service/judging/judging_records.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

// The last "ci" status posted on the commit.
std::optional<testing::FakeStatus> last_ci(const testing::FakeGitHub& gh, const std::string& repo,
                                           const std::string& sha) {
  std::optional<testing::FakeStatus> last;
  for (const auto& s : gh.statuses(repo, sha))
    if (s.context == "ci") last = s;
  return last;
}

}  // namespace

class JudgingRoadTest : public CheckJobsRoadTest {
 protected:
  // The move verdicts booked for the tenant, by head.
  std::map<std::string, json> verdicts_by_head() const {
  std::map<std::string, json> out;
  const auto dir = home() / "store" / "t" / "acme" / "verdicts";
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    auto parsed = json::parse(slurp(e.path()), nullptr, false);
    if (parsed.is_object()) out[parsed.value("head", "")] = parsed;
  }
  return out;
  }
};

TEST_F(JudgingRoadTest, AGreenAndARedPullRequestAreJudgedBookedAndReadBackAfterARestart) {
  backends(2);
  const std::string l = log.string();
  add_repo("acme/app",
           {{"good", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo \"lint $HALVORIX_FROM\" >> {0}'}}\n"
                                 "  unit: {{run: 'echo \"unit $HALVORIX_FROM\" >> {0}', needs: [lint]}}\n",
                                 l)},
            {"bad", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo \"lint $HALVORIX_FROM\" >> {0}; echo \"error: "
                                "unused variable x\"; exit 3'}}\n"
                                "  unit: {{run: 'echo \"unit $HALVORIX_FROM\" >> {0}', needs: [lint]}}\n",
                                l)}});
  std::string good, bad;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    good = open_pull("acme/app", "good");
    bad = open_pull("acme/app", "bad");
    ASSERT_TRUE(eventually(*daemon, [&] {
      auto g = last_ci(gh, "acme/app", good);
      auto b = last_ci(gh, "acme/app", bad);
      return g && g->state == "success" && b && b->state == "failure";
    })) << daemon->err();
    const auto g = *last_ci(gh, "acme/app", good);
    EXPECT_TRUE(g.description.starts_with("green")) << g.description;
    const auto b = *last_ci(gh, "acme/app", bad);
    EXPECT_TRUE(b.description.starts_with("red: lint")) << b.description;
    daemon->kill_now();
  }
  // Each check ran once; the red's dependant never ran.
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lint good"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "unit good"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lint bad"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "unit bad"), 0);

  const auto booked = verdicts_by_head();
  ASSERT_TRUE(booked.contains(good) && booked.contains(bad)) << booked.size();
  EXPECT_TRUE(booked.at(good).value("green", false));
  EXPECT_FALSE(booked.at(bad).value("green", true));
  EXPECT_EQ(booked.at(bad)["reds"], json::array({"lint"}));
  EXPECT_EQ(booked.at(good)["backend"], "here");
  // The red's verdict carries its work item: the check, the command that
  // repeats it and its failing line.
  const json& items = booked.at(bad)["items"];
  ASSERT_TRUE(items.is_array() && items.size() == 1) << booked.at(bad).dump();
  EXPECT_EQ(items[0].value("check", ""), "lint");
  EXPECT_NE(items[0].value("repro", "").find("exit 3"), std::string::npos);
  EXPECT_NE(items[0].value("excerpt", "").find("error: unused variable x"), std::string::npos) << items[0].dump();
  const json& notes = booked.at(bad)["notes"];
  ASSERT_TRUE(notes.is_array() && !notes.empty()) << booked.at(bad).dump();
  EXPECT_TRUE(notes[0].get<std::string>().starts_with("✗ lint: exit 3: error: unused variable x")) << notes.dump();

  // After a restart the verdicts read back as they were: the statuses stand
  // and nothing runs again.
  const size_t posts = gh.count("POST", "repos/acme/app/statuses/");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto g = move_of("acme/app", "good");
    auto b = move_of("acme/app", "bad");
    return g && g->value("state", "") == "green" && b && b->value("state", "") == "red";
  })) << daemon->err();
  std::this_thread::sleep_for(2s);
  daemon->drain();
  EXPECT_EQ(log_lines().size(), lines.size()) << "judged again after the restart";
  EXPECT_EQ(verdicts_by_head(), booked);
  EXPECT_EQ(last_ci(gh, "acme/app", good)->state, "success");
  EXPECT_EQ(last_ci(gh, "acme/app", bad)->state, "failure");
  EXPECT_EQ(gh.count("POST", "repos/acme/app/statuses/"), posts);
}

}  // namespace halvorix::daemon::check_jobs_road_test
