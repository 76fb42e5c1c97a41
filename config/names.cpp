// Name rules of the configuration files.

#include "config/names.hpp"

namespace halvorix::config {

namespace detail_names {

// Plain range tests, so the answer does not depend on the locale, and a byte of a non-ASCII UTF-8
// letter falls outside all three ranges.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace detail_names

bool is_plain_name(std::string_view s) {
  // The empty test comes first because `front()` on an empty view is undefined.
  if (s.empty() || s.front() == '-') return false;
  for (char c : s)
    if (!detail_names::ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool is_env_var_name(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char c : s)
    if (!detail_names::ascii_alnum(c) && c != '_') return false;
  return true;
}

bool is_tree_path(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The slashes are already gone here, so `out/` is judged as `out`, while `/` alone has become
  // empty and is refused.
  if (s.empty() || s.front() == '/' || s.find('\n') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('/', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? s.size() - start : end - start);
    // Whole parts are compared: `a//b` fails on its empty middle part, but `.gitignore` passes.
    if (part.empty() || part == "." || part == ".." || part == ".git") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace halvorix::config
