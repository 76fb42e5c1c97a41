#pragma once
// The opening lines of every script the daemon runs on a machine as a
// tenant's user: whatever the login or sudo left behind is dropped; HOME,
// USER, LOGNAME and PATH are set afresh; with `run_as`, files are private by
// default and TMPDIR is a private folder; the entry's `env` is exported last.
// The room set-up, the job script and the clone delivery begin with it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"

namespace halvorix::exec {

// The entry's `path`, then the built-in tail, each directory at its first place.
std::vector<std::string> run_as_path(const config::Backend& entry);
// A directory as one shell word: "~/x" as "$HOME"/'x', "~" as "$HOME".
std::string shell_path_word(std::string_view dir);
// Fails with "`{}` is not an environment variable name" for an `env` name
// that could not be exported as data.
Result<std::string> run_as_prelude(const config::Backend& entry);

}  // namespace halvorix::exec
