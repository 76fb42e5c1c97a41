// The tripwire: its file, its operations and the trips from job results.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/boot/tripwire_state.hpp"
#include "daemon/tests/boot_fixture.hpp"

namespace halvorix::daemon::boot_tripwire_test {

using namespace halvorix::daemon::tripwire;
using boot_fixture::TempDir;

Affected change(std::string from, std::string tenant = "acme", std::vector<std::string> keys = {}) {
  Affected a;
  a.tenant = std::move(tenant);
  a.repo = "acme/app";
  a.from = std::move(from);
  a.head = "h-" + a.from;
  a.keys = keys.empty() ? std::vector<std::string>{"k-" + a.from} : std::move(keys);
  return a;
}

class TripwireTest : public TempDir {
 protected:
  void TearDown() override {
    forget_tripwire_state(dir);
    TempDir::TearDown();
  }
  std::optional<TripAnswer> result(uint64_t started, uint64_t now, const Affected& a,
                                   std::optional<std::string> sig) {
    return note_job_result(dir, "acme/box", "box", started, now, a, sig);
  }
  // Two unrelated changes failing alike in one second trip a fresh backend,
  // and its canary on a green tree confirms it.
  void trip_at(uint64_t t) {
    suspect_at(t, "a", "b", "disk full");
    EXPECT_EQ(confirm_trip(dir, "acme/box", "box", "disk full", t), (TripAnswer{"box", t, true, std::nullopt}));
  }
  // The second of two changes failing alike in one second is asked for the
  // trip's evidence; no incident opens on it.
  void suspect_at(uint64_t t, const std::string& one, const std::string& two, const std::string& sig) {
    EXPECT_FALSE(result(t - 5, t, change(one), sig));
    auto answer = result(t - 5, t, change(two), sig);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (TripAnswer{"box", 0, false, sig}));
    EXPECT_FALSE(answer->incident());
    EXPECT_FALSE(backend_tripped(dir, "acme/box"));
  }
  Persisted on_disk() {
    auto p = base::from_json<Persisted>(slurp(tripwire_path(dir)));
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? *p : Persisted{};
  }
};

TEST(TripThreshold, FollowsTheFailureRate) {
  const std::pair<double, uint64_t> cases[] = {{0, 2}, {0.01, 2}, {0.05, 3}, {0.1, 4}, {0.2, 6}, {0.5, 11}, {1.0, 18}};
  for (auto [rate, k] : cases) EXPECT_EQ(trip_threshold(10 * rate), k) << rate;
}

TEST_F(TripwireTest, NothingIsTrippedWithoutAFile) {
  EXPECT_FALSE(backend_tripped(dir, "acme/box"));
  EXPECT_TRUE(list_incidents(dir).empty());
  EXPECT_FALSE(std::filesystem::exists(tripwire_path(dir)));
}

TEST_F(TripwireTest, TwoUnrelatedChangesFailingAlikeTripAFreshBackend) {
  trip_at(1000);
  EXPECT_TRUE(backend_tripped(dir, "acme/box"));
  Persisted p = on_disk();
  ASSERT_EQ(p.incidents.count("acme/box"), 1u);
  const Incident& inc = p.incidents["acme/box"];
  EXPECT_EQ(inc.n, 2u);
  EXPECT_EQ(inc.window, 0u);
  EXPECT_EQ(inc.canary_after, 1001u);
  EXPECT_EQ(inc.sigs, (std::set<std::string>{"disk full"}));
  ASSERT_EQ(inc.affected.size(), 2u);
  EXPECT_EQ(inc.affected[0].at, 1000u);
  EXPECT_TRUE(slurp(tripwire_path(dir)).starts_with("{\n  \"incidents\": [\n    {\n      \"backend\": \"acme/box\",\n"));
}

