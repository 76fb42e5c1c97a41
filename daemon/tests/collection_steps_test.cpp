// What one decision gathers from the job table and the statuses to say while
// it holds their lock.

#include <gtest/gtest.h>

#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/jobs/job_gathers.hpp"

namespace halvorix::daemon::collection_steps_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds small job tables and status maps by hand and checks what the gathering functions pick
// from them. The jobs differ in one trait at a time: who they serve, whether they started, and
// whether they were stopped or cancelled. Statuses go through two steps, first listing the keys
// and then taking them out, and the map may change in between.
JobEntry job(std::string repo, std::string move, uint8_t kind, std::optional<std::string> serves, uint64_t started) {
  JobEntry j;
  j.repo = std::move(repo);
  j.move = std::move(move);
  j.spec.kind = kind;
  j.spec.second = j.move + "@on";
  j.spec.serves = std::move(serves);
  // Zero stands for a job that has not started: `started_at` stays unset.
  if (started) j.started_at = started;
  return j;
}

TEST(CollectionSteps, JobsBusyElsewhereAndRunningJobsOfKind) {
  JobTableMap jobs;
  jobs.emplace(1, job("acme/app", "mine", 0, "batch-1", 10));    // the asking owner's: left out though it runs
  jobs.emplace(2, job("acme/app", "ownerless", 0, std::nullopt, 11));
  jobs.emplace(3, job("acme/web", "other", 3, "batch-2", 12));
  jobs.emplace(4, job("acme/app", "unstarted", 0, "batch-2", 0));
  jobs.emplace(5, job("acme/app", "given-up", 0, "batch-2", 13));
  jobs.at(5).stop_text = "a newer head";
  jobs.emplace(6, job("acme/app", "cancelled", 3, "batch-2", 14));
  jobs.at(6).cancel.cancel("stopped");
  jobs.emplace(7, job("acme/app", "replay", 3, std::nullopt, 0));

  // Jobs 4 and 7 have not started, 5 has a stop text and 6 is cancelled, which leaves 2 and 3. A
  // job that serves no one counts as elsewhere.
  EXPECT_EQ(jobs_busy_elsewhere(jobs, "batch-1"), (Pairs{{"acme/app", "ownerless"}, {"acme/web", "other"}}));
  // Unlike the busy list, this one counts jobs that have not started, but still drops stopped and
  // cancelled ones.
  EXPECT_EQ(running_jobs_of_kind(jobs, "acme/app", 3), (Pairs{{"replay", "replay@on"}}));
  EXPECT_EQ(running_jobs_of_kind(jobs, "acme/app", 0),
            (Pairs{{"mine", "mine@on"}, {"ownerless", "ownerless@on"}, {"unstarted", "unstarted@on"}}));
}

TEST(CollectionSteps, UnsaidStatusKeysAndTakingThemOut) {
  std::map<HeadKey, StatusToSay> to_say;
  for (const auto& key : std::vector<HeadKey>{{"acme/app", "c1"}, {"acme/app", "c2"}, {"acme/app", "c3"},
                                              {"acme/ap", "c1"}, {"acme/appx", "c1"}})
    to_say[key] = StatusToSay{key.second, key.first, std::nullopt, forge::StatusState::pending, 0};

  const std::vector<HeadKey> all = {{"acme/app", "c1"}, {"acme/app", "c2"}, {"acme/app", "c3"}};
  // The repo must match in full: `acme/ap` and `acme/appx` sort next to it and stay out.
  EXPECT_EQ(unsaid_status_keys(to_say, "acme/app", {}), all);
  const std::vector<HeadKey> keys = unsaid_status_keys(to_say, "acme/app", {"c2"});
  EXPECT_EQ(keys, (std::vector<HeadKey>{{"acme/app", "c1"}, {"acme/app", "c3"}}));

  to_say.erase({"acme/app", "c3"});  // taken by another thread since
  // A key that has gone since the listing is skipped, not an error, so c1 alone is taken. Of five
  // entries three remain.
  auto taken = take_pending_statuses(to_say, keys);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, (HeadKey{"acme/app", "c1"}));
  EXPECT_EQ(taken[0].second.text, "c1");
  EXPECT_EQ(to_say.size(), 3u);  // c2 of acme/app and the other repos stay
  EXPECT_TRUE(to_say.contains({"acme/app", "c2"}));
}

}  // namespace halvorix::daemon::collection_steps_test
