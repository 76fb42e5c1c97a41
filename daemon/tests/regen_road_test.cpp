// The built `halvorix daemon` settling on compute a conflict between a pull
// request and its target: a set file the repo's merge driver merges and a
// count a `regenerate` command derives, both conflicting. The daemon proves
// the command on both sides, runs the driver and the command on its local
// backend, pushes the merge to the change's branch, and the change's check
// then runs on the settled tree before anything lands.

#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

TEST_F(CheckJobsRoadTest, AConflictIsSettledOnComputeAndTheSettledTreeIsTestedBeforeItLands) {
  backends(2);
  const std::string check =
      fmt::format("echo \"$(git rev-parse HEAD) $(cat data/names.set gen/count.txt | tr '\\n' ' ')\" >> {}",
                  log.string());
  add_repo("acme/app", {{"feature", fmt::format("to: main\nchecks:\n  look:\n    run: {}\n", yaml_text(check))}});
  const auto push_main = [&](const std::map<std::string, std::optional<std::string>>& files) {
    work->checkout("main");
    const std::string tip = work->commit_files(files, "main");
    work->git({"push", "-q", bare->dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch("acme/app", "main", tip);
    return tip;
  };
  push_main({{".ci/repo.yaml", std::string("merge_drivers:\n  sortset:\n    run: sort -u %A %B -o %A\n"
                                           "regenerate:\n  - files: [gen/count.txt]\n"
                                           "    run: wc -l < src/list.txt > gen/count.txt\n")},
             {".gitattributes", std::string("data/*.set merge=sortset\n")},
             {"data/names.set", std::string("a\nb\n")},
             {"src/list.txt", std::string("x1\nx2\nx3\n")},
             {"gen/count.txt", std::string("3\n")}});
  const std::string head = open_pull_with("acme/app", "feature",
                                          {{"data/names.set", std::string("a\nb\nc\n")},
                                           {"src/list.txt", std::string("x1\nx2\nx3\ny\nz\n")},
                                           {"gen/count.txt", std::string("5\n")}});
  const std::string tip = push_main({{"data/names.set", std::string("a\nb\nd\n")},
                                     {"src/list.txt", std::string("w\nx1\nx2\nx3\n")},
                                     {"gen/count.txt", std::string("4\n")}});
  hold_landings("acme/app");

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  // The settled merge heads the change's branch: main merged into it, its
  // files written by the driver and the command.
  std::string settled;
  ASSERT_TRUE(eventually(*daemon, [&] {
    settled = bare->git({"rev-parse", "refs/heads/feature"});
    return settled != head;
  }, 120s)) << daemon->err();
  EXPECT_EQ(bare->git({"rev-parse", settled + "^1"}), head);
  EXPECT_EQ(bare->git({"rev-parse", settled + "^2"}), tip);
  EXPECT_TRUE(bare->git({"show", "-s", "--format=%s", settled}).starts_with("Halvorix merged data/names.set with driver sortset; regenerated gen/count.txt"));

  // Its check runs on the settled tree and turns it green; the conflicted
  // head was never tested.
  EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", settled) == "success"; }, 120s)) << daemon->err();
  EXPECT_EQ(log_lines(), std::vector<std::string>{settled + " a b c d 6 "});
  EXPECT_NE(ci_state("acme/app", head), "success");
  EXPECT_EQ(bare->rev("main"), tip) << "nothing landed";
}

}  // namespace halvorix::daemon::check_jobs_road_test
