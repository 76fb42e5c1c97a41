// Infra incidents and backend changes in the feed: the raised events once a
// service lifetime, the clearing work once per tenant (results forgotten,
// work refunded or withdrawn), and backend changes of the last day.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/incident_step.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "store/series.hpp"

namespace halvorix::daemon::incident_step_test {

using json = nlohmann::json;
namespace tw = tripwire;

// Each test writes a tripwire state file under `home`, runs `incident_step` on the service of
// tenant acme, then reads the feed and the open work back. Changes of tenant zeta are mixed in to
// show that they leave no trace in acme's feed.
class IncidentStep : public plain_service_test::PlainServiceTest {
 protected:
  // The tripwire state is dropped by its `home` path, so this runs before the base fixture is torn
  // down.
  void TearDown() override {
    tw::forget_tripwire_state(home);
    PlainServiceTest::TearDown();
  }
  // The repo follows from the tenant: "acme" gives "acme/web", so changes of one tenant differ
  // only by `from`. `attempts` is how many attempts the change had before the incident; clearing
  // cuts the work back to that many.
  static tw::Affected change(std::string tenant, std::string from, std::string head, uint64_t attempts,
                             std::vector<std::string> keys) {
    tw::Affected a;
    a.tenant = std::move(tenant);
    a.repo = a.tenant + "/web";
    a.from = std::move(from);
    a.head = std::move(head);
    a.change = 7;
    a.owner = "ann";
    a.attempts = attempts;
    a.keys = std::move(keys);
    return a;
  }
  // Without `cleared` the incident is still open. `since` is 2023-11-14T22:15:00Z, which the
  // expected texts show to the minute.
  tw::Incident incident(std::vector<tw::Affected> affected, std::optional<uint64_t> cleared = std::nullopt) {
    tw::Incident inc;
    inc.backend = "acme/box";
    inc.display = "box";
    inc.since = 1700000100;
    inc.sigs = {"disk full", "no space left on device"};
    inc.affected = std::move(affected);
    inc.cleared = cleared;
    if (cleared) inc.cleared_by = "operator";
    return inc;
  }
  // The temporary stream closes at the end of its statement, so the file is complete before the
  // state is forgotten. Forgetting comes second so that the next step takes up the new file and
  // not what an earlier step left behind.
  void write_state(const tw::Persisted& p) {
    std::ofstream(home / "tripwire.json", std::ios::trunc) << base::to_json(p);
    tw::forget_tripwire_state(home);
  }
  // Copies the matching events in feed order, so tests can index them. It asks the current
  // `service`: once a test replaces the service, it reads the new one's feed.
  std::vector<events::FeedEvent> feed(std::string_view kind) {
    std::vector<events::FeedEvent> out;
    for (const auto& e : events::events_of(*service).feed.lock()->events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  static core::Attempt attempt(uint64_t at) {
    core::Attempt a;
    a.n = uint32_t(at);
    return a;
  }
  // The single item is there so that a withdrawal can be seen in `items`. Attempts are numbered
  // from 1. A failed ASSERT here leaves only this helper, and the test goes on.
  void work(std::string from, std::string head, size_t attempts) {
    Work w;
    w.repo = "acme/web";
    w.from = std::move(from);
    w.head = std::move(head);
    w.items.resize(1);
    for (size_t i = 0; i < attempts; ++i) w.attempts.push_back(attempt(i + 1));
    ASSERT_TRUE(write_open_work(ts(), w));
  }
  std::optional<Work> work_of(std::string_view from) { return read_open_work(ts(), "acme/web", from).value(); }
};

TEST_F(IncidentStep, ARaisedIncidentIsSaidOnceForTheTenantAndEachOfItsChanges) {
  tw::Persisted p;
  // Two changes, but only fix-a is acme's: one event for the tenant, with an empty repo, and one
  // for fix-a make the two expected below.
  p.incidents["acme/box"] = incident({change("acme", "fix-a", "h1", 0, {"k1"}), change("zeta", "z", "h9", 0, {})});
  write_state(p);
  incident_step(*service);
  // The second run sees the same state and must add nothing.
  incident_step(*service);
  const auto said = feed("incident");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].repo, "");
  EXPECT_EQ(said[0].from, "box");
  EXPECT_EQ(said[0].state, "raised");
  EXPECT_EQ(said[0].detail,
            "infra incident on box since 2023-11-14T22:15Z: check results with signature `disk full ; no space left on "
            "device` are void and their checks run again once it clears");
  EXPECT_EQ(said[0].data["changes"].size(), 1u);
  EXPECT_EQ(said[1].repo, "acme/web");
  EXPECT_EQ(said[1].from, "fix-a");
  EXPECT_EQ(said[1].change, 7u);
  EXPECT_EQ(said[1].data["owner"], "ann");
  EXPECT_TRUE(said[1].data["author"].is_null());

