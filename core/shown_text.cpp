#include "core/shown_text.hpp"

#include <vector>

namespace halvorix::core {

namespace detail_shown_text {

bool is_token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '=' || c == '+' || c == '/';
}

// The length in bytes of the UTF-8 sequence that begins with `c` (1 for a
// stray byte).
size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// The code point at `at` (with its length), for the white-space test.
char32_t code_point(std::string_view s, size_t at, size_t& len) {
  const auto c = static_cast<unsigned char>(s[at]);
  len = std::min(utf8_len(c), s.size() - at);
  if (len == 1) return c;
  char32_t cp = c & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0, start = std::string_view::npos;
  while (at < text.size()) {
    size_t len = 1;
    const char32_t c = code_point(text, at, len);
    if (is_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string piece_of(std::string_view word) {
  if (word.contains('@') && word.contains('.') && !word.starts_with("http")) return std::string(kEmailMark);
  if (const size_t scheme = word.find("://"); scheme != std::string_view::npos && word.contains('@'))
    return std::string(word.substr(0, scheme + 3)) + std::string(kCredentialsMark);
  const size_t home = word.rfind("/home/"), users = word.rfind("/Users/");
  if (home != std::string_view::npos || users != std::string_view::npos) {
    size_t at = 0, len = 0;
    if (home != std::string_view::npos) at = home, len = 6;
    if (users != std::string_view::npos && (home == std::string_view::npos || users > home)) at = users, len = 7;
    if (word.substr(at + len).contains('/'))
      return std::string(kPathMark) + "/" + std::string(word.substr(word.rfind('/') + 1));
    return std::string(kPathMark);
  }
  if (word.size() >= 28 && !has_non_token_char(word)) return std::string(kTokenMark);
  std::string out;
  size_t at = 0;
  while (at < word.size()) {
    const bool token = is_token_char(static_cast<unsigned char>(word[at]));
    size_t end = at;
    while (end < word.size() && is_token_char(static_cast<unsigned char>(word[end])) == token) ++end;
    const std::string_view run = word.substr(at, end - at);
    bool digit = false, lower = false, upper = false;
    for (char c : run) {
      digit |= c >= '0' && c <= '9';
      lower |= c >= 'a' && c <= 'z';
      upper |= c >= 'A' && c <= 'Z';
    }
    if (token && run.size() >= 28 && (digit || (lower && upper))) out += kTokenMark;
    else out += run;
    at = end;
  }
  return out;
}

}  // namespace detail_shown_text

bool has_non_token_char(std::string_view text) {
  for (char c : text)
    if (!detail_shown_text::is_token_char(static_cast<unsigned char>(c))) return true;
  return false;
}

std::string redact_sample(std::string_view text, size_t limit) {
  std::string joined;
  for (std::string_view word : detail_shown_text::words_of(text)) {
    if (!joined.empty()) joined += ' ';
    joined += detail_shown_text::piece_of(word);
  }
  size_t at = 0, kept = 0;
  while (at < joined.size() && kept < limit) {
    at += std::min(detail_shown_text::utf8_len(static_cast<unsigned char>(joined[at])), joined.size() - at);
    ++kept;
  }
  joined.resize(at);
  return joined;
}

}  // namespace halvorix::core
