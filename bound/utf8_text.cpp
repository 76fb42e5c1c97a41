/*
 * Walks UTF-8 text one sequence at a time to validate it, repair it, cut it by characters or split
 * it into words. Each loop advances by the length decode_at reports, which is at least one byte
 * even for bad input, so it ends. The prefix and the words are views into the caller's text and
 * must not outlive it.
 */
#include "bound/utf8_text.hpp"

#include <cstdint>

namespace halvorix::bound {

namespace detail_utf8_text {

struct Decoded {
  char32_t cp = 0;
  size_t len = 0;    // bytes taken (at least 1)
  bool ok = false;   // false: `len` bytes form one ill-formed subsequence
};

// Decodes the sequence at `i`; on failure `len` is the length of the maximal
// subpart of a well-formed sequence (at least one byte).
inline Decoded decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  char32_t cp = 0;
  // These bounds apply to the second byte only. They shut out overlong forms after E0 and F0,
  // surrogates after ED, and values above U+10FFFF after F4.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    // A failure takes the `k` bytes accepted so far and leaves the offending one to be decoded
    // afresh: E2 82 followed by `b` gives length 2, then `b`.
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, k, false};
    // For C3 A9 this is (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, k, true};
}

inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace detail_utf8_text

bool utf8_valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    auto d = detail_utf8_text::decode_at(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    auto d = detail_utf8_text::decode_at(bytes, i);
    if (d.ok) out.append(bytes.substr(i, d.len));
    else out.append("\xEF\xBF\xBD");
    i += d.len;
  }
  return out;
}

// An ill-formed run counts as one character, as it would after utf8_lossy.
std::string_view utf8_prefix(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count)
    i += detail_utf8_text::decode_at(text, i).len;
  return text.substr(0, i);
}

std::vector<std::string_view> unicode_words(std::string_view text, size_t max_words) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size() && words.size() < max_words;) {
    auto d = detail_utf8_text::decode_at(text, i);
    // Ill-formed bytes are not spaces, so they stay part of the word around them.
    const bool space = d.ok && detail_utf8_text::is_unicode_space(d.cp);
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  // Text that does not end in a space leaves its last word open.
  if (start != std::string_view::npos && words.size() < max_words) words.push_back(text.substr(start));
  return words;
}

}  // namespace halvorix::bound
