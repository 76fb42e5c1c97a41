// The engine's "live" fact: the supervisor's swap to this version when its
// update.json says so, the plain start of the engine otherwise.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/service/boot_calls.hpp"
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

}  // namespace
}  // namespace halvorix::daemon
