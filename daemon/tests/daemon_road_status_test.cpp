// The built `halvorix daemon` and the commit statuses it keeps on the forge:
// what it posts across restarts, when the target moves, after the forge
// refused its posts for a while, and for a repo whose configuration cannot
// be read. The fake forge's record of posted statuses is the measure.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/tests/kept_port.hpp"
#include "daemon/tests/daemon_road_fixture.hpp"

namespace halvorix::daemon::daemon_road_test {

namespace {

// The "ci" statuses posted on a commit, oldest first.
std::vector<testing::FakeStatus> ci_statuses(const testing::FakeGitHub& gh, const std::string& repo,
                                             const std::string& sha) {
  std::vector<testing::FakeStatus> out;
  for (const auto& s : gh.statuses(repo, sha))
    if (s.context == "ci") out.push_back(s);
  return out;
}

}  // namespace

// Every start reads each head's status on the forge; what the forge already
// shows is not posted again.
TEST_F(DaemonRoadTest, AStartPostsOnlyTheStatusesThatDifferFromWhatTheForgeShows) {
  add_repo("acme/app");
  const std::string head_a = push("acme/app", "feature-a");
  gh.add_pull("acme/app", pull_of("A", "feature-a", head_a));
  const std::string head_b = push("acme/app", "feature-b");
  gh.add_pull("acme/app", pull_of("B", "feature-b", head_b));
  // Every start serves the port the first took, so the statuses' links to
  // the UI stay the same.
  kept_port::KeptPort kept;
  for (int round = 0; round < 4; ++round) {
    const std::string before = slurp(moves_path("acme/app"));
    const size_t reads = gh.count("GET", "repos/acme/app/commits/");
    std::this_thread::sleep_for(1100ms);  // the moves file's pass time moves on
    auto daemon = kept.start(home(), ca);
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    // A pass that read both heads' statuses and wrote the moves.
    ASSERT_TRUE(eventually(*daemon, [&] {
      return move_of("acme/app", "feature-a") && move_of("acme/app", "feature-b") &&
             slurp(moves_path("acme/app")) != before && gh.count("GET", "repos/acme/app/commits/") >= reads + 2;
    })) << round << "\n" << daemon->err();
    daemon->kill_now();
  }
  for (const auto& head : {head_a, head_b}) {
    const auto said = ci_statuses(gh, "acme/app", head);
    std::string shown;
    for (const auto& s : said) shown += s.state + ": " + s.description + " " + s.target_url.value_or("-") + "\n";
    ASSERT_EQ(said.size(), 1u) << head << "\n" << shown;
    EXPECT_EQ(said[0].state, "pending");
    // Posted by the first start's first pass, it links to the change's page
    // on the UI like every later status.
    EXPECT_TRUE(said[0].target_url && said[0].target_url->find("/move?repo=acme%2Fapp") != std::string::npos)
        << shown;
  }
  EXPECT_EQ(gh.count("POST", "repos/acme/app/statuses/"), 2u);
}

// A move's status says where its checks run: when the target moves, the
// status names the new target commit as the move does.
TEST_F(DaemonRoadTest, AStatusFollowsItsMoveWhenTheTargetMoves) {
  add_repo("acme/app");
  const std::string head = push("acme/app", "feature");
  gh.add_pull("acme/app", pull_of("Feature", "feature", head));
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string old_main = origins.at("acme/app")->work.rev("main");
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto said = ci_statuses(gh, "acme/app", head);
    return !said.empty() && said.back().description.ends_with("; on main@" + old_main.substr(0, 10));
  })) << daemon->err();

  const std::string new_main = push("acme/app", "main");
  const std::string on = "main@" + new_main.substr(0, 10);
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto move = move_of("acme/app", "feature");
    return move && move->value("on", "") == on;
  })) << daemon->err();
  const bool followed = eventually(
      *daemon, [&] { return ci_statuses(gh, "acme/app", head).back().description.ends_with("; on " + on); }, 30s);
  EXPECT_TRUE(followed) << ci_statuses(gh, "acme/app", head).back().description;
  EXPECT_EQ(ci_statuses(gh, "acme/app", head).back().state, "pending");
}

