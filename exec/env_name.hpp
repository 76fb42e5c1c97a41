#pragma once
// Names that the system's scripts export: not empty, not led by a digit,
// only ASCII letters, digits and "_". A name is pasted into a script as it
// stands, so anything else is refused before a script is made.

#include <string_view>

#include "base/error.hpp"

namespace halvorix::exec {

inline bool is_env_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

inline Status check_env_name(std::string_view name) {
  if (!is_env_name(name)) return fail("`{}` is not an environment variable name", name);
  return ok();
}

}  // namespace halvorix::exec
