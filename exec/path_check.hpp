#pragma once
// The PATH check of a run as a tenant's user: before anything runs, every
// directory of PATH (as written and as its physical path) and each directory
// above it must be owned by root, the shell's own user or the one more
// trusted uid given (the daemon's own on this machine), and be writable by no
// other user; otherwise the fragment prints "halvorix: unsafe PATH: {reasons}"
// and exits 97, the job runner's mark of an infrastructure failure.

#include <cstdint>
#include <optional>
#include <string>

namespace halvorix::exec {

// The bash fragment; `extra` joins root and `$EUID` as a trusted owner.
std::string unsafe_path_fragment(std::optional<uint32_t> extra);

}  // namespace halvorix::exec
