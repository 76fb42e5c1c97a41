#pragma once
// The Halvorix compute switch: which tenants the install's own compute (the
// backends whose names begin "halvorix-") takes work from. It is the list
// `tenants` of `compute.json` in the home, sorted in byte order without
// repeats. With no file every tenant is served; the first open of a home
// writes the file for the tenants it has, so a tenant added later starts
// without the install's compute unless it is the install's first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

fs::path compute_switch_path(const fs::path& home);

// The `tenants` list; none when there is no file. A file that does not read
// or parse fails with "reading {path}" before the cause; one that does not
// parse is also kept aside under the home's `state/unreadable/` and said
// once on standard error, and is left as it is.
Result<std::optional<std::vector<std::string>>> read_compute_json(const fs::path& home);
// Writes {"tenants": [...]} whole.
Status write_compute_json(const fs::path& home, const std::vector<std::string>& tenants);

// Whether the install's compute takes the tenant's work: with no file, yes;
// with a file that cannot be read, no ("halvorix: Halvorix compute is off
// for {}: {}" on standard error).
bool compute_on_for_tenant(const fs::path& home, std::string_view tenant);

// Turns the switch on or off for the tenant; gives the tenants it serves.
// Changes are made one at a time in this process, under the lock of the
// compute files (shared with the stable ids of the install's compute).
Result<std::vector<std::string>> set_compute_for_tenant(const fs::path& home, std::string_view tenant, bool on);

// The upgrade of a home that predates the switch: when there is no file yet,
// writes one serving the tenants given and answers true; otherwise leaves
// the file as it is and answers false.
Result<bool> write_compute_switch(const fs::path& home, const std::vector<std::string>& tenants);

}  // namespace halvorix::daemon
