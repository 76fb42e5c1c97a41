#pragma once
// The job processes an earlier daemon of this home left running. Every
// process a check job starts carries a mark that begins with the owner tag
// of the daemon's home; at start-up the daemon takes that tag and sweeps the
// processes whose marks no live job of its own holds, so a daemon killed
// while jobs ran leaves no orphans behind once it is started again. The
// supervisor, before it starts a daemon, asks each tenant's local backends
// to take the processes whose marks no run folder keeps for adoption.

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

// The marks work still holds: the trimmed, non-empty texts of the files
// named `mark` in the folders under `<home>/runs` and then `<home>/tasks`,
// at most three levels of folders below each; folders that do not read are
// passed over.
std::set<std::string> marks_in_use(const std::filesystem::path& home);

// Takes the job processes an earlier daemon left on the local backends, the
// install's own (`backends.yaml`, named as of "install") and then each
// tenant's, each command prefix swept once, under the first owner met,
// sparing the marks in use. The lines to print, in order; every failure is
// a line, and a home without a store answers none.
std::vector<std::string> take_leftover_jobs(const std::filesystem::path& home);

}  // namespace halvorix::daemon
