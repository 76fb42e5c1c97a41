#pragma once
// The built-in merge drivers, in their order of choice: changelog, rust, ts,
// python, go, prose. Each driver lives in a file of its own and is made by
// its factory below; the list is built from the factories alone, so a driver
// changes without touching the registry.

#include <memory>

#include "zazo/resolve/merge_driver.hpp"

namespace halvorix::zazo {

// A new list of the six built-in drivers.
MergeDrivers builtin_merge_drivers();

std::unique_ptr<const MergeDriver> make_changelog_driver();
std::unique_ptr<const MergeDriver> make_rust_driver();
std::unique_ptr<const MergeDriver> make_ts_driver();
std::unique_ptr<const MergeDriver> make_python_driver();
std::unique_ptr<const MergeDriver> make_go_driver();
std::unique_ptr<const MergeDriver> make_prose_driver();

}  // namespace halvorix::zazo
