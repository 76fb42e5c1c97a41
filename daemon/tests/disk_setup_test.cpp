// The disk setup: the proposed budget from a filesystem's figures, and its
// record in `setup.json` for the backends the backends file gives none.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/boot/disk_setup.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::disk_setup_test {

// Checks the budget arithmetic on fixed figures, then runs the whole setup on a temporary home and
// reads back both its report and the file it wrote. The second test runs the setup twice on one
// home, so its last check depends on what the first run left there.
constexpr uint64_t GB = 1000000000;

TEST(DiskSetup, TheProposalLeavesWhatOthersHoldBelowThePause) {
  struct Case {
    // What others hold is the first figure less the second and third: 100 - 30 - 20 = 50 GB, which
    // under a ceiling of 90% of 100 GB leaves 40.
    DiskMeasure m;
    uint8_t pause;
    double gb;
  } cases[] = {
      {{100 * GB, 30 * GB, 20 * GB, 0, 0, 0}, 90, 40.0},     // others 50, ceiling 90
      {{100 * GB, 5 * GB, 0, 0, 0, 0}, 90, 0.0},             // others 95 exceed the ceiling
      {{100 * GB, 30 * GB, 20 * GB, 0, 0, 0}, 200, 50.0},    // a pause above 100 counts as 100
      {{1000 * GB, 999 * GB, 0, 0, 0, 0}, 80, 799.0},
      {{100990000000ull, 100990000000ull, 0, 0, 0, 0}, 100, 100.9},  // never rounded up
  };
  // Doubles are compared exactly, so gb_down must return the very value the literal spells.
  for (const Case& c : cases) EXPECT_EQ(gb_down(proposed_disk_bytes(c.m, c.pause)), c.gb) << c.gb;
}

TEST(DiskSetup, ABudgetIsRecordedWhereTheBackendsFileGivesNone) {
  testing::GitTempDir dir;
  const auto home = dir.path();
  // The unnamed stream closes at the end of this statement, so the text is on disk before the
  // setup reads it.
  std::ofstream(home / "backends.yaml") << "backends:\n  here:\n    kind: local\n    workdir: \"" << (dir.path() / "w").string()
                                        << "\"\n    unsafe_same_user: true\n  kept:\n    kind: local\n    workdir: /tmp\n    disk_gb: 50\n"
                                           "    unsafe_same_user: true\n"
                                           "  off:\n    kind: local\n    enabled: false\n    workdir: /tmp\n    unsafe_same_user: true\n";
  std::ofstream(home / "setup.json") << R"({"ui": {"port": 8443}, "disks": {"gone": {"disk_gb": 3, "at": 1}}})";
  auto first = run_disk_setup(home, 100);
  ASSERT_TRUE(first) << first.error().to_string();
  // The disabled backend is left out; the assert also guards the indexing below.
  ASSERT_EQ((*first)["backends"].size(), 2u);
  const nlohmann::json kept = (*first)["backends"][1];
  EXPECT_EQ(kept["backend"], "kept");
  EXPECT_EQ(kept["budget_from"], "the backends file (kept)");
  EXPECT_EQ(kept["budget_gb"], 50.0);
  const nlohmann::json here = (*first)["backends"][0];
  EXPECT_EQ(here["budget_from"], "setup (recorded)");
  // The real disk's size varies by host, so the budget is compared with the proposal, not a
  // number.
  EXPECT_EQ(here["budget_gb"], here["proposed_gb"]);
  EXPECT_GT(here["total_gb"].get<double>(), 0);
  EXPECT_GE((*first)["machine"]["cores"].get<uint64_t>(), 1u);
  EXPECT_EQ((*first)["recorded"], true);
  std::ifstream in(home / "setup.json");
  const nlohmann::json setup = nlohmann::json::parse(in);
  EXPECT_EQ(setup["ui"]["port"], 8443);  // other keys stay
  // An entry survives even though no backend of that name is configured.
  EXPECT_EQ(setup["disks"]["gone"]["disk_gb"], 3);
  EXPECT_EQ(setup["disks"]["here"]["at"], 100);
  EXPECT_FALSE(setup["disks"].contains("kept"));
  ASSERT_TRUE(run_disk_setup(home, 200));
  std::ifstream again(home / "setup.json");
  // A second run renews the record's time instead of keeping the first.
  EXPECT_EQ(nlohmann::json::parse(again)["disks"]["here"]["at"], 200);
}

}  // namespace halvorix::daemon::disk_setup_test
