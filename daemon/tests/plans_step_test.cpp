// The plans step of a repo pass against the fake GitHub and real git: the
// repo's changes are planned into the zazo store and its journal, the
// wanted list's branches of a repo on its config branch are warmed, a repo
// in shadow plans nothing, and a view journaled but not yet saved in the
// moves file comes back with the next daemon.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "repo_pass_fixture.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon::plans_step_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

class PlansStepTest : public RepoPassFixture {
 protected:
  std::filesystem::path mirror() { return home / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git"); }
  std::optional<zazo::Planned> zazo_of(const std::string& branch) {
    return zazo::lookup_zazo(service->plans.zazo_store, ts(), plans_repo("acme/app"), mirror(), branch);
  }
  bool ran(const std::string& text) {
    auto runs = zazo::recent_zazo_runs(service->plans.zazo_store);
    return std::find(runs.begin(), runs.end(), text) != runs.end();
  }
  void edit_repo(const std::function<void(Repo&)>& edit) {
    Repo r = repo("acme/app");
    edit(r);
    ASSERT_TRUE(save_repo(ts(), r, std::nullopt).has_value());
  }
};

TEST_F(PlansStepTest, APassPlansTheChangesIntoTheJournal) {
  Remote& r = add_repo("acme/app");
  const std::string head = push_branch("acme/app", "fix");
  open_pull("acme/app", "fix");
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);

  auto planned = zazo_of("fix");
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->head, head);
  EXPECT_EQ(planned->onto, r.work.rev("main"));
  // The pass saved its moves file, so the journal keeps the plans and no views.
  const std::string journal = read_key("zazo/acme__app.jsonl");
  EXPECT_NE(journal.find("{\"k\":\"zazo\",\"from\":\"fix\""), std::string::npos) << journal;
  EXPECT_EQ(journal.find("\"k\":\"view\""), std::string::npos) << journal;
}

TEST_F(PlansStepTest, TheWantedListIsWarmedAndAShadowRepoPlansNothing) {
  Remote& r = add_repo("acme/app");
  push_branch("acme/app", "ci-config");
  const std::string feature = push_branch("acme/app", "feature");
  edit_repo([](Repo& repo) {
    repo.config = ConfigSource::branch;
    repo.config_branch = "ci-config";
  });
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "feature", true).has_value());
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_TRUE(ran(fmt::format("merge {} onto {}", feature, r.work.rev("main"))));

  push_branch("acme/app", "fix");
  open_pull("acme/app", "fix");
  edit_repo([](Repo& repo) { repo.shadow = true; });
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(zazo_of("fix"), std::nullopt);
}

TEST_F(PlansStepTest, AJournaledViewComesBackWithTheNextDaemon) {
  add_repo("acme/app");
  MoveView view;
  view.repo = "acme/app";
  view.from = "fix";
  view.to = "main";
  view.state = "queued";
  view.why = "in line";
  ASSERT_TRUE(seam::store_append(ts(), "zazo/acme__app.jsonl",
                                 zazo::write_fact_event(zazo::ViewEvent{zazo::RawJson{move_view_json(view)}}))
                  .has_value());
  start();
  auto moves = service->moves.lock();
  ASSERT_TRUE(moves->contains("acme/app"));
  ASSERT_EQ(moves->at("acme/app").size(), 1u);
  EXPECT_EQ(moves->at("acme/app")[0].why, "in line");
}

}  // namespace halvorix::daemon::plans_step_test