// The forge refuses every status through two whole passes of the loop; once
// it answers again, the statuses reach it within one whole pass (the loop
// passes every 20 s): no back-off holds them longer.
TEST_F(DaemonRoadTest, StatusesReachTheForgeWithinAPassOnceItAnswersAgain) {
  add_repo("acme/app");
  const std::string head = push("acme/app", "feature");
  gh.add_pull("acme/app", pull_of("Feature", "feature", head));
  const std::string posts = "repos/acme/app/statuses/";
  gh.answer_every("POST", posts, 502, R"({"message":"Bad Gateway"})");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return gh.count("POST", posts) >= 1; })) << daemon->err();
  ASSERT_TRUE(passes_ran(*daemon, 2)) << daemon->err();
  EXPECT_TRUE(ci_statuses(gh, "acme/app", head).empty());

  gh.stop_answering("POST", posts);
  const auto answered = std::chrono::steady_clock::now();
  const std::optional<uint64_t> from = loop_passes();
  ASSERT_TRUE(from) << daemon->err();
  // The pass running as the forge came back (if one was) and the next one.
  ASSERT_TRUE(eventually(
      *daemon,
      [&] {
        if (!ci_statuses(gh, "acme/app", head).empty()) return true;
        const auto now = loop_passes();
        return now && *now >= *from + 2;
      },
      180s))
      << daemon->err();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - answered);
  ASSERT_FALSE(ci_statuses(gh, "acme/app", head).empty())
      << "a whole pass with the forge answering posted no status\n" << daemon->err();
  std::cout << "the status reached the forge " << took.count() << " s after it answered again\n";
  EXPECT_EQ(ci_statuses(gh, "acme/app", head).size(), 1u);
}

// A repo registered as `repo add` leaves it when told nothing, reading its
// branch files from the configuration branch `ci-config`, which the forge
// does not have: every open change gets a waiting move and a status saying
// why, and the daemon says the problem once.
TEST_F(DaemonRoadTest, ARepoWhoseBranchFilesCannotBeReadSaysSoOnEveryChange) {
  add_repo("acme/app", ConfigSource::branch);
  std::map<std::string, std::string> heads;
  for (const char* branch : {"feature-a", "feature-b"}) {
    heads[branch] = push("acme/app", branch);
    gh.add_pull("acme/app", pull_of(branch, branch, heads[branch]));
  }
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string why = "its branch files cannot be read: its configuration branch `ci-config` is not on the forge";
  ASSERT_TRUE(eventually(*daemon, [&] {
    for (const auto& [branch, head] : heads) {
      auto move = move_of("acme/app", branch);
      const auto said = ci_statuses(gh, "acme/app", head);
      if (!move || said.empty()) return false;
    }
    return true;
  }, 30s)) << daemon->err() << slurp(moves_path("acme/app"));
  for (const auto& [branch, head] : heads) {
    const json move = *move_of("acme/app", branch);
    EXPECT_EQ(move.value("state", ""), "waiting") << move;
    EXPECT_TRUE(move.value("why", "").starts_with(why)) << move;
    const auto said = ci_statuses(gh, "acme/app", head);
    EXPECT_EQ(said.back().state, "pending");
    EXPECT_EQ(said.back().description, "waiting: its configuration branch `ci-config` is not on the forge");
  }
  EXPECT_TRUE(daemon->wait_for("warning: acme acme/app: its configuration: " + why, 10s)) << daemon->err();
  // Passes go on finding it: nothing is said or posted again.
  push("acme/app", "main");
  ASSERT_TRUE(passes_ran(*daemon)) << daemon->err();
  const std::string line = "warning: acme acme/app: its configuration: ";
  EXPECT_EQ(daemon->err().find(line, daemon->err().find(line) + 1), std::string::npos) << daemon->err();
  for (const auto& [branch, head] : heads) EXPECT_EQ(ci_statuses(gh, "acme/app", head).size(), 1u) << branch;
}

}  // namespace halvorix::daemon::daemon_road_test
