// `flow` and `unshipped` through the op call path with a real home: the
// numbers come from the booked verdicts, the goal day files and the queue
// samples; merged changes are followed through a real mirror's branches.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/registry.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/landed/landed_to_live.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/service/upkeep/retention.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;
using op_fixture::Answered;

class FlowOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-flow");
    ok("repo_add", {{"repo", "o/app"}, {"config_branch", "ci-config"}});
    now = core::now_unix_secs();
  }
  Answered call(std::string_view op, const json& args = json::object()) {
    return call_as(op_fixture::holder({TokenScope::manage}), op, args);
  }
  json ok(std::string_view op, const json& args = json::object()) {
    auto a = call(op, args);
    EXPECT_EQ(a.status, 200) << op << ": " << a.body.dump();
    return a.body;
  }
  LandedGoal landed(std::string head, std::string commit, uint64_t at, uint64_t green) const {
    LandedGoal g;
    g.repo = "o/app";
    g.to = "main";
    g.change = 7;
    g.head = std::move(head);
    g.commit = std::move(commit);
    g.at = at;
    g.green = green;
    return g;
  }
  MoveView move(std::string from, std::string state, std::string head) const {
    MoveView m;
    m.repo = "o/app";
    m.from = std::move(from);
    m.to = "main";
    m.state = std::move(state);
    m.head = std::move(head);
    return m;
  }
  uint64_t now = 0;
};

TEST_F(FlowOps, TheNumbersComeFromWhatIsKept) {
  core::MoveVerdict v;
  v.repo = "o/app";
  v.from = "feat";
  v.to = "main";
  v.head = std::string(40, 'a');
  v.commit = std::string(40, 'c');
  v.to_sha = std::string(40, 'b');
  v.green = true;
  v.engine = "1.0";
  v.config = "cfg";
  v.seen = now - 100;
  v.at = now - 40;
  ASSERT_TRUE(book_move_verdict(ts(), v));
  ASSERT_TRUE(append_landed_goal(ts(), landed(v.head, "d1", now - 200, now - 500)));
  ASSERT_TRUE(record_queue_sample(ts(), DepthSample{now - 60, {{"o/app", 3}}}));
  const json a = ok("flow");
  ASSERT_EQ(a["windows"].size(), 3u) << a.dump();
  const json& hour = a["windows"][0];
  EXPECT_EQ(hour["push_to_verdict"]["n"], 1);
  EXPECT_EQ(hour["push_to_verdict"]["p50"], 60);
  EXPECT_EQ(hour["green_to_landed"]["p50"], 300);
  EXPECT_EQ(hour["landings"], 1);
  EXPECT_EQ(a["queue_now"], 3);
  EXPECT_EQ(a["repos"]["o/app"]["queue_now"], 3);
  EXPECT_TRUE(a["claim_backlog"].is_object());
  EXPECT_TRUE(a["live_pending"].is_null());

  const json one = ok("flow", {{"hours", 0}, {"repo", "o/app"}});
  EXPECT_EQ(one["windows"][0]["name"], "1h");
  EXPECT_EQ(one["repo"], "o/app");
  EXPECT_EQ(call("flow", {{"repo", "o/none"}}).status, 404);
  const Answered nope = call("flow", {{"project", "nope"}});
  EXPECT_NE(nope.status, 200);
  EXPECT_NE(nope.body.dump().find("no such project: nope"), std::string::npos) << nope.body.dump();
}

// A project asked for is found by its id before another's name.
TEST_F(FlowOps, AProjectIsFoundByIdBeforeByName) {
  std::vector<Project> projects = *load_projects(ts());
  Project named_like_an_id, by_id;
  named_like_an_id.id = "pr_00000000000a";
  named_like_an_id.name = "pr_00000000000b";
  by_id.id = "pr_00000000000b";
  by_id.name = "beta";
  projects.push_back(named_like_an_id);
  projects.push_back(by_id);
  ASSERT_TRUE(seam::store_write(ts(), kProjectsKey, encode_projects(projects)));
  EXPECT_EQ(ok("flow", {{"project", "pr_00000000000b"}})["project"], "beta");
  EXPECT_EQ(ok("flow", {{"project", "beta"}})["project"], "beta");
}

