#pragma once
// The job processes an earlier daemon of this home left running. Every
// process a check job starts carries a mark that begins with the owner tag
// of the daemon's home; at start-up the daemon takes that tag and sweeps the
// processes whose marks no live job of its own holds, so a daemon killed
// while jobs ran leaves no orphans behind once it is started again.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// "d" and the first 12 hex digits of the SHA-256 of the home path's text.
std::string daemon_owner_tag(const std::filesystem::path& home);

// Takes the home's owner tag for this process's job marks, then sweeps this
// machine's processes of that tag whose marks are not live (the kept check
// jobs of the `served` tenants are spared for their services). Gives the
// lines to print ("took leftover job processes of an earlier daemon: ..."),
// or the sweep's error.
Result<std::vector<std::string>> take_leftover_jobs_here(const std::filesystem::path& home,
                                                         const std::set<std::string>& served);

}  // namespace halvorix::daemon
