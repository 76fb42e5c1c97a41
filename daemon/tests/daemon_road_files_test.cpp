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

namespace halvorix::daemon::daemon_road_test {

// Files cut or garbled while the daemon was down (a crash in a write, a bad
// disk, a hand edit): each is said once, naming it, its bytes are kept aside
// under state/unreadable/, and it is rebuilt or left for its owner; no file
// is written over with defaults unseen.
TEST_F(DaemonRoadTest, AKeptFileThatDoesNotReadIsKeptAsideReportedOnceAndRebuiltOrLeft) {
  add_repo("acme/app");
  const std::string head = push("acme/app", "feature");
  gh.add_pull("acme/app", pull_of("Feature", "feature", head));
  const auto data = home() / "store" / "t" / "acme";
  auto budget_file = [&](const std::string& name) -> std::filesystem::path {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home() / "etags" / "acme", ec))
      if (e.path().filename().string().starts_with("api-")) return e.path() / name;
    return {};
  };
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    ASSERT_TRUE(eventually(*daemon, [&] {
      return slurp(data / "state" / "kept" / "arrived.json").find("feature") != std::string::npos &&
             std::filesystem::exists(data / "seen" / "acme__app" / (head + ".txt")) &&
             std::filesystem::exists(data / "watch" / "listed" / "acme_app.json") &&
             std::filesystem::exists(budget_file("ledger.json"));
    })) << daemon->err();
    daemon->kill_now();
  }

  struct Case {
    std::filesystem::path file;
    std::string bytes;  // what the file is left holding
    std::string said;   // the start of its report
    std::filesystem::path aside;
    bool rebuilt;  // written again (else left as it is)
  };
  auto cut = [&](const std::filesystem::path& p) {
    const std::string text = slurp(p);
    return text.substr(0, text.size() / 2);
  };
  const std::filesystem::path ledger = budget_file("ledger.json");
  const std::filesystem::path unreadable = data / "state" / "unreadable";
  std::vector<Case> cases = {
      {data / "state" / "kept" / "arrived.json", cut(data / "state" / "kept" / "arrived.json"),
       "heal acme FAILED: kept.unreadable state/kept/arrived.json: state/kept/arrived.json does not read, so the "
       "arrived table starts empty",
       unreadable / "kept" / "arrived.json", true},
      {data / "state" / "kept" / "held.json", "garbage",
       "heal acme FAILED: kept.unreadable state/kept/held.json: state/kept/held.json does not read",
       unreadable / "kept" / "held.json", true},
      {data / "watch" / "listed" / "acme_app.json", cut(data / "watch" / "listed" / "acme_app.json"),
       "heal acme FAILED: watch.unreadable acme/app: watch/listed/acme_app.json does not read",
       unreadable / "watch" / "listed" / "acme_app.json", true},
      {data / "seen" / "acme__app" / (head + ".txt"), "17x",
       "heal acme FAILED: seen.unreadable seen/acme__app/" + head + ".txt: seen/acme__app/" + head +
           ".txt does not read, so retention removes it",
       unreadable / "seen" / "acme__app" / (head + ".txt"), true},
      {data / "tenant.json", "{\"tenant\": \"ac", "heal acme FAILED: tenant.unreadable acme: tenant.json does not read",
       unreadable / "tenant.json", false},
      {home() / "install.json", cut(home() / "install.json"),
       "halvorix: " + (home() / "install.json").string() + " does not read",
       home() / "state" / "unreadable" / "install.json", true},
      {home() / "compute.json", "[\"acme\"]",
       "halvorix: " + (home() / "compute.json").string() +
           " does not read, so Halvorix compute is off for every tenant until it reads",
       home() / "state" / "unreadable" / "compute.json", false},
      {ledger, cut(ledger), "halvorix: " + ledger.string() + " does not read",
       home() / "state" / "unreadable" / ledger.lexically_relative(home()), true},
  };
  for (const Case& c : cases) put(c.file, c.bytes);

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  // The pass rebuilds what it keeps; the budget writes its files again after
  // its next calls.
  ASSERT_TRUE(eventually(*daemon, [&] {
    for (const Case& c : cases)
      if (c.rebuilt && slurp(c.file) == c.bytes) return false;
    return true;
  })) << daemon->err();
  daemon->drain();
  const std::string& err = daemon->err();
  for (const Case& c : cases) {
    const size_t first = err.find(c.said);
    EXPECT_NE(first, std::string::npos) << c.said << "\n" << err;
    EXPECT_EQ(err.find(c.said, first + 1), std::string::npos) << "said twice: " << c.said;
    // A tenant's file is kept in its store, a file of the home under the home.
    const std::string aside = c.said.starts_with("heal") ? c.aside.lexically_relative(data).string() : c.aside.string();
    EXPECT_NE(err.find(c.said.substr(0, c.said.find(" does not read")) + " does not read, so "), std::string::npos);
    EXPECT_NE(err.find("(its bytes are kept in " + aside + "): "), std::string::npos) << aside;
    EXPECT_EQ(slurp(c.aside), c.bytes) << c.aside;
    if (c.rebuilt) {
      EXPECT_TRUE(json::accept(slurp(c.file)) || c.file.extension() == ".txt") << c.file << ": " << slurp(c.file);
    } else {
      EXPECT_EQ(slurp(c.file), c.bytes) << c.file;
    }
  }
  // The rebuilt arrival of the open change and its first sighting are now.
  EXPECT_NE(slurp(data / "state" / "kept" / "arrived.json").find("feature"), std::string::npos);
  EXPECT_TRUE(daemon->running());
}

}  // namespace halvorix::daemon::daemon_road_test
