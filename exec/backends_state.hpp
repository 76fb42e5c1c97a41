#pragma once

#include <filesystem>
#include <optional>

namespace halvorix::exec {

// The process's backends state directory: `backends-state` under the home,
// set by the daemon at start. The bundle cache lies in its "bundles" and the
// remote accounts keep their files in it; unset, the bundle cache lies in the
// temporary directory's "bundles" and accounts live in memory only. Setting
// none (or an empty path) unsets it.
void set_backends_state_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> backends_state_dir();

}  // namespace halvorix::exec
