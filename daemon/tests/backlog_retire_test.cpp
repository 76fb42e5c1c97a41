// Backlog retiring in the repo pass, on a real repo behind the fake forge:
// the item of a change that was closed or merged is retired with a heal
// record and a `work_retired` event; the item of an open change, a claimed
// item and an item of another repo stay.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/boot/heal_log.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "daemon/service/work/backlog_retire.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon {
namespace {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

constexpr const char* kRepo = "acme/app";

Work red_item(const std::string& repo, const std::string& from, const std::string& head) {
  Work w;
  w.kind = core::WorkKind::fix;
  w.repo = repo;
  w.from = from;
  w.to = "main";
  w.head = head;
  w.at = 100;
  return w;
}

class BacklogRetireTest : public RepoPassFixture {};

TEST_F(BacklogRetireTest, ClosedAndMergedChangesHaveTheirItemsRetiredWithAHeal) {
  add_repo(kRepo);
  add_repo("acme/other");
  const std::string open_head = push_branch(kRepo, "feat");
  open_pull(kRepo, "feat");
  const std::string closed_head = push_branch(kRepo, "closed");
  // "merged" landed on main without its request: its head is in main.
  Remote& r = remotes.at(kRepo);
  const std::string merged_head = push_branch(kRepo, "merged");
  r.work.git({"merge", "-q", "--ff-only", "merged"});
  r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
  gh.set_branch(kRepo, "main", r.work.rev());

  Work claimed = red_item(kRepo, "held", closed_head);
  claimed.claimed_by = "bot";
  claimed.claimed_at = 100;
  for (const Work& w : {red_item(kRepo, "feat", open_head), red_item(kRepo, "closed", closed_head),
                        red_item(kRepo, "merged", merged_head), claimed, red_item("acme/other", "closed", closed_head)})
    ASSERT_TRUE(write_open_work(ts(), w).has_value());
  start();
  // The backlog step alone, on the moves of a repo step (the pass's earlier
  // steps retire items of changes without a move by their own rules).
  auto moves = repo_step(*service, repo(kRepo));
  ASSERT_TRUE(moves) << moves.error().to_string();
  retire_backlog(*service, repo(kRepo), *moves);

  auto still = [&](const std::string& repo, const std::string& from) {
    auto w = read_open_work(ts(), repo, from);
    EXPECT_TRUE(w.has_value()) << from;
    return w && *w;
  };
  EXPECT_TRUE(still(kRepo, "feat"));
  EXPECT_TRUE(still(kRepo, "held"));
  EXPECT_TRUE(still("acme/other", "closed"));
  EXPECT_FALSE(still(kRepo, "closed"));
  EXPECT_FALSE(still(kRepo, "merged"));

  std::map<std::string, Heal> by_subject;
  for (const Heal& h : recent_heals(*service->heals, ts()))
    if (h.kind == "retired.work") by_subject[h.subject] = h;
  ASSERT_EQ(by_subject.size(), 2u);
  EXPECT_EQ(by_subject["acme/app closed"].detail, "its change was closed: no request is open from its branch");
  EXPECT_EQ(by_subject["acme/app merged"].detail,
            fmt::format("its change merged ({} is in main)", merged_head.substr(0, 10)));

  events::FeedRead read;
  read.since = 0;
  read.wait = 0;
  read.repo = kRepo;
  read.from = "closed";
  std::vector<events::FeedEvent> retired;
  for (auto& e : events::read_feed_since(*service, read).events)
    if (e.kind == "work_retired") retired.push_back(e);
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].data, (nlohmann::json{{"kind", "fix"},
                                             {"to", "main"},
                                             {"head", closed_head},
                                             {"why", "its change was closed: no request is open from its branch"}}));
}

}  // namespace
}  // namespace halvorix::daemon
