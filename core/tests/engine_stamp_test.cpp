/*
 * Pins how a stamp such as "v9.9 j10 g1" is read into a pair of generations, and how much that
 * pair lets be kept: all, greens or none. The current pair, j10 g1, is written out here, so
 * raising either number means changing these expectations too.
 */
#include "core/engine_stamp.hpp"

#include <gtest/gtest.h>

namespace halvorix::core::engine_stamp_test {

TEST(EngineStamp, ThisBuildsStampIsCurrent) {
  EXPECT_EQ(engine_stamp(), std::string(kProgramVersion) + " j10 g1");
  EXPECT_EQ(parse_engine_stamp(engine_stamp()), (EngineGen{10, 1}));
  EXPECT_EQ(engine_keeps(engine_stamp()), "all");
}

// With g equal, another j keeps the greens, even a higher one such as 4294967295; another g or an
// unreadable stamp keeps nothing. That number is the largest a uint32_t holds, so 4294967296 does
// not parse. A bare version such as 0.0.19 gets its pair without any j or g token.
TEST(EngineStamp, ParseAndKeepTable) {
  struct Case {
    std::string text;
    std::optional<EngineGen> gen;
    std::string_view keeps;
  };
  const Case cases[] = {
      {"v9.9 j10 g1", EngineGen{10, 1}, "all"},
      {"v9.9 j9 g1", EngineGen{9, 1}, "greens"},
      {"v9.9 j9 g2", EngineGen{9, 2}, "none"},
      {" v9.9\t j10  \tg1 extra", EngineGen{10, 1}, "all"},
      {"v9.9\xE3\x80\x80j10\xC2\xA0g1", EngineGen{10, 1}, "all"},  // Unicode spaces
      {"v9.9 j+10 g1", EngineGen{10, 1}, "all"},
      {"v9.9 j4294967295 g1", EngineGen{4294967295u, 1}, "greens"},
      {"v9.9 j-1 g1", std::nullopt, "none"},
      {"v9.9 j g1", std::nullopt, "none"},
      {"v9.9 j+ g1", std::nullopt, "none"},
      {"v9.9 jx g1", std::nullopt, "none"},
      {"v9.9 j4294967296 g1", std::nullopt, "none"},
      {"v9.9 j10 x1", std::nullopt, "none"},
      {"0.0.1 j10 g1", EngineGen{10, 1}, "all"},  // the first token is not looked at
      {"v9.9 j10", std::nullopt, "none"},
      {"v9.9", std::nullopt, "none"},
      {std::string(kProgramVersion), EngineGen{10, 1}, "all"},
      {"0.0.1", EngineGen{0, 1}, "greens"},
      {"0.0.19 trailing", EngineGen{9, 1}, "greens"},
      {"", std::nullopt, "none"},
      {" \t\n", std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_engine_stamp(c.text), c.gen) << c.text;
    EXPECT_EQ(engine_keeps(c.text), c.keeps) << c.text;
  }
  // The same stamp is current or not by the second argument alone.
  EXPECT_TRUE(engine_is_current("v j9 g1", true));
  EXPECT_FALSE(engine_is_current("v j9 g1", false));
}

TEST(EngineStamp, EarlierReleasesFollowTheirGenerations) {
  const auto& t = earlier_releases();
  EXPECT_EQ(t.back().version, kProgramVersion);
  for (size_t i = 0; i < t.size(); ++i) {
    // Entries 0 to 4 are at j0 and 5 to 10 at j1; from there j rises by one per entry, so index 11
    // is j2 and index 19 is j10. A new entry that keeps the j of the one before it would break
    // this formula.
    uint32_t j = i < 5 ? 0 : i < 11 ? 1 : static_cast<uint32_t>(i - 9);
    EXPECT_EQ(t[i].gen, (EngineGen{j, 1})) << i;
  }
}

}  // namespace halvorix::core::engine_stamp_test
