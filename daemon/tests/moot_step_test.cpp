// The moot step in a repo's pass, against the fake GitHub and real git: a
// change whose head another change's head contains is superseded by it (not
// judged on its own, its status naming the superseder), and is released with
// a status saying why once its superseder closes; a change with no file set
// is in no carries pair; a paused repo loses its moot records.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/core.h>

#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/train/carried_changes.hpp"
#include "daemon/service/train/carries.hpp"
#include "daemon/service/pass/plans_step.hpp"
#include "daemon/service/train/moot_step.hpp"
#include "repo_pass_fixture.hpp"
#include "store/series.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon::moot_step_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

class MootStepTest : public RepoPassFixture {
 protected:
  MoveView move_of(const std::string& from) { return stored_move("acme/app", from).value(); }
  std::string last_status(const std::string& sha) {
    auto all = gh.statuses("acme/app", sha);
    return all.empty() ? std::string() : all.back().description;
  }
};

TEST_F(MootStepTest, AChangeAnotherContainsIsSupersededUntilItCloses) {
  add_repo("acme/app");
  const std::string base_head = push_branch("acme/app", "base-work");
  const std::string top_head = push_branch("acme/app", "top-work", "", "base-work");
  const uint64_t inner = open_pull("acme/app", "base-work");
  const uint64_t outer = open_pull("acme/app", "top-work");
  // lint takes a little over 2 minutes: the verdict saves 3 check minutes.
  ASSERT_TRUE(store::record_duration(ts(), hashed_run_key("acme/app", "main", "lint"), 125.5).has_value());
  start();

  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const std::string reason =
      fmt::format("superseded by #{}: its head contains this one; tested and merged with it", outer);
  MoveView m = move_of("base-work");
  EXPECT_EQ(m.state, "superseded");
  EXPECT_EQ(m.why, reason);
  EXPECT_EQ(last_status(base_head), reason);
  auto record = moot_record_for(*service, "acme/app", "base-work", base_head);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->number, inner);
  EXPECT_EQ(record->by, outer);
  EXPECT_EQ(record->how, "contains");
  EXPECT_EQ(record->saved_minutes, 3u);
  EXPECT_NE(move_of("top-work").state, "superseded");
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "top-work", top_head).has_value());

  // The superseder closes: the change is released and judged on its own.
  ASSERT_TRUE(forge->close_change("acme/app", outer, "not now").has_value());
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "base-work", base_head).has_value());
  const std::string note = fmt::format("released from #{}: it is closed", outer);
  EXPECT_EQ(released_note_for(*service, "acme/app", "base-work", base_head), std::optional<std::string>(note));
  // Its own judging says its head's status now.
  EXPECT_NE(last_status(base_head), reason);
  EXPECT_NE(move_of("base-work").state, "superseded");
}

