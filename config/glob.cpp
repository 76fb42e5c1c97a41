/*
 * Turns path globs into anchored RE2 expressions and matches paths against them, one glob at a
 * time or as a set. The translation walks the pattern once from left to right, hands each
 * character class to its own reader, and stops at the first fault; Glob::compile then puts the
 * pattern in front of the error. Matching needs a compiled Glob, which keeps the pattern, its
 * expression and the RE2 object together. wildcard_match stands apart: it knows only `*` and `?`
 * and builds no expression.
 */
#include "config/glob.hpp"

#include <re2/re2.h>

namespace halvorix::config {

namespace detail_glob {

// Escapes what RE2 would read as an operator, so "a.b" becomes `a\.b` and its dot matches only a
// dot.
void push_literal(std::string& out, char c) {
  const std::string_view special = "\\.+*?()|[]{}^$";
  if (special.find(c) != std::string_view::npos) out.push_back('\\');
  out.push_back(c);
}

void push_class_char(std::string& out, char c) {
  auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up are parts of a UTF-8 character, and a backslash between them would break
  // it.
  bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (!plain) out.push_back('\\');
  out.push_back(c);
}

// One character class starting after its "[" at pattern[i]; moves i past
// the closing "]".
Result<std::string> read_class(std::string_view p, size_t& i) {
  std::string out = "[";
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    out.push_back('^');
    ++i;
  }
  // A "]" in first place, also after the negation, is a member: "[]a]" holds "]" and "a".
  bool first = true;
  while (true) {
    if (i >= p.size()) return fail("unclosed character class; missing ']'");
    char c = p[i];
    if (c == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    // A range lo-hi (a "-" at the start or the end is itself).
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      char hi = p[i + 2];
      // Compared as unsigned, because plain char may be signed and would put bytes from 0x80 up
      // below ASCII.
      if (static_cast<unsigned char>(c) > static_cast<unsigned char>(hi))
        return fail("invalid range; '{}' > '{}'", c, hi);
      push_class_char(out, c);
      out.push_back('-');
      push_class_char(out, hi);
      i += 3;
    } else {
      push_class_char(out, c);
      ++i;
    }
  }
  out.push_back(']');
  return out;
}

Result<std::string> translate(std::string_view p, bool literal_sep) {
  const std::string any_one = literal_sep ? "[^/]" : ".";
  const std::string any_run = literal_sep ? "[^/]*" : ".*";
  // `(?s)` lets "." match a newline too, which a path may contain.
  std::string out = "(?s)^";
  bool in_alt = false;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*') {
      size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      // "**" crosses directories only as a whole path part; in "a**b" the run of stars acts as a
      // single "*".
      bool starts_part = i == 0 || p[i - 1] == '/';
      bool ends_part = j == p.size() || p[j] == '/';
      if (j - i >= 2 && starts_part && ends_part) {
        if (j == p.size()) {
          out += ".*";  // "**" at the end: everything below
          i = j;
        } else {
          out += "(?:.*/)?";  // "**/": any leading directories, none too
          i = j + 1;
        }
      } else {
        out += any_run;
        i = j;
      }
      continue;
    }
    switch (c) {
      case '?':
        out += any_one;
        ++i;
        break;
      case '[': {
        ++i;
        HX_ASSIGN(std::string cls, read_class(p, i));
        out += cls;
        break;
      }
      case '{':
        if (in_alt) return fail("nested alternate groups are not allowed");
        in_alt = true;
        out += "(?:";
        ++i;
        break;
      case '}':
        if (!in_alt) return fail("unopened alternate group; missing '{'");
        in_alt = false;
        out += ")";
        ++i;
        break;
      case ',':
        // Outside braces a comma is an ordinary character.
        out += in_alt ? "|" : ",";
        ++i;
        break;
      case '\\':
        if (i + 1 >= p.size()) return fail("dangling '\\'");
        push_literal(out, p[i + 1]);
        i += 2;
        break;
      default:
        push_literal(out, c);
        ++i;
    }
  }
  if (in_alt) return fail("unclosed alternate group; missing '}'");
  out += "$";
  return out;
}

}  // namespace detail_glob

Result<Glob> Glob::compile(std::string_view pattern, GlobOptions opts) {
  auto rx = detail_glob::translate(pattern, opts.literal_separator);
  if (!rx) return fail("error parsing glob '{}': {}", pattern, rx.error().message());
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(*rx, o);
  // RE2 can still refuse a translated pattern, for example one that is not valid UTF-8.
  if (!re->ok()) return fail("error parsing glob '{}': {}", pattern, re->error());
  Glob g;
  g.pattern_ = std::string(pattern);
  g.regex_ = std::move(*rx);
  g.re_ = std::move(re);
  return g;
}

bool Glob::matches(std::string_view path) const {
  // A default-made Glob has no expression and matches nothing.
  return re_ && RE2::FullMatch(path, *re_);
}

Result<GlobSet> GlobSet::compile(std::span<const std::string> patterns, GlobOptions opts) {
  GlobSet set;
  for (const auto& p : patterns) {
    HX_ASSIGN(Glob g, Glob::compile(p, opts));
    set.globs_.push_back(std::move(g));
  }
  return set;
}

bool GlobSet::matches(std::string_view path) const {
  for (const auto& g : globs_)
    if (g.matches(path)) return true;
  return false;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // The usual two-pointer walk: on a mismatch after a star, let the star take
  // one character more.
  size_t p = 0, n = 0, star = std::string_view::npos, taken = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      taken = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Only the latest star is retried. With "*ab" on "aab", "b" fails against the second "a", so
      // the star takes one character and "ab" is tried again from index 1.
      n = ++taken;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace halvorix::config