TEST(LandedToLive, TheNormalWait) {
  EXPECT_EQ(stall_threshold_secs({}), 1800u);
  EXPECT_EQ(stall_threshold_secs({5000, 9000}), 1800u);
  EXPECT_EQ(stall_threshold_secs({1, 2, 3}), 60u);          // never below a minute
  EXPECT_EQ(stall_threshold_secs({40, 10, 30, 20}), 80u);   // rank ceil(3.6) = 4
  EXPECT_EQ(stall_threshold_secs({100, 100, 100, 100, 100, 100, 100, 100, 100, 1000, 1000}), 2000u);
}

TEST_F(FlowOps, TheOldestLandingNotLiveIsPending) {
  auto write_update = [&](const json& j) {
    std::ofstream(service->home / "update.json") << j.dump();
  };
  auto land = [&](std::string to, char tip, uint64_t seen) {
    Landing l;
    l.repo = "o/app";
    l.to = std::move(to);
    l.tip = std::string(40, tip);
    l.done = true;
    l.seen = seen;
    l.at = seen;
    ASSERT_TRUE(save_landing(*service, l));
  };
  // The running release landed at now - 1000; two landings since, one before.
  write_update({{"live_at", now - 500}, {"landed_to_live_secs", 12.7}, {"landed_at", now - 1000}});
  land("main", 'a', now - 1000);
  land("release", 'b', now - 300);
  land("next", 'c', now - 200);
  // A tenant the update channel does not name has nothing pending.
  EXPECT_FALSE(pending_landing(*service, now));
  EXPECT_TRUE(ok("flow")["live_pending"].is_null());

  ASSERT_TRUE(write_update_channel(service->home, *channel_for_repo("acme", "o/app", std::nullopt)));
  const auto pending = pending_landing(*service, now);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->what, "release@bbbbbbbbbb");
  EXPECT_EQ(pending->secs, 300u);
  EXPECT_EQ(pending->normal_secs, 1800u);  // one sample only
  // The op reads the clock itself: its age is 300 s plus whatever passed
  // since the fixture read it.
  json live = ok("flow")["live_pending"];
  const uint64_t passed = core::now_unix_secs() - now;
  const uint64_t secs = live.value("secs", uint64_t{0});
  EXPECT_TRUE(secs >= 300u && secs <= 300u + passed) << live.dump();
  live.erase("secs");
  EXPECT_EQ(live, json({{"normal_secs", 1800}, {"what", "release@bbbbbbbbbb"}}));

  // The running release's figure is kept once, its fraction dropped; a
  // later release with a negative figure counts 0.
  EXPECT_EQ(landed_to_live_samples(*service), (std::vector<LiveFigure>{{now - 500, 12}}));
  write_update({{"live_at", now - 400}, {"landed_to_live_secs", -5}});
  EXPECT_EQ(landed_to_live_samples(*service), (std::vector<LiveFigure>{{now - 500, 12}, {now - 400, 0}}));
  // At most 50 are kept, the oldest dropped.
  json many = json::array();
  for (uint64_t i = 0; i < 50; ++i) many.push_back({i + 1, 10});
  ASSERT_TRUE(seam::store_write(ts(), "flow/live.json", many.dump()));
  const auto kept = landed_to_live_samples(*service);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().live_at, 2u);
  EXPECT_EQ(kept.back().live_at, now - 400);
}

// A landing is live once a swap that was not rolled back runs the version
// its release step published (or its commit); the latest such swap is its
// live time, and only the channel's repo's landings count.
TEST_F(FlowOps, ALandingGoesLiveWithTheSwapOfItsReleasedVersion) {
  ASSERT_TRUE(write_update_channel(service->home, *channel_for_repo("acme", "o/app", std::nullopt)));
  auto land = [&](std::string repo, std::string to, char tip, uint64_t seen, std::string published) {
    Landing l;
    l.repo = std::move(repo);
    l.to = std::move(to);
    l.tip = std::string(40, tip);
    l.done = true;
    l.seen = seen;
    l.at = seen;
    if (!published.empty()) l.steps.push_back(StepRun{"release tool", "done", std::move(published), {}, 3});
    ASSERT_TRUE(save_landing(*service, l));
  };
  land("o/app", "main", 'a', now - 900, "  v1.4.0 published as tool-1.4.0");
  land("o/app", "release", 'b', now - 800, "v1.5.0 published");
  land("o/other", "main", 'c', now - 700, "v1.4.0 published");
  std::ofstream(service->home / "swaps.ndjson")
      << json({{"version", "1.4.0"}, {"live_at", now - 600}}).dump() << "\n"
      << json({{"version", "1.5.0"}, {"live_at", now - 500}, {"rolled_back", true}}).dump() << "\n"
      << json({{"to", "1.4.0"}, {"live_at", now - 450}}).dump() << "\n";
  // The 1.4.0 landing went live with its latest swap; 1.5.0 was rolled back
  // and is pending; the other repo's 1.4.0 is no sample.
  EXPECT_EQ(landed_to_live_samples(*service), (std::vector<LiveFigure>{{now - 450, 450}}));
  auto pending = pending_landing(*service, now);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->what, "release@bbbbbbbbbb");

  // A swap naming the commit makes it live without a version.
  std::ofstream(service->home / "swaps.ndjson", std::ios::app)
      << json({{"commit", std::string(40, 'b')}, {"live_at", now - 100}}).dump() << "\n";
  EXPECT_FALSE(pending_landing(*service, now));
}

