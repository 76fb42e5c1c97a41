#pragma once
// The scripts an EC2 machine runs: the dead-man switch that powers a
// machine off when the daemon stops pinging it, and the check user script
// that makes the account checks run as, closes the instance metadata
// service to it and prepares the work folders.

#include <cstdint>
#include <string>
#include <string_view>

namespace halvorix::exec {

inline constexpr std::string_view kCheckUser = "halvorix-check";

std::string deadman_script(uint64_t secs);
std::string check_user_script(std::string_view work_dir, uint64_t deadman_secs);
// The backend's `workdir` without its trailing slashes, else "/opt/halvorix".
std::string machine_work_dir(std::string_view workdir);
std::string machine_bin_dir(std::string_view workdir);

}  // namespace halvorix::exec
