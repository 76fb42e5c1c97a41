// A tenant service's start-up: stored moves and kept files read back, bad
// files skipped without a word, deadlines taken once, and the files of an
// older key scheme moved to the current one.

#include <gtest/gtest.h>

#include "bound/deadlines.hpp"
#include "core/clock.hpp"
#include "daemon/events/events.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/upkeep/migrations.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "service_fixture.hpp"

namespace halvorix::daemon::service_start_test {

using service_test::ServiceTest;

class StartTest : public ServiceTest {
 protected:
  static std::string moves_text(std::string_view repo, uint64_t as_of, std::string_view state = "queued") {
    return fmt::format(R"([{{"repo":"{}","from":"fix","to":"main","state":"{}","why":"w","actions":[],"as_of":{}}}])",
                       repo, state, as_of);
  }
};

TEST_F(StartTest, StoredMovesAndKeptFilesComeBackAndBadFilesAreSkipped) {
  write_key("state/moves/acme__app.json", moves_text("acme/app", 1700000000));
  write_key("state/moves/acme__lib.json", moves_text("acme/lib", 0));
  // Two files whose first moves name one repo: the one listed later wins,
  // and an as-of time of 0 does not undo the one noted before it.
  write_key("state/moves/acme__app_old.json", moves_text("acme/app", 0, "red"));
  write_key("state/moves/broken.json", "[{not json");
  write_key("state/moves/empty.json", "[]");
  write_key("state/moves/unnamed.json", R"([{"repo":"acme/x","from":"f","to":"t","state":"s","why":"w"}])");
  write_key("state/kept/held.json", R"([[["acme/app","fix"],"abc"]])");
  write_key("state/kept/pins.json", "{not a list");
  service = start();

  auto moves = *service->moves.lock();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves.at("acme/app").front().state, "red");
  EXPECT_EQ(moves.at("acme/app").front().as_of, 0u);
  EXPECT_EQ(moves.at("acme/lib").front().state, "queued");
  auto as_of = *service->stored_as_of.lock();
  EXPECT_EQ(as_of, (std::map<std::string, uint64_t>{{"acme/app", 1700000000}}));

  EXPECT_EQ(*service->held.lock(), (std::map<RepoBranch, std::string>{{{"acme/app", "fix"}, "abc"}}));
  EXPECT_TRUE(service->pins.lock()->empty());
  auto texts = *service->kept_files.lock();
  EXPECT_TRUE(texts.contains("held"));
  EXPECT_FALSE(texts.contains("pins"));
}

TEST_F(StartTest, APausedRepoHasItsStoredMovesMarkedAtStart) {
  add_repo("acme/app", [](Repo& r) { r.paused = true; });
  write_key("state/moves/acme__app.json", moves_text("acme/app", 5));
  service = start();
  EXPECT_EQ(service->moves.lock()->at("acme/app").front().state, "paused");
  EXPECT_NE(read_key("state/moves/acme__app.json").find(R"("state":"paused","why":"the repo is paused")"),
            std::string::npos);
  // Start-up says nothing on the feed.
  EXPECT_TRUE(events::events_of(*service).feed.lock()->events.empty());

  // Resumed and paused again by operations: each change is told on the feed
  // (a move made waiting again makes no event; a pause does).
  Repo repo = **find_repo(ts(), "acme/app");
  repo.paused = false;
  save_repo_moves(*service, repo, true);
  EXPECT_EQ(service->moves.lock()->at("acme/app").front().state, "waiting");
  EXPECT_TRUE(events::events_of(*service).feed.lock()->events.empty());
  repo.paused = true;
  save_repo_moves(*service, repo, true);
  save_repo_moves(*service, repo, true);  // nothing changed: nothing told
  auto feed = events::events_of(*service).feed.lock();
  ASSERT_EQ(feed->events.size(), 1u);
  EXPECT_EQ(feed->events.front().kind, "pause");
  EXPECT_EQ(feed->events.front().repo, "acme/app");
}

TEST_F(StartTest, DeadlinesAreTakenOnceAtStart) {
  bound::Deadlines d;
  d.pass = 45;
  d.task = 100;
  d.claim = 200;
  d.quiet = 30;
  bound::store_deadlines(d);
  service = start();
  bound::forget_loaded_deadlines();
  EXPECT_EQ(service->pass, 45u);
  EXPECT_EQ(service->task, 100u);
  EXPECT_EQ(service->claim, 200u);
  EXPECT_EQ(service->quiet, 30u);
  EXPECT_EQ(service->interval, std::chrono::seconds(20));
  EXPECT_TRUE(service->heals && service->panics);
}

