// The service's small notes: alarms with their first-seen times, and issues
// published on the feed.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/boot/boot.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/boot/host_alarms.hpp"
#include "daemon/boot/notes.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::boot_notes_test {

using boot_fixture::TempDir;

// These tests run the service's notes against a disk store in a temporary directory: alarms with
// their first-seen times, issue items on the event feed, alarms gathered for the host's hooks, and
// start-up notices about tokens. The fixture gives the one tenant service the same disk object
// through which the tests find its files, so a test can read or damage a file behind the service.
// The host alarm parts outlive a single test, so tests that install their own put the empty set
// back afterwards.
class NotesTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    disk = std::make_shared<store::DiskStore>(dir / "store");
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), dir, disk, nullptr);
  }
  std::filesystem::path since_file() { return disk->path_of("t/acme/alarms/since.json"); }

  std::shared_ptr<store::DiskStore> disk;
  ServiceHandle service;
};

TEST_F(NotesTest, AlarmsKeepTheirFirstSeenTimeWhileTheyLast) {
  const AlarmNote stall{"stall.loop", "acme", "no pass for 200 s"};
  const AlarmNote red{"target.red", "acme/app", "main is red"};
  // Each call passes the full set of alarms standing now, with the current time; a first sighting
  // takes that time.
  EXPECT_EQ(alarms_with_since(*service, {stall}, 100), (std::vector<AlarmSince>{{stall, 100}}));
  // The stored key is the kind and the subject joined by a space. The detail is not part of it, so
  // an alarm is followed by what it concerns, not by its wording.
  EXPECT_EQ(slurp(since_file()), R"({"stall.loop acme":100})");
  auto later = alarms_with_since(*service, {stall, red}, 200);
  // The stall keeps 100 from the stored file although this call came at 200; only the new alarm
  // takes 200.
  EXPECT_EQ(later, (std::vector<AlarmSince>{{stall, 100}, {red, 200}}));

  // Cleared, then back: a new time.
  alarms_with_since(*service, {red}, 300);
  // The call at 300 left the stall out, which dropped its entry, so it restarts at 400. The red
  // target stood in every call since 200 and keeps that time.
  EXPECT_EQ(alarms_with_since(*service, {stall, red}, 400), (std::vector<AlarmSince>{{stall, 400}, {red, 200}}));

  put(since_file(), "{damaged");
  // A file that does not parse counts as no history: the call still succeeds, the alarm restarts
  // at 500 instead of 200, and the file is written anew.
  EXPECT_EQ(alarms_with_since(*service, {red}, 500), (std::vector<AlarmSince>{{red, 500}}));
  EXPECT_EQ(slurp(since_file()), R"({"target.red acme/app":500})");
}

TEST_F(NotesTest, AnIssueIsPublishedOncePerKindHolderAndChange) {
  IssueItem issue{"acme/app", 12, "Flaky login", "https://forge.example/acme/app/issues/12", std::nullopt, std::nullopt};
  publish_issue_item(*service, issue, "claimed", "taken as work");
  publish_issue_item(*service, issue, "claimed", "taken as work");
  // Same kind, but a new holder and change make a different event id, so this publish is not taken
  // for a repeat.
  issue.holder = "ada";
  issue.change = 7;
  publish_issue_item(*service, issue, "claimed", "taken as work");

  auto feed = events::events_of(*service).feed.lock();
  // Three publishes leave two events, because the second had the same id as the first.
  ASSERT_EQ(feed->events.size(), 2u);
  const auto& first = feed->events.front();
  EXPECT_EQ(first.kind, "issue_item");
  // With no holder the id has an empty slot, hence the two spaces, and a missing change is written
  // as 0. The event's data gives the missing holder as null instead.
  EXPECT_EQ(first.id, "issue_item acme/app #12 claimed  0");
  EXPECT_EQ(first.data["holder"], nullptr);
  EXPECT_EQ(first.data["title"], "Flaky login");
  const auto& second = feed->events.back();
  EXPECT_EQ(second.id, "issue_item acme/app #12 claimed ada 7");
  EXPECT_EQ(second.data["change"], 7);
  EXPECT_EQ(second.change, 7u);
}