// A moot change's running check that its superseder still needs, as the
// superseder stands merged onto the tip, runs out for it; its other checks
// are cut.
TEST_F(MootStepTest, AMootChangesCheckItsSupersederNeedsRunsOutForIt) {
  add_repo("acme/app");
  Remote& r = remotes.at("acme/app");
  auto push = [&](const std::string& branch) {
    r.work.git({"checkout", "-q", "-B", branch, "main"});
    const std::string head = r.work.commit_files({{"c.txt", std::string("same\n")}}, "work on " + branch);
    r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/" + branch});
    r.work.git({"checkout", "-q", "main"});
    gh.set_branch("acme/app", branch, head);
    return head;
  };
  push("twin1");
  const std::string twin2 = push("twin2");
  open_pull("acme/app", "twin1");
  const uint64_t by = open_pull("acme/app", "twin2");
  // The superseder's key of `lint`: twin2 holds main, so it is its own merge.
  const std::string tip = r.work.rev("main");
  auto file = load_branch_file_at(r.work.dir(), "twin2", "acme/app", twin2, "main", config::Event::move());
  ASSERT_TRUE(file) << file.error().to_string();
  auto keys = check_keys_and_results(r.work.dir(), twin2, ts(), file->file, tip);
  ASSERT_TRUE(keys && keys->contains("lint"));
  auto job = [&](uint64_t id, const std::string& check, const std::string& key) {
    JobEntry j;
    j.run_id = id;
    j.repo = "acme/app";
    j.move = "twin1";
    JobCheck c;
    c.name = check;
    c.check_key = key;
    j.checks.push_back(std::move(c));
    service->jobs.lock()->emplace(id, std::move(j));
  };
  start();
  job(1, "lint", keys->at("lint").key);
  job(2, "docs", "another key");

  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  auto record = moot_record_for(*service, "acme/app", "twin1", r.work.rev("twin1"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->by, by);
  EXPECT_EQ(record->killed, std::vector<std::string>{"twin1 run 2"});
  const JobEntry going = service->jobs.lock()->at(1);
  EXPECT_FALSE(going.cancel.is_cancelled());
  EXPECT_TRUE(going.checks.front().still_needed);
  EXPECT_STREQ(going.word, "moot");
  EXPECT_EQ(going.carrier.first, fmt::format("#{} {}", by, twin2));
  EXPECT_EQ(going.carrier.second, fmt::format("{} onto {}", twin2, tip));
  EXPECT_TRUE(service->jobs.lock()->at(2).cancel.is_cancelled());
}

// Changes off main whose file sets nest: the one whose head already holds
// every change of another supersedes it ("carries"); of two that carry each
// other the greater number does; a change labelled `hold` is not carried.
// The repo step's warm-up left each answer in the zazo store.
TEST_F(MootStepTest, AChangeAnotherCarriesIsSupersededByIt) {
  add_repo("acme/app");
  Remote& r = remotes.at("acme/app");
  auto push = [&](const std::string& branch, const std::map<std::string, std::optional<std::string>>& files) {
    r.work.git({"checkout", "-q", "-B", branch, "main"});
    const std::string head = r.work.commit_files(files, "work on " + branch);
    r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/" + branch});
    r.work.git({"checkout", "-q", "main"});
    gh.set_branch("acme/app", branch, head);
    return head;
  };
  auto open = [&](const std::string& branch, std::vector<std::string> labels = {}) {
    testing::FakePull p;
    p.title = "work on " + branch;
    p.head = branch;
    p.base = "main";
    p.labels = std::move(labels);
    return gh.add_pull("acme/app", p);
  };
  const std::string wide = push("wide", {{"a.txt", std::string("own\n")}, {"b.txt", std::string("shared\n")}});
  const std::string narrow = push("narrow", {{"b.txt", std::string("shared\n")}});
  const std::string twin1 = push("twin1", {{"c.txt", std::string("same\n")}});
  const std::string twin2 = push("twin2", {{"c.txt", std::string("same\n")}});
  const std::string held = push("held", {{"d.txt", std::string("kept\n")}});
  push("holder", {{"d.txt", std::string("kept\n")}, {"e.txt", std::string("more\n")}});
  const uint64_t n_narrow = open("narrow");  // the smaller number: carried all the same
  const uint64_t n_wide = open("wide");
  open("twin1");
  const uint64_t n_twin2 = open("twin2");
  open("held", {"hold"});
  open("holder");
  start();

  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  auto record = moot_record_for(*service, "acme/app", "narrow", narrow);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->number, n_narrow);
  EXPECT_EQ(record->by, n_wide);
  EXPECT_EQ(record->how, "carries");
  EXPECT_EQ(last_status(narrow),
            fmt::format("superseded by #{}: it carries every change of this one; tested and merged with it", n_wide));
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "wide", wide).has_value());
  auto twin = moot_record_for(*service, "acme/app", "twin1", twin1);
  ASSERT_TRUE(twin.has_value());
  EXPECT_EQ(twin->by, n_twin2);
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "twin2", twin2).has_value());
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "held", held).has_value());

  const std::string tip = r.work.rev("main");
  const auto mirror = repo_mirror_path(*service, "acme/app");
  EXPECT_EQ(zazo::lookup_output(service->plans.zazo_store, ts(), plans_repo("acme/app"), mirror,
                                {"carries", tip, wide, narrow}),
            std::optional<std::string>("true"));
  EXPECT_EQ(zazo::lookup_output(service->plans.zazo_store, ts(), plans_repo("acme/app"), mirror,
                                {"carries", tip, twin2, twin1}),
            std::optional<std::string>("true"));

  // The pairs the step's warm-up found are taken for the same changes on the
  // same roots and tips only: a moved tip, or another list, is asked again.
  const std::vector<OpenChange> changes = listed_changes_of(*service, "acme/app");
  std::vector<std::string> roots;
  std::vector<std::optional<std::string>> tips;
  for (const OpenChange& c : changes) {
    roots.push_back(stack_target_branch(c, changes, {"main"}));
    tips.emplace_back(tip);
  }
  const auto found = carries_candidates(*service, repo("acme/app"), mirror, changes, roots, tips);
  ASSERT_FALSE(found.empty());
  // The file sets come from what the zazo store remembers under their keys:
  // with the mirror away, git answers nothing, and the pairs stand.
  {
    const std::filesystem::path away = mirror.string() + ".away";
    std::filesystem::rename(mirror, away);
    const auto remembered = carries_candidates(*service, repo("acme/app"), mirror, changes, roots, tips);
    std::filesystem::rename(away, mirror);
    EXPECT_EQ(remembered, found);
  }
  const CarriesAsked asked{&changes, roots, tips, {{0, 0}}};
  using Pairs = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(carries_candidates_of(*service, repo("acme/app"), mirror, changes, roots, tips, &asked), (Pairs{{0, 0}}));
  const std::vector<OpenChange> copied = changes;
  EXPECT_EQ(carries_candidates_of(*service, repo("acme/app"), mirror, copied, roots, tips, &asked), found);
  std::vector<std::optional<std::string>> moved = tips;
  moved.back() = wide;
  EXPECT_EQ(carries_candidates_of(*service, repo("acme/app"), mirror, changes, roots, moved, &asked),
            carries_candidates(*service, repo("acme/app"), mirror, changes, roots, moved));
}

