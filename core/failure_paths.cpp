/*
 * Finds which candidate changes a failure text points at by matching path-like tokens against the
 * paths those changes touched. The touched paths are merged into one interest set, each text is
 * cut into tokens, and every token is tried with its leading directories removed one by one. The
 * two public queries at the end share this list of named paths and differ in how they treat a path
 * that several candidates touched: one reports all of them, the other drops the path.
 */
#include "core/failure_paths.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "core/check_output.hpp"

namespace halvorix::core {

namespace detail_failure_paths {

// A piece of text between separators; `flagged` tells that a line number follows it directly.
struct Token {
  std::string_view text;
  bool flagged = false;
};

// "/", "." and "-" do not separate, so a path stays in one piece, while ":" and "(" cut it off
// from its line number: "src/a.rs:12" gives "src/a.rs" and "12".
bool is_separator(char32_t c) {
  if (base::is_unicode_space(c)) return true;
  switch (c) {
    case U'"': case U'\'': case U'`': case U'(': case U')': case U'[': case U']': case U'{': case U'}':
    case U'<': case U'>': case U',': case U';': case U'=': case U'|': case U':':
      return true;
    default:
      return false;
  }
}

bool ascii_digit_at(std::string_view text, size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; }

// A line number right after a token: "(" or ":" and a digit, or ":[" and a digit.
bool line_number_at(std::string_view text, size_t i) {
  if (i >= text.size()) return false;
  if (text[i] == '(' || text[i] == ':') {
    if (ascii_digit_at(text, i + 1)) return true;
    return text[i] == ':' && i + 1 < text.size() && text[i + 1] == '[' && ascii_digit_at(text, i + 2);
  }
  return false;
}

std::vector<Token> tokens(std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  auto close = [&](size_t end) {
    if (start == std::string_view::npos) return;
    // The line number is looked for at the token's original end, before the full stops of a
    // sentence are taken off. A token made of dots alone ends up empty, and scan passes over it.
    Token t{text.substr(start, end - start), line_number_at(text, end)};
    while (t.text.ends_with('.')) t.text.remove_suffix(1);
    out.push_back(t);
    start = std::string_view::npos;
  };
  while (i < text.size()) {
    // Bytes that do not decode count as part of a token, so a stray byte never splits a path.
    base::Utf8Char c = base::utf8_decode_at(text, i);
    if (c.ok && is_separator(c.cp)) close(i);
    else if (start == std::string_view::npos) start = i;
    i += c.len;
  }
  close(text.size());
  return out;
}

std::string_view without_dot_slashes(std::string_view s) {
  while (s.starts_with("./")) s.remove_prefix(2);
  return s;
}

// The token, then the part after each "/" in turn; longest first.
std::vector<std::string_view> suffixes(std::string_view token) {
  // Logs often print absolute paths while the interest set holds shorter ones: "/w/src/a.rs"
  // yields itself, "w/src/a.rs", "src/a.rs" and "a.rs". A leading "./" can yield the same suffix
  // twice, which is harmless as scan stops at the first hit.
  std::vector<std::string_view> out{without_dot_slashes(token)};
  for (size_t at = token.find('/'); at != std::string_view::npos; at = token.find('/', at + 1)) {
    out.push_back(without_dot_slashes(token.substr(at + 1)));
  }
  return out;
}

// Appends to `named`, which may already hold paths from an earlier pass, and adds no path twice.
void scan(std::string_view text, bool flagged_only, const std::set<std::string>& interest, const TreeTest& in_tree,
          std::vector<std::string>& named) {
  for (const Token& t : tokens(text)) {
    if (t.text.empty() || (flagged_only && !t.flagged)) continue;
    const std::vector<std::string_view> parts = suffixes(t.text);
    auto interesting = [&](std::string_view s) { return interest.contains(std::string(s)); };
    // Leaves early when no suffix could match, so the tree test is asked only about tokens that
    // might accuse a change.
    if (std::none_of(parts.begin(), parts.end(), interesting)) continue;
    // The longest suffix that is known decides. Interest is asked before the tree, since a touched
    // path is usually in the tree as well and would otherwise end the search unnamed.
    for (std::string_view s : parts) {
      if (interesting(s)) {
        if (std::find(named.begin(), named.end(), s) == named.end()) named.emplace_back(s);
        break;
      }
      if (in_tree(s)) break;  // a tree file no candidate touched
    }
  }
}

// Merges the texts' paths in the order of first mention; a path named by two texts stays at its
// first place.
std::vector<std::string> named_in_texts(const std::vector<std::string>& texts, const std::set<std::string>& interest,
                                        const TreeTest& in_tree) {
  std::vector<std::string> named;
  for (const std::string& text : texts) {
    for (std::string& p : named_paths(text, interest, in_tree)) {
      if (std::find(named.begin(), named.end(), p) == named.end()) named.push_back(std::move(p));
    }
  }
  return named;
}

std::set<std::string> interest_of(const std::vector<PathCandidate>& candidates) {
  std::set<std::string> out;
  for (const PathCandidate& c : candidates) out.insert(c.paths.begin(), c.paths.end());
  return out;
}

bool touched(const PathCandidate& c, const std::string& path) {
  return std::find(c.paths.begin(), c.paths.end(), path) != c.paths.end();
}

}  // namespace detail_failure_paths

std::vector<std::string> named_paths(std::string_view text, const std::set<std::string>& interest,
                                     const TreeTest& in_tree) {
  std::vector<std::string> named;
  if (interest.empty()) return named;
  // The excerpt is read for every path. The rest of a log mentions many files in passing, so the
  // second pass over the whole text accepts only tokens with a line number. Both passes fill one
  // list, excerpt finds first.
  detail_failure_paths::scan(output_excerpt(text), false, interest, in_tree, named);
  detail_failure_paths::scan(text, true, interest, in_tree, named);
  return named;
}

std::optional<std::set<uint64_t>> changes_named_by_texts(const std::vector<std::string>& texts,
                                                         const std::vector<PathCandidate>& candidates,
                                                         const TreeTest& in_tree) {
  const std::vector<std::string> named =
      detail_failure_paths::named_in_texts(texts, detail_failure_paths::interest_of(candidates), in_tree);
  // Nothing named is reported as no answer rather than as an empty set. Past this point the set
  // has at least one number, because each named path came from some candidate's paths.
  if (named.empty()) return std::nullopt;
  std::set<uint64_t> out;
  for (const PathCandidate& c : candidates) {
    if (std::any_of(named.begin(), named.end(), [&](const std::string& p) { return detail_failure_paths::touched(c, p); })) {
      out.insert(c.number);
    }
  }
  return out;
}

std::map<uint64_t, std::vector<std::string>> paths_named_per_change(const std::vector<std::string>& texts,
                                                                   const std::vector<PathCandidate>& candidates,
                                                                   const TreeTest& in_tree) {
  std::map<uint64_t, std::vector<std::string>> out;
  for (const std::string& path :
       detail_failure_paths::named_in_texts(texts, detail_failure_paths::interest_of(candidates), in_tree)) {
    // With a.rs touched by changes 1 and 2 and b.rs by 2 alone, naming both files gives only 2
    // with b.rs. Entries are counted, not distinct numbers, so a change listed twice with the same
    // path loses that path.
    const PathCandidate* only = nullptr;
    size_t count = 0;
    for (const PathCandidate& c : candidates) {
      if (detail_failure_paths::touched(c, path)) {
        ++count;
        only = &c;
      }
    }
    if (count == 1) out[only->number].push_back(path);
  }
  return out;
}

}  // namespace halvorix::core
