#pragma once
// Path globs of configuration files, compiled to regular expressions.
//
//   ?        one character          *       any run of characters
//   **       any run, across "/"    [a-z]   a class ([!..] or [^..] negates)
//   {a,b}    either alternative     \c      the character c itself
//
// With `literal_separator` off (the default settings) `*` and `?` also match
// "/"; with it on they stay within one path part and only `**` crosses.
// A leading "**/" also matches no directory at all, and a trailing "/**"
// everything below.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace re2 { class RE2; }

namespace halvorix::config {

struct GlobOptions {
  bool literal_separator = false;
};

class Glob {
 public:
  // The glob compiled, or an error describing the fault
  // ("error parsing glob '[a': unclosed character class; missing ']'").
  static Result<Glob> compile(std::string_view pattern, GlobOptions opts = {});
  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }
  // The regular expression the glob became (anchored at both ends).
  const std::string& regex() const { return regex_; }

 private:
  std::string pattern_;
  std::string regex_;
  std::shared_ptr<const re2::RE2> re_;
};

// Globs compiled together: a path matches the set when any of them matches.
class GlobSet {
 public:
  static Result<GlobSet> compile(std::span<const std::string> patterns, GlobOptions opts = {});
  bool matches(std::string_view path) const;
  bool empty() const { return globs_.empty(); }

 private:
  std::vector<Glob> globs_;
};

// A name matched whole against a pattern where `*` is any run of characters
// ("/" included), `?` any one character and every other character itself.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace halvorix::config