// Files written with the incidents keyed by backend still read; the next
// write stores the list.
// A change met again takes the new head and adds its keys after its own,
// repeats kept; one that differs in `from` alone is an entry of its own.
TEST(TripwireFile, AnAffectedChangeMetAgainIsMergedByTenantRepoAndFrom) {
  Incident inc;
  add_affected(inc, Affected{"acme", "acme/app", "feature", "h1", 7, std::nullopt, 2, {"k1"}, 10});
  add_affected(inc, Affected{"acme", "acme/app", "other", "h9", std::nullopt, std::nullopt, 0, {"k9"}, 11});
  add_affected(inc, Affected{"acme", "acme/app", "feature", "h2", 8, "ada", 5, {"k1", "k2"}, 12});
  ASSERT_EQ(inc.affected.size(), 2u);
  EXPECT_EQ(inc.affected[0], (Affected{"acme", "acme/app", "feature", "h2", 7, std::nullopt, 2, {"k1", "k1", "k2"}, 10}));
  EXPECT_EQ(inc.affected[1].from, "other");
}

TEST(TripwireFile, IncidentsReadFromAListOrAnObjectKeyedByBackend) {
  const std::string incident =
      R"({"backend":"acme/box","display":"box","since":1,"sigs":["s"],"n":2,"window":0,"affected":[],)"
      R"("canary_after":2,"canary_fails":0,"canary_since":null,"cleared":null,"cleared_by":null,"settled":[]})";
  auto listed = base::from_json<Persisted>(R"({"incidents":[)" + incident + R"(],"changes":[]})");
  auto keyed = base::from_json<Persisted>(R"({"incidents":{"acme/box":)" + incident + R"(},"changes":[]})");
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_TRUE(keyed) << keyed.error().to_string();
  EXPECT_EQ(*listed, *keyed);
  ASSERT_EQ(listed->incidents.count("acme/box"), 1u);
  EXPECT_EQ(base::to_json(*keyed), R"({"incidents":[)" + incident + R"(],"changes":[]})");
  auto bad = base::from_json<Persisted>(R"({"incidents":"x","changes":[]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("invalid type: string \"x\", expected a sequence"), std::string::npos)
      << bad.error().to_string();
}

// Reds alike on unrelated changes are only a suspicion: one canary is
// asked for at a time, and its answer decides. Dropped (no canary could
// run), the next red asks again; dismissed, the reds leave the window as the
// changes' own failures and raise the backend's rate, so the same reds again
// trip nothing; confirmed, the incident takes every change of the window
// that failed so.
TEST_F(TripwireTest, ASuspectedTripOpensNothingUntilItsCanaryAnswers) {
  suspect_at(1000, "a", "b", "disk full");
  EXPECT_FALSE(result(995, 1000, change("c"), "disk full")) << "one canary at a time";
  drop_trip_check(dir, "acme/box");
  auto again = result(995, 1000, change("d"), "disk full");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->suspect, std::optional<std::string>("disk full"));
  dismiss_trip(dir, "acme/box", "disk full");
  EXPECT_TRUE(list_incidents(dir).empty());
  const TripRate rate = *trip_rate(dir, "acme/box");
  EXPECT_EQ(rate.samples, 4u);
  EXPECT_EQ(trip_threshold(10 * rate.fail_rate), 6u);
  for (const char* from : {"a", "b", "c", "d", "e"}) EXPECT_FALSE(result(995, 1000, change(from), "disk full")) << from;
  EXPECT_FALSE(backend_tripped(dir, "acme/box"));
  ASSERT_TRUE(result(995, 1000, change("f"), "disk full"));
  EXPECT_TRUE(confirm_trip(dir, "acme/box", "box", "disk full", 1001).opened);
  const Incident inc = *open_incident(dir, "acme/box");
  EXPECT_EQ(inc.since, 1001u);
  EXPECT_EQ(inc.affected.size(), 6u);
}

// An open incident's canary judged a tree known to be green: failing with a
// part of the incident's signature puts the next canary further out;
// passing, or failing otherwise, clears it.
TEST_F(TripwireTest, AnIncidentsCanaryOnAGreenTreeClearsItOrPutsTheNextOut) {
  trip_at(1000);
  ASSERT_TRUE(claim_canary(dir, "acme/box", 1001, 60));
  EXPECT_FALSE(note_canary(dir, "acme/box", 1010, "disk full ; exit <n>"));
  Incident inc = *open_incident(dir, "acme/box");
  EXPECT_EQ(inc.canary_fails, 1u);
  EXPECT_EQ(inc.canary_after, 1010u + 2);
  EXPECT_FALSE(inc.canary_since);
  EXPECT_EQ(inc.affected.size(), 2u) << "a canary is no change";
  EXPECT_TRUE(note_canary(dir, "acme/box", 1020, std::nullopt));
  inc = list_incidents(dir).at(0);
  EXPECT_EQ(inc.cleared, 1020u);
  EXPECT_EQ(inc.cleared_by, "canary");
  EXPECT_FALSE(note_canary(dir, "acme/box", 1030, "disk full")) << "no incident open";
}

