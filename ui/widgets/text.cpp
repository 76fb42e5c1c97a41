/*
 * Escapes, trims, searches and re-cases UTF-8 text for the pages and wraps some of it in small
 * HTML pieces. The trims and cuts return views into the caller's text, so that text must outlive
 * them. The case mappers decode a character, map it through a C.UTF-8 locale made on first use and
 * encode it again with utf8_of. A search advances by repeated calls on the same SubstrSearch,
 * which carries the position and the end mark between them.
 */
#include "ui/widgets/text.hpp"

#include <clocale>
#include <cstring>
#include <cwctype>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_text {

// The upper-case form of one code point as UTF-8: the full mapping of the
// few letters whose capital is two letters, else the simple one of the C
// library's UTF-8 tables.
locale_t utf8_ctype() {
  // Made once, on the first call, and kept for the life of the process. newlocale gives null where
  // the system lacks this locale, so callers test the handle before they use it.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8;
}

// Picks the sequence length by range and spreads the bits six to a trailing byte. For example 0xE9
// becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string utf8_of(char32_t up) {
  std::string out;
  if (up < 0x80) {
    out += static_cast<char>(up);
  } else if (up < 0x800) {
    out += static_cast<char>(0xC0 | (up >> 6));
    out += static_cast<char>(0x80 | (up & 0x3F));
  } else if (up < 0x10000) {
    out += static_cast<char>(0xE0 | (up >> 12));
    out += static_cast<char>(0x80 | ((up >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (up & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (up >> 18));
    out += static_cast<char>(0x80 | ((up >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((up >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (up & 0x3F));
  }
  return out;
}

std::string upper_of(char32_t cp) {
  switch (cp) {
    // towupper_l returns a single code point, so mappings that grow to two letters must be caught
    // before it.
    case 0xDF: return "SS";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    default: break;
  }
  // Remains the result for a character beyond ASCII when the locale could not be made.
  char32_t up = cp;
  if (cp < 0x80) {
    if (cp >= 'a' && cp <= 'z') up = cp - 32;
  } else if (utf8_ctype()) {
    up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8_ctype()));
  }
  return utf8_of(up);
}

}  // namespace detail_text

std::string err_paragraph(std::string_view message) { return "<p class=err>" + html_escape(message) + "</p>"; }

std::string posted_outcome(std::string_view html) {
  // The text goes in as markup, unescaped, so the caller must pass finished HTML.
  if (html.empty()) return {};
  return "<div data-live-keep>" + std::string(html) + "</div>";
}

std::string_view ui_trim_text(std::string_view text) { return base::trim_unicode_space(text); }
std::string_view trim_text_start(std::string_view text) { return base::trim_unicode_space_start(text); }
std::string_view trim_text_end(std::string_view text) { return base::trim_unicode_space_end(text); }

std::string_view trim_char(std::string_view text, std::string_view ch) {
  // Every text starts with the empty string, and removing zero bytes would loop forever.
  if (ch.empty()) return text;
  while (text.starts_with(ch)) text.remove_prefix(ch.size());
  while (text.ends_with(ch)) text.remove_suffix(ch.size());
  return text;
}

bool text_has_pattern(std::string_view text, std::string_view pattern) {
  return pattern.empty() || memmem(text.data(), text.size(), pattern.data(), pattern.size()) != nullptr;
}

std::string_view strip_trailing_repeats(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text;
  while (text.ends_with(pattern)) text.remove_suffix(pattern.size());
  return text;
}

std::optional<std::pair<size_t, size_t>> substr_search_next(SubstrSearch& search) {
  if (search.done) return std::nullopt;
  const std::string_view hay = search.haystack;
  // On "ab" the empty pattern gives (0,0), (1,1) and (2,2), then nothing. `done` is set along with
  // the match at the end, since the position can't move past it.
  if (search.pattern.empty()) {
    if (search.at > hay.size()) {
      search.done = true;
      return std::nullopt;
    }
    const size_t at = search.at;
    if (at == hay.size()) {
      search.done = true;
    } else {
      search.at += base::utf8_decode_at(hay, at).len;
    }
    return std::pair{at, at};
  }
  if (search.at > hay.size()) return std::nullopt;
  // glibc's memmem is the Two-Way search: linear in the text.
  const void* found = memmem(hay.data() + search.at, hay.size() - search.at, search.pattern.data(),
                             search.pattern.size());
  if (!found) {
    search.done = true;
    return std::nullopt;
  }
  const size_t start = static_cast<size_t>(static_cast<const char*>(found) - hay.data());
  // Resuming after the match keeps matches from overlapping: "aa" in "aaa" is found once, at
  // (0,2).
  search.at = start + search.pattern.size();
  return std::pair{start, search.at};
}

std::optional<std::pair<size_t, size_t>> char_search_next(SubstrSearch& search) {
  if (search.done || search.pattern.empty()) return std::nullopt;
  const std::string_view hay = search.haystack;
  const char last = search.pattern.back();
  const size_t n = search.pattern.size();
  // Looks for the pattern's last byte, starting where a whole match could first end, then compares
  // the full pattern backwards from there. For "é" (C3 A9) in "aé" the hit is byte 2 and the match
  // is (1,3).
  for (size_t i = search.at + n - 1; i < hay.size(); ++i) {
    const void* hit = memchr(hay.data() + i, last, hay.size() - i);
    if (!hit) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
    if (hay.substr(i + 1 - n, n) == search.pattern) {
      search.at = i + 1;
      return std::pair{i + 1 - n, i + 1};
    }
  }
  search.done = true;
  return std::nullopt;
}

std::string project_chip(const nlohmann::json& object) {
  const std::string_view title = text_of(object, "project_title");
  if (title.empty()) return {};
  return " <span class=\"pchip\" title=\"Project\">" + html_escape(title) + "</span>";
}

nlohmann::json clone_json_array(const nlohmann::json& array) { return array; }

void sort_strs_insertion(std::vector<std::string_view>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    const std::string_view v = list[i];
    size_t j = i;
    // The strict comparison leaves equal texts in their order. The shifting is quadratic at worst,
    // so this suits short lists.
    while (j > 0 && v < list[j - 1]) {
      list[j] = list[j - 1];
      --j;
    }
    list[j] = v;
  }
}

std::string capitalise_first(std::string_view text) {
  if (text.empty()) return {};
  const auto first = base::utf8_decode_at(text, 0);
  if (!first.ok) return std::string(text);
  return detail_text::upper_of(first.cp) + std::string(text.substr(first.len));
}

std::string_view byte_prefix(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  // text[n] is the first byte that would be dropped; a continuation byte there means the cut
  // splits a character. The result can therefore be longer than n: "aé" with n = 2 comes back
  // whole, as 3 bytes.
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) return text;
  return text.substr(0, n);
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto ch = base::utf8_decode_at(text, i);
    // A broken byte is copied unchanged, and stepping by one guarantees progress even if the
    // decoder reports length 0.
    if (!ch.ok || ch.len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    if (ch.cp < 0x80) {
      out += static_cast<char>(ch.cp >= 'A' && ch.cp <= 'Z' ? ch.cp + 32 : ch.cp);
    } else if (detail_text::utf8_ctype()) {
      // The lower-case form may take a different number of bytes, so offsets in the result need
      // not fit the input.
      out += detail_text::utf8_of(static_cast<char32_t>(towlower_l(static_cast<wint_t>(ch.cp), detail_text::utf8_ctype())));
    } else {
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

std::string reason_sentence(std::string_view reason) {
  // The order matters: "placement: not started: no host" loses both prefixes and gives "No host",
  // while the reverse nesting would lose only the first.
  if (reason.size() >= 11 && reason.starts_with("placement: ")) reason.remove_prefix(11);
  if (reason.size() >= 13 && reason.starts_with("not started: ")) reason.remove_prefix(13);
  return capitalise_first(reason);
}

std::string code_spans(std::string_view escaped) {
  std::string out;
  bool code = false;
  size_t at = 0;
  while (true) {
    const size_t tick = escaped.find('`', at);
    // Chunks are copied without escaping, hence the escaped input. "a `b` c" splits into "a ", "b"
    // and " c", with `code` flipping at each backtick.
    const std::string_view chunk = escaped.substr(at, tick == std::string_view::npos ? std::string_view::npos : tick - at);
    if (code) out += "<code>" + std::string(chunk) + "</code>";
    else out += chunk;
    if (tick == std::string_view::npos) break;
    code = !code;
    at = tick + 1;
  }
  return out;
}

}  // namespace halvorix::ui
