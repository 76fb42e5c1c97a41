/*
 * Turns command output, name lists and tables into new lists by walking the input front to back,
 * so results keep input order; only unique_names adds to a set the caller passes in. The functions
 * share no state and can be called in any order, though output_lines_words yields the word lists
 * that children_of takes. Apart from unique_names, nothing here removes duplicates: an item that
 * passes twice appears twice. Results made of string views own no text, so the string or map they
 * were cut from must outlive them. Only cpu_fields can report failure; elsewhere an item that does
 * not fit is passed over.
 */
#include "exec/list_builders.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/run_findings.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

// Splits at the space character alone, so a tab stays inside its word: "a  b\tc" gives "a" and
// "b\tc". whitespace_words is the one that breaks at tabs too.
std::vector<std::string_view> space_split(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view word : base::split_at(text, ' '))
    if (!word.empty()) out.push_back(word);
  return out;
}

// A line without words still adds an empty list, which is why children_of checks the size before
// it reads the first word.
std::vector<std::vector<std::string_view>> output_lines_words(std::string_view output) {
  std::vector<std::vector<std::string_view>> out;
  for (std::string_view line : core::output_lines(output, true)) out.push_back(space_split(line));
  return out;
}

// A line such as "c3 c1 c2" yields "c3" once, even when both c1 and c2 are in the set. The commit
// itself being in the set does not count.
std::vector<std::string> children_of(const std::vector<std::vector<std::string_view>>& lines,
                                     const std::set<std::string, std::less<>>& commits) {
  std::vector<std::string> out;
  for (const auto& words : lines)
    if (words.size() > 1 &&
        std::any_of(words.begin() + 1, words.end(), [&](std::string_view p) { return commits.contains(p); }))
      out.emplace_back(words.front());
  return out;
}

std::vector<std::string> quoted_words(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(shell_quote(t));
  return out;
}

// An absent `first` adds nothing, but a present empty one still goes through quoting and takes its
// place ahead of the words.
std::vector<std::string> shell_quoted_words(const std::optional<std::string_view>& first,
                                            const std::vector<std::string>& words) {
  std::vector<std::string> out;
  if (first) out.push_back(shell_quote(base::utf8_lossy(*first)));
  for (const std::string& w : words) out.push_back(shell_quote(base::utf8_lossy(w)));
  return out;
}

// One unreadable field discards the numbers already read. Text with no fields succeeds with an
// empty list.
Result<std::vector<uint64_t>> cpu_fields(std::string_view rest) {
  std::vector<uint64_t> out;
  for (std::string_view field : base::unicode_words(rest)) {
    auto n = read_u64(field);
    if (!n) return fail("`{}` in the processor statistics is not a number", field);
    out.push_back(*n);
  }
  return out;
}

std::vector<uint32_t> other_ids(const std::vector<uint32_t>& pids,
                                const std::map<uint32_t, std::optional<uint32_t>>& table,
                                std::optional<uint32_t> excluded) {
  std::vector<uint32_t> out;
  for (uint32_t pid : pids) {
    auto it = table.find(pid);
    // The empty check must come before the dereference. It also means that an absent `excluded`
    // matches nothing here, so then only 0 and missing ids are left out.
    if (it == table.end() || !it->second || *it->second == 0 || it->second == excluded) continue;
    out.push_back(*it->second);
  }
  return out;
}

