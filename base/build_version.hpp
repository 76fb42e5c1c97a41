#pragma once
// The version this build reports (`--version`, the daemon's engine, the
// supervisor's comparison with bin/current). The text lives in a stamp of
// fixed width inside the binary, "HALVORIX-VERSION:" followed by the version
// and zero bytes, so a release run can stamp its number into a built binary
// without building it again.

#include <string_view>

namespace halvorix::base {

inline constexpr std::string_view kVersionStampPrefix = "HALVORIX-VERSION:";
inline constexpr size_t kVersionStampSize = 48;

std::string_view build_version();

}  // namespace halvorix::base
