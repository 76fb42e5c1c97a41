// Charging a train's red to its change: one record per head (a charge at the
// same head writes nothing), the red check's log kept beside it, a new head
// a fresh record; and dropping a change's ref with and without a mirror.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/charge_red.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "store/outcome.hpp"
#include "store/series.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::charge_red_test {

class ChargeRed : public plain_service_test::PlainServiceTest {
 protected:
  core::MoveVerdict red() {
    core::MoveVerdict v;
    v.repo = "acme/web";
    v.from = "train";
    v.to = "main";
    v.reds = {"test"};
    v.keys = {{"test", "k-test", ""}};
    core::WorkItem item;
    item.check = "test";
    item.excerpt = "boom";
    v.items = {item};
    return v;
  }
};

TEST_F(ChargeRed, OneRecordAHeadWithTheRedLogKeptBesideIt) {
  halvorix::store::Outcome outcome;
  ASSERT_TRUE(halvorix::store::write_result(ts(), "k-test", outcome, "line 1\nboom\n"));
  charge_red(*service, "main", "acme/web", red(), ts(), {"fix-a", "h1", 7});
  auto work = read_open_work(ts(), "acme/web", "fix-a").value();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->whose, core::Whose::yours);
  EXPECT_EQ(work->kind, core::WorkKind::fix);
  EXPECT_EQ(work->to, "main");
  EXPECT_EQ(work->head, "h1");
  ASSERT_EQ(work->items.size(), 1u);
  EXPECT_EQ(work->items[0].check, "test");
  EXPECT_EQ(read_key(red_log_key("acme/web", "fix-a", "test")), "line 1\nboom\n");

  // Charged again at the same head: the record as it stands is kept.
  work->handed_back = 3;
  ASSERT_TRUE(write_open_work(ts(), *work));
  charge_red(*service, "main", "acme/web", red(), ts(), {"fix-a", "h1", 7});
  EXPECT_EQ(read_open_work(ts(), "acme/web", "fix-a").value()->handed_back, 3u);

  // A new head: a fresh record.
  charge_red(*service, "main", "acme/web", red(), ts(), {"fix-a", "h2", 7});
  work = read_open_work(ts(), "acme/web", "fix-a").value();
  EXPECT_EQ(work->head, "h2");
  EXPECT_EQ(work->handed_back, 0u);

  // A verdict that names no work item charges nothing.
  core::MoveVerdict none = red();
  none.items.clear();
  charge_red(*service, "main", "acme/web", none, ts(), {"fix-b", "h1", 8});
  EXPECT_FALSE(read_open_work(ts(), "acme/web", "fix-b").value());
}

TEST_F(ChargeRed, DroppingAChangesRefNeedsAMirror) {
  drop_change_ref(*service, "acme/web", 7);  // no mirror: nothing happens
  const std::filesystem::path mirror = repo_mirror_path(*service, "acme/web");
  halvorix::testing::GitRepo repo = halvorix::testing::GitRepo::init();
  repo.write("a.txt", "a");
  repo.commit("first");
  std::filesystem::create_directories(mirror.parent_path());
  ASSERT_EQ(std::system(("git clone -q --mirror " + repo.dir().string() + " " + mirror.string()).c_str()), 0);
  ASSERT_EQ(std::system(("git -C " + mirror.string() + " update-ref refs/halvorix/pr/7 HEAD").c_str()), 0);
  drop_change_ref(*service, "acme/web", 7);
  EXPECT_NE(std::system(("git -C " + mirror.string() + " rev-parse -q --verify refs/halvorix/pr/7 >/dev/null").c_str()),
            0);
}

}  // namespace halvorix::daemon::charge_red_test
