/*
 * Small text routines for names, status lines, table rows and numbers. Lengths and cuts work on
 * UTF-8 characters by skipping continuation bytes, and join_within builds on that to fit a list
 * into a width. Rows are split at tabs, and value_ceiling reads a "value/ceiling" field through
 * read_real, which ratio_field then turns into a label. The functions share no state, but
 * output_lines and first_field return views into their input, which must outlive them.
 */
#include "core/text_helpers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace halvorix::core {

// The set must hold lower-case names, since only the word is lowered, and only its ASCII letters.
// A word such as "Acme__Widgets" is tried as "acme__widgets" first and then as "acme/widgets".
bool name_in_set(const std::set<std::string, std::less<>>& names, std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (names.contains(lower)) return true;
  if (lower.find("__") == std::string::npos) return false;
  std::string slashed;
  for (size_t i = 0; i < lower.size(); ++i) {
    // Pairs are taken from the left, so "a___b" becomes "a/_b".
    if (lower[i] == '_' && i + 1 < lower.size() && lower[i + 1] == '_') {
      slashed += '/';
      ++i;
    } else {
      slashed += lower[i];
    }
  }
  return names.contains(slashed);
}

namespace detail_text_helpers {

// In UTF-8 every byte after the first of a character has the top bits 10, so the other bytes mark
// where characters start.
inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace detail_text_helpers

// Counts code points, not what is seen on screen: a letter followed by a combining accent counts
// as two.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if (!detail_text_helpers::is_continuation(c)) ++n;
  return n;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (detail_text_helpers::is_continuation(text[i])) continue;
    // The cut is made at the start of the character after the last wanted one, so a character is
    // not split. For "aéb" and n = 2 it falls at byte 3, before "b".
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

// Adds items while they fit and counts the rest. With prefix "x: ", items "aa", "bb", "cc" and no
// suffix, width 14 gives "x: aa, +2 more", exactly 14 characters, while width 13 gives "x: +3
// more".
std::string join_within(std::string_view prefix, const std::vector<std::string>& items, std::string_view suffix,
                        size_t width) {
  const size_t tail = char_count(suffix);
  // The sizes are unsigned, so a suffix longer than the width must give a budget of 0 instead of
  // wrapping around.
  const size_t budget = width > tail ? width - tail : 0;
  std::string out(prefix);
  size_t shown = char_count(out);
  const auto more_after = [&](size_t i) {
    const size_t left = items.size() - i - 1;
    return left == 0 ? std::string() : fmt::format(", +{} more", left);
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t item = char_count(items[i]);
    // Room for the count is reserved before an item is accepted. That is why the count added when
    // a later item does not fit is sure to stay within the budget.
    const size_t more = char_count(more_after(i));
    if (i == 0) {
      if (shown + item + more > budget) {
        out += fmt::format("+{} more", items.size());
        break;
      }
      out += items[i];
      shown += item;
      continue;
    }
    // The extra 2 is the ", " in front of the item.
    if (shown + item + more + 2 > budget) {
      out += fmt::format(", +{} more", items.size() - i);
      break;
    }
    out += ", ";
    out += items[i];
    shown += item + 2;
  }
  // Reached when the prefix alone, or with "+N more", is over the budget. The suffix is added
  // after the cut and is not shortened itself.
  if (char_count(out) > budget) out = first_chars(out, budget);
  out += suffix;
  return out;
}

std::string join_within_plain(std::string_view prefix, const std::vector<std::string>& items, size_t width) {
  return join_within(prefix, items, "", width);
}

std::vector<std::string> cap_texts(const std::vector<std::string>& texts) {
  constexpr size_t kCap = 400;
  std::vector<std::string> out;
  out.reserve(texts.size());
  // The ellipsis comes on top of the cap, so a shortened text has 401 characters.
  for (const std::string& t : texts) out.push_back(char_count(t) <= kCap ? t : first_chars(t, kCap) + "\u2026");
  return out;
}

std::vector<std::pair<std::string, std::string>> row_labels(
    const std::vector<std::pair<std::string, std::string>>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(names.size());
  for (const auto& [a, b] : names) {
    std::string shown = a;
    // Only the first slash becomes a space, and only in the shown label; the key keeps it. The
    // pair "core/t1" and ": x" gives "row core/t1" and "core t1: x".
    if (const size_t slash = shown.find('/'); slash != std::string::npos) shown[slash] = ' ';
    out.emplace_back("row " + a, shown + b);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A line feed at the end adds no empty line, but empty lines in between are kept. The text
// "a\r\n\nb\r" gives "a", "" and then "b\r", or "b" when drop_final_cr is set.
std::vector<std::string_view> output_lines(std::string_view text, bool drop_final_cr) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      std::string_view last = text.substr(start);
      if (drop_final_cr && last.ends_with('\r')) last.remove_suffix(1);
      lines.push_back(last);
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// Without a tab, find returns npos and substr yields the whole text.
std::string_view first_field(std::string_view text) { return text.substr(0, text.find('\t')); }

std::vector<std::string_view> tab_fields(std::string_view text) { return base::split_at(text, '\t'); }

// Case matters: 'f' is a failure and 'F' a flaky result. An unknown outcome gives '?'.
char outcome_letter(std::string_view outcome) {
  if (outcome == "pass") return 'p';
  if (outcome == "fail") return 'f';
  if (outcome == "flaky") return 'F';
  if (outcome == "skip") return 's';
  if (outcome == "timeout") return 't';
  if (outcome == "crash") return 'c';
  if (outcome == "leak") return 'l';
  return '?';
}

std::string safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (detail_text_helpers::ascii_alnum(c) || c == '-' || c == '.') out.push_back(c);
    else if (!detail_text_helpers::is_continuation(c)) out.push_back('_');
  }
  return out;
}

uint64_t& count_slot(std::map<std::string, uint64_t>& counts, std::string key) {
  // try_emplace leaves an existing count alone and starts a new one at 0. The reference stays
  // valid while other keys are added, because map nodes do not move.
  return counts.try_emplace(std::move(key), 0).first->second;
}

// Accepts a whole decimal number, inf, infinity or nan, with an optional sign and in either case.
// Spaces or leftover characters give nullopt, so callers trim first.
std::optional<double> read_real(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  auto lower_is = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (lower_is("inf") || lower_is("infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower_is("nan")) return std::nan("");
  // Digits with an optional point and exponent; nothing else.
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits may stand on either side of the point, so "5." and ".5" pass, but "." alone does not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent needs at least one digit: "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    bool big = false;
    size_t e = s.find_first_of("eE");
    if (e == std::string_view::npos || s[e + 1] != '-') big = true;
    v = big ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::string real_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation writes out every place: the largest double has 309 digits before the point and
  // the smallest needs a little over 320 after it, so 400 characters hold either.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// Reads the second tab field, so "size\t 812/700 \tx" gives 812, 700 and the trimmed field
// "812/700". A missing tab or slash, or a side that is not a number, gives nullopt.
std::optional<ValueCeiling> value_ceiling(std::string_view row_text) {
  size_t tab = row_text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view second = row_text.substr(tab + 1);
  second = second.substr(0, second.find('\t'));
  std::string_view field = base::trim_unicode_space(second);
  size_t slash = field.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto value = read_real(base::trim_unicode_space(field.substr(0, slash)));
  // Everything after the first slash must read as one number, so "1/2/3" is refused.
  auto ceiling = read_real(base::trim_unicode_space(field.substr(slash + 1)));
  if (!value || !ceiling) return std::nullopt;
  return ValueCeiling{*value, *ceiling, field};
}

std::string ratio_field(std::string_view text) {
  auto vc = value_ceiling(text);
  if (!vc) return {};
  // The leading space lets a caller append the result straight to a name; a row without a ratio
  // adds nothing.
  return " " + std::string(vc->field);
}

// Digits on both sides of a dropped character run together: "v1.2-rc3" becomes "1.23".
std::string digits_and_dots(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == '.') out.push_back(c);
  return out;
}

// Works byte by byte, so "é" becomes "%C3%A9" in upper case, and a slash is encoded too.
std::string percent_encode(std::string_view text, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (detail_text_helpers::ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Without the unsigned type, a byte above 127 could be negative where char is signed, and
      // the shift would give an index outside the table.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace halvorix::core
