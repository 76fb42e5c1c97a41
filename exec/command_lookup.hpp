#pragma once
// Which commands a backend's run-as user can find, and the PATH it sees:
// one small script run through the backend's `run`.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::config {
struct Backend;
struct BranchFile;
}  // namespace halvorix::config

namespace halvorix::exec {

struct CommandLookup {
  std::vector<std::string> missing;  // in the order asked
  std::optional<std::string> path;   // the PATH the script saw
};

// The script: "halvorix-path $PATH", then one `command -v` line for each
// plain name (others are left out and never reported).
std::string command_lookup_script(const std::vector<std::string>& commands);

// Runs the lookup with `place` (its script replaced) on the backend.
Result<CommandLookup> find_missing_commands(ComputeBackend& backend, RunRequest place,
                                            const std::vector<std::string>& commands);

// Reads the lookup's output.
CommandLookup read_command_lookup(std::string_view output);

// The commands the backend must provide: its own `commands`, and those of
// every check of the branch files that names no backend, names "auto" or
// names this one; sorted, each once.
std::vector<std::string> required_commands(std::string_view name, const config::Backend& backend,
                                           const std::vector<config::BranchFile>& files);

}  // namespace halvorix::exec
