// The last runs of the branch files' events: their listing and the words
// that keep a move from merging while a red, blocking run stands on its
// target.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/judging/event_runs.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::event_runs_test {

using json = nlohmann::json;

class EventRunsTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"hx-event-runs"};
  std::shared_ptr<seam::Store> store = std::make_shared<store::DiskStore>(dir.path() / "store");
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), store};

  void put(const std::string& name, const json& run) {
    ASSERT_TRUE(seam::store_write(ts, event_runs_prefix(run.value("repo", ""), run.value("to", "")) + name,
                                  run.dump()));
  }
  static json run(std::string event, std::string state, bool blocks, std::vector<std::string> reds,
                  std::string to = "main") {
    return json{{"repo", "acme/app"}, {"file", "default"}, {"to", to},         {"event", event}, {"sha", "abc"},
                {"state", state},     {"blocks", blocks},  {"checks", json::array()}, {"reds", reds}};
  }
};

TEST_F(EventRunsTest, KeysAndListingOrder) {
  EXPECT_EQ(event_runs_prefix("acme/app", "rel/1.x"), "triggers/runs/acme_app/rel_1.x/");
  // Stored so that the listing gives them out of event order.
  put("a.json", run("tag v*", "green", false, {}));
  put("b.json", run("nightly", "red", true, {"build"}));
  put("c.json", run("push", "green", false, {}));
  put("d.json", run("manual", "green", false, {}, "dev"));
  ASSERT_TRUE(seam::store_write(ts, "triggers/runs/acme_app/main/e.json", "not json"));
  ASSERT_TRUE(seam::store_write(ts, "triggers/runs/acme_app/main/f.json", R"({"repo":"acme/app","to":7})"));
  auto all = list_event_runs(ts, kEventRunsPrefix);
  ASSERT_TRUE(all) << all.error().to_string();
  std::vector<std::string> seen;
  for (const EventRun& r : *all) seen.push_back(r.to + " " + r.event);
  EXPECT_EQ(seen, (std::vector<std::string>{"dev manual", "main nightly", "main push", "main tag v*"}));
  // Nothing stored yet is an empty list, not an error.
  auto none = list_event_runs(ts, "triggers/runs/other/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Records kept by earlier versions lack fields, or wrote some in other
// forms: they still read, the missing and unreadable fields taking their
// defaults, and the `events` op answers them whole.
TEST_F(EventRunsTest, RecordsOfEarlierFormsReadWithTheirDefaults) {
  put("old.json", json{{"repo", "acme/app"}, {"to", "main"}, {"event", "push"}, {"state", "red"}, {"blocks", true},
                       {"reds", {"unit"}}});
  put("odd.json", json{{"repo", "acme/app"},
                       {"to", "main"},
                       {"event", "tag v*"},
                       {"state", "green"},
                       {"file", 3},
                       {"at", 1.5},
                       {"secs", -2},
                       {"checks", json::array({json::array({"unit", "green"}), json::array({"lint"}), "x"})}});
  auto all = list_event_runs(ts, kEventRunsPrefix);
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  const EventRun& old = (*all)[0];
  EXPECT_EQ(old.event, "push");
  EXPECT_EQ(old.file, "");
  EXPECT_EQ(old.sha, "");
  EXPECT_TRUE(old.checks.empty());
  EXPECT_EQ(old.at, 0u);
  EXPECT_EQ(old.reds, std::vector<std::string>{"unit"});
  const EventRun& odd = (*all)[1];
  EXPECT_EQ(odd.file, "");
  EXPECT_EQ(odd.at, 0u);
  EXPECT_EQ(odd.secs, 0u);
  EXPECT_EQ(odd.checks, (std::vector<std::pair<std::string, std::string>>{{"unit", "green"}}));
  EXPECT_EQ(event_run_json(old),
            json::parse(R"({"repo":"acme/app","file":"","to":"main","event":"push","sha":"","state":"red",)"
                        R"("blocks":true,"checks":[],"reds":["unit"],"why":"","backend":"","at":0,"secs":0})"));
  // The old record still blocks moves into main that do not fix it.
  EXPECT_EQ(event_block_text(ts, "acme/app", "main", std::nullopt),
            "blocked: `push` fails on main (unit); PRs merge once it passes again, or at once if they fix it");
}

TEST_F(EventRunsTest, RedBlockingRunsBlockMovesThatDoNotFixThem) {
  put("n.json", run("nightly", "red", true, {"build", "lint"}));
  put("p.json", run("push", "red", false, {"unit"}));   // does not block
  put("t.json", run("tag v*", "green", true, {}));      // not red
  const std::string blocked =
      "blocked: `nightly` fails on main (build, lint); PRs merge once it passes again, or at once if they fix it";
  using O = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::optional<MoveOutcomes> outcomes;
    bool blocks;
  } cases[] = {
      {std::nullopt, true},
      {MoveOutcomes{O{{"build", "green"}, {"lint", "red"}}, true}, true},
      {MoveOutcomes{O{{"build", "green"}, {"lint", "reused"}}, true}, false},
      {MoveOutcomes{O{{"build", "green"}, {"lint", "green"}}, false}, true},  // not all there yet
      {MoveOutcomes{O{{"build", "green"}}, true}, true},                     // lint not run
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto text = event_block_text(ts, "acme/app", "main", cases[i].outcomes);
    if (cases[i].blocks) EXPECT_EQ(text, blocked) << i;
    else EXPECT_EQ(text, std::nullopt) << i;
  }
  // Another target, or another repo, is not blocked by main's run.
  EXPECT_EQ(event_block_text(ts, "acme/app", "dev", std::nullopt), std::nullopt);
  EXPECT_EQ(event_block_text(ts, "acme/web", "main", std::nullopt), std::nullopt);
}

TEST_F(EventRunsTest, ARedRunWithoutRedChecksBlocksEveryMove) {
  put("s.json", run("schedule 0 3 * * *", "red", true, {}));
  const MoveOutcomes all_green{{{"build", "green"}}, true};
  EXPECT_EQ(event_block_text(ts, "acme/app", "main", all_green),
            "blocked: `schedule 0 3 * * *` fails on main (); PRs merge once it passes again, or at once if they "
            "fix it");
}

// A store whose reads fail: one record that cannot be read fails the list.
class UnreadableStore final : public seam::Store {
 public:
  Result<std::optional<seam::Bytes>> read(std::string_view) override { return fail("Permission denied"); }
  Status write(std::string_view, std::string_view) override { return ok(); }
  Status append(std::string_view, std::string_view) override { return ok(); }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    return std::vector<std::string>{std::string(prefix) + "a.json"};
  }
  Status remove(std::string_view) override { return ok(); }
  Result<bool> exists(std::string_view) override { return false; }
};

TEST(EventRunsRead, AnUnreadableRunFailsTheListAndBlocksWithItsOwnWords) {
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<UnreadableStore>()};
  EXPECT_FALSE(list_event_runs(ts, kEventRunsPrefix));
  auto text = event_block_text(ts, "acme/app", "main", std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("blocked: the event results of main could not be read (")) << *text;
  EXPECT_NE(text->find("Permission denied"), std::string::npos) << *text;
  EXPECT_TRUE(text->ends_with("); moves land once they can")) << *text;
}

}  // namespace halvorix::daemon::event_runs_test
