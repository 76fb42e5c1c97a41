#pragma once
// The compute road of `host join` (as root: the machine set up as a service
// first), `host run`, `host leave`, and the root helpers `host shell` and
// `host reap`.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/outcome.hpp"

namespace halvorix::cli {

namespace fs = std::filesystem;

// `--state`, else /var/lib/halvorix-host as root, else ~/.halvorix/host-compute
// ("no HOME" without one).
Result<fs::path> compute_host_dir(const std::optional<fs::path>& state);
// `pin`: the global `--ca`, the install CA's pin.
Outcome compute_join(const cmd::HostJoin& join, const std::string& token, const std::optional<std::string>& pin);
Outcome compute_run(const cmd::HostRun& run);
Outcome compute_leave(const cmd::HostLeave& leave);
// Root only: the tenant's check shell (replaces the process) / its leftovers killed.
Outcome compute_shell(const cmd::HostShell& shell);
Outcome compute_reap(const cmd::HostReap& reap);

}  // namespace halvorix::cli
