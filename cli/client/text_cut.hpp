#pragma once
// Cutting an address or a value as the client reads them.

#include <cctype>
#include <string_view>

namespace halvorix::cli {

// ASCII white space cut at both ends.
inline std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
  while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
  return s;
}

// Every trailing "/" cut.
inline std::string_view cut_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace halvorix::cli