TEST_F(StartTest, FilesOfTheOlderKeyMoveToTheCurrentOne) {
  const std::string name = "acme/_app";
  const std::string old_key = old_repo_key(name);
  const std::string new_key = repo_file_key(name);
  ASSERT_NE(old_key, new_key);
  add_repo(name);
  write_key("state/moves/" + old_key + ".json", moves_text(name, 7));
  write_key("webhooks/" + old_key + ".json", "{}");
  std::filesystem::create_directories(home / "mirrors" / "acme" / (old_key + ".git"));
  service = start();
  EXPECT_EQ(read_key("state/moves/" + old_key + ".json"), "");
  EXPECT_NE(read_key("state/moves/" + new_key + ".json"), "");
  EXPECT_EQ(read_key("webhooks/" + old_key + ".json"), "");
  EXPECT_EQ(read_key("webhooks/" + new_key + ".json"), "{}");
  EXPECT_TRUE(std::filesystem::exists(home / "mirrors" / "acme" / (new_key + ".git")));
  EXPECT_FALSE(std::filesystem::exists(home / "mirrors" / "acme" / (old_key + ".git")));
}

// Records of branches and agents under their older, lossy keys move to
// their escaped keys at the first start, and only then.
TEST_F(StartTest, OlderBranchAndAgentRecordsMoveToTheirOwnKeysOnce) {
  add_repo("acme/app");
  write_key("authors/acme__app/main2.json", R"({"at":1,"from":"main2","who":"ann"})");
  write_key("agents/bot_1.json", R"({"who":"bot/1","first":1,"last":1,"calls":1,"last_op":"work"})");
  ::testing::internal::CaptureStderr();
  service = start();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("halvorix: acme: 2 records moved to their own keys\n"), std::string::npos) << said;
  EXPECT_EQ(read_key("move-authors/acme__app/main2.json"), R"({"at":1,"from":"main2","who":"ann"})");
  EXPECT_NE(read_key("agent-hosts/bot_2f1.json"), "");
  EXPECT_EQ(read_key("authors/acme__app/main2.json"), "");
  EXPECT_NE(read_key("upgrades/branch-keys.json"), "");

  // A later start finds the marker and moves nothing more.
  end_service(service);
  write_key("agents/late.json", R"({"who":"late","first":1,"last":1,"calls":1,"last_op":"work"})");
  ::testing::internal::CaptureStderr();
  service = start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("records moved"), std::string::npos);
  EXPECT_NE(read_key("agents/late.json"), "");
}

TEST_F(StartTest, KeysThatCannotBeToldApartOrAreTakenStayWhereTheyAre) {
  // a/b__c and a__b/c share the old key a__b__c: neither moves.
  add_repo("a/b__c");
  add_repo("a__b/c");
  ASSERT_EQ(old_repo_key("a/b__c"), "a__b__c");
  write_key("state/moves/a__b__c.json", moves_text("a/b__c", 1));
  // A repo whose current-key file exists already keeps both.
  const std::string taken = "acme/app_";
  ASSERT_NE(old_repo_key(taken), repo_file_key(taken));
  add_repo(taken);
  write_key("webhooks/" + old_repo_key(taken) + ".json", "old");
  write_key("webhooks/" + repo_file_key(taken) + ".json", "new");
  service = start();
  EXPECT_NE(read_key("state/moves/a__b__c.json"), "");
  EXPECT_EQ(read_key("webhooks/" + old_repo_key(taken) + ".json"), "old");
  EXPECT_EQ(read_key("webhooks/" + repo_file_key(taken) + ".json"), "new");
}

}  // namespace halvorix::daemon::service_start_test

namespace halvorix::daemon::service_start_test {

// The escalation steps charged while nobody had claimed the work are taken
// back once: each record that lost some is rewritten with its kept steps
// numbered anew and told as a heal, and the marker stops the repair from
// then on.
TEST_F(StartTest, StepsSpentWhileNobodyHadClaimedTheWorkAreRefundedOnce) {
  const auto attempt = [](uint32_t n, std::string summary, std::optional<std::string> host = std::nullopt) {
    return core::Attempt{n, "prompt", std::nullopt, std::move(summary), std::move(host)};
  };
  const auto work = [](std::string from, core::WorkKind kind, std::vector<core::Attempt> attempts) {
    Work w;
    w.kind = kind;
    w.repo = "acme/app";
    w.from = std::move(from);
    w.to = "main";
    w.head = "h1";
    w.at = 5;
    w.attempts = std::move(attempts);
    return w;
  };
  const Work fix = work("fix", core::WorkKind::fix,
                        {attempt(1, "nobody pushed a fix within 2 h"), attempt(2, "its author pushed 0123456789"),
                         attempt(3, "nobody pushed a fix within 2 h", "host-1")});
  const Work rebase = work("rebase", core::WorkKind::rebase,
                           {attempt(1, "its author pushed 0123456789"), attempt(2, "tried on host-1", "host-1")});
  const Work untouched = work("fine", core::WorkKind::fix, {attempt(1, "its author pushed 0123456789")});
  for (const Work& w : {fix, rebase, untouched}) ASSERT_TRUE(write_open_work(ts(), w));
  const std::string untouched_bytes = read_key(open_work_key("acme/app", "fine"));
  service = start();

  const auto read = [&](std::string_view from) { return **read_open_work(ts(), "acme/app", from); };
  // A fix keeps the step its author's push ended; one a host ran stays
  // whatever it says.
  EXPECT_EQ(read("fix").attempts, (std::vector<core::Attempt>{attempt(1, "its author pushed 0123456789"),
                                                              attempt(2, "nobody pushed a fix within 2 h", "host-1")}));
  EXPECT_EQ(read("rebase").attempts, (std::vector<core::Attempt>{attempt(1, "tried on host-1", "host-1")}));
  EXPECT_EQ(read_key(open_work_key("acme/app", "fine")), untouched_bytes);
  std::vector<std::pair<std::string, std::string>> told;
  for (const Heal& h : recent_heals(*service->heals, ts()))
    if (h.kind == "rungs.refunded") told.emplace_back(h.subject, h.detail);
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                      {"acme/app fix", "1 escalation step(s) spent while no agent had claimed it: refunded, 2 left as "
                                       "attempts"},
                      {"acme/app rebase", "1 escalation step(s) spent while no agent had claimed it: refunded, 1 left "
                                          "as attempts"}}));
  const std::string marker = read_key(kHonestLadderKey);
  auto parsed = nlohmann::json::parse(marker);
  EXPECT_EQ(marker, fmt::format(R"({{"at":{},"items":2}})", parsed.at("at").get<uint64_t>()));
  end_service(service);

  // Once marked, a record that matches again (written since) is left alone.
  ASSERT_TRUE(write_open_work(ts(), work("later", core::WorkKind::fix, {attempt(1, "nobody pushed a fix within 1 h")})));
  service = start();
  EXPECT_EQ(read("later").attempts.size(), 1u);
  EXPECT_EQ(read_key(kHonestLadderKey), marker);
}