TEST_F(TripwireTest, OneChangeFailingTwiceCountsOnce) {
  EXPECT_FALSE(result(990, 1000, change("a"), "disk full"));
  EXPECT_FALSE(result(990, 1000, change("a"), "disk full"));
  EXPECT_FALSE(backend_tripped(dir, "acme/box"));
}

TEST_F(TripwireTest, PassesTeachAtOnceFailuresOnlyWhenTheyLeaveTheWindow) {
  EXPECT_FALSE(result(90, 100, change("a"), std::nullopt));
  EXPECT_FALSE(result(100, 110, change("b"), std::nullopt));
  auto r = *trip_rate(dir, "acme/box");
  EXPECT_EQ(r.samples, 2u);
  EXPECT_DOUBLE_EQ(r.fail_rate, 0.0);
  EXPECT_DOUBLE_EQ(r.gap, 10.0 / 21.0);  // one gap of 10 s at weight 1/21

  EXPECT_FALSE(result(110, 111, change("c"), "oom"));
  EXPECT_EQ(trip_rate(dir, "acme/box")->samples, 2u);  // still in the window
  EXPECT_FALSE(result(111, 200, change("d"), std::nullopt));
  r = *trip_rate(dir, "acme/box");
  EXPECT_EQ(r.samples, 4u);  // the failure aged out, then the pass
  EXPECT_GT(r.fail_rate, 0.0);
}

TEST_F(TripwireTest, AnOlderJobWithAnotherFailureChangesNothing) {
  trip_at(1000);
  Persisted before = on_disk();
  EXPECT_FALSE(result(900, 1000, change("c"), "segfault"));
  EXPECT_FALSE(result(900, 1000, change("c"), std::nullopt));
  EXPECT_EQ(on_disk(), before);
}

TEST_F(TripwireTest, CanariesThatFailPushTheNextOneOut) {
  trip_at(1000);
  auto answer = result(1001, 1010, change("c"), "disk full");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->opened);
  Incident inc = *open_incident(dir, "acme/box");
  EXPECT_EQ(inc.canary_fails, 1u);
  EXPECT_EQ(inc.canary_after, 1010u + 2 * 1);
  EXPECT_EQ(inc.affected.size(), 3u);
  for (int i = 2; i <= 12; ++i) result(1001, 2000, change("c"), "disk full");
  inc = *open_incident(dir, "acme/box");
  EXPECT_EQ(inc.canary_fails, 12u);
  EXPECT_EQ(inc.canary_after, 2000u + 1024);
  EXPECT_EQ(inc.affected.size(), 3u);  // the same change, merged
}

TEST_F(TripwireTest, APassingCanaryClearsAndIsSampledAsAPass) {
  trip_at(1000);
  EXPECT_FALSE(result(1001, 1002, change("c"), std::nullopt));
  EXPECT_FALSE(backend_tripped(dir, "acme/box"));
  Incident inc = list_incidents(dir).at(0);
  EXPECT_EQ(inc.cleared, 1002u);
  EXPECT_EQ(inc.cleared_by, "canary");
  EXPECT_EQ(trip_rate(dir, "acme/box")->samples, 1u);

  // A later trip re-opens it, keeping whom it affected.
  settle_incident_key(dir, "acme/box", "k-a");
  suspect_at(2000, "x", "y", "net down");
  confirm_trip(dir, "acme/box", "box", "net down", 2000);
  inc = *open_incident(dir, "acme/box");
  EXPECT_EQ(inc.sigs, (std::set<std::string>{"net down"}));
  EXPECT_TRUE(inc.settled.empty());
  EXPECT_EQ(inc.affected.size(), 4u);
  EXPECT_EQ(inc.since, 2000u);
}

