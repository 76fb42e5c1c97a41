/*
 * Classifies paths by name alone. The changelog and prose tests fold ASCII case on the last
 * component, while the source-language tests match suffixes exactly as written.
 */
#include "zazo/resolve/driver_paths.hpp"

#include <array>
#include <string>

namespace halvorix::zazo {

namespace detail_driver_paths {

// Only a-z change, whatever the locale; bytes of multi-byte characters pass through.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <size_t N>
bool ends_with_any(std::string_view s, const std::array<std::string_view, N>& ends) {
  for (auto e : ends)
    if (s.ends_with(e)) return true;
  return false;
}

}  // namespace detail_driver_paths

std::string_view last_path_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_changelog_path(std::string_view path) {
  std::string name = detail_driver_paths::ascii_upper(last_path_component(path));
  // `stem` and `ext` are views into `name`, so it must stay alive and unmodified while they are
  // used.
  std::string_view stem = name, ext;
  // The split is at the first dot, so "changelog.v2.md" has the extension "V2.MD" and is refused,
  // while "Changes.md" gives "CHANGES" and "MD".
  if (auto dot = name.find('.'); dot != std::string::npos) {
    stem = std::string_view(name).substr(0, dot);
    ext = std::string_view(name).substr(dot + 1);
  }
  static constexpr std::array<std::string_view, 5> stems{"CHANGELOG", "CHANGES", "HISTORY", "NEWS", "RELEASES"};
  // The empty entry accepts a bare "CHANGELOG".
  static constexpr std::array<std::string_view, 10> exts{"",    "MD",   "MARKDOWN", "TXT",  "RST",
                                                         "ADOC", "ASCIIDOC", "ORG", "RDOC", "TEXTILE"};
  bool stem_ok = false, ext_ok = false;
  for (auto s : stems) stem_ok = stem_ok || s == stem;
  for (auto e : exts) ext_ok = ext_ok || e == ext;
  return stem_ok && ext_ok;
}

bool is_prose_path(std::string_view path) {
  std::string name = detail_driver_paths::ascii_lower(last_path_component(path));
  // An empty name comes from a path ending in '/'. CMakeLists.txt is a build script, where merging
  // as prose could break the syntax.
  if (name.empty() || name == "cmakelists.txt") return false;
  return name.ends_with(".md") || name.ends_with(".markdown") || name.ends_with(".txt");
}

// Case counts here: "main.RS" does not match.
bool is_rust_path(std::string_view path) { return path.ends_with(".rs"); }

bool is_ts_path(std::string_view path) {
  // The dots are part of the entries, so a file named "charts" is not taken for a .ts file.
  static constexpr std::array<std::string_view, 8> exts{".ts", ".tsx", ".mts", ".cts", ".js", ".jsx", ".mjs", ".cjs"};
  return detail_driver_paths::ends_with_any(last_path_component(path), exts);
}

bool is_plain_typescript_path(std::string_view path) {
  static constexpr std::array<std::string_view, 3> exts{".ts", ".mts", ".cts"};
  // ".tsx" does not end in ".ts", so it fails the second test.
  return is_ts_path(path) && detail_driver_paths::ends_with_any(path, exts);
}

bool is_python_path(std::string_view path) { return path.ends_with(".py") || path.ends_with(".pyi"); }

bool is_go_path(std::string_view path) { return path.ends_with(".go"); }

}  // namespace halvorix::zazo