// The file sets behind the carries pairs: a change that is a draft, comes
// from a fork, has no head commit or no root tip gets none, and so is in no
// pair whatever its files.
TEST_F(MootStepTest, ChangesWithoutAFileSetAreInNoCarriesPair) {
  add_repo("acme/app");
  push_branch("acme/app", "wide", "shared.txt");
  push_branch("acme/app", "narrow", "shared.txt");
  open_pull("acme/app", "wide");
  open_pull("acme/app", "narrow");
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const auto mirror = repo_mirror_path(*service, "acme/app");
  const std::string tip = remotes.at("acme/app").work.rev("main");
  const std::vector<OpenChange> listed = listed_changes_of(*service, "acme/app");
  ASSERT_EQ(listed.size(), 2u);
  using Pairs = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    const char* what;
    std::function<void(OpenChange&)> edit;  // made to the second change
    bool second_tip;
    Pairs want;
  };
  const Case cases[] = {
      {"both plain: each carries the other", [](OpenChange&) {}, true, {{0, 1}, {1, 0}}},
      {"a draft", [](OpenChange& c) { c.change.draft = true; }, true, {}},
      {"from a fork", [](OpenChange& c) { c.change.cross_repo = true; }, true, {}},
      {"no head commit", [](OpenChange& c) { c.change.head_sha.clear(); }, true, {}},
      {"no tip for its root", [](OpenChange&) {}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<OpenChange> changes = listed;
    c.edit(changes[1]);
    const std::vector<std::string> roots = {"main", "main"};
    std::vector<std::optional<std::string>> tips = {tip, tip};
    if (!c.second_tip) tips[1].reset();
    Pairs got = carries_candidates(*service, repo("acme/app"), mirror, changes, roots, tips);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(MootStepTest, APausedRepoLosesItsMootRecords) {
  add_repo("acme/app");
  const std::string base_head = push_branch("acme/app", "base-work");
  push_branch("acme/app", "top-work", "", "base-work");
  open_pull("acme/app", "base-work");
  open_pull("acme/app", "top-work");
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  ASSERT_TRUE(moot_record_for(*service, "acme/app", "base-work", base_head).has_value());
  Repo paused = repo("acme/app");
  paused.paused = true;
  ASSERT_TRUE(save_repo(ts(), paused, std::nullopt).has_value());
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_FALSE(moot_record_for(*service, "acme/app", "base-work", base_head).has_value());
}

}  // namespace halvorix::daemon::moot_step_test
