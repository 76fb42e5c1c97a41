#pragma once
// Whole files of the home read in one go.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace halvorix::daemon {

// The file's bytes; none when it does not exist. Other failures carry the
// path.
Result<std::optional<std::string>> read_home_file(const std::filesystem::path& path);

}  // namespace halvorix::daemon