TEST_F(TripwireTest, OneCanaryAtATime) {
  trip_at(1000);
  EXPECT_FALSE(claim_canary(dir, "acme/box", 1000, 60));
  EXPECT_TRUE(claim_canary(dir, "acme/box", 1001, 60));
  EXPECT_FALSE(claim_canary(dir, "acme/box", 1061, 60));
  EXPECT_TRUE(claim_canary(dir, "acme/box", 1062, 60));
  release_canary(dir, "acme/box");
  EXPECT_TRUE(claim_canary(dir, "acme/box", 1063, 60));

  EXPECT_TRUE(clear_incident(dir, "acme/box", 1100));
  EXPECT_EQ(list_incidents(dir).at(0).cleared_by, "operator");
  EXPECT_FALSE(clear_incident(dir, "acme/box", 1101));
  EXPECT_FALSE(claim_canary(dir, "acme/box", 5000, 60));
  EXPECT_FALSE(clear_incident(dir, "other/box", 1101));
}

TEST_F(TripwireTest, ClearedIncidentsGoOnceEverythingIsSettled) {
  trip_at(1000);
  clear_incident(dir, "acme/box", 1001);
  settle_incident_key(dir, "acme/box", "k-a");
  EXPECT_EQ(list_incidents(dir).size(), 1u);
  settle_incident_key(dir, "acme/box", "k-b");
  EXPECT_TRUE(list_incidents(dir).empty());
  EXPECT_TRUE(on_disk().incidents.empty());
}

TEST_F(TripwireTest, TenantsSeeWholeIncidentsThatTouchThem) {
  EXPECT_FALSE(result(1, 10, change("a", "acme"), "x"));
  ASSERT_TRUE(result(1, 10, change("b", "zeta"), "x"));
  confirm_trip(dir, "acme/box", "box", "x", 10);
  auto seen = load_tripwires(dir, "zeta");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].affected.size(), 2u);
  EXPECT_TRUE(load_tripwires(dir, "nobody").empty());
}

TEST_F(TripwireTest, BackendChangesAreBoundedAndTallied) {
  for (uint64_t i = 0; i < 51; ++i) note_backend_change(dir, i % 2 ? "acme/box" : "acme/big", {fmt::format("c{}", i)}, i);
  for (int i = 0; i < 12; ++i) note_change_verdict(dir, "acme/box", "acme", i % 3 != 0);
  Persisted p = on_disk();
  ASSERT_EQ(p.changes.size(), 50u);
  EXPECT_EQ(p.changes.front().summary, std::vector<std::string>{"c1"});
  EXPECT_EQ(p.changes.front().verdicts.at("acme"), (std::pair<uint32_t, uint32_t>{6, 4}));
  EXPECT_TRUE(p.changes[1].verdicts.empty());
}

TEST_F(TripwireTest, AMalformedFileIsReplacedByTheFirstWrite) {
  put(tripwire_path(dir), "{not json");
  EXPECT_FALSE(backend_tripped(dir, "acme/box"));
  put(tripwire_path(dir), R"({"incidents":{},"changes":[]})");
  EXPECT_FALSE(backend_tripped(dir, "acme/box"));  // not read again
  release_canary(dir, "acme/box");
  EXPECT_EQ(on_disk(), Persisted{});
}

// Passes and verdicts on a backend with no recorded change touch only what
// is kept in memory: the file is not written again (a rename would give it
// another inode); a change that reaches the file writes it.
TEST_F(TripwireTest, AFileThatWouldNotChangeIsNotWrittenAgain) {
  auto inode = [&]() -> uint64_t {
    struct stat st {};
    return ::stat(tripwire_path(dir).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  note_backend_change(dir, "acme/big", {"c0"}, 1);
  const uint64_t first = inode();
  ASSERT_NE(first, 0u);
  EXPECT_FALSE(result(1001, 1002, change("c"), std::nullopt));
  note_change_verdict(dir, "acme/box", "acme", true);
  EXPECT_EQ(inode(), first);
  note_change_verdict(dir, "acme/big", "acme", true);
  EXPECT_NE(inode(), first);
  EXPECT_EQ(on_disk().changes.at(0).verdicts.at("acme"), (std::pair<uint32_t, uint32_t>{1, 0}));
}

}  // namespace halvorix::daemon::boot_tripwire_test
