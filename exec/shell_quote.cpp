/*
 * Turns text into one single-quoted shell word by replacing its inner quotes before adding the
 * outer pair.
 */
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

std::string replace_char(std::string_view text, char c, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c) out += with;
    else out += ch;
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  // The text it's becomes 'it'\''s'.
  out += replace_char(text, '\'', "'\\''");
  out += '\'';
  return out;
}

}  // namespace halvorix::exec
