/*
 * Sorts a list of paths by the built-in merge drivers: flagged, unhandled, or, for the changelog,
 * in neither list.
 */
#include <gtest/gtest.h>

#include "zazo/resolve/merge_driver.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo::driver_selection_test {

using Paths = std::vector<std::string>;

TEST(DriverSelection, FlaggedPathsLeaveOutTheChangelogAndUnhandledPaths) {
  const MergeDrivers drivers = builtin_merge_drivers();
  const Paths paths = {"CHANGELOG.md", "src/lib.rs", "Makefile", "docs/guide.md", "app/main.go", "data.bin"};
  EXPECT_EQ(driver_flagged_paths(paths, drivers), (Paths{"src/lib.rs", "docs/guide.md", "app/main.go"}));
  EXPECT_EQ(unhandled_paths(paths, drivers), (Paths{"Makefile", "data.bin"}));
  // With no drivers, each path is unhandled and the input order stays.
  EXPECT_TRUE(unhandled_paths(paths, {}) == paths);
}

}  // namespace halvorix::zazo::driver_selection_test