// The start-up line names only what this build lacks: never the train,
// landing, judging or the release step, which run; host alarms to the
// host's hooks only while nothing delivers them.
TEST(NotStartedLine, NamesOnlyWhatThisBuildLacks) {
  // Without a deliver function the line must end with the host alarms entry; clearing the parts
  // first keeps the result independent of what was installed before.
  install_host_alarm_parts({});
  const std::string line = not_started_line();
  EXPECT_TRUE(line.starts_with("halvorix: not in this build yet, so not started: check runs carried across an update "))
      << line;
  for (const char* built : {"release", "train", "landing and", "judging", "booking", "operator tasks"})
    EXPECT_EQ(line.find(built), std::string::npos) << built << ": " << line;
  EXPECT_TRUE(line.ends_with(", host alarms to the host's hooks")) << line;
  HostAlarmParts parts;
  // Having a deliver function is enough to drop the entry; it is not called to build the line.
  parts.deliver = [](const std::filesystem::path&, const HostAlarm&) { return true; };
  install_host_alarm_parts(parts);
  const std::string delivered = not_started_line();
  install_host_alarm_parts({});
  EXPECT_EQ(delivered.find("host alarms"), std::string::npos) << delivered;
}

}  // namespace halvorix::daemon::boot_notes_test

namespace halvorix::daemon::boot_host_alarms_test {

std::pair<std::string, std::vector<AlarmNote>> of(std::string tenant, std::vector<AlarmNote> alarms) {
  return {std::move(tenant), std::move(alarms)};
}

TEST(HostAlarms, SharedAlarmsAreOneAndPairsGoOutOnce) {
  const AlarmNote down_b{"backend.down", "box", "b: refused"};
  const AlarmNote down_a{"backend.down", "box", "a: timed out"};
  auto alarms = gather_host_alarms({of("acme", {down_b, down_a}), of("zeta", {down_b})});
  // Three notes make two alarms: notes equal in kind, subject and detail merge and collect their
  // tenants. The "a:" detail comes out first although acme listed it second.
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0], (HostAlarm{"backend.down", "box", "a: timed out", {"acme"}}));
  EXPECT_EQ(alarms[1], (HostAlarm{"backend.down", "box", "b: refused", {"acme", "zeta"}}));

  DeliveredAlarms delivered;
  std::vector<std::string> sent;
  auto take_all = [&](const HostAlarm& a) {
    sent.push_back(a.detail);
    return true;
  };
  // Both alarms share the pair of kind and subject, so the first one sent stands for both, and the
  // second offer sends nothing.
  offer_host_alarms(alarms, delivered, take_all);
  offer_host_alarms(alarms, delivered, take_all);
  EXPECT_EQ(sent, std::vector<std::string>{"a: timed out"});  // the pair keeps the other back

  // Ended, then back: delivered again.
  offer_host_alarms({}, delivered, take_all);
  // The empty offer forgot the pair, so this one sends a single alarm again: two in all, not
  // three, as the other detail is still held back.
  offer_host_alarms(alarms, delivered, take_all);
  EXPECT_EQ(sent.size(), 2u);
}

TEST(HostAlarms, AnAlarmSomeHookRefusedIsOfferedAgain) {
  auto alarms = gather_host_alarms({of("acme", {{"panic", "pass.cpp:10", "boom"}})});
  DeliveredAlarms delivered;
  int offers = 0;
  // The callback refuses the first offer and accepts from the second on. A refusal records
  // nothing, so the alarm comes round again; once accepted it is not offered a third time, which
  // leaves the count at 2.
  offer_host_alarms(alarms, delivered, [&](const HostAlarm&) { return ++offers > 1; });
  EXPECT_TRUE(delivered.empty());
  offer_host_alarms(alarms, delivered, [&](const HostAlarm&) { return ++offers > 1; });
  offer_host_alarms(alarms, delivered, [&](const HostAlarm&) { return ++offers > 1; });
  EXPECT_EQ(offers, 2);
  EXPECT_EQ(delivered.size(), 1u);
}

}  // namespace halvorix::daemon::boot_host_alarms_test

