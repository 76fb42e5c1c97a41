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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/compute_backend.hpp"
#include "exec/tool_installs.hpp"

namespace halvorix::daemon {

// Runs an install script on the backend with these variables set for it.
using ToolScriptRun =
    std::function<Result<exec::RunResult>(std::string_view script, const std::map<std::string, std::string>& env)>;
using ToolNote = std::function<void(std::string_view)>;

// The forge login a pin with `auth: forge` downloads with: the HTTP header
// git presents to the forge ("Authorization: ...") and an address on the
// forge (the repo's clone address), whose scheme and host a download must
// share to be given the header.
struct ForgeLogin {
  std::string header;
  std::string forge_url;
};

// The forge login of a git environment (the value of its
// `http.extraHeader` pair) with the forge's address; none without one.
std::optional<ForgeLogin> forge_login_of(const std::vector<std::pair<std::string, std::string>>& git_env,
                                         std::string forge_url);

// The https origins ("https://host[:port]", lower case) a download may be
// given the forge's login on: the forge's own (of `forge_url`) and, for
// github.com, its API host and its release-asset host. None for a forge
// reached over plain http.
std::vector<std::string> forge_download_origins(std::string_view forge_url);

// Whether every address of the pin is an https address on one of the
// forge's download origins, with no user part.
bool pin_on_forge(const exec::ReleasePin& pin, std::string_view forge_url);

// The script lines to put before each check's script: for each tool whose
// pin file the revision holds, in name order, its variable set to its place.
// A pin with `auth: forge` whose addresses are on the forge downloads with
// `forge` (the header reaches curl in the script's environment and on its
// standard input, never on a command line); without a login, or for an
// address elsewhere, it downloads without one.
Result<std::string> provide_pinned_tools(const ToolScriptRun& run, std::string_view backend,
                                         const config::Backend& entry, const std::filesystem::path& mirror,
                                         std::string_view revision, const ToolNote& note,
                                         const std::optional<ForgeLogin>& forge = std::nullopt);

}  // namespace halvorix::daemon
