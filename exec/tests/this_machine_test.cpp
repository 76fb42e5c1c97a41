// Facts of this process and the small builders beside them.

#include "exec/this_machine.hpp"

#include "exec/cpu_grant.hpp"
#include "exec/decision_watch.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace halvorix::exec {
namespace {

TEST(ThisMachine, TheDaemonsUserIdIsReadOnceFromIdU) {
  struct Case {
    std::string output;
    std::optional<uint32_t> uid;
  };
  for (const Case& c : std::vector<Case>{{"1000\n", 1000},
                                         {" +0 \n", 0},
                                         {"4294967295\n", 4294967295u},
                                         {"4294967296\n", std::nullopt},
                                         {"uid=1000\n", std::nullopt},
                                         {"-1\n", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(uid_from_id_output(c.output), c.uid) << c.output;
  const std::optional<uint32_t> uid = daemon_uid();
  EXPECT_EQ(uid, std::optional<uint32_t>(::getuid()));
  EXPECT_EQ(daemon_uid(), uid);
}

TEST(ThisMachine, NamesAndDiskReadings) {
  EXPECT_FALSE(has_unsafe_name_char("Run-er_1.x:8080"));
  EXPECT_FALSE(has_unsafe_name_char(""));
  for (std::string_view bad : {"a b", "a/b", "é", "a\n", "a;b"}) EXPECT_TRUE(has_unsafe_name_char(bad)) << bad;

  auto none = no_disk_reading<uint64_t>("m1", std::nullopt, "  df: cannot read /w\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "m1: no disk reading: df: cannot read /w");
  auto some = no_disk_reading<uint64_t>("m1", 42, "");
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, 42u);
}

// A decision's time fed to the meter is recorded under its label and steps
// the controller with the machine's load; a label never recorded has no
// figures.
TEST(ThisMachine, ADecisionFeedsTheLoadMeter) {
  note_wait("this-machine-test#1", std::chrono::milliseconds(1500));
  auto meter = process_load_meter().lock();
  const auto it = meter->decisions.find("this-machine-test#1");
  ASSERT_NE(it, meter->decisions.end());
  ASSERT_TRUE(it->second.fast);
  EXPECT_DOUBLE_EQ(*it->second.fast, 1.5);
  EXPECT_TRUE(meter->last_update.has_value());
  EXPECT_FALSE(meter->decisions.contains("this-machine-test#never"));
}

}  // namespace
}  // namespace halvorix::exec
