// The watchdog's rules: when a loop is stuck, when it is contained, and when
// the daemon ends.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "bound/outbound.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/watchdog.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::boot_watchdog_test {

using boot_fixture::TempDir;
using namespace std::chrono_literals;

// Loops are made to look stuck by setting their pass_clock back, so no test has to wait for a real
// stall. loop_stall_note words the stall of one service, and watchdog_round judges all of them
// against a bound: none while each loop moves, contained while another loop still does, exit when
// every loop is stuck. What a round leaves behind is read from stderr, the tenant's heal log and
// the hang record.
class WatchdogTest : public TempDir {
 protected:
  ServiceHandle service(std::string name, std::chrono::seconds quiet_for) {
    auto disk = std::make_shared<store::DiskStore>(dir / "store");
    auto s = std::make_shared<TenantService>(*seam::parse_tenant_id(name), dir, disk, nullptr);
    s->heals = std::make_shared<HealLog>();
    *s->pass_clock.lock() = std::chrono::steady_clock::now() - quiet_for;
    return s;
  }
  // The containment test polls this, taking an empty text to mean that no heal is written yet.
  std::string heal_file(std::string_view tenant) {
    return slurp(dir / "store" / "t" / std::string(tenant) / "heals" / "log.jsonl");
  }
};

TEST_F(WatchdogTest, AStuckLoopSaysWhatItsThreadsWaitOn) {
  auto acme = service("acme", 100s);
  EXPECT_FALSE(loop_stall_note(*acme, 200s));
  EXPECT_EQ(*loop_stall_note(*acme, 50s), "tenant acme: the loop made no progress for 100 s (bound 50 s)");

  // The guards outlive the label scopes below, so both calls are still in flight when the note is
  // made, each under the label it began with.
  std::optional<bound::OutboundGuard> mine, theirs;
  {
    bound::ThreadLabelScope label("acme acme/app");
    mine.emplace(bound::begin_outbound_call("http", "GET https://forge.example/x"));
  }
  {
    // This label starts with "acme" but belongs to another tenant, so matching on the bare prefix
    // would wrongly list its call.
    bound::ThreadLabelScope label("acmex loop");
    theirs.emplace(bound::begin_outbound_call("tcp", "forge.example:443"));
  }
  std::string text = *loop_stall_note(*acme, 50s);
  EXPECT_EQ(text,
            "tenant acme: the loop made no progress for 100 s (bound 50 s); in flight: acme acme/app: http `GET "
            "https://forge.example/x` for 0 s");
}

TEST_F(WatchdogTest, NoLoopsOrMovingLoopsAreLeftAlone) {
  LoopServices loops;
  // With no loops at all, "every loop is stuck" must not hold, or an idle daemon would end.
  EXPECT_EQ(watchdog_round(dir, loops, 10s), WatchdogAction::none);
  loops.services.lock()->push_back(service("acme", 1s));
  EXPECT_EQ(watchdog_round(dir, loops, 10s), WatchdogAction::none);
}

TEST_F(WatchdogTest, OneStuckAmongOthersIsContainedOncePerStall) {
  LoopServices loops;
  auto stuck = service("acme", 60s);
  loops.services.lock()->push_back(stuck);
  loops.services.lock()->push_back(service("zeta", 1s));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watchdog_round(dir, loops, 30s), WatchdogAction::contained);
  // The same stall gives the same answer again, but no second report or heal.
  EXPECT_EQ(watchdog_round(dir, loops, 30s), WatchdogAction::contained);
  // Waits up to about 2 s (100 times 20 ms), as the heal may reach the file after the round has
  // returned.
  for (int i = 0; i < 100 && heal_file("acme").empty(); ++i) std::this_thread::sleep_for(20ms);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("watchdog: tenant acme: the loop made no progress for 60 s (bound 30 s); contained: the "
                              "other tenants' loops go on\n"))
      << err;
  // Searching from 1 skips the report at offset 0, so a hit would be a second one.
  EXPECT_EQ(err.find("watchdog:", 1), std::string::npos) << err;
  std::string heals = heal_file("acme");
  EXPECT_NE(heals.find("\"kind\":\"loop.contained\""), std::string::npos);
  // The first newline is also the last character. An empty log would pass too, since size() - 1
  // wraps to npos, so the check for the kind above is needed.
  EXPECT_EQ(heals.find('\n'), heals.size() - 1);  // one heal
  EXPECT_FALSE(std::filesystem::exists(hang_record_path(dir)));

  // A new pass moves the mark; a later stall is contained again.
  *stuck->pass_clock.lock() = std::chrono::steady_clock::now() - 45s;
  ::testing::internal::CaptureStderr();
  // 45 s is over the bound of 30 s, but this stall began about 15 s later than the first, so it is
  // reported anew.
  EXPECT_EQ(watchdog_round(dir, loops, 30s), WatchdogAction::contained);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("contained"), std::string::npos);
}

TEST_F(WatchdogTest, EveryLoopStuckWritesTheHangRecordAndEnds) {
  LoopServices loops;
  loops.services.lock()->push_back(service("acme", 60s));
  ::testing::internal::CaptureStderr();
  // The round only returns exit, so the test process lives on to read the record.
  EXPECT_EQ(watchdog_round(dir, loops, 30s), WatchdogAction::exit);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "watchdog: tenant acme: the loop made no progress for 60 s (bound 30 s); exiting so the supervisor starts "
            "the daemon again\n");
  const std::string text = slurp(hang_record_path(dir));
  EXPECT_TRUE(text.starts_with("{\"at\":")) << text;
  // Key order is checked on the raw text because nlohmann::json sorts an object's keys when it
  // parses.
  EXPECT_LT(text.find("\"tenant\""), text.find("\"why\""));
  EXPECT_LT(text.find("\"ops\""), text.find("\"locks\""));
  auto record = nlohmann::json::parse(text);
  EXPECT_EQ(record["tenant"], "acme");
  EXPECT_EQ(record["why"], "tenant acme: the loop made no progress for 60 s (bound 30 s)");
  EXPECT_TRUE(record["ops"].is_array());
  EXPECT_TRUE(record["locks"].is_array());
  EXPECT_GT(record["at"].get<uint64_t>(), 0u);
}

}  // namespace halvorix::daemon::boot_watchdog_test
