#include "exec/run_as_prelude.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "exec/env_name.hpp"
#include "exec/path_check.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

std::vector<std::string> run_as_path(const config::Backend& entry) {
  static constexpr std::string_view kTail[] = {"~/.cargo/bin", "~/.local/bin", "/usr/local/sbin", "/usr/local/bin",
                                               "/usr/sbin",    "/usr/bin",     "/sbin",           "/bin"};
  std::vector<std::string> dirs;
  auto add = [&](std::string_view dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.emplace_back(dir);
  };
  for (const auto& dir : entry.path) add(dir);
  for (std::string_view dir : kTail) add(dir);
  return dirs;
}

std::string shell_path_word(std::string_view dir) {
  if (dir.size() > 1 && dir.starts_with("~/")) return "\"$HOME\"/" + shell_quote(dir.substr(2));
  if (dir == "~") return "\"$HOME\"";
  return shell_quote(dir);
}

Result<std::string> run_as_prelude(const config::Backend& entry) {
  for (const auto& [name, value] : entry.env) HX_TRY(check_env_name(name));
  std::string s;
  // The exported variables: bash 4.4 and later name them itself (every
  // variable by its first letter, kept when its attributes say exported);
  // an older bash asks compgen in a subshell.
  std::string names;
  for (char c = 'A'; c <= 'Z'; ++c) names += fmt::format("${{!{}@}} ", c);
  for (char c = 'a'; c <= 'z'; ++c) names += fmt::format("${{!{}@}} ", c);
  names += "${!_@}";
  s += "if [ \"${BASH_VERSINFO[0]:-0}\" -gt 4 ] || { [ \"${BASH_VERSINFO[0]:-0}\" -eq 4 ] && "
       "[ \"${BASH_VERSINFO[1]:-0}\" -ge 4 ]; }; then\n";
  s += fmt::format("for __v in {}; do case ${{!__v@a}} in *x*) unset \"$__v\" 2>/dev/null;; esac; done\n", names);
  s += "else\n";
  s += "for __v in $(compgen -e); do unset \"$__v\" 2>/dev/null; done\n";
  s += "fi\n";
  s += "__h=~; HOME=\"$__h\"; export HOME; unset __v __h OLDPWD\n";
  std::string dirs;
  for (const auto& dir : run_as_path(entry)) {
    if (!dirs.empty()) dirs += ':';
    dirs += shell_path_word(dir);
  }
  s += fmt::format("export PATH={}\n", dirs);
  // Nothing runs from a PATH another user could change: on this machine the
  // daemon's own dirs are trusted as well.
  if (entry.run_as)
    s += unsafe_path_fragment(entry.kind == config::Kind::local ? std::optional<uint32_t>(::getuid()) : std::nullopt);
  // The user's name as `id -un` prints it: bash 4.4 and later say it
  // themselves (the prompt's \u); a name that does not come out plain, or an
  // older bash, asks `id`.
  s += "__u=; if [ \"${BASH_VERSINFO[0]:-0}\" -gt 4 ] || { [ \"${BASH_VERSINFO[0]:-0}\" -eq 4 ] && "
       "[ \"${BASH_VERSINFO[1]:-0}\" -ge 4 ]; }; then __u='\\u'; __u=${__u@P}; fi\n";
  s += "case $__u in ''|*[!A-Za-z0-9._-]*) __u=$(id -un);; esac\n";
  s += "USER=$__u; LOGNAME=\"$USER\"; export USER LOGNAME; unset __u\n";
  if (entry.run_as) {
    s += "umask 077\n";
    s += "mkdir -p \"$HOME/.tmp\" && chmod 0700 \"$HOME/.tmp\" && TMPDIR=\"$HOME/.tmp\" && export TMPDIR\n";
  }
  for (const auto& [name, value] : entry.env) s += fmt::format("export {}={}\n", name, shell_quote(value));
  return s;
}

}  // namespace halvorix::exec
