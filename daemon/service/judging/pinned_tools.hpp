#pragma once
// The tools a backend keeps for its checks, pinned by a file of the judged
// tree: before a move's checks run there, each tool is installed on the
// backend (once per pin) and the lines that hand its place to the checks
// are given. A tool that cannot be planned or installed makes the move wait,
// never the check red.
//
// Reads the mirror at the judged commit; runs the install scripts through
// the caller's run of the backend. Called by move judging.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

using ToolScriptRun = std::function<Result<exec::RunResult>(std::string_view script)>;
using ToolNote = std::function<void(std::string_view)>;

// The script lines to put before each check's script: for each tool whose
// pin file the revision holds, in name order, its variable set to its place.
Result<std::string> provide_pinned_tools(const ToolScriptRun& run, std::string_view backend,
                                         const config::Backend& entry, const std::filesystem::path& mirror,
                                         std::string_view revision, const ToolNote& note);

}  // namespace halvorix::daemon