void unique_names(std::string_view base, uint32_t counter, const std::vector<std::string>& taken,
                  std::string_view extra, uint32_t count, std::set<std::string>& out) {
  // Each taken name passes over at most one candidate, so this many are enough.
  const uint64_t last = uint64_t{counter} + count + taken.size() + 1;
  uint32_t made = 0;
  // With base "box", counter 1, count 2 and "box~2" taken, this inserts "box", passes over 2 and
  // inserts "box~3". The 64-bit index keeps the bound from wrapping near the top of the 32-bit
  // counter. A name already in `out` still counts as made.
  for (uint64_t i = counter; made < count && i <= last; ++i) {
    std::string name = i == 1 ? std::string(base) : fmt::format("{}~{}", base, i);
    if (name == extra || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    out.insert(std::move(name));
    ++made;
  }
}

// A marked line with nothing but white space after the mark gives an empty string, not a gap.
std::vector<std::string> missing_outputs(const std::vector<std::string_view>& lines) {
  constexpr std::string_view mark = "halvorix-missing-output ";
  std::vector<std::string> out;
  for (std::string_view line : lines)
    if (line.starts_with(mark)) out.emplace_back(base::trim_unicode_space(line.substr(mark.size())));
  return out;
}

std::vector<std::string_view> reached_names(const std::vector<std::string>& lines) {
  constexpr std::string_view mark = "reaches ";
  std::vector<std::string_view> out;
  for (const std::string& line : lines)
    if (line.starts_with(mark)) out.push_back(std::string_view(line).substr(mark.size()));
  return out;
}

std::vector<std::string_view> known_lines(const std::vector<std::string_view>& lines,
                                          const std::set<std::string, std::less<>>& names) {
  std::vector<std::string_view> out;
  for (std::string_view line : lines) {
    const std::string_view t = base::trim_unicode_space(line);
    if (!t.empty() && names.contains(t)) keep_element(out, t);
  }
  return out;
}

// Lines are cut before the sequences are stripped, and a line left empty by stripping is still
// kept.
std::vector<std::string> clean_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : core::output_lines(text, true)) keep_element(out, strip_csi(line));
  return out;
}

std::vector<std::string> whitespace_words(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find_first_not_of(blanks, at)) != std::string_view::npos) {
    // A last word has no blank after it, so the search returns npos and the minimum turns that
    // into the text's length. For " ab\tc" the words are cut at 1 to 3 and 4 to 5.
    const size_t end = std::min(text.find_first_of(blanks, at), text.size());
    keep_element(out, std::string(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

std::vector<std::string> added_targets(const std::vector<std::string>& names) {
  constexpr std::string_view mark = "rust-target-";
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (n.size() > mark.size() && n.starts_with(mark)) keep_element(out, n.substr(mark.size()));
  return out;
}

std::vector<std::string> decimal_texts(const std::vector<uint64_t>& numbers, uint64_t limit) {
  std::vector<std::string> out;
  for (const uint64_t n : numbers)
    if (n < limit) keep_element(out, fmt::format("{}", n));
  return out;
}

std::vector<std::string> unflagged_names(const std::vector<std::pair<std::string, bool>>& entries) {
  std::vector<std::string> out;
  for (const auto& [name, flag] : entries)
    if (!flag) keep_element(out, name);
  return out;
}

std::vector<std::string> unset_names(const std::vector<std::string>& names,
                                     const std::map<std::string, std::map<std::string, bool>>& records) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    // One record with the flag true is enough; a record that lacks the name or holds false says
    // nothing against the others.
    const bool set = std::any_of(records.begin(), records.end(), [&](const auto& r) {
      auto it = r.second.find(n);
      return it != r.second.end() && it->second;
    });
    if (!set) keep_element(out, n);
  }
  return out;
}

// The views point at the map's values, not at the names looked up, so the map must stay alive and
// its values unchanged while the result is used.
std::vector<std::string_view> mapped_values(const std::vector<std::string_view>& borrowed,
                                            const std::vector<std::string>& owned,
                                            const std::map<std::string, std::string, std::less<>>& map) {
  std::vector<std::string_view> out;
  auto look = [&](std::string_view name) {
    if (auto it = map.find(name); it != map.end()) keep_element(out, std::string_view(it->second));
  };
  for (std::string_view n : borrowed) look(n);
  for (const std::string& n : owned) look(n);
  return out;
}

std::vector<std::string> stale_names(const std::vector<std::string>& names,
                                     const std::map<std::string, RecordedFact, std::less<>>& facts, uint64_t now) {
  constexpr uint64_t day = 86'400;
  std::vector<std::string> out;
  for (const std::string& n : names) {
    auto it = facts.find(n);
    // The order test guards the unsigned subtraction, which would wrap to a huge age for a fact
    // recorded after `now`; such a fact is not stale. With `at` 1,000, the name is left out at
    // 87,400 (exactly a day) and listed from 87,401.
    const bool stale = it == facts.end() || (!it->second.marked && now > it->second.at && now - it->second.at > day);
    if (stale) keep_element(out, n);
  }
  return out;
}

}  // namespace halvorix::exec
