/*
 * Finds out which commands a machine lacks by running a small shell script there.
 * `command_lookup_script` writes marked lines and `read_command_lookup` picks them out of the
 * output, so the two must agree on the markers. `required_commands` works out the names to ask
 * for.
 */
#include "exec/command_lookup.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "config/backend.hpp"
#include "config/branch_file.hpp"
#include "config/names.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

std::string command_lookup_script(const std::vector<std::string>& commands) {
  std::string s = "echo \"halvorix-path $PATH\"\n";
  for (const std::string& c : commands) {
    if (!config::is_plain_name(c)) continue;
    const std::string q = shell_quote(c);
    // A missing command prints a line instead of failing, so the exit code tells whether the
    // lookup itself ran, not whether everything was found.
    s += fmt::format("command -v -- {} >/dev/null 2>&1 || echo \"halvorix-missing \"{}\n", q, q);
  }
  return s;
}

// Lines without a marker are ignored, and a last line with no newline still counts. 17 and 14 are
// the marker lengths with their space: "halvorix-missing gcc\r" gives "gcc".
CommandLookup read_command_lookup(std::string_view output) {
  CommandLookup out;
  size_t start = 0;
  while (start < output.size()) {
    const size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("halvorix-missing "))
      out.missing.emplace_back(base::trim_unicode_space(line.substr(17)));
    else if (line.starts_with("halvorix-path "))
      out.path = std::string(base::trim_unicode_space(line.substr(14)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<CommandLookup> find_missing_commands(ComputeBackend& backend, RunRequest place,
                                            const std::vector<std::string>& commands) {
  place.script = command_lookup_script(commands);
  HX_ASSIGN(RunResult r, backend.run(place));
  // A failed run must not reach the reader: its output could hold no missing lines and look like a
  // machine that has everything.
  if (!(r.exited && r.code == 0))
    return fail("looking up commands on {}: {}", backend.profile().name, base::trim_unicode_space(r.output));
  return read_command_lookup(r.output);
}

// A check counts when it could land on this backend: for "big", checks naming no backend, "auto"
// or "big" do, and one naming "small" does not.
std::vector<std::string> required_commands(std::string_view name, const config::Backend& backend,
                                           const std::vector<config::BranchFile>& files) {
  std::vector<std::string> out = backend.commands;
  for (const config::BranchFile& file : files)
    for (const auto& [check_name, check] : file.checks)
      if (!check.backend || *check.backend == "auto" || *check.backend == name)
        out.insert(out.end(), check.commands.begin(), check.commands.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace halvorix::exec
