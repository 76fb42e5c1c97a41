/*
 * Makes a one-line sample of a text with sensitive-looking words masked. redact_sample walks the
 * text word by word and hands each word to piece_of, which tries its patterns in a fixed order and
 * returns a placeholder, a partly masked word or the word as it was. The cut to the limit comes
 * last, on the joined result, so it counts the characters of the placeholders and not of what they
 * replaced.
 */
#include "core/shown_text.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace halvorix::core {

namespace detail_shown_text {

bool is_token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '=' || c == '+' || c == '/';
}

std::string piece_of(std::string_view word) {
  // Tested before the URL case: a non-http URL with both an @ and a dot becomes the e-mail mark
  // whole, while an http one goes on to the next test and keeps its scheme.
  if (word.contains('@') && word.contains('.') && !word.starts_with("http")) return std::string(kEmailMark);
  if (const size_t scheme = word.find("://"); scheme != std::string_view::npos && word.contains('@'))
    return std::string(word.substr(0, scheme + 3)) + std::string(kCredentialsMark);
  const size_t home = word.rfind("/home/"), users = word.rfind("/Users/");
  if (home != std::string_view::npos || users != std::string_view::npos) {
    size_t at = 0, len = 0;
    if (home != std::string_view::npos) at = home, len = 6;
    // The later folder in the word wins. /home/u/src/a.cpp gives the path mark plus /a.cpp, and
    // /home/u, with no slash after the folder, gives the mark alone.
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
    // Stricter than the whole-word test above: a run inside a mixed word also needs a digit or
    // both letter cases, so a long lowercase run before a dot stays.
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
  // Word by word, stopping once the sample is full: what lies past the cut
  // cannot change what is kept before it.
  std::string joined;
  size_t at = 0;
  while (at < text.size() && base::utf8_length(joined) <= limit) {
    if (const size_t space = base::unicode_space_at(text, at)) {
      at += space;
      continue;
    }
    size_t end = at;
    while (end < text.size() && base::unicode_space_at(text, end) == 0) end += base::utf8_decode_at(text, end).len;
    if (!joined.empty()) joined += ' ';
    joined += detail_shown_text::piece_of(text.substr(at, end - at));
    at = end;
  }
  return std::string(base::utf8_prefix(joined, limit));
}

}  // namespace halvorix::core
