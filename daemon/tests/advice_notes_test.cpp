#include "daemon/costs/advice_notes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/service/pass/config_drift.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::daemon::advice_notes_test {
namespace {

using json = nlohmann::json;

json advice(std::string automatic, std::string check = "lint") {
  return json{{"repo", "acme/app"},
              {"kind", "needs_unused"},
              {"check", check},
              {"file", "main"},
              {"title", "lint needs build but uses nothing of it"},
              {"measured", "build took 120 s before it"},
              {"saves", {{"per_move", {{"wall_secs", 120.0}, {"machine_minutes", 2}, {"dollars", 0.05}}},
                         {"per_month", {{"waiting_hours", 33.5}, {"machine_minutes", 4000}}}}},
              {"automatic", automatic},
              {"diff", "-needs: [build]\n"}};
}

class AdviceNotes : public store::testing_fixture::TenantStoreTest {};

TEST_F(AdviceNotes, TheStampLetsAPassMeasureEverySixHours) {
  const std::string key = advice_stamp_key("acme/app");
  struct Case {
    std::optional<std::string> stamp;
    bool due;
  };
  const uint64_t now = 1'700'021'600;
  const Case cases[] = {
      {std::nullopt, true},
      {std::to_string(now - 21'599), false},
      {std::to_string(now - 21'600), true},
      {" +1700000000\n", true},  // exactly six hours before
      {" +1700000001\n", false},
      {std::to_string(now + 50), false},  // in the future: age 0
      {"-5", true},
      {"", true},
      {"soon", true},
  };
  for (const Case& c : cases) {
    if (c.stamp) put(key, *c.stamp);
    else std::filesystem::remove(file(key));
    auto due = advice_due(ts, "acme/app", now);
    ASSERT_TRUE(due) << due.error().to_string();
    EXPECT_EQ(*due, c.due) << c.stamp.value_or("(none)");
    EXPECT_EQ(get(key), c.due ? std::to_string(now) : *c.stamp) << c.stamp.value_or("(none)");
  }
}

TEST_F(AdviceNotes, OnlyAdviceForAPersonIsPostedAndOnlyOnce) {
  auto note = advice_work(advice("no: it changes what the check proves"), 99);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, core::WorkKind::advice);
  EXPECT_EQ(note->whose, core::Whose::yours);
  EXPECT_EQ(note->from, "advice/needs_unused-lint");
  EXPECT_EQ(note->to, "main");
  EXPECT_EQ(note->head, "");
  EXPECT_EQ(note->at, 99u);
  ASSERT_EQ(note->items.size(), 1u);
  const core::WorkItem& item = note->items[0];
  EXPECT_EQ(item.repro, "lint needs build but uses nothing of it");
  EXPECT_EQ(item.changed, (std::vector<std::string>{".ci/main.yaml"}));
  EXPECT_EQ(item.diff, "-needs: [build]\n");
  EXPECT_EQ(item.excerpt,
            "build took 120 s before it\nsaves per move: 120.0 s waiting, 2 machine-min, $0.05; per month: 33.5 hours "
            "waiting, 4000 machine-min, $null\ntrade-off: ");
  for (const char* automatic : {"yes", "planned: next release", ""}) EXPECT_FALSE(advice_work(advice(automatic), 1));
  json no_word = advice("no");
  no_word.erase("automatic");
  EXPECT_FALSE(advice_work(no_word, 1));

  const std::vector<json> found{advice("yes", "a"), advice("no", "lint"), advice("no", "docs")};
  EXPECT_EQ(*post_advice_notes(ts, "acme/app", found, 10), 2u);
  ASSERT_TRUE(*read_open_work(ts, "acme/app", "advice/needs_unused-lint"));
  // Six hours on, the same findings: nothing posted again, even once closed.
  ASSERT_TRUE(close_open_work(ts, "acme/app", "advice/needs_unused-lint"));
  EXPECT_EQ(*post_advice_notes(ts, "acme/app", found, 21'610), 0u);
  EXPECT_FALSE(*read_open_work(ts, "acme/app", "advice/needs_unused-lint"));
}

TEST(ConfigDriftWork, NamesEveryDifferingFileOnce) {
  const std::vector<DriftEntry> entries{{"ci-config", "main", {"a.yaml", "b.yaml"}}, {"ci-config", "dev", {"b.yaml"}}};
  const Work w = config_drift_work("acme/app", entries, 5);
  EXPECT_EQ(w.from, "advice/config-drift");
  EXPECT_EQ(w.to, "ci-config");
  ASSERT_EQ(w.items.size(), 1u);
  EXPECT_EQ(w.items[0].changed, (std::vector<std::string>{"a.yaml", "b.yaml"}));
  EXPECT_EQ(w.items[0].check, "config-drift");
  const Work none = config_drift_work("acme/app", {}, 5);
  EXPECT_EQ(none.to, "");
  EXPECT_TRUE(none.items[0].excerpt.contains("checked against the config branch's files")) << none.items[0].excerpt;
}

}  // namespace
}  // namespace halvorix::daemon::advice_notes_test
