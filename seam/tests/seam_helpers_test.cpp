/*
 * Tests small pure helpers with fixed inputs: a processor estimate, the probe command and its
 * reply, a creations text and the choice of a size. Most cases sit on an edge, such as a missing
 * figure, an overflow or a tie.
 */
#include "seam/seam_helpers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace seam_helpers_test {

using namespace halvorix::seam;

TEST(SeamHelpers, CpuSample) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> used;
    uint32_t cpus;
    double wall;
    std::optional<double> want;
  };
  // 100 used over 50 of wall time is 2 processors, kept as 2.0 when there are 4. With only 2 they
  // count as full, and the result is twice the count: 1.8 also gives 4.0, not 3.6. 1 over 100 is
  // 0.01, raised to 0.1.
  const Case cases[] = {
      {100, 4, 50, 2.0},         // half the processors busy
      {100, 2, 50, 4.0},         // all busy: asks for twice as many
      {90, 2, 50, 4.0},          // 1.8 is 90 % of 2
      {1, 4, 100, 0.1},          // floor
      {100, 4, 0, std::nullopt}, // no wall-clock time
      {100, 4, nan, std::nullopt},
      {std::nullopt, 4, 50, std::nullopt},
      {0, 4, 50, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_sample({c.used, c.cpus}, c.wall), c.want) << c.cpus << " " << c.wall;
}

TEST(SeamHelpers, ProbeRoundTrip) {
  EXPECT_EQ(probe_command("ls /cache"), "uname -sm; id -u; ls /cache");
  EXPECT_EQ(parse_probe_reply("Linux x86_64\r\n1000\r\nfirst\nsecond\n"),
            (ProbeReply{"Linux x86_64", "first\nsecond", 1000u}));
  EXPECT_EQ(parse_probe_reply("Darwin arm64\n+501\nok"), (ProbeReply{"Darwin arm64", "ok", 501u}));
  // A user id that does not read leaves the rest standing.
  EXPECT_EQ(parse_probe_reply("Linux x86_64\nx1000\nfirst\n"), (ProbeReply{"Linux x86_64", "first", std::nullopt}));
  // 4294967296 is one more than a uint32_t can hold, so the id is dropped and the rest kept.
  EXPECT_EQ(parse_probe_reply("Linux x86_64\n4294967296\nfirst"),
            (ProbeReply{"Linux x86_64", "first", std::nullopt}));
  // A reply needs a system line, an id line and output that is not blank; each of these lacks at
  // least one.
  for (const char* none : {"", "Linux x86_64", "Linux x86_64\n1000", "Linux x86_64\n1000\n  \n", "\n1000\nout"})
    EXPECT_EQ(parse_probe_reply(none), std::nullopt) << none;
}

TEST(SeamHelpers, CreationsText) {
  EXPECT_EQ(creations_last_hour_text(3, 0), "3 created in the last hour (no limit seen yet)");
  EXPECT_EQ(creations_last_hour_text(3, 20), "3 created in the last hour of 20");
}

TEST(SeamHelpers, SmallestFittingSize) {
  const std::vector<SizeEntry> sizes = {
      {"large", 16, 5, 8, false},
      {"medium", 8, 5, 4, false},
      {"small", 4, 1, 2, true},
      {"medium-b", 8, 5, 4, false},
      {"alpha", 8, 5, 4, false},
  };
  // The ordering figure first.
  EXPECT_EQ(smallest_fitting_size(sizes, 0, 0)->name, "small");
  // Equal figures: the smaller second capacity, then the name.
  EXPECT_EQ(smallest_fitting_size(sizes, 0, 3)->name, "alpha");
  // Only large has a figure of 9 or more, its 16; the same 9 as the second need fits no entry.
  EXPECT_EQ(smallest_fitting_size(sizes, 9, 0)->name, "large");
  EXPECT_EQ(smallest_fitting_size(sizes, 0, 9), std::nullopt);
  EXPECT_EQ(smallest_fitting_size({}, 0, 0), std::nullopt);
  // Entries equal in everything: the earlier stays.
  const std::vector<SizeEntry> twins = {{"x", 1, 1, 1, false}, {"x", 1, 1, 1, true}};
  // The twins differ in the flag alone, which tells which of them was returned.
  EXPECT_FALSE(smallest_fitting_size(twins, 0, 0)->flag);
}

}  // namespace seam_helpers_test
