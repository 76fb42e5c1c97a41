// A repo watched in shadow mode through the running daemon, beside another
// CI whose check runs the fake GitHub answers: an open change's head is
// judged here once the other CI has finished, its result is kept and its
// agreement with the other CI written and shown by `halvorix call shadow`;
// and a merged change queued by `halvorix call shadow_replay` is judged
// again at its head and base and compared (source "replay").

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "core/clock.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/host_cli.hpp"
#include "testing/fake_forge_kit.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class ShadowRoadTest : public CheckJobsRoadTest {
 protected:
  void shadow_repo() {
    add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
    auto found = find_repo(ts(), "acme/app");
    ASSERT_TRUE(found && *found);
    Repo r = **found;
    r.shadow = true;
    r.theirs = {"other-ci"};
    ASSERT_TRUE(save_repo(ts(), r, std::nullopt));
  }
  void other_ci(const std::string& head, const std::string& conclusion) {
    testing::FakeCheckRun run;
    run.name = "other-ci";
    run.conclusion = conclusion;
    gh.add_check_run("acme/app", head, run);
  }
  std::filesystem::path shadow_file(const std::string& family, const std::string& name) const {
    return home() / "store" / "t" / "acme" / "shadow" / family / "acme__app" / name;
  }
  std::optional<json> agreement(const std::string& head) const {
    auto text = base::read_file_if_exists(shadow_file("agree", head + ".json"));
    if (!text || !*text) return std::nullopt;
    auto parsed = json::parse(**text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
  std::filesystem::path mirror() const { return home() / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git"); }
  // The commit a ref of the repo's mirror names; empty when it names none.
  std::string mirror_rev(const std::string& ref) const {
    auto run = testing::run_git_in(mirror(), {"rev-parse", "--verify", "-q", ref});
    return run.ok() ? run.out : std::string();
  }
  std::string move_text(const std::string& from) const {
    auto m = move_of("acme/app", from);
    return m ? m->dump() : std::string("no move");
  }
  // `halvorix call …`'s answer, as the operator reads it.
  json call(const std::vector<std::string>& args) {
    std::vector<std::string> full{"call", "--tenant", "acme"};
    full.insert(full.end(), args.begin(), args.end());
    const auto done = testing_cli::host_cli(home(), full);
    EXPECT_TRUE(done.success()) << done.err << done.out;
    auto parsed = json::parse(done.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << done.out;
    return parsed;
  }
};

TEST_F(ShadowRoadTest, AShadowHeadsOtherCiResultIsRecordedAndItsAgreementShown) {
  backends(1);
  shadow_repo();
  const std::string head = open_pull("acme/app", "feature");
  // The other CI found the head red; this install's lint passes.
  other_ci(head, "failure");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return agreement(head).has_value(); }, 90s))
      << move_text("feature") << daemon->err();
  EXPECT_EQ(slurp(shadow_file("theirs", head + ".json")), R"([false,["other-ci"]])");
  const json a = *agreement(head);
  EXPECT_EQ(a["ours"], true);
  EXPECT_EQ(a["theirs"], false);
  EXPECT_EQ(a["their_reds"], json::array({"other-ci"}));
  EXPECT_EQ(a["number"], 1);
  EXPECT_FALSE(a.contains("source"));
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("why", "") == "compared: ours green, theirs red";
  })) << move_text("feature");
  EXPECT_EQ(ci_state("acme/app", head), std::nullopt) << "a shadow repo posts no status";

  json shown = call({"shadow", "--repo", "acme/app"});
  EXPECT_EQ(shown["compared"], 1) << shown.dump();
  EXPECT_EQ(shown["agree"], 0);
  EXPECT_EQ(shown["unexplained"], 1);
  ASSERT_EQ(shown["comparisons"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["comparisons"][0]["head"], head);

  // A change merged yesterday, at the head and base it was paired at.
  // Its branch is gone; the forge keeps its head under the change's own ref.
  const std::string paired = bare->rev("main");
  work->checkout("main");
  work->branch("earlier", "main");
  work->checkout("earlier");
  const std::string merged_head = work->commit_files({{"earlier.txt", std::string("earlier\n")}}, "earlier");
  work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/pull/2/head"});
  work->checkout("main");
  testing::FakePull pull;
  pull.title = "earlier";
  pull.head = "earlier";
  pull.head_sha = merged_head;
  pull.base_sha = paired;
  pull.state = "closed";
  pull.merged = true;
  pull.merged_at = pull.updated_at = testing::fake_kit::time_text(core::now_unix_secs() - 86400);
  ASSERT_EQ(gh.add_pull("acme/app", pull), 2u);
  other_ci(merged_head, "success");
  // Two more merged beside it: one the other CI never checked, and one whose
  // head the forge no longer keeps.
  work->checkout("earlier");
  const std::string unchecked = work->commit_files({{"unchecked.txt", std::string("u\n")}}, "unchecked");
  work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/pull/3/head"});
  const std::string vanished = work->commit_files({{"vanished.txt", std::string("v\n")}}, "vanished");
  work->checkout("main");
  pull.title = pull.head = "unchecked";
  pull.head_sha = unchecked;
  ASSERT_EQ(gh.add_pull("acme/app", pull), 3u);
  pull.title = pull.head = "vanished";
  pull.head_sha = vanished;
  ASSERT_EQ(gh.add_pull("acme/app", pull), 4u);
  other_ci(vanished, "success");
  json queued = call({"shadow_replay", "--repo", "acme/app", "--days", "3"});
  EXPECT_EQ(queued, (json{{"merged", 3}, {"queued", 1}, {"already_compared", 0}, {"no_verdict_of_theirs", 1},
                          {"head_or_base_gone", 1}}));
  for (const char* skipped : {"3", "4"})
    EXPECT_EQ(mirror_rev(std::string("refs/halvorix/pr/") + skipped), "") << skipped;
  // The replay ends in order: its agreement written, the replay dropped, then
  // the change's own ref (its head was fetched into the mirror under it for
  // its judging) deleted.
  ASSERT_TRUE(eventually(
      *daemon,
      [&] {
        return agreement(merged_head).has_value() && !std::filesystem::exists(shadow_file("replay", "2.json")) &&
               mirror_rev("refs/halvorix/pr/2").empty();
      },
      90s))
      << daemon->err();
  const json replayed = *agreement(merged_head);
  EXPECT_EQ(replayed["source"], "replay");
  EXPECT_EQ(replayed["ours"], true);
  EXPECT_EQ(replayed["theirs"], true);
  EXPECT_TRUE(testing::run_git_in(mirror(), {"cat-file", "-e", merged_head + "^{commit}"}).ok());
  shown = call({"shadow", "--repo", "acme/app"});
  EXPECT_EQ(shown["compared"], 2) << shown.dump();
  EXPECT_EQ(shown["replay"]["compared"], 1);
  EXPECT_EQ(shown["replay"]["code_agree"], 1);
  // Compared already: a second ask queues nothing.
  queued = call({"shadow_replay", "--repo", "acme/app", "--days", "3"});
  EXPECT_EQ(queued, (json{{"merged", 3}, {"queued", 0}, {"already_compared", 1}, {"no_verdict_of_theirs", 1},
                          {"head_or_base_gone", 1}}));
}

}  // namespace halvorix::daemon::check_jobs_road_test
