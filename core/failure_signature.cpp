/*
 * Reduces a command's output to a short text by which failures can be compared or shown.
 * failure_signature drops blank and daemon lines, keeps the error lines and replaces their
 * changing parts word by word, so that two runs failing alike give equal text; failure_summary
 * keeps its lines readable instead. Both collect into an ordered set, which removes repeats and
 * makes the result independent of the order in which lines were printed. The part functions
 * compare texts that join several signatures.
 */
#include "core/failure_signature.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/utf8.hpp"
#include "core/list_utils.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_failure_signature {

// Stripped from a word's two ends only: "(1.25s)," loses its brackets and comma, but a colon
// inside a word stays.
constexpr std::string_view kTrimmed = "'\"`()[]<>,;:";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace detail_failure_signature

bool is_daemon_line(std::string_view line) {
  // The output cap's note stands between ellipses ("… halvorix: {n} bytes of
  // output cut here … …").
  constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  if (line.starts_with(ellipsis)) line = base::trim_unicode_space_start(line.substr(ellipsis.size()));
  return line.starts_with("halvorix: ");
}

std::vector<std::string_view> log_lines_no_ellipsis(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view raw : output_lines(text)) {
    std::string_view line = base::trim_unicode_space(raw);
    if (line.empty() || line == "\xE2\x80\xA6") continue;
    out.push_back(line);
  }
  return out;
}

bool is_error_line(std::string_view line) {
  static constexpr std::array<std::string_view, 11> marks{
      "error", "fatal", "cannot", "can't", "no such", "not found", "refused", "denied", "unable", "no merge-base",
      "could not"};
  // One buffer per thread: a long log has hundreds of thousands of lines.
  thread_local std::string lower;
  // Only ASCII letters are lowered, which is enough for the marks. They are found inside longer
  // words as well, so "errors" counts.
  lower.assign(line);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view m : marks)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

std::string line_shape_word(std::string_view word) {
  using detail_failure_signature::kTrimmed;
  const size_t first = word.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  word = word.substr(first, word.find_last_not_of(kTrimmed) - first + 1);
  // Seven or more hex characters with at least one digit make a commit id. The digit keeps words
  // such as "defaced" as they are; a plain number of seven digits becomes "<sha>" too, while
  // "123456" becomes "<n>".
  bool all_hex = word.size() > 6;
  bool digit = false;
  for (char c : word) {
    all_hex = all_hex && detail_failure_signature::is_hex(c);
    digit = digit || (c >= '0' && c <= '9');
  }
  if (all_hex && digit) return "<sha>";
  // The whole word is replaced, including a line number attached to it: "src/a.rs:12" becomes
  // "<path>".
  if (word.find('/') != std::string_view::npos || word.starts_with('~')) return "<path>";
  std::string out;
  for (size_t i = 0; i < word.size();) {
    // A run of digits becomes one placeholder whatever its length, so "1.25s" and "10.5s" both
    // give "<n>.<n>s".
    if (word[i] >= '0' && word[i] <= '9') {
      while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
      out += "<n>";
    } else {
      out += word[i++];
    }
  }
  return out;
}

std::string line_shape(std::string_view line) {
  std::string out;
  for (std::string_view word : base::unicode_words(line)) {
    std::string shape = line_shape_word(word);
    // A word of punctuation alone leaves nothing and must not add a second blank. This also drops
    // a lone ";", so the " ; " that joins signatures cannot arise inside one.
    if (shape.empty()) continue;
    if (!out.empty()) out += ' ';
    out += shape;
  }
  return out;
}

// Text without the separator comes back as one part, and empty text as one empty part.
std::vector<std::string_view> signature_parts(std::string_view joined) {
  constexpr std::string_view sep = " ; ";
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = joined.find(sep);
    out.push_back(joined.substr(0, at));
    if (at == std::string_view::npos) return out;
    joined.remove_prefix(at + sep.size());
  }
}

bool signatures_share_part(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> theirs = signature_parts(b);
  // Parts must be equal as a whole. Empty ones are skipped, or two judgements without any
  // signature would seem to share one.
  for (std::string_view part : signature_parts(a))
    if (!part.empty() && std::find(theirs.begin(), theirs.end(), part) != theirs.end()) return true;
  return false;
}

std::string failure_signature(std::string_view text) {
  std::vector<std::string_view> lines = log_lines_no_ellipsis(text);
  // This comes before the fallback to the last line, which could otherwise pick a daemon line.
  std::erase_if(lines, is_daemon_line);
  // "error: exit 101" and "error: exit 7" both become "error exit <n>" and are kept once.
  std::set<std::string> shapes;
  for (std::string_view line : lines)
    if (is_error_line(line)) shapes.insert(line_shape(line));
  if (shapes.empty() && !lines.empty()) shapes.insert(line_shape(lines.back()));
  std::string out;
  for (const std::string& s : shapes) {
    if (!out.empty()) out += " | ";
    out += s;
  }
  return out;
}

std::string failure_summary(std::string_view text) {
  const std::vector<std::string_view> lines = output_lines(text, true);
  const std::vector<std::string_view> failing = error_lines(lines);
  // Lines are compared unreduced, so two that differ only in a number both stay.
  std::set<std::string> kept(failing.begin(), failing.end());
  if (kept.empty() && !lines.empty()) kept.emplace(lines.back());
  std::string out;
  for (const std::string& line : kept) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (std::string_view word : base::unicode_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace halvorix::core
