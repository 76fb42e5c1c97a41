// The small rules of the repo pass: safe ref names and the mirror path, the
// failure texts of a pass, the record name forms, and the views published
// while a step runs.

#include <gtest/gtest.h>

#include "core/error_records.hpp"
#include "daemon/events/ref_watch.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon::repo_pass_units_test {

TEST(RepoPassUnits, SafeRefNames) {
  struct Case {
    std::string_view name;
    bool safe;
  };
  const Case cases[] = {
      {"feature/x-1_2.3", true}, {"a//b", true},   {"a/./b", true},  {"main", true},
      {"", false},               {"-x", false},    {".x", false},    {"/x", false},
      {"a..b", false},           {"a/", false},    {"a b", false},   {"a~1", false},
      {"a^1", false},            {"a:b", false},   {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_ref_name(c.name), c.safe) << c.name;
    // The narrow fetch of pushed branches applies the same rule.
    EXPECT_EQ(events::is_safe_ref_name(c.name), c.safe) << c.name;
  }
}

TEST(RepoPassUnits, MirrorPathAndRecordNames) {
  TenantService service(*seam::parse_tenant_id("acme"), "/srv/home", nullptr, {});
  EXPECT_EQ(repo_mirror_path(service, "o/web"), std::filesystem::path("/srv/home/mirrors/acme/o__web.git"));
  EXPECT_EQ(open_work_key("acme/web", "feat/x_y"), "open-work/acme__web/feat_2fx_5fy.json");
  EXPECT_EQ(open_work_key("acme/web", "change-001"), "open-work/acme__web/change-001.json");
  EXPECT_EQ(open_work_key("acme/web", ".x"), "open-work/acme__web/_2ex.json");
  EXPECT_EQ(open_work_key("acme/web", "a-long-branch-name-that-is-longer-than-a-short-text"),
            "open-work/acme__web/a-long-branch-name-that-is-longer-than-a-short-text.json");
  EXPECT_EQ(verdict_file_key("acme/web", "abc", "0123456789abcdef0123"), "verdicts/acme__web/abc-0123456789abcdef.json");
  EXPECT_EQ(verdict_file_key("acme/web", "abc", "short"), "verdicts/acme__web/abc-short.json");
}

TEST(RepoPassUnits, FailureTexts) {
  const Error plain = Error("git fetch failed").context("fetching acme/app");
  const core::Waiting shown = infra_failure_text(plain, "its pass", "acme acme/app: its pass");
  EXPECT_EQ(shown.shown, "its pass could not run on Halvorix's side (its operator reads why); it is tried again");
  EXPECT_EQ(shown.why, "fetching acme/app: git fetch failed");
  EXPECT_FALSE(error_is_waiting(plain));

  Error waiting = core::error_from(core::Waiting{"a backend is down", "wait for it", {}});
  waiting.context("judging");
  EXPECT_TRUE(error_is_waiting(waiting));
  EXPECT_EQ(infra_failure_text(waiting, "its step", "x").shown, "wait for it");
  EXPECT_EQ(infra_failure_text(core::error_from(core::Cancelled{"by an operator"}), "its step", "x").shown,
            "by an operator");
  EXPECT_EQ(pass_stopped_text(1, 3), "its pass was stopped after 1 of 3 moves; the next pass goes on from there");
}

using RepoPassPublish = repo_pass_test::RepoPassFixture;

TEST_F(RepoPassPublish, ViewsArePublishedInPlaceWithTheirSentenceCompleted) {
  add_repo("acme/app");
  start();
  const Repo r = repo("acme/app");
  MoveView first;
  first.repo = "acme/app";
  first.from = "feat";
  first.to = "main";
  first.state = "queued";
  publish_move_view(*service, r, first);
  auto list = service->moves.lock()->at("acme/app");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].why, "its place in the merge queue for main is being worked out");

  // The same state with a sentence of its own, then without: the earlier
  // sentence stays; another state does not lend it.
  first.why = "third in line";
  publish_move_view(*service, r, first);
  first.why = "";
  publish_move_view(*service, r, first);
  EXPECT_EQ(service->moves.lock()->at("acme/app")[0].why, "third in line");
  first.state = "waiting";
  publish_move_view(*service, r, first);
  EXPECT_EQ(service->moves.lock()->at("acme/app")[0].why, "its place in the merge queue for main is being worked out");
  EXPECT_EQ(service->moves.lock()->at("acme/app").size(), 1u);

  // A registration changed under the step: not published, the pass stops.
  Repo changed = r;
  changed.paused = true;
  ASSERT_TRUE(save_repo(ts(), changed, std::nullopt).has_value());
  auto progress = std::make_shared<PassProgress>();
  (*service->pass_progress.lock())["acme/app"] = progress;
  first.from = "other";
  publish_move_view(*service, r, first);
  EXPECT_EQ(service->moves.lock()->at("acme/app").size(), 1u);
  EXPECT_EQ(progress->stop_reason.load(), kStopMarkedAgain);
}

TEST_F(RepoPassPublish, AListOfViewsReadsTheRegistryOnceAndStopsOnAChangedRecord) {
  add_repo("acme/app");
  start();
  const Repo r = repo("acme/app");
  std::vector<MoveView> views(3);
  for (size_t i = 0; i < views.size(); ++i) {
    views[i].repo = "acme/app";
    views[i].from = "feat-" + std::to_string(i);
    views[i].to = "main";
    views[i].state = "judging";
    views[i].why = "checks running";
  }
  publish_move_views(*service, r, views);
  {
    auto list = service->moves.lock()->at("acme/app");
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].from, views[i].from);
  }
  // Published again in place: still one view a branch, the newest sentence.
  views[1].why = "checks running again";
  publish_move_views(*service, r, views);
  EXPECT_EQ(service->moves.lock()->at("acme/app").size(), 3u);
  EXPECT_EQ(service->moves.lock()->at("acme/app")[1].why, "checks running again");

  // Views the step put in before are passed over only while the list holds
  // them as they are: one the train changed since is put in again, and a
  // queued view without a sentence still gets its place's sentence.
  const std::set<std::string> put_before = {"feat-0", "feat-1", "feat-2"};
  views[0].state = "green";
  views[2].state = "queued";
  views[2].why.clear();
  publish_move_views(*service, r, views, &put_before);
  {
    auto list = service->moves.lock()->at("acme/app");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].state, "green");
    EXPECT_EQ(list[1], views[1]);
    EXPECT_EQ(list[2].state, "queued");
    EXPECT_EQ(list[2].why, "its place in the merge queue for main is being worked out");
  }
  publish_move_views(*service, r, views, &put_before);
  EXPECT_EQ(service->moves.lock()->at("acme/app")[2].why, "its place in the merge queue for main is being worked out");
  views[0].state = "judging";

  // The registration changed under the step: none of the list is put in and
  // the pass stops.
  Repo changed = r;
  changed.paused = true;
  ASSERT_TRUE(save_repo(ts(), changed, std::nullopt).has_value());
  auto progress = std::make_shared<PassProgress>();
  (*service->pass_progress.lock())["acme/app"] = progress;
  views[0].why = "not to be seen";
  views.push_back(views[0]);
  views.back().from = "late";
  publish_move_views(*service, r, views);
  EXPECT_EQ(service->moves.lock()->at("acme/app").size(), 3u);
  EXPECT_EQ(service->moves.lock()->at("acme/app")[0].why, "checks running");
  EXPECT_EQ(progress->stop_reason.load(), kStopMarkedAgain);
}

}  // namespace halvorix::daemon::repo_pass_units_test
