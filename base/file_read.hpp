#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace halvorix::base {

// The whole file; nothing when it does not exist; any other failure as the
// operating system's error with the path.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace halvorix::base
