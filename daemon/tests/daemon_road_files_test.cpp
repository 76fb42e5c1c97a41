// The built `halvorix daemon` and the files it keeps: what it makes of the
// files an earlier daemon left, and of files cut or garbled under it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/tests/daemon_road_fixture.hpp"

namespace halvorix::daemon::daemon_road_test {

// A moves file an earlier daemon wrote holds each action as its debug text:
// it reads (nothing is reported unreadable) and the pass writes the actions
// in their record form.
TEST_F(DaemonRoadTest, StoredMovesHoldTheirActionsInRecordFormAndEarlierFilesStillRead) {
  add_repo("acme/app");
  const std::string head = push("acme/app", "feature");
  gh.add_pull("acme/app", pull_of("Feature", "feature", head));
  const std::string earlier =
      R"([{"repo":"acme/app","from":"feature","to":"main","head":")" + head +
      R"(","change":1,"url":null,"state":"waiting","why":"w","actions":["Status { sha: \")" + head +
      R"(\", description: \"waiting for a machine; on main@0123456789\", status: Pending }","Judge { commit: \")" +
      head + R"(\" }"],"as_of":5,"wait":null,"batch":null,"eta":null}])";
  put(moves_path("acme/app"), earlier);

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto record_form = [&] {
    auto move = move_of("acme/app", "feature");
    if (!move || move->value("as_of", 0) == 5 || !(*move)["actions"].is_array() || (*move)["actions"].empty())
      return false;
    for (const json& a : (*move)["actions"])
      if (!(a == "Open" || (a.is_object() && a.size() == 1))) return false;
    return true;
  };
  ASSERT_TRUE(eventually(*daemon, record_form)) << daemon->err() << slurp(moves_path("acme/app"));
  bool judged = false;
  const json move = *move_of("acme/app", "feature");
  for (const json& a : move["actions"])
    judged = judged || (a.contains("Judge") && a["Judge"]["commit"].is_string());
  EXPECT_TRUE(judged) << slurp(moves_path("acme/app"));
  EXPECT_EQ(daemon->err().find("unreadable"), std::string::npos) << daemon->err();
}

}  // namespace halvorix::daemon::daemon_road_test
