#pragma once
// Kept release builds on a machine and reading any file back from a machine
// backend through nothing but its ability to run a shell script (so it works
// the same on this machine and over ssh): the size first, then the file in
// base64 pieces of 2 MiB.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/steps.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

struct LandedRun;

// A file larger than this is not read back.
inline constexpr uint64_t kReadBackLimit = 2147483648ULL;
// The bytes of one piece (two blocks of 1 MiB).
inline constexpr uint64_t kReadBackPiece = 2097152ULL;

// "{workdir}/.releases/{commit}/{version}".
std::string kept_build_dir(std::string_view workdir, std::string_view commit, std::string_view version);

// The file's bytes. `place` is the run the scripts go out as (its name,
// tenant and folder); each script runs under 600 s.
Result<std::string> read_back_artifact(exec::ComputeBackend& backend, const exec::RunRequest& place,
                                       std::string_view path);

// The kept build of the landed commit for `file_name` and `version` on the
// first local or ssh backend the step may use that holds one; none
// otherwise (never an error).
std::optional<std::string> find_tested_build(LandedRun& run, const config::Release& release,
                                             std::string_view file_name, std::string_view version);

}  // namespace halvorix::daemon
