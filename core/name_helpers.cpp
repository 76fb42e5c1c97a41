/*
 * Rewrites text by character or byte and walks its lines, keeping no state between calls.
 * Functions that put a replacement in place of a character go through rewrite, which decodes
 * UTF-8, so a multi-byte character gives one replacement and not one per byte. drop_colons,
 * drop_digits and hex_digits_only merely filter ASCII and loop over plain bytes. The line walkers
 * pass through each_line and hand out views into the caller's text, valid just as long as that
 * text.
 */
#include "core/name_helpers.hpp"

#include "base/utf8.hpp"

namespace halvorix::core {

namespace detail_name_helpers {

bool letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char32_t c) { return c >= '0' && c <= '9'; }
bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Each character of the text through `map`, which appends what it becomes
// (the character's own bytes are given for keeping it).
template <class Map>
std::string rewrite(std::string_view text, Map&& map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::utf8_decode_at(text, i);
    // A zero length still advances one byte, so the loop ends on any input.
    const size_t len = c.len == 0 ? 1 : c.len;
    // An undecodable piece reaches map as U+FFFD, which no ASCII test matches, but with its
    // original bytes, so a map that appends the bytes keeps the bad input unchanged.
    map(out, c.ok ? c.cp : char32_t(0xFFFD), text.substr(i, len));
    i += len;
  }
  return out;
}

std::string keep_or(std::string_view text, bool (*keep)(char32_t), char other) {
  return rewrite(text, [&](std::string& out, char32_t c, std::string_view bytes) {
    if (keep(c)) out.append(bytes);
    else out += other;
  });
}

std::string hex(std::string_view bytes, size_t n, const char* digits) {
  std::string out;
  // Capping n at the input's size lets a caller ask for more bytes than there are: hex_prefix of
  // the bytes 0x0A 0xFF with n 5 gives 0aff.
  n = std::min(n, bytes.size());
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void each_line(std::string_view text, const LineYield& yield) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a carriage return before a newline is dropped; a last piece without a newline keeps its
    // own. The text a, CR, LF, LF, b gives a, an empty line and b.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    yield(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string_view uncommented(std::string_view line) {
  return base::trim_unicode_space(line.substr(0, line.find('#')));
}

}  // namespace detail_name_helpers

using namespace detail_name_helpers;

std::string sanitize_name(std::string_view t) {
  return keep_or(t, [](char32_t c) { return letter(c) || digit(c) || c == '-' || c == '.' || c == '_'; }, '_');
}
std::string sanitize_name_dash(std::string_view t) {
  return keep_or(t, [](char32_t c) { return letter(c) || digit(c) || c == '-' || c == '.'; }, '_');
}
std::string alnum_dash_underscore(std::string_view t) {
  return keep_or(t, [](char32_t c) { return letter(c) || digit(c) || c == '-'; }, '_');
}
std::string alnum_underscore(std::string_view t) {
  return keep_or(t, [](char32_t c) { return letter(c) || digit(c); }, '_');
}
std::string alnum_dash(std::string_view t) {
  return keep_or(t, [](char32_t c) { return letter(c) || digit(c); }, '-');
}
std::string slug_lower_dash(std::string_view t) {
  return rewrite(t, [](std::string& out, char32_t c, std::string_view) {
    if (digit(c) || (c >= 'a' && c <= 'z')) out += char(c);
    else if (c >= 'A' && c <= 'Z') out += char(c - 'A' + 'a');
    else out += '-';
  });
}
std::string upper_alnum(std::string_view t) {
  return rewrite(t, [](std::string& out, char32_t c, std::string_view) {
    if (digit(c) || (c >= 'A' && c <= 'Z')) out += char(c);
    else if (c >= 'a' && c <= 'z') out += char(c - 'a' + 'A');
  });
}
std::string control_to_space(std::string_view t) {
  return rewrite(t, [](std::string& out, char32_t c, std::string_view bytes) {
    if (control(c)) out += ' ';
    else out.append(bytes);
  });
}
std::string drop_control(std::string_view t) {
  return rewrite(t, [](std::string& out, char32_t c, std::string_view bytes) {
    if (!control(c)) out.append(bytes);
  });
}
std::string drop_colons(std::string_view t) {
  std::string out;
  for (char c : t)
    if (c != ':') out += c;
  return out;
}
std::string drop_digits(std::string_view t) {
  std::string out;
  // Bytes of a multi-byte character convert to values outside the digit range whether char is
  // signed or not, so they are kept.
  for (char c : t)
    if (!digit(char32_t(c))) out += c;
  return out;
}
std::string hex_digits_only(std::string_view t) {
  std::string out;
  for (char c : t)
    if (digit(char32_t(c)) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out += c;
  return out;
}

std::string skip_chars(std::string_view text, size_t n) {
  size_t i = 0;
  // Counts decoded characters, not bytes, and stops early at the end of the text: skipping 1 of é
  // followed by x leaves x.
  for (size_t k = 0; k < n && i < text.size(); ++k) {
    const size_t len = base::utf8_decode_at(text, i).len;
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(std::min(i, text.size())));
}

std::string bytes_to_hex(std::string_view bytes) { return hex(bytes, bytes.size(), "0123456789abcdef"); }
std::string hex_prefix(std::string_view bytes, size_t n) { return hex(bytes, n, "0123456789abcdef"); }
std::string hex_prefix_upper(std::string_view bytes, size_t n) { return hex(bytes, n, "0123456789ABCDEF"); }

void line_file_entries(std::string_view text, const PairYield& yield) {
  each_line(text, [&](std::string_view line) {
    const std::string_view t = uncommented(line);
    // t is trimmed, so the first white space has a word before it and text after it. The return
    // ends this line's lambda, not the walk. "key  some value # note" yields "key" and "some
    // value".
    for (size_t i = 0; i < t.size(); ++i)
      if (base::unicode_space_at(t, i) > 0) return yield(t.substr(0, i), base::trim_unicode_space(t.substr(i)));
  });
}

void lines_without_comments(std::string_view text, const LineYield& yield) {
  each_line(text, [&](std::string_view line) {
    if (const std::string_view t = uncommented(line); !t.empty()) yield(t);
  });
}

void non_empty_lines(std::string_view text, const LineYield& yield) {
  each_line(text, [&](std::string_view line) {
    if (const std::string_view t = base::trim_unicode_space(line); !t.empty()) yield(t);
  });
}

void lines_of_at_least(std::string_view text, size_t least, const LineYield& yield) {
  each_line(text, [&](std::string_view line) {
    // A least of 0 lets empty lines through, unlike the walkers above.
    if (const std::string_view t = base::trim_unicode_space(line); t.size() >= least) yield(t);
  });
}

}  // namespace halvorix::core