  // A long signature is cut at 200 characters.
  p.incidents["acme/box"].sigs = {std::string(250, 'x')};
  // A start one second later makes this an incident not yet said; with the old `since` the step
  // would have nothing new to raise.
  p.incidents["acme/box"].since += 1;
  write_state(p);
  incident_step(*service);
  EXPECT_NE(feed("incident").back().detail.find("`" + std::string(200, 'x') + "…`"), std::string::npos);
}

TEST_F(IncidentStep, ClearingWorkIsDoneOnceRefundingAndWithdrawingTheIncidentsWork) {
  // fix-a: every attempt came during the incident, on its head: withdrawn.
  // fix-b: one attempt before it, on its head: keeps it, loses items and head.
  // fix-c: on another head: only the incident's attempts go.
  work("fix-a", "ha", 2);
  work("fix-b", "hb", 3);
  work("fix-c", "newer", 3);
  ASSERT_TRUE(halvorix::store::write_result(ts(), "k1", halvorix::store::Outcome{}, "log"));
  tw::Persisted p;
  // Attempts before the incident are 0, 1 and 2, against 2, 3 and 3 in the stored work. So fix-a
  // has none left, fix-b keeps 1 and fix-c keeps 2.
  p.incidents["acme/box"] = incident({change("acme", "fix-a", "ha", 0, {"k1"}), change("acme", "fix-b", "hb", 1, {}),
                                      change("acme", "fix-c", "hc", 2, {}), change("zeta", "z", "hz", 0, {"kz"})},
                                     1700000200);
  write_state(p);
  incident_step(*service);
  EXPECT_FALSE(work_of("fix-a"));
  const auto b = work_of("fix-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->attempts.size(), 1u);
  EXPECT_TRUE(b->items.empty());
  EXPECT_EQ(b->head, "");
  // fix-b ends with an empty head and `pushed` set, while fix-c, whose work had moved on to
  // "newer", keeps its head and gets no such mark.
  EXPECT_TRUE(b->pushed);
  const auto c = work_of("fix-c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->attempts.size(), 2u);
  EXPECT_EQ(c->head, "newer");
  EXPECT_FALSE(c->pushed);
  // The void result is gone from the store, so the check under that key has no old outcome to
  // reuse.
  EXPECT_FALSE(halvorix::store::read_result(ts(), "k1"));

  std::vector<std::string> states;
  for (const auto& e : feed("incident")) states.push_back(e.state + " " + e.repo);
  // The incident was already cleared when this service first saw it, yet it is still raised first.
  // One step says both halves, each with the tenant's event ahead of its changes.
  EXPECT_EQ(states, (std::vector<std::string>{"raised ", "raised acme/web", "raised acme/web", "raised acme/web",
                                              "cleared ", "cleared acme/web", "cleared acme/web", "cleared acme/web"}));
  // The count is 3 because zeta's change is left out. 1700000200 is 22:16:40, shown as 22:16:
  // seconds are cut, not rounded.
  EXPECT_EQ(feed("incident")[4].detail,
            "infra incident on box cleared at 2023-11-14T22:16Z (operator): 3 change(s) are being tested again as one "
            "batch, their escalation steps refunded and work items withdrawn");
  const auto after = tw::list_incidents(home);
  ASSERT_EQ(after.size(), 1u);
  // This mark is kept with the incident, not in the service, which is how the clearing work stays
  // done across a restart.
  EXPECT_TRUE(after[0].cleared_for.contains("acme"));

  // Done once per tenant: a new service (a restart) does no work again.
  work("fix-c", "newer", 3);
  // The same home and store with a fresh feed: the incident is raised again, as that is once a
  // service lifetime. Clearing again would cut fix-c from 3 attempts to 2.
  service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
  incident_step(*service);
  EXPECT_EQ(work_of("fix-c")->attempts.size(), 3u);
  for (const auto& e : feed("incident")) EXPECT_EQ(e.state, "raised");
}

TEST_F(IncidentStep, BackendChangesOfTheLastDayAreSaidAndTheirOutcomeAfterTenRuns) {
  const uint64_t now = core::now_unix_secs();
  tw::Persisted p;
  // 90,000 seconds is 25 hours, just past the day, so this change stays unsaid although its 20
  // results would be enough for an outcome.
  p.changes.push_back(tw::Change{"acme/old", now - 90000, {"size"}, {{"acme", {20, 0}}}});
  // 6 green and 3 red make 9 results, one short of the ten an outcome needs.
  p.changes.push_back(tw::Change{"acme/box", now - 60, {"size: m to l", "image"}, {{"acme", {6, 3}}}});
  p.changes.push_back(tw::Change{"zeta/box", now - 60, {"size"}, {}});
  write_state(p);
  incident_step(*service);
  auto said = feed("backend.changed");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].from, "box");
  EXPECT_EQ(said[0].state, "raised");
  EXPECT_EQ(said[0].data["summary"], json::array({"size: m to l", "image"}));
  // One more green result makes 7 + 3 = 10, so the outcome is due. The second of the two runs
  // below must not say it again.
  p.changes[1].verdicts["acme"] = {7, 3};
  write_state(p);
  incident_step(*service);
  incident_step(*service);
  said = feed("backend.changed");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1].state, "outcome");
  EXPECT_EQ(said[1].data["green"], 7);
  EXPECT_EQ(said[1].data["red"], 3);
  // Nine results say nothing of how they went; ten are told in the note.
  EXPECT_EQ(said[0].detail.find("Your first"), std::string::npos) << said[0].detail;
  EXPECT_NE(said[1].detail.find("size: m to l; image. Your first 10 check results there since: 7 green, 3 red"),
            std::string::npos)
      << said[1].detail;
}

}  // namespace halvorix::daemon::incident_step_test
