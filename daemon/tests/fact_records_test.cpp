// The engine's "live" fact: the supervisor's swap to this version when its
// update.json says so, the plain start of the engine otherwise. The "push"
// fact of a head the pass sees first, alone or after the forge's delivery.
// The tenant's autofix settings.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/autofix_settings.hpp"
#include "core/facts_log.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/booking/push_deliveries.hpp"
#include "service_fixture.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

TEST(EngineLiveFact, TheSwapToThisVersionOrThePlainStart) {
  testing::TempDir home("hx-live");
  auto write = [&](std::string text) { std::ofstream(home.path() / "update.json") << text; };
  auto plain = [](const core::Fact& f) { return f.id == "live:acme:1700000500" && f.actor == "engine"; };
  EXPECT_TRUE(plain(engine_live_fact(home.path(), "acme", "1.2.0", 1'700'000'500)));
  write(R"({"to":"1.2.0","live_at":1700000000,"from":"1.1.0","swap_secs":3,"commit":"abc"})");
  const core::Fact swap = engine_live_fact(home.path(), "acme", "1.2.0", 1'700'000'500);
  EXPECT_EQ(swap.id, "swap:1.2.0:1700000000");
  EXPECT_EQ(swap.at, 1'700'000'000u);
  EXPECT_EQ(swap.actor, "supervisor");
  EXPECT_EQ(swap.source, "update-json");
  EXPECT_EQ(swap.confidence, "recorded");
  EXPECT_EQ(swap.data, nlohmann::json({{"engine", "1.2.0"},
                                       {"from", "1.1.0"},
                                       {"swap_secs", 3},
                                       {"landed_at", nullptr},
                                       {"commit", "abc"},
                                       {"landed_to_live_secs", nullptr}}));
  for (const char* other : {R"({"to":"1.3.0","live_at":1700000000})",
                            R"({"to":"1.2.0","live_at":1700000000,"rolled_back":true})",
                            R"({"to":"1.2.0","live_at":-5})", "not json"}) {
    write(other);
    EXPECT_TRUE(plain(engine_live_fact(home.path(), "acme", "1.2.0", 1'700'000'500))) << other;
  }
}

class PushSeenTest : public service_test::ServiceTest {
 protected:
  std::vector<core::Fact> facts_of(std::string_view kind) {
    std::vector<core::Fact> out;
    const std::vector<std::string> days = core::list_fact_days(ts()).value();
    for (const std::string& day : days) {
      core::FactsDay facts = core::read_facts_day(ts(), day).value();
      for (core::Fact& f : facts.facts)
        if (f.kind == kind) out.push_back(std::move(f));
    }
    return out;
  }
};

TEST_F(PushSeenTest, APolledHeadIsOnePushFactWithItsTimesAndTouches) {
  auto repo = testing::GitRepo::init();
  repo.commit_files({{"a.txt", "1\n2\n"}, {"b.txt", "x\n"}}, "base");
  const std::string base = repo.rev();
  repo.commit_files({{"a.txt", "1\ntwo\n"}, {"b.txt", std::nullopt}}, "change");
  const std::string head = repo.rev();
  int built = 0;
  auto payload = [&] {
    ++built;
    return poll_push_data(repo.dir(), "feature/x", "main", base, head);
  };
  record_push_seen(ts(), "acme/app", "", head, 1'700'000'100, payload);  // no branch: nothing
  record_push_seen(ts(), "acme/app", "feature/x", head, 1'700'000'100, payload);
  record_push_seen(ts(), "acme/app", "feature/x", head, 1'700'000'200, payload);  // marked: nothing
  EXPECT_EQ(built, 1);
  EXPECT_EQ(seam::store_read(ts(), pushed_path("acme/app", "feature/x", head)).value(), "1700000100");
  const auto pushes = facts_of("push");
  ASSERT_EQ(pushes.size(), 1u);
  const core::Fact& f = pushes[0];
  EXPECT_EQ(f.id, "seen:acme/app:feature/x:" + head);
  EXPECT_EQ(f.at, 1'700'000'100u);
  EXPECT_EQ(f.actor, "engine");
  EXPECT_EQ(f.change, head);
  EXPECT_EQ(f.data["via"], "poll");
  EXPECT_EQ(f.data["to"], "main");
  EXPECT_EQ(f.data["base"], base);
  EXPECT_EQ(f.data["branch"], "feature/x");
  EXPECT_EQ(f.data["parents"], nlohmann::json::array({base}));
  EXPECT_TRUE(f.data["committed"].is_number_unsigned());
  EXPECT_EQ(f.data["paths"], nlohmann::json({"a.txt", "b.txt"}));
  EXPECT_EQ(f.data["touched"][1]["status"], "D");
  EXPECT_FALSE(f.data.contains("delivered"));
  EXPECT_TRUE(facts_of("touch").empty());  // the judging of its job writes the change's touch fact
  // A head git does not know keeps what reads: no times, no touches.
  const nlohmann::json bare = poll_push_data(repo.dir(), "b", "main", base, std::string(40, 'f'));
  EXPECT_EQ(bare, nlohmann::json({{"base", base}, {"branch", "b"}, {"to", "main"}, {"via", "poll"}}));
}

TEST_F(PushSeenTest, ADeliveryBeforeTheSightingIsFoldedIn) {
  // The forge's delivery came first: it is the push fact of its own, and
  // leaves a record the sighting takes (the same id: the log keeps one).
  const nlohmann::json given{{"forced", true}, {"pusher", nullptr}, {"paths", {"a.txt"}}};
  EXPECT_EQ(note_push_delivery(ts(), "acme/app", "main", "c0ffee", 1'700'000'050, given), 0);
  int built = 0;
  record_push_seen(ts(), "acme/app", "main", "c0ffee", 1'700'000'100, [&] {
    ++built;
    return nlohmann::json{{"base", "b0"}, {"branch", "main"}, {"to", "main"}, {"via", "poll"}, {"pusher", "p"},
                          {"paths", nlohmann::json::array()}};
  });
  EXPECT_EQ(built, 1);
  EXPECT_FALSE(take_hooked(ts(), "acme/app", "main", "c0ffee"));  // taken
  const auto pushes = facts_of("push");
  ASSERT_EQ(pushes.size(), 2u);
  const core::Fact& f = pushes[1];
  EXPECT_EQ(f.id, pushes[0].id);
  EXPECT_EQ(f.actor, "engine");
  EXPECT_EQ(f.at, 1'700'000'050u);  // the earlier delivery's time
  EXPECT_EQ(f.data["via"], "webhook");
  EXPECT_EQ(f.data["delivered"], 1'700'000'050u);
  EXPECT_EQ(f.data["forced"], true);
  EXPECT_EQ(f.data["pusher"], "p");  // a null in the delivery replaces nothing
  EXPECT_EQ(f.data["paths"], nlohmann::json({"a.txt"}));
  const auto touches = facts_of("touch");
  ASSERT_EQ(touches.size(), 1u);
  EXPECT_EQ(touches[0].id, "touch:acme/app:c0ffee:b0");
  // A later delivery is the forge's lateness, not a second push.
  EXPECT_EQ(note_push_delivery(ts(), "acme/app", "main", "c0ffee", 1'700'000'300, given), 1);
  EXPECT_EQ(facts_of("push").size(), 2u);
  EXPECT_EQ(facts_of("push_forge").size(), 1u);
}

TEST_F(PushSeenTest, AutofixSettingsKeepTheirDefaultsUnlessSaidPlainly) {
  struct Case {
    std::optional<std::string> file;
    core::AutofixSettings want;
  };
  const Case cases[] = {
      {std::nullopt, {true, false}},
      {R"({"on": false})", {false, false}},
      {R"({"on": "no", "strict": true})", {true, true}},
      {R"({"strict": 1})", {true, false}},
      {"not json", {true, false}},
      {"[false]", {true, false}},
  };
  for (const Case& c : cases) {
    if (c.file) {
      ASSERT_TRUE(seam::store_write(ts(), "config/autofix.json", *c.file));
    }
    EXPECT_EQ(core::read_autofix_settings(ts()), c.want) << c.file.value_or("(none)");
  }
}

}  // namespace
}  // namespace halvorix::daemon
