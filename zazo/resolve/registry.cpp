#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo {

const MergeDriver* first_dyn_match(const MergeDrivers& drivers, std::string_view path) {
  for (const auto& d : drivers)
    if (d && d->handles(path)) return d.get();
  return nullptr;
}

MergeDrivers builtin_merge_drivers() {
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