TEST_F(FlowOps, UnshippedFollowsMovesAndMergedChanges) {
  // The repo: main two commits ahead of release; the branch files name
  // main as the first branch and release after it.
  auto work = testing::GitRepo::init();
  work.write("a.txt", "1\n");
  const std::string c1 = work.commit("one");
  work.branch("release");
  work.write("a.txt", "2\n");
  const std::string c2 = work.commit("two");
  work.git({"checkout", "-q", "-b", "ci-config"});
  work.write(".ci/default.yaml", "to: main\nchecks:\n  lint: {run: make lint}\n");
  work.write(".ci/main.yaml", "to: release\nchecks:\n  lint: {run: make lint}\n");
  work.commit("config");
  work.checkout("main");
  const std::filesystem::path mirror = repo_mirror_path(*service, "o/app");
  std::filesystem::create_directories(mirror.parent_path());
  work.git({"clone", "-q", "--mirror", work.dir().string(), mirror.string()});

  ASSERT_TRUE(append_landed_goal(ts(), landed("h1", c1, now - 900, now - 1000)));  // on release: shipped
  ASSERT_TRUE(append_landed_goal(ts(), landed("h2", c2, now - 800, now - 850)));   // not on release yet
  ASSERT_TRUE(append_landed_goal(ts(), landed("h2", c2, now - 700, now - 750)));   // the same head again
  MoveView queued = move("feat", "queued", "q1");
  MoveView red = move("fix", "red", "r1");
  MoveView odd = move("gone", "landed", "g1");
  (*service->moves.lock())["o/app"] = {queued, red, odd};

  const json a = ok("unshipped");
  const json& repo = a["repos"]["o/app"];
  ASSERT_EQ(repo["items"].size(), 3u) << a.dump(2);
  EXPECT_EQ(repo["items"][0]["stage"], "unjudged");
  EXPECT_EQ(repo["items"][1]["stage"], "red");
  EXPECT_EQ(repo["items"][1]["blocks"]["turn"]["who"], "author");
  const json& promoting = repo["items"][2];
  EXPECT_EQ(promoting["stage"], "promoting");
  EXPECT_EQ(promoting["head"], "h2");
  // Its age is told from the newer landing, at the answer's own time.
  EXPECT_EQ(promoting["since"], now - 700) << promoting.dump();
  EXPECT_EQ(promoting["age_secs"].get<uint64_t>(), a["at"].get<uint64_t>() - (now - 700)) << promoting.dump();
  EXPECT_EQ(promoting["to"], "release");
  EXPECT_NE(promoting["blocks"]["why"].get<std::string>().find("nothing promotes main to release"), std::string::npos);
  EXPECT_EQ(a["stages"]["promoting"], 1);
  EXPECT_EQ(a["window_hours"], 168);
  // The hop is held: nothing promotes main by itself.
  EXPECT_EQ(repo["eta"]["told"], false);
  EXPECT_EQ(repo["eta"]["bottleneck"]["stage"], "promotion main → release");

  const Answered unknown = call("unshipped", {{"repo", "o/none"}});
  EXPECT_EQ(unknown.status, 404) << unknown.body.dump();
}

TEST_F(FlowOps, UnshippedWithoutAMirrorSaysSo) {
  const json a = ok("unshipped", {{"hours", 1}});
  EXPECT_EQ(a["window_hours"], 1);
  EXPECT_EQ(a["total"], 0);
  EXPECT_NE(a["repos"]["o/app"]["eta"]["missing"].dump().find("the repo's mirror is not fetched yet"), std::string::npos)
      << a.dump();
}

}  // namespace
}  // namespace halvorix::daemon
