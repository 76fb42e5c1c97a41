// The built `halvorix daemon` keeping a repo tidy between its passes: a
// finished work item retired, a spent one refunded and a config branch
// whose files all sit on their target retired; each once, also across a
// restart, whose passes prune none of the mirror's pins.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/move_verdict.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/tests/daemon_road_fixture.hpp"

namespace halvorix::daemon::daemon_road_test {
namespace {

class WorkLifeRoadTest : public DaemonRoadTest {
 protected:
  // The heals of a kind for a subject in the tenant's heal log.
  size_t heals(const std::string& kind, const std::string& subject) const {
    size_t n = 0;
    const std::string log = slurp(home() / "store" / "t" / "acme" / "heals" / "log.jsonl");
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      auto line = json::parse(log.substr(at, end - at), nullptr, false);
      at = end + 1;
      if (line.is_object() && line.value("kind", "") == kind && line.value("subject", "") == subject) ++n;
    }
    return n;
  }
  bool open(const std::string& repo, const std::string& from) const {
    auto w = read_open_work(ts(), repo, from);
    return w && *w;
  }
};

TEST_F(WorkLifeRoadTest, FinishedWorkAndAConfigBranchAreTidiedOnceAcrossARestart) {
  Origin& o = add_repo("acme/app", ConfigSource::branch);
  {
    // Paused: nothing lands while the test looks.
    auto repo = find_repo(ts(), "acme/app");
    ASSERT_TRUE(repo && *repo);
    Repo paused = **repo;
    paused.paused = true;
    ASSERT_TRUE(save_repo(ts(), paused, std::nullopt).has_value());
  }
  // The config branch holds just what main holds: nothing is left on it.
  o.work.git({"push", "-q", "-f", o.bare.dir().string(), "main:refs/heads/ci-config"});
  gh.set_branch("acme/app", "ci-config", o.work.rev("main"));
  // A change that lost its failure, and an item of a change that is gone.
  const std::string head = push("acme/app", "fixed");
  gh.add_pull("acme/app", pull_of("Fixed", "fixed", head));
  Work spent;
  spent.repo = "acme/app";
  spent.from = "fixed";
  spent.to = "main";
  spent.head = head;
  spent.attempts = {core::Attempt{1, "agent", std::nullopt, "tried", std::string("bot")}};
  Work gone = spent;
  gone.from = "gone";
  gone.head = std::string(40, 'a');
  ASSERT_TRUE(write_open_work(ts(), spent).has_value());
  ASSERT_TRUE(write_open_work(ts(), gone).has_value());
  MoveVerdict green;
  green.repo = "acme/app";
  green.from = "fixed";
  green.to = "main";
  green.head = head;
  green.commit = head;
  green.green = true;
  green.config = "handmade";
  green.at = 100;
  ASSERT_TRUE(seam::store_write(ts(), verdict_file_path(green.repo, green.commit, green.config),
                                core::write_move_verdict(green)));

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();

  const auto tidy = [&] {
    auto repo = find_repo(ts(), "acme/app");
    return repo && *repo && (*repo)->config == ConfigSource::target && !open("acme/app", "gone") &&
           !open("acme/app", "fixed");
  };
  ASSERT_TRUE(eventually(*daemon, tidy, 120s)) << daemon->err();
  auto repo = find_repo(ts(), "acme/app");
  ASSERT_TRUE((*repo)->retired);
  EXPECT_EQ((*repo)->retired->branch, "ci-config");
  EXPECT_EQ((*repo)->retired->targets, std::vector<std::string>{"main"});

  // A restarted daemon finds nothing left to do: each heal stays single.
  daemon.reset();
  daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(passes_ran(*daemon, 2)) << daemon->err();
  EXPECT_TRUE(tidy());
  EXPECT_EQ(heals("config.retired", "acme/app"), 1u);
  EXPECT_EQ(heals("retired.work", "acme/app gone"), 1u);
  EXPECT_EQ(heals("rungs.refunded", "acme/app fixed"), 1u);
  EXPECT_EQ(heals("prune.refs", "acme/app"), 0u);
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace halvorix::daemon::daemon_road_test
