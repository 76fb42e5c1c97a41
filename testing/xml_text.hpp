#pragma once
// Text put into the XML answers of the fakes, with its markup characters
// escaped.

#include <string>
#include <string_view>

namespace halvorix::testing {

inline std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace halvorix::testing
