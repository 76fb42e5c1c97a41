#pragma once
// Texts a tenant sees never name the install's own compute: every name,
// kind keyword, host, key file, command, work folder and cloud word of an
// install backend is shown as the backend's stable id or as
// "[Halvorix compute]". Used for failure texts shown or stored for a tenant.

#include <filesystem>
#include <string>
#include <string_view>

namespace halvorix::daemon {

inline constexpr std::string_view kComputeHidden = "[Halvorix compute]";
inline constexpr std::string_view kComputeUnreadable =
    "Halvorix compute is not taking this work now (its operator is told why)";

// Never fails: when the install's backends cannot be loaded the whole text
// becomes kComputeUnreadable.
std::string hide_install_compute(const std::filesystem::path& home, std::string_view text);

}  // namespace halvorix::daemon
