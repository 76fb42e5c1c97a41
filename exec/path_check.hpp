#pragma once
// The PATH check of a run as a tenant's user: before anything runs, every
// directory of PATH and each of its parents (and their resolved forms) must
// be owned by root, the user itself or the given uid (the daemon's own on
// this machine) and be writable by no other user; otherwise the script
// prints "halvorix: unsafe PATH: {reasons}" and exits 97.

#include <cstdint>
#include <optional>
#include <string>

namespace halvorix::exec {

std::string path_check_script(std::optional<uint32_t> uid);

}  // namespace halvorix::exec
