#include "base/build_version.hpp"

#include <string>

#ifndef HALVORIX_VERSION
#define HALVORIX_VERSION "0.0.0"
#endif

// Read through a volatile object, so the compiler never folds the text into
// its users and a stamped binary reports the stamped version.
extern "C" {
extern const volatile char halvorix_version_stamp[halvorix::base::kVersionStampSize];
__attribute__((used)) const volatile char halvorix_version_stamp[halvorix::base::kVersionStampSize] =
    "HALVORIX-VERSION:" HALVORIX_VERSION;
}

namespace halvorix::base {

std::string_view build_version() {
  static const std::string version = [] {
    std::string out;
    for (size_t i = kVersionStampPrefix.size(); i < kVersionStampSize && halvorix_version_stamp[i] != '\0'; ++i)
      out.push_back(halvorix_version_stamp[i]);
    return out;
  }();
  return version;
}

}  // namespace halvorix::base
