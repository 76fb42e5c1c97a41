#pragma once
// The files of the home that a backup carries, read as they stand.
//
// Calls the file reader. Called by the backup of the install.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

struct BackupEntry {
  std::string name;   // "home/{file name}"
  std::string bytes;
  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// One entry a named file of the home, in the order named; a missing file is
// left out, any other read failure fails with "cannot back up {name}".
Result<std::vector<BackupEntry>> backup_home_files(const std::filesystem::path& home,
                                                   const std::vector<std::string>& names);

}  // namespace halvorix::daemon
