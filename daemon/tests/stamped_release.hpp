#pragma once
// Test releases: the built `halvorix` with another version stamped into its
// version stamp, the way a release run numbers a built binary.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/build_version.hpp"

#include "daemon/tests/halvorix_bin.hpp"

namespace halvorix::daemon::stamped_release {

// The built binary's bytes with `version` in its stamp; empty when the
// binary carries no stamp of this build's version.
inline std::string stamped_binary(std::string_view version) {
  std::ifstream in(HALVORIX_BIN, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  const std::string mark = std::string(base::kVersionStampPrefix) + std::string(base::build_version()) + '\0';
  const size_t at = bytes.find(mark);
  if (at == std::string::npos) return {};
  std::string with = std::string(base::kVersionStampPrefix) + std::string(version);
  with.resize(base::kVersionStampSize, '\0');
  bytes.replace(at, base::kVersionStampSize, with);
  return bytes;
}

}  // namespace halvorix::daemon::stamped_release
