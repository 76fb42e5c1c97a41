// The report of a daemon hang: the supervisor's record becomes a fact and a
// work item on the engine's repo, once, in the tenant the update channel
// names, and the record is marked booked.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_query.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/registry.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/daemon_hang.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::daemon_hang_test {

using json = nlohmann::json;

// Writes a watchdog record and an update channel file into the test's home, runs
// `report_daemon_hang`, then reads back what it left: facts, open work, failed heals and the
// record itself. `SetUp` leaves a matching channel, a registered repo and an evidence file, so a
// test overwrites just the part it varies. The record has to be on disk before the report is
// called, since the report takes it from there. The record's `at` ties the results together:
// 1700000000 gives the fact `hang:1700000000` and the work subject `hang/1700000000`.
class DaemonHang : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    // A fresh log for each test, so `failed()` sees no heal of an earlier one.
    service->heals = std::make_shared<HealLog>();
    channel("tenant: acme\nrepo: acme/engine\n");
    auto repo = new_repo("acme/engine");
    ASSERT_TRUE(repo);
    repo->targets = {"main"};
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
    std::ofstream(home / "stacks.txt") << "thread 1: waiting on the jobs lock\n";
  }
  void channel(std::string_view text) { std::ofstream(home / "channel.yaml", std::ios::trunc) << text; }
  // The temporary stream closes at the end of the statement, so the whole record is on disk before
  // the report reads it.
  void record(json r) { std::ofstream(home / "watchdog.json", std::ios::trunc) << r.dump(); }
  // Keys in `more` replace whole top-level values and are not merged deeper: `{"evidence": null}`
  // drops both the file and the summary. `other` is a key the report has no use for; it shows that
  // booking keeps the rest of the record.
  json hang(json more = json::object()) {
    json r{{"at", 1700000000},
           {"why", "no answer on /healthz for 90 s"},
           {"evidence", {{"file", (home / "stacks.txt").string()}, {"summary", "the jobs lock held 90 s"}}},
           {"restarts", 2},
           {"other", "kept"}};
    for (auto& [k, v] : more.items()) r[k] = v;
    return r;
  }
  // With exceptions off, a missing or broken file gives a discarded value instead of a throw, and
  // `contains` on it is false.
  json read_record() {
    std::ifstream in(home / "watchdog.json");
    return json::parse(in, nullptr, false);
  }
  std::vector<core::Fact> hang_facts() {
    std::vector<core::Fact> out;
    const std::vector<core::Fact> all = core::query_facts(ts(), core::FactQuery{}).value();
    for (const core::Fact& f : all)
      if (f.kind == "daemon.hang") out.push_back(f);
    return out;
  }
  // A failed read and an absent item both come back as none.
  std::optional<Work> work(std::string_view subject) {
    auto w = read_open_work(ts(), "acme/engine", subject);
    return w ? *w : std::nullopt;
  }
  std::vector<Heal> failed() { return failed_heals(*service->heals, ts(), core::now_unix_secs()); }
};

TEST_F(DaemonHang, AHangBecomesAFactAndAWorkItemOnTheEnginesRepoOnce) {
  record(hang());
  report_daemon_hang(*service);
  const auto facts = hang_facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].id, "hang:1700000000");
  EXPECT_EQ(facts[0].at, 1700000000u);
  EXPECT_EQ(facts[0].actor, "engine");
  EXPECT_EQ(facts[0].data["why"], "no answer on /healthz for 90 s");
  EXPECT_EQ(facts[0].data["summary"], "the jobs lock held 90 s");
  EXPECT_EQ(facts[0].data["restarts"], 2);
  const auto w = work("hang/1700000000");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->whose, core::Whose::us);
  EXPECT_EQ(w->to, "main");
  EXPECT_EQ(w->head, "");
  ASSERT_EQ(w->items.size(), 1u);
  EXPECT_EQ(w->items[0].check, "daemon hang");
  EXPECT_EQ(w->items[0].repro, "the hang's evidence on the install: " + (home / "stacks.txt").string());
  // The excerpt is the record's `why`, the evidence summary, an empty line, then the text of the
  // evidence file.
  EXPECT_EQ(w->items[0].excerpt,
            "no answer on /healthz for 90 s\nthe jobs lock held 90 s\n\nthread 1: waiting on the jobs lock\n");
  EXPECT_EQ(w->items[0].failed, std::vector<std::string>{"the jobs lock held 90 s"});
  const json after = read_record();
  EXPECT_EQ(after["booked"], true);
  EXPECT_EQ(after["other"], "kept");
  EXPECT_TRUE(failed().empty());

  // Booked: never again.
  report_daemon_hang(*service);
  EXPECT_EQ(hang_facts().size(), 1u);
}