namespace halvorix::daemon::boot_notes_test {

TEST_F(NotesTest, TheTenantsAlarmsSnapshotIsKeyedByTenant) {
  LiveTenants live;
  live.insert("acme", LiveTenant{service, nullptr});
  // The tenants' own reports: nothing is wrong with acme.
  install_host_alarm_parts({});
  // A tenant without alarms still has its key, with an empty list.
  EXPECT_EQ(tenant_alarms_snapshot(live).by_tenant, (std::map<std::string, std::vector<AlarmNote>>{{"acme", {}}}));
  HostAlarmParts parts;
  parts.alarms_of = [](TenantService&, bool) { return std::vector<AlarmNote>{{"stall", "acme/app", "stuck"}}; };
  install_host_alarm_parts(parts);
  const uint64_t before = core::now_unix_secs();
  auto snapshot = tenant_alarms_snapshot(live);
  // The parts are reset before the checks, since the snapshot already holds its own result.
  install_host_alarm_parts({});
  EXPECT_GE(snapshot.at, before);
  EXPECT_EQ(snapshot.by_tenant,
            (std::map<std::string, std::vector<AlarmNote>>{{"acme", {{"stall", "acme/app", "stuck"}}}}));
}

// Tokens minted before kinds, each told once at the start: the host's, then
// each tenant's in the tenants' order; a tenant with none adds nothing, and
// a store that does not read ends it with its error.
class TokenNotices : public TempDir {};

TEST_F(TokenNotices, LinesNameTheHostThenEachTenantInTheirOrder) {
  auto opened = open_home_store(dir / "home");
  ASSERT_TRUE(opened) << opened.error().to_string();
  const Home home = std::move(*opened);
  for (const char* t : {"acme", "bob", "cat"}) ASSERT_TRUE(add_tenant(home, t));
  const auto old_token = [](const char* id, const char* who, const char* scope) {
    // The doubled braces are fmt's escape for literal ones. The record carries no kind, which is
    // what makes it a token from before kinds.
    return fmt::format(R"([{{"id":"{}","hash":"h{}","who":"{}","scopes":["{}"],"expires":0}}])", id, id, who, scope);
  };
  const auto tenant_key = [](const char* t) { return seam::tenant_key(*seam::parse_tenant_id(t), "auth/tokens.json"); };
  // Cat's file is written before acme's, so the expected order below can only come from the
  // tenants' order, not from the order of writing.
  ASSERT_TRUE(home.store->write(tenant_key("cat"), old_token("000000000009", "cy", "read")));
  ASSERT_TRUE(home.store->write(tenant_key("acme"), old_token("000000000002", "ann", "operate")));
  // Only tenants' notices while the host's store needs none.
  auto lines = token_notice_lines(home);
  ASSERT_TRUE(lines) << lines.error().to_string();
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "access acme: token 000000000002 (ann, operate): minted before kinds, at the host's shell: a "
                        "person's (revoke it if an agent holds it)",
                        "access cat: token 000000000009 (cy, read): minted before kinds, at the host's shell: a "
                        "person's (revoke it if an agent holds it)"}));
  // Settled: nothing more to say; then a host token, said first.
  ASSERT_TRUE(home.store->write("host/auth/tokens.json", old_token("000000000001", "ops", "admin")));
  ASSERT_TRUE(home.store->write(tenant_key("bob"), old_token("000000000003", "bo", "read")));
  // The first call already told of acme's and cat's tokens, so only the two new files add lines,
  // the host's ahead of bob's.
  lines = token_notice_lines(home);
  ASSERT_TRUE(lines) << lines.error().to_string();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_TRUE((*lines)[0].starts_with("access host: token 000000000001 (ops, admin): minted before kinds"));
  EXPECT_TRUE((*lines)[1].starts_with("access bob: token 000000000003 (bo, read)"));
  EXPECT_TRUE(token_notice_lines(home)->empty());
  // Text that is not valid JSON fails the whole call instead of passing over this tenant.
  ASSERT_TRUE(home.store->write(tenant_key("bob"), "[{cut"));
  EXPECT_FALSE(token_notice_lines(home));
}

}  // namespace halvorix::daemon::boot_notes_test
