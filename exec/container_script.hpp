#pragma once
// A check's script wrapped to run inside a container image: the work dir
// mounted at its own path and used as the working directory, the host's
// network, the job's environment passed in by name.

#include <map>
#include <string>
#include <string_view>

namespace halvorix::exec {

// "HALVORIX_SCRIPT_" and the first 12 hex digits of the script's SHA-256.
std::string container_delimiter(std::string_view script);

// The text that runs `script` in `image` (its values quoted), the names of
// `env` but PATH and HOME passed with "-e".
std::string container_script(std::string_view image, std::string_view script,
                             const std::map<std::string, std::string>& env);

}  // namespace halvorix::exec
