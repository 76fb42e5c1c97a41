/*
 * Steps through UTF-8 one sequence at a time to validate text, repair it, and trim Unicode white
 * space. Validation and repair share one scanner whose signed result tells both whether the bytes
 * at an index are well formed and how far to step. Repair validates first, so good text is copied
 * whole and only broken text is rebuilt. Trimming matches the encodings of spaces directly and
 * does not validate.
 */
#include "seam/lossy_utf8.hpp"

namespace halvorix::seam {

namespace detail_lossy_utf8 {

// Length of the valid sequence at p[i], or the length of the maximal invalid
// subpart (at least 1) as a negative number.
long sequence_at(const unsigned char* p, size_t n, size_t i) {
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  size_t need;
  // These bounds apply to the first continuation byte only; the narrowed ones shut out overlong
  // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return -1;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return -static_cast<long>(k);
    unsigned char b = p[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The byte that fails is not counted: E2 82 41 gives -2, and 41 is then read afresh as a
    // letter.
    if (b < l || b > h) return -static_cast<long>(k);
  }
  return static_cast<long>(need + 1);
}

}  // namespace detail_lossy_utf8

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    long n = detail_lossy_utf8::sequence_at(p, bytes.size(), i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    long n = detail_lossy_utf8::sequence_at(p, bytes.size(), i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // One U+FFFD replaces the whole invalid run, not each of its bytes.
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

size_t unicode_space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c < 0xE1 || c > 0xE3 || i + 2 >= s.size()) return 0;
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  // In valid text this covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t i = 0, first = text.size(), end = 0;
  while (i < text.size()) {
    if (size_t w = unicode_space_at(text, i)) {
      i += w;
      continue;
    }
    if (first == text.size()) first = i;
    // Continuation bytes are skipped with their lead byte, so the next space test starts on a
    // character.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    end = i;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, end - first);
}

}  // namespace halvorix::seam
