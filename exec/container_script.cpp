/*
 * Builds shell text that feeds a script to bash in a container through a quoted here-document, so
 * the host shell expands nothing in the script.
 */
#include "exec/container_script.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "config/names.hpp"
#include "exec/runner_routines.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

std::string container_delimiter(std::string_view script) {
  return "HALVORIX_SCRIPT_" + base::sha256_hex(script).substr(0, 12);
}

std::string container_script(std::string_view image, std::string_view script,
                             const std::map<std::string, std::string>& env) {
  std::vector<std::string> flags;
  for (const auto& [name, value] : env)
    // A name that is no variable name is never pasted into the text.
    if (name != "PATH" && name != "HOME" && config::is_env_var_name(name)) flags.push_back(fmt::format("-e {}", name));
  const std::string delimiter = container_delimiter(script);
  // The script arrives on descriptor 3 while standard input is /dev/null, so its commands cannot
  // swallow the lines still to run.
  std::string s = fmt::format(
      "docker run --rm -i --network host -v \"$PWD\":\"$PWD\" -w \"$PWD\" {} {} bash -c 'exec 3<&0 </dev/null; exec "
      "bash -eo pipefail /dev/fd/3' <<'{}'\n",
      fmt::join(flags, " "), shell_quote(image), delimiter);
  // Becomes the script's first line, so its commands do not inherit descriptor 3.
  s += "exec 3<&-\n";
  s += script;
  s += '\n';
  s += delimiter;
  s += '\n';
  return s;
}

}  // namespace halvorix::exec
