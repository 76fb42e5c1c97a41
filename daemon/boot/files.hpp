#pragma once
// Whole files of the home read in one go.

#include "base/file_read.hpp"

namespace halvorix::daemon {

// The file's bytes; none when it does not exist. Other failures carry the
// path.
inline Result<std::optional<std::string>> read_home_file(const std::filesystem::path& path) {
  return base::read_file_if_exists(path);
}

}  // namespace halvorix::daemon