// A record that cannot be written back is a failed heal and leaves the
// marker unwritten; the next start tries again and leaves alone the record
// rewritten the first time.
TEST_F(StartTest, ARefundThatCouldNotBeWrittenIsTriedAgainAtTheNextStart) {
  const auto work = [](std::string from) {
    Work w;
    w.kind = core::WorkKind::fix;
    w.repo = "acme/app";
    w.from = std::move(from);
    w.to = "main";
    w.head = "h1";
    w.at = 5;
    w.attempts = {{1, "prompt", std::nullopt, "nobody pushed a fix within 2 h", std::nullopt},
                  {2, "prompt", std::nullopt, "tried", "host-1"}};
    return w;
  };
  ASSERT_TRUE(write_open_work(ts(), work("fine")));
  // The record of `stuck` sits under another name, and its own key is a
  // folder: it is listed, and writing it back fails.
  const std::string own = open_work_key("acme/app", "stuck");
  const std::string aside = own.substr(0, own.rfind('/')) + "/aside.json";
  write_key(aside, read_key(open_work_key("acme/app", "fine")));
  {
    auto stray = nlohmann::json::parse(read_key(aside));
    stray["from"] = "stuck";
    write_key(aside, stray.dump());
  }
  const std::filesystem::path blocker = home / "data" / "t" / "acme" / own;
  std::filesystem::create_directories(blocker / "in-the-way");
  service = start();
  const auto refunded = [&](const Work& w) { return w.attempts.size() == 1 && w.attempts[0].n == 1; };
  EXPECT_TRUE(refunded(**read_open_work(ts(), "acme/app", "fine")));
  EXPECT_EQ(read_key(kHonestLadderKey), "");
  const auto failed = failed_heals(*service->heals, ts(), core::now_unix_secs());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kind, "rungs.refunded");
  EXPECT_EQ(failed[0].subject, "acme/app stuck");
  end_service(service);

  std::filesystem::remove_all(blocker);
  ASSERT_TRUE(seam::store_remove(ts(), aside));
  ASSERT_TRUE(write_open_work(ts(), work("stuck")));
  const std::string fine_bytes = read_key(open_work_key("acme/app", "fine"));
  service = start();
  EXPECT_TRUE(refunded(**read_open_work(ts(), "acme/app", "stuck")));
  EXPECT_EQ(read_key(open_work_key("acme/app", "fine")), fine_bytes);
  EXPECT_NE(read_key(kHonestLadderKey).find(R"(,"items":1})"), std::string::npos) << read_key(kHonestLadderKey);
}

TEST_F(StartTest, WithNoOpenWorkTheRefundMarkerCountsNone) {
  service = start();
  EXPECT_NE(read_key(kHonestLadderKey).find(R"(,"items":0})"), std::string::npos) << read_key(kHonestLadderKey);
  EXPECT_TRUE(recent_heals(*service->heals, ts()).empty());
}

TEST(HonestLadder, KeptStepsAreNumberedAgainOnlyWhenOneWasRemoved) {
  std::vector<core::Attempt> steps{{7, "p", std::nullopt, "its author pushed x", std::nullopt},
                                   {9, "p", std::nullopt, "nobody pushed a fix within 1 h", std::nullopt}};
  std::vector<core::Attempt> same = steps;
  same.pop_back();
  EXPECT_EQ(honest_ladder_items(same, false), 0u);
  EXPECT_EQ(same.front().n, 7u);
  EXPECT_EQ(honest_ladder_items(steps, false), 1u);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps.front().n, 1u);
  EXPECT_EQ(honest_ladder_items(steps, true), 1u);
  EXPECT_TRUE(steps.empty());
}

}  // namespace halvorix::daemon::service_start_test
