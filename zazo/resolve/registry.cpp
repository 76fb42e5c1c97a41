/*
 * Picks the driver for a path and builds the built-in list. Both path filters go through the same
 * first-match lookup, so no path can turn up in the results of both.
 */
#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo {

const MergeDriver* first_dyn_match(const MergeDrivers& drivers, std::string_view path) {
  // An empty entry in the list is passed over.
  for (const auto& d : drivers)
    if (d && d->handles(path)) return d.get();
  return nullptr;
}

std::vector<std::string> driver_flagged_paths(const std::vector<std::string>& paths, const MergeDrivers& drivers) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    const MergeDriver* driver = first_dyn_match(drivers, path);
    if (driver && driver->needs_base()) out.push_back(path);
  }
  return out;
}

std::vector<std::string> unhandled_paths(const std::vector<std::string>& paths, const MergeDrivers& drivers) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (!first_dyn_match(drivers, path)) out.push_back(path);
  }
  return out;
}

MergeDrivers builtin_merge_drivers() {
  // The order is the priority: where two drivers handle one path the earlier takes it, so moving a
  // line can change how a file is merged.
  MergeDrivers drivers;
  drivers.push_back(make_changelog_driver());
  drivers.push_back(make_rust_driver());
  drivers.push_back(make_ts_driver());
  drivers.push_back(make_python_driver());
  drivers.push_back(make_go_driver());
  drivers.push_back(make_prose_driver());
  return drivers;
}

}  // namespace halvorix::zazo
