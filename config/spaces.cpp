/*
 * Decodes UTF-8 in place to find Unicode white space, and trims, tests and splits text by it. The
 * forward scans advance by the byte length that the decoder reports for each character, while
 * trimming at the end steps backward from the last byte. Trimming and splitting copy nothing: the
 * results are views into the caller's text and last only as long as it does.
 */
#include "config/spaces.hpp"

namespace halvorix::config {

namespace detail_spaces {

// Decodes one UTF-8 character at text[i]; sets len to its length in bytes.
// A malformed byte decodes as itself (never white space) with length 1.
char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(text[i]);
  auto cont = [&](size_t k) -> int {
    // A sequence cut short by the end of the text counts as malformed and is not read past the
    // end.
    if (i + k >= text.size()) return -1;
    auto c = static_cast<unsigned char>(text[i + k]);
    return (c & 0xC0) == 0x80 ? (c & 0x3F) : -1;
  };
  if (b < 0x80) { len = 1; return b; }
  if ((b & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) { len = 2; return (char32_t(b & 0x1F) << 6) | char32_t(c1); }
  } else if ((b & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) { len = 3; return (char32_t(b & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2); }
  } else if ((b & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      len = 4;
      return (char32_t(b & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
    }
  }
  len = 1;
  // U+FFFD is not in the white space set, so a malformed byte counts as text, and length 1 keeps
  // the callers' loops moving.
  return 0xFFFD;
}

// Length of the white space character that ends at text[end-1], or 0.
size_t space_before(std::string_view text, size_t end) {
  // Characters of White_Space are at most 3 bytes long.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    size_t len = 0;
    char32_t c = decode_at(text, end - n, len);
    if (len == n) return is_unicode_space(c) ? n : 0;
  }
  return 0;
}

}  // namespace detail_spaces

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B (zero width space) lies just past this range and so counts as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_config_text_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t n = detail_spaces::space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim_config_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    if (!is_unicode_space(detail_spaces::decode_at(text, i, len))) break;
    i += len;
  }
  // For text of spaces alone, i equals the size here; substr allows that and gives an empty view.
  return trim_config_text_end(text.substr(i));
}

bool has_unicode_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    if (is_unicode_space(detail_spaces::decode_at(text, i, len))) return true;
    i += len;
  }
  return false;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> out;
  // npos means no word is open, so runs of white space give no empty words: " a  b" gives "a" and
  // "b".
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    bool space = is_unicode_space(detail_spaces::decode_at(text, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last word has no white space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace halvorix::config
