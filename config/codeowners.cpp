/*
 * Reads ownership rules from text and finds the owners of a path. The parser turns each useful
 * line into a pattern and its owners in file order, and the lookup walks those rules backwards so
 * that the last match wins. Matching a rule first settles whether the pattern is tied to the root
 * or may match a single path part, then hands the text to one recursive glob matcher.
 */
#include "config/codeowners.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace halvorix::config {

namespace detail_codeowners {

// Consumes pattern and text from the front together and recurses at each star to try every length
// it may cover. The longer star forms are tested first, since a plain `*` would otherwise take
// their first character.
bool glob_at(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.starts_with("**/")) {
      const std::string_view rest = p.substr(3);
      if (glob_at(rest, s)) return true;
      for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '/' && glob_at(rest, s.substr(i + 1))) return true;
      return false;
    }
    if (p.starts_with("**")) {
      const std::string_view rest = p.substr(2);
      for (size_t n = 0; n <= s.size(); ++n)
        if (glob_at(rest, s.substr(n))) return true;
      return false;
    }
    if (p.front() == '*') {
      const std::string_view rest = p.substr(1);
      for (size_t n = 0;; ++n) {
        if (glob_at(rest, s.substr(n))) return true;
        if (n == s.size() || s[n] == '/') return false;
      }
    }
    // Placed after the star cases because a star may match nothing, while a literal or `?` needs a
    // byte.
    if (s.empty()) return false;
    if (p.front() == '?') {
      if (s.front() == '/') return false;
    } else if (p.front() != s.front()) {
      return false;
    }
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

// Whether the rule's pattern matches the path, anchored or by one part.
bool rule_matches(std::string_view pattern, std::string_view path) {
  // Noted before the trailing slashes go, because `docs/` must not count as anchored, whereas the
  // leading slash of `/docs` must.
  const bool dir_pattern = pattern.ends_with('/');
  while (pattern.ends_with('/')) pattern.remove_suffix(1);
  const bool anchored = pattern.find('/') != std::string_view::npos;
  while (pattern.starts_with('/')) pattern.remove_prefix(1);
  if (pattern.empty()) return false;
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(at));
      break;
    }
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (!anchored) {
    // A directory pattern may not match the last part, which is the file itself. The loop above
    // stores at least one part, so the subtraction cannot wrap.
    const size_t tried = dir_pattern ? parts.size() - 1 : parts.size();
    for (size_t i = 0; i < tried; ++i)
      if (glob_at(pattern, parts[i])) return true;
    return false;
  }
  // The leading runs of parts that stop before the last part: a directory
  // holding the path.
  size_t end = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Adds the slash between parts: for `docs/api/x.md` the ends are 4 and 4+1+3 = 8, giving
    // `docs` and `docs/api`.
    end += parts[i].size() + (i == 0 ? 0 : 1);
    if (glob_at(pattern, path.substr(0, end))) return true;
  }
  return !dir_pattern && glob_at(pattern, path);
}

}  // namespace detail_codeowners

std::optional<std::pair<std::string, std::vector<std::string>>> split_codeowners_line(std::string_view line) {
  if (const size_t cut = line.find(" #"); cut != std::string_view::npos) line = line.substr(0, cut);
  const std::vector<std::string_view> words = base::unicode_words(line);
  if (words.empty()) return std::nullopt;
  std::pair<std::string, std::vector<std::string>> out;
  out.first = std::string(words.front());
  for (size_t i = 1; i < words.size(); ++i) out.second.emplace_back(words[i]);
  return out;
}

bool codeowners_glob_match(std::string_view pattern, std::string_view path) {
  return detail_codeowners::glob_at(pattern, path);
}

bool login_among_owners(const std::vector<std::string>& owners, std::string_view login) {
  for (const std::string& owner : owners) {
    if (!owner.starts_with('@')) continue;
    const std::string_view name = std::string_view(owner).substr(1);
    if (name.find('/') != std::string_view::npos) continue;
    if (base::ascii_iequals(name, login)) return true;
  }
  return false;
}

std::vector<CodeownersEntry> parse_codeowners(std::string_view text) {
  std::vector<CodeownersEntry> rules;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    // Advanced before any `continue`; at the last line it becomes one more than the text size,
    // which ends the loop.
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto split = split_codeowners_line(line))
      rules.push_back(CodeownersEntry{std::move(split->first), std::move(split->second)});
  }
  return rules;
}

// The result refers into `rules`, or to a static empty list, so `rules` must outlive it. A last
// match without owners also gives an empty list, and earlier rules are not consulted.
const std::vector<std::string>& codeowners_for_path(const std::vector<CodeownersEntry>& rules,
                                                    std::string_view path) {
  static const std::vector<std::string> kNone;
  for (auto it = rules.rbegin(); it != rules.rend(); ++it)
    if (detail_codeowners::rule_matches(it->pattern, path)) return it->owners;
  return kNone;
}

}  // namespace halvorix::config
