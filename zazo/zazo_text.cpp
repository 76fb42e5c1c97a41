/*
 * Trims Unicode white space from text held as UTF-8 bytes, and splits, joins and shortens such
 * text. The trims decode one code point at a time from either end, stopping at the first that is
 * not a space or cannot be decoded, so undecodable bytes stay in the text. Trimmed and shortened
 * results are views into the caller's bytes, which must outlive them; splitting and joining give
 * owned strings.
 */
#include "zazo/zazo_text.hpp"

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::zazo {

namespace detail_zazo_text {

// Decodes one well-formed code point ending at `end` (exclusive); gives its
// start, or `end` when the bytes before `end` are not a whole code point.
size_t code_point_start(std::string_view s, size_t end, char32_t& cp) {
  size_t start = end;
  int conts = 0;
  // At most three continuation bytes are stepped over, the most a four-byte sequence has; a fourth
  // is then taken as the lead and refused below.
  while (start > 0 && conts < 3 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) {
    --start;
    ++conts;
  }
  if (start == 0) return end;
  --start;
  auto lead = static_cast<unsigned char>(s[start]);
  // A continuation byte or an impossible lead gives -1, which never equals `conts`, so it is
  // refused like a sequence of the wrong length.
  int need = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
  if (need != conts) return end;
  if (need == 0) {
    cp = lead;
  } else {
    // The mask keeps the lead's payload bits: for E3 80 80, `need` is 2, the mask 0x0F and the
    // lead gives 3; two shifts by six make 0x3000, a space.
    cp = lead & (0x7F >> (need + 1));
    for (size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return start;
}

// Decodes one code point starting at `pos`; gives its length, 0 when it is
// not a whole well-formed sequence.
size_t code_point_at(std::string_view s, size_t pos, char32_t& cp) {
  auto lead = static_cast<unsigned char>(s[pos]);
  size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  // This check keeps the loop below from reading past the end when a sequence is cut short.
  if (len == 0 || pos + len > s.size()) return 0;
  if (len == 1) {
    cp = lead;
    return 1;
  }
  cp = lead & (0x7F >> len);
  for (size_t i = pos + 1; i < pos + len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace detail_zazo_text

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_zazo_text_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    char32_t cp = 0;
    size_t start = detail_zazo_text::code_point_start(text, end, cp);
    if (start == end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_zazo_text(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    size_t len = detail_zazo_text::code_point_at(text, pos, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    pos += len;
  }
  return trim_zazo_text_end(text.substr(pos));
}

bool is_blank_text(std::string_view text) { return trim_zazo_text(text).empty(); }

std::string lossy_text(std::string_view bytes) { return base::utf8_lossy(bytes); }
bool valid_utf8(std::string_view bytes) { return base::utf8_valid(bytes); }

std::vector<std::string> split_text_lines(std::string_view text) {
  const std::vector<std::string_view> lines = core::output_lines(text);
  return {lines.begin(), lines.end()};
}

std::string join_args(const std::vector<std::string>& args) { return core::joined(args, " "); }

std::string join_driver_lines(const std::vector<std::string>& lines, bool final_newline) {
  std::string out = core::joined(lines, "\n");
  if (final_newline) out += '\n';
  return out;
}

// Counts code points, not bytes, so a multibyte character is never cut from its continuation
// bytes; an id shorter than `n` comes back whole.
std::string_view short_id(std::string_view id, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < id.size() && count < n; ++count) {
    ++pos;
    while (pos < id.size() && (static_cast<unsigned char>(id[pos]) & 0xC0) == 0x80) ++pos;
  }
  return id.substr(0, pos);
}

}  // namespace halvorix::zazo
