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
  for (const json& r : *all) seen.push_back(r["to"].get<std::string>() + " " + r["event"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"dev manual", "main nightly", "main push", "main tag v*"}));
  // Nothing stored yet is an empty list, not an error.
  auto none = list_event_runs(ts, "triggers/runs/other/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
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
