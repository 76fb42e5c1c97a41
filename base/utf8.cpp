/*
 * Walks UTF-8 text one character at a time. utf8_decode_at does the work and the forward scans are
 * loops around it, moving on by the length it returns; that length is at least 1 even on a fault,
 * so the loops end on any bytes. An ill-formed subsequence counts as one character and never as
 * white space. Case and letter tests beyond ASCII go through one shared C.UTF-8 locale, opened on
 * first use. Returned views point into the caller's text.
 */
#include "base/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstring>

namespace halvorix::base {

Utf8Char utf8_decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  char32_t cp = 0;
  // Bounds for the second byte, narrowed below for four lead bytes: E0 and F0 to keep out overlong
  // forms, ED to keep out surrogates, F4 to stay at or below U+10FFFF. Later bytes take the full
  // 80 to BF.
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
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The byte that does not fit is left out of the length, as it may start a character: in E2 82
    // 41 the fault takes 2 bytes and the 41 is then read as "A".
    if (b < l || b > h) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, k, true};
}

bool utf8_valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Eight ASCII bytes at a time.
    for (uint64_t w; i + 8 <= bytes.size(); i += 8) {
      // memcpy reads the word at any alignment; a set top bit in one of the eight bytes means the
      // slower path below has to look.
      std::memcpy(&w, bytes.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
    }
    if (i >= bytes.size()) break;
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = utf8_decode_at(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    auto d = utf8_decode_at(bytes, i);
    if (d.ok) out.append(bytes.substr(i, d.len));
    else out.append("\xEF\xBF\xBD");
    i += d.len;
  }
  return out;
}

std::string utf8_fault_shown(std::string_view bytes) {
  constexpr size_t kBefore = 16;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes.size();) {
    const auto d = utf8_decode_at(bytes, i);
    if (d.ok) {
      i += d.len;
      continue;
    }
    // Back to a character's start at most kBefore bytes before the fault.
    size_t from = i > kBefore ? i - kBefore : 0;
    while (from < i && (static_cast<unsigned char>(bytes[from]) & 0xC0) == 0x80) ++from;
    std::string out(bytes.substr(from, i - from));
    // The fault and the ill-formed bytes right after it.
    size_t end = i + d.len;
    while (end < bytes.size() && !utf8_decode_at(bytes, end).ok) end += utf8_decode_at(bytes, end).len;
    // All bytes of the faulty run are written as hex: FF FE after "ab" gives ab\xFF\xFE.
    for (size_t k = i; k < end; ++k) {
      const auto c = static_cast<unsigned char>(bytes[k]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  }
  return {};
}

std::string_view utf8_prefix(std::string_view text, size_t n) {
  size_t i = 0;
  // Counts as utf8_length does, so n at or above that length gives the whole text.
  for (size_t count = 0; i < text.size() && count < n; ++count) i += utf8_decode_at(text, i).len;
  return text.substr(0, i);
}

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) i += utf8_decode_at(text, i).len;
  return count;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

size_t unicode_space_at(std::string_view text, size_t i) {
  auto d = utf8_decode_at(text, i);
  return d.ok && is_unicode_space(d.cp) ? d.len : 0;
}

std::string_view trim_unicode_space_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = unicode_space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_unicode_space_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // White space characters are at most three bytes long.
    size_t found = 0;
    // Tries the last 1, 2 and 3 bytes until a decode ends exactly at the end. For U+3000 (E3 80
    // 80) the first two tries start on a continuation byte and fail, the third fits.
    for (size_t n = 1; n <= 3 && n <= end; ++n) {
      auto d = utf8_decode_at(text, end - n);
      if (d.ok && d.len == n) {
        if (is_unicode_space(d.cp)) found = n;
        break;
      }
    }
    if (found == 0) break;
    end -= found;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

bool has_unicode_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto d = utf8_decode_at(text, i);
    if (d.ok && is_unicode_space(d.cp)) return true;
    i += d.len;
  }
  return false;
}

std::vector<std::string_view> unicode_words(std::string_view text, size_t max_words) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size() && words.size() < max_words;) {
    auto d = utf8_decode_at(text, i);
    const bool space = d.ok && is_unicode_space(d.cp);
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  // A word that reaches the end of the text has no space to close it in the loop.
  if (start != std::string_view::npos && words.size() < max_words) words.push_back(text.substr(start));
  return words;
}

namespace detail_utf8 {

// The C library's Unicode tables, through the locale every glibc ships.
locale_t unicode_ctype() {
  // Opened once and kept for the whole run. A null result is passed on: the callers then keep
  // characters beyond ASCII unlowered and count them as neither letters nor digits.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace detail_utf8

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 02 and 2C (4, 6 and 6 bits), which with their markers give E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = detail_utf8::unicode_ctype();
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    const Utf8Char d = utf8_decode_at(text, i);
    if (!d.ok || !loc) {
      out.append(text.substr(i, d.len));
    } else {
      // The mapping is one character to one, but its UTF-8 length may differ from the input's, so
      // the result is encoded anew.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.cp), loc)));
    }
    i += d.len;
  }
  return out;
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const locale_t loc = detail_utf8::unicode_ctype();
  return loc && iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

bool is_unicode_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t loc = detail_utf8::unicode_ctype();
  return loc && iswalpha_l(static_cast<wint_t>(c), loc) != 0;
}

}  // namespace halvorix::base
