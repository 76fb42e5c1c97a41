/*
 * Checks three additions to a judgement: one signature text built from its red items, causes read
 * from the target's git history, and an early status sent to the forge. The first works on a
 * Judgement held in memory, the second on a small real repository made anew for each test, the
 * third on a service whose forge is a stub that records what it is sent. The early status cases
 * share that one record, so each count of posts builds on the cases before it.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records built by their named fields

// What job-result judging adds around the move judge: the failure signature
// the tripwire is shown, the target's changes as causes of red items, and
// the early red status posted while the judgement runs.

#include <gtest/gtest.h>

#include "core/red_report.hpp"
#include "daemon/service/judging/early_red.hpp"
#include "daemon/service/judging/job_judging.hpp"
#include "daemon/service/judging/target_causes.hpp"
#include "daemon/service/service.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

// An item with an empty failed list stands for a red no test or rule was named for; the signature
// depends on that difference, not on the excerpt alone.
core::WorkItem item_with(std::string excerpt, std::vector<std::string> failed = {}) {
  core::WorkItem item;
  item.check = "build";
  item.excerpt = std::move(excerpt);
  item.failed = std::move(failed);
  return item;
}

TEST(JudgementSignature, ByItemsExcerpts) {
  Judgement j;
  EXPECT_EQ(judgement_failure_signature(j), std::nullopt);  // red without items
  j.items = {item_with("error: disk 3 full\n"), item_with("fetching\nerror: disk 7 full\n"),
             item_with("fatal: cannot lock ref /x\n")};
  // The numbers 3 and 7 both become <n>, so the first two items give the same text and it appears
  // once. The "fetching" line is left out, and the distinct texts are joined with " ; ".
  EXPECT_EQ(judgement_failure_signature(j), "error disk <n> full ; fatal cannot lock ref <path>");
  // One item with a named failure is enough to drop the whole signature, though the three items
  // before it still have theirs.
  j.items.push_back(item_with("FAIL app t", {"app t"}));  // a test's red is the code's
  EXPECT_EQ(judgement_failure_signature(j), std::nullopt);
  j.items.clear();
  j.green = true;
  EXPECT_EQ(judgement_failure_signature(j), std::nullopt);
}

class TargetCausesTest : public ::testing::Test {
 protected:
  // Builds a straight history p, x, y with one new file per commit, so a cause can be recognised
  // by its file. The target t is y, the newest commit.
  void SetUp() override {
    repo.write("a.txt", "a\n");
    p = repo.commit("base");
    repo.write("x.txt", "x\n");
    x = repo.commit("Add x");
    repo.write("y.txt", "y\n");
    y = repo.commit("Add y");
    t = y;
  }
  // Verdicts share the branch and head that the judgements use; only the target commit and the
  // time differ, and these decide which one becomes the base.
  MoveVerdict green_at(std::string to_sha, uint64_t at) {
    MoveVerdict v;
    v.from = "feat";
    v.head = "h1";
    v.green = true;
    v.to_sha = std::move(to_sha);
    v.at = at;
    return v;
  }
  testing::GitRepo repo = testing::GitRepo::init();
  std::string p, x, y, t;
};

TEST_F(TargetCausesTest, RedItemsGetTheTargetsChangesSinceTheHeadWasGreen) {
  Judgement j;
  j.to = "main";
  j.head = "h1";
  j.to_sha = t;
  core::WorkItem config = item_with("config: requires protoc", {"requires protoc"});
  core::Cause old_cause;
  old_cause.title = "kept";
  config.causes = {old_cause};
  j.items = {item_with("boom"), config};
  // Two green bases at older targets: the later one counts; one at the same
  // target is no base.
  std::vector<MoveVerdict> verdicts{green_at(p, 10), green_at(x, 5), green_at(t, 99)};
  // The verdict at t is skipped despite its time of 99. Of the other two, p at 10 beats x at 5,
  // although x is nearer to t. The range from p to t then holds two commits, listed newest first:
  // y, then x. With x as the base only y would be listed.
  attach_target_causes(repo.dir(), "feat", j, [&] { return Result<std::vector<MoveVerdict>>(verdicts); });
  ASSERT_EQ(j.items[0].causes.size(), 2u);
  EXPECT_EQ(j.items[0].causes[0].commit, y);
  // The 18 characters are "commit " (7), ten digits of the hash and a space.
  EXPECT_EQ(j.items[0].causes[0].title.substr(0, 18), "commit " + y.substr(0, 10) + " ");
  EXPECT_TRUE(j.items[0].causes[0].title.ends_with(": Add y"));
  EXPECT_EQ(j.items[0].causes[0].files, std::vector<std::string>{"y.txt"});
  EXPECT_EQ(j.items[0].causes[1].files, std::vector<std::string>{"x.txt"});
  EXPECT_EQ(j.items[1].causes, std::vector<core::Cause>{old_cause});  // a config item keeps its own
  // The report names them.
  const std::string report = core::write_red_report(core::ReportedWork{"fix", "feat", "main", {j.items[0]}}, "h");
  EXPECT_NE(report.find("Why `main` changed (since this head was last green"), std::string::npos);

  // A base that is no ancestor (the target was rewritten): nothing changes.
  repo.git({"checkout", "-q", "-b", "other", p});
  // This commit is a child of p beside x, so it isn't in the history of t. Its verdict is green
  // and for the right head, which leaves ancestry as the only reason to find no causes.
  repo.write("z.txt", "z\n");
  const std::string z = repo.commit("Rewritten");
  Judgement k;
  k.head = "h1";
  k.to_sha = t;
  k.items = {item_with("boom")};
  std::vector<MoveVerdict> rewritten{green_at(z, 10)};
  attach_target_causes(repo.dir(), "feat", k, [&] { return Result<std::vector<MoveVerdict>>(rewritten); });
  EXPECT_TRUE(k.items[0].causes.empty());
  // No verdict of the same head: nothing either.
  std::vector<MoveVerdict> other_head{green_at(p, 1)};
  // The base p is an ancestor of t here, so only the differing head rules it out.
  other_head[0].head = "h2";
  attach_target_causes(repo.dir(), "feat", k, [&] { return Result<std::vector<MoveVerdict>>(other_head); });
  EXPECT_TRUE(k.items[0].causes.empty());
}

class StatusForge final : public testing::StubForge {
 public:
  Status set_status(std::string_view repo, std::string_view sha, forge::StatusState state,
                    std::string_view description, const std::optional<std::string>&) override {
    // Recorded before the refusal is returned, so a refused post still counts as an attempt.
    posted.push_back(fmt::format("{} {} {} {}", repo, sha, forge::status_word(state), description));
    if (refuse) return fail("422 refused");
    return ok();
  }
  // Whatever repo is asked for, the one open change is number 7 with head beef; any other head has
  // no change.
  Result<std::vector<forge::ForgeChange>> list_open_changes(std::string_view) override {
    if (unlisted) return fail("503 unavailable");
    forge::ForgeChange c;
    c.number = 7;
    c.head_sha = "beef";
    return std::vector<forge::ForgeChange>{c};
  }
  std::vector<std::string> posted;
  bool refuse = false;
  bool unlisted = false;
};

TEST(EarlyRed, PostsOnlyWhenWantedAndSaysWhere) {
  const auto home = halvorix::testing::make_temp_dir("hx-early");
  auto forge = std::make_shared<StatusForge>();
  // The connector hands out the same stub each time, so the test can read what the service posted
  // through its own pointer.
  auto service = std::make_shared<TenantService>(
      *seam::parse_tenant_id("acme"), home, std::make_shared<store::DiskStore>(home / "data"),
      [forge](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
        return ForgeConnection{forge, {}};
      });
  EarlyRedEnv env{.early_reds = true, .from = "feat", .on = "main@0123456789"};
  env.repo.repo = "acme/app";
  // No open change has the head c0ffee, so the log hint names the repo instead.
  early_red_status(*service, env, "c0ffee", "test", {"size/arm"}, "");
  ASSERT_EQ(forge->posted.size(), 1u);
  EXPECT_EQ(forge->posted[0],
            "acme/app c0ffee failure red: test (size/arm); on main@0123456789 \u00b7 logs: halvorix call log --repo acme/app");

  // Each of the three copies differs from the working env in one field, so each field alone must
  // stop the post and the count stays at 1.
  EarlyRedEnv shadow = env;
  shadow.repo.shadow = true;
  early_red_status(*service, shadow, "c0ffee", "test", {}, "");
  EarlyRedEnv pinned = env;
  pinned.fixed_target = true;
  early_red_status(*service, pinned, "c0ffee", "test", {}, "");
  EarlyRedEnv unwanted = env;
  unwanted.early_reds = false;
  early_red_status(*service, unwanted, "c0ffee", "test", {}, "");
  EXPECT_EQ(forge->posted.size(), 1u);

  forge->refuse = true;  // silent
  // The hook already holds the service and env; the caller adds only the details of the red. With
  // no failed names the parentheses after the check are left out.
  early_red_hook(*service, env)("beef", "lint", {}, "");
  ASSERT_EQ(forge->posted.size(), 2u);
  // The head of an open change: its logs are named by the change.
  EXPECT_EQ(forge->posted[1],
            "acme/app beef failure red: lint; on main@0123456789 \u00b7 logs: halvorix call log --change 7");
  // Open changes that cannot be listed: nothing is posted.
  forge->unlisted = true;
  // Since the stub records even refused posts, an unchanged count shows that no status was
  // attempted at all.
  early_red_hook(*service, env)("beef", "lint", {}, "");
  EXPECT_EQ(forge->posted.size(), 2u);

  // The size is in bytes: 139 kept and 3 for the ending make 142, though the check's name alone
  // has 200.
  EXPECT_EQ(early_red_description(std::string(200, 'c'), {}, "", 7, "acme/app").size(), 139u + 3u);
  // The service's store lies under home, so the service is let go before the directory is removed.
  service.reset();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace halvorix::daemon