TEST_F(DaemonHang, OnlyTheTenantTheChannelNamesReportsIt) {
  // Three channels that must report nothing: another tenant's, a download site's, and none at all,
  // where the empty text means the file is removed. The record must also stay unbooked.
  for (std::string_view text : {"tenant: zeta\nrepo: zeta/engine\n", "url: https://dl.example/halvorix\n", ""}) {
    if (text.empty()) std::filesystem::remove(home / "channel.yaml");
    else channel(text);
    record(hang());
    report_daemon_hang(*service);
    EXPECT_TRUE(hang_facts().empty()) << text;
    EXPECT_FALSE(read_record().contains("booked")) << text;
  }
  // An evidence that is not an object: the record is left alone.
  channel("tenant: acme\nrepo: acme/engine\n");
  record(hang({{"evidence", nullptr}}));
  report_daemon_hang(*service);
  EXPECT_TRUE(hang_facts().empty());
}

// The fact does not depend on the repo, so it is written even though the work item cannot be. The
// failure goes to the heal log, and booking the record keeps the next report from repeating both.
TEST_F(DaemonHang, AnUnregisteredRepoIsAFailedHealAndTheRecordIsStillBooked) {
  channel("tenant: acme\nrepo: acme/gone\n");
  record(hang());
  report_daemon_hang(*service);
  EXPECT_EQ(hang_facts().size(), 1u);
  const auto heals = failed();
  ASSERT_EQ(heals.size(), 1u);
  EXPECT_EQ(heals[0].kind, "hang.item");
  EXPECT_EQ(heals[0].subject, "hang/1700000000");
  EXPECT_EQ(heals[0].detail, "acme/gone is not registered");
  EXPECT_EQ(read_record()["booked"], true);
}

TEST_F(DaemonHang, ABadTimeIsNowAndALongEvidenceIsCutByCharacters) {
  std::string stacks;
  for (int i = 0; i < 9000; ++i) stacks += "é";
  std::ofstream(home / "stacks.txt", std::ios::trunc) << stacks;
  // A negative time, a fraction, and no time at all; the null stands for a record whose `at` key
  // is erased below.
  for (json at : {json(-5), json(1.5), json()}) {
    record(hang({{"at", at}}));
    if (at.is_null()) {
      json r = hang();
      r.erase("at");
      record(r);
    }
    const uint64_t before = core::now_unix_secs();
    report_daemon_hang(*service);
    const auto facts = hang_facts();
    ASSERT_FALSE(facts.empty()) << at.dump();
    EXPECT_GE(facts.back().at, before) << at.dump();
    EXPECT_EQ(facts.back().id, fmt::format("hang:{}", facts.back().at));
    const auto w = work(fmt::format("hang/{}", facts.back().at));
    ASSERT_TRUE(w);
    const std::string& excerpt = w->items[0].excerpt;
    const std::string head = "no answer on /healthz for 90 s\nthe jobs lock held 90 s\n\n";
    EXPECT_TRUE(excerpt.starts_with(head));
    // The limit of 8192 counts characters of the whole excerpt, head included. The head is 56
    // ASCII characters, which leaves 8136 of the 9000 `é`, or 16272 bytes.
    EXPECT_EQ(excerpt.size() - head.size(), (8192 - head.size()) * 2);  // two bytes a character
  }
  // A channel file that names both a site and a repo does not read.
  channel("url: https://dl.example\ntenant: acme\nrepo: acme/engine\n");
  EXPECT_EQ(read_update_channel(home).error().to_string(),
            "channel.yaml: a download site (`url`) or a repo's releases (`tenant`, `repo`), not both");
}

}  // namespace halvorix::daemon::daemon_hang_test
