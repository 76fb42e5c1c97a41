// A move's sentence and the notes its job leaves, through the per-repo pass
// against the fake GitHub and real git: a note about disk goes in front of
// whatever the move says, any other note stays out of it.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/service.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon::move_notes_road_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

class MoveNotesRoadTest : public RepoPassFixture {
 protected:
  MoveView clash_after_pass() {
    EXPECT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    for (MoveView& m : stored_moves("acme/app"))
      if (m.from == "clash") return m;
    ADD_FAILURE() << "no move of clash";
    return {};
  }
  void note(const std::string& shown) {
    (*service->wait_notes.lock())[{"acme/app", "clash"}] = core::Waiting{shown, shown, {}};
  }
};

TEST_F(MoveNotesRoadTest, ANoteAboutDiskGoesInFrontOfAConflictsSentence) {
  add_repo("acme/app");
  Remote& r = remotes.at("acme/app");
  // "clash" edits README against a later change on main.
  push_branch("acme/app", "clash", "README");
  r.work.commit_files({{"README", std::string("main moved\n")}}, "main moves");
  r.work.git({"push", "-q", r.bare.dir().string(), "main"});
  gh.set_branch("acme/app", "main", r.work.rev("main"));
  open_pull("acme/app", "clash");
  start();

  const MoveView plain = clash_after_pass();
  ASSERT_EQ(plain.state, "conflict");
  ASSERT_FALSE(plain.why.empty());

  note("build1 ran short of disk");
  EXPECT_EQ(clash_after_pass().why, plain.why);
  note("disk of build1 is full: 2 GB free, 5 GB wanted");
  const MoveView noted = clash_after_pass();
  EXPECT_EQ(noted.state, "conflict");
  EXPECT_EQ(noted.why, "waiting: disk of build1 is full: 2 GB free, 5 GB wanted; " + plain.why);
}

}  // namespace halvorix::daemon::move_notes_road_test
