// The canary: the sweep's schedule, deadlines and samples with a probe of
// the test's; one probe as a real child process (small scripts in place of
// the installed binary); its alarms and its view.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/supervise/canary.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::canary_test {

using json = nlohmann::json;

void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void daemon_with(const std::filesystem::path& home, std::vector<std::string> tenants) {
  json t = json::object();
  for (const auto& name : tenants) t[name] = json::object();
  put(home / "run" / "daemon.json", json{{"tenants", t}, {"url", "https://127.0.0.1:1"}}.dump());
}

TEST(Canary, TheSweepProbesDueTenantsUnderTheirDeadlines) {
  testing::TempDir dir;
  const auto home = dir.path();
  const uint64_t now = 1'000'000;
  CanaryRecord before;
  before.tenants["fresh"] = CanaryEntry{now - 3599, 0.1, true, "", 60, {0.1}};
  before.tenants["due"] = CanaryEntry{now - 3600, 10, true, "", 60, {1, 2, 10}};
  before.tenants["quick"] = CanaryEntry{now - 4000, 0.2, true, "", 1, {0.2, 0.2, 0.2}};
  before.tenants["gone"] = CanaryEntry{now - 9000, 1, true, "", 60, {1}};
  before.slow["gone"] = 3;
  std::vector<double> full(168, 1.0);
  full[0] = 0.5;
  before.tenants["full"] = CanaryEntry{now - 4000, 1, true, "", 4, full};
  put(home / "run" / "canary.json", canary_record_text(before));
  daemon_with(home, {"due", "fresh", "full", "new", "quick"});

  std::map<std::string, double> asked;
  const CanaryProbe probe = [&](const std::string& tenant, double deadline) -> std::variant<double, std::string> {
    asked[tenant] = deadline;
    if (tenant == "due") return std::string("it exited 1: down");
    return tenant == "quick" ? 0.5 : 0.4;
  };
  const CanaryRecord r = run_canary_sweep(home, probe, now);
  // 3599 s ago is not due; 3600 s ago is.
  EXPECT_EQ(asked, (std::map<std::string, double>{{"due", 40}, {"full", 4}, {"new", 60}, {"quick", 1}}));
  EXPECT_EQ(r.tenants.at("fresh"), before.tenants["fresh"]);
  // A failed probe keeps the samples, takes the deadline as its time and
  // still sets the slow value from the samples before it.
  const CanaryEntry& due = r.tenants.at("due");
  EXPECT_FALSE(due.ok);
  EXPECT_EQ(due.why, "it exited 1: down");
  EXPECT_EQ(due.secs, 40);
  EXPECT_EQ(due.samples, (std::vector<double>{1, 2, 10}));
  EXPECT_EQ(r.slow.at("due"), 20);
  // The 169th passed sample pushes the oldest out.
  EXPECT_EQ(r.tenants.at("full").samples.size(), 168u);
  EXPECT_EQ(r.tenants.at("full").samples.front(), 1.0);
  EXPECT_EQ(r.tenants.at("full").samples.back(), 0.4);
  EXPECT_EQ(r.tenants.at("new").samples, std::vector<double>{0.4});
  EXPECT_FALSE(r.slow.contains("new"));
  // A tenant the daemon no longer lists is dropped; its slow value stays.
  EXPECT_FALSE(r.tenants.contains("gone"));
  EXPECT_EQ(r.slow.at("gone"), 3);
  EXPECT_EQ(read_canary_record(home), r);

  // The alarms: a failed probe, a slow one, none once two hours old.
  const auto failed = canary_alarms(home, "due", now + 10);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->name, "canary.failed");
  EXPECT_EQ(failed->detail, "`halvorix call --tenant due moves`, run as a tenant's poller runs it: it exited 1: down");
  EXPECT_FALSE(canary_alarms(home, "due", now + 7201));
  const auto slow = canary_alarms(home, "quick", now);
  ASSERT_TRUE(slow);  // 0.5 s, over its slow value of 0.4 s (0.2 s x 2)
  EXPECT_EQ(slow->name, "canary.slow");
  const json view = canary_view(home, "due");
  EXPECT_EQ(view["runs"], 3);
  EXPECT_EQ(view["p50_secs"], 2);
  EXPECT_EQ(view["p90_secs"], 10);
  EXPECT_EQ(view["slow_after"], 20);
  EXPECT_EQ(canary_view(home, "nobody"), nullptr);
}

TEST(Canary, AProbeIsARealCallJudgedByItsExitAndItsOutput) {
  testing::TempDir dir;
  struct Case {
    std::string body;
    double deadline;
    std::string why;  // empty: passes
  };
  const Case cases[] = {
      {"echo '[]'", 10, ""},
      {"echo '[] x'", 10, "its stdout is not JSON alone ("},
      {"echo; echo '  oops  ' >&2; exit 3", 10, "it exited 3: oops"},
      {"[ \"$1 $2 $3 $4\" = 'call --tenant acme moves' ] && [ -n \"$HALVORIX_HOME\" ] || exit 9; echo '{}'", 10, ""},
      {"sleep 30", 0.3, "no answer within 0.3 s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto exe = dir.path() / fmt::format("halvorix-{}", n++);
    put(exe, "#!/bin/sh\n" + c.body + "\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    const auto got = run_canary_call(exe, dir.path(), "acme", c.deadline);
    if (c.why.empty()) {
      EXPECT_TRUE(std::holds_alternative<double>(got)) << c.body << ": " << std::get<std::string>(got);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.body;
      EXPECT_TRUE(std::get<std::string>(got).starts_with(c.why)) << std::get<std::string>(got);
    }
  }
}

}  // namespace halvorix::daemon::canary_test
