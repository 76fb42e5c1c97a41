#pragma once
// The check runner's list builders: each walks one kind of input in order
// (the lines of a command's output, a list of names), keeps what passes its
// test and turns each kept item into an element of a new list.
//
// Called by the commit packs, clone delivery, the outputs packing and the
// rooms code.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

// The lines of a text are its parts between "\n" with a trailing "\r"
// removed; the last one counts when it is not empty.

// The words of a text between single spaces (empty ones left out).
std::vector<std::string_view> space_split(std::string_view text);

// For each line of a command's output, its words between single spaces.
std::vector<std::vector<std::string_view>> output_lines_words(std::string_view output);

// The first word (the commit) of each line of more than one word whose later
// words (its parents) include a member of `commits`.
std::vector<std::string> children_of(const std::vector<std::vector<std::string_view>>& lines,
                                     const std::set<std::string, std::less<>>& commits);

// Each text quoted for the shell by the one quoting rule.
std::vector<std::string> quoted_words(const std::vector<std::string>& texts);

// The first word (when given), then each word, quoted for the shell; bytes
// that are not UTF-8 are replaced first.
std::vector<std::string> shell_quoted_words(const std::optional<std::string_view>& first,
                                            const std::vector<std::string>& words);

// Each whitespace-separated field of the rest of a processor statistics
// "cpu " line as an unsigned number; the first field that does not read is
// the error.
Result<std::vector<uint64_t>> cpu_fields(std::string_view rest);

// For each listed process the table holds with a related id (its owner)
// that is not 0 and not `excluded`, that id, in the order listed.
std::vector<uint32_t> other_ids(const std::vector<uint32_t>& pids,
                                const std::map<uint32_t, std::optional<uint32_t>>& table,
                                std::optional<uint32_t> excluded);

// The names made from `base` counting up from `counter` (the base itself at
// 1, else "{base}~{counter}"), passing over those in `taken` and `extra`,
// added to `out` until `count` are made.
void unique_names(std::string_view base, uint32_t counter, const std::vector<std::string>& taken,
                  std::string_view extra, uint32_t count, std::set<std::string>& out);

// The text after "halvorix-missing-output " of each line that begins with
// it, trimmed of white space.
std::vector<std::string> missing_outputs(const std::vector<std::string_view>& lines);

// The text after "reaches " of each line that begins with it.
std::vector<std::string_view> reached_names(const std::vector<std::string>& lines);

// Appends to a builder's list; the first kept element makes room for 4
// (for 1 when elements are over 1,024 bytes).
template <class T, class U>
void keep_element(std::vector<T>& out, U&& value) {
  if (out.empty()) out.reserve(sizeof(T) > 1024 ? 1 : 4);
  out.push_back(std::forward<U>(value));
}

// Each line of the output, trimmed of white space, that is not empty and
// that `names` holds.
std::vector<std::string_view> known_lines(const std::vector<std::string_view>& lines,
                                          const std::set<std::string, std::less<>>& names);

// Each line of the text with its terminal control sequences (ESC "[" ...
// final byte) removed.
std::vector<std::string> clean_lines(std::string_view text);

// The words of a text between runs of white space.
std::vector<std::string> whitespace_words(std::string_view text);

// The rest of each name that begins "rust-target-" and has more after it.
std::vector<std::string> added_targets(const std::vector<std::string>& names);

// The decimal text of each number below `limit`.
std::vector<std::string> decimal_texts(const std::vector<uint64_t>& numbers, uint64_t limit);

// The names of the entries whose flag is clear.
std::vector<std::string> unflagged_names(const std::vector<std::pair<std::string, bool>>& entries);

// The names that no record marks as set in its name-to-flag table.
std::vector<std::string> unset_names(const std::vector<std::string>& names,
                                     const std::map<std::string, std::map<std::string, bool>>& records);

// In the order of the two lists, the texts `map` holds for the names it
// contains; others are passed over.
std::vector<std::string_view> mapped_values(const std::vector<std::string_view>& borrowed,
                                            const std::vector<std::string>& owned,
                                            const std::map<std::string, std::string, std::less<>>& map);

// The names, except those whose entry exists and is switched off (`off`);
// names the map lacks stay.
template <class Entry, class Cmp>
std::vector<std::string> kept_names(const std::vector<std::string>& names,
                                    const std::map<std::string, Entry, Cmp>& entries) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    auto it = entries.find(n);
    if (it != entries.end() && it->second.off) continue;
    keep_element(out, n);
  }
  return out;
}

// The names whose entry exists with a number other than zero.
template <class Number, class Cmp>
std::vector<std::string> present_names(const std::vector<std::string>& names,
                                       const std::map<std::string, Number, Cmp>& table) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    auto it = table.find(n);
    if (it != table.end() && it->second != Number{}) keep_element(out, n);
  }
  return out;
}

// A fact's time of recording (whole seconds since the epoch) and whether it
// is marked to be kept as it is.
struct RecordedFact {
  uint64_t at = 0;
  bool marked = false;
};

// The names with no fact, or whose fact is not marked and was recorded more
// than a day (86,400 s) before `now`.
std::vector<std::string> stale_names(const std::vector<std::string>& names,
                                     const std::map<std::string, RecordedFact, std::less<>>& facts, uint64_t now);

// The names other than "git-history"; with `skip_known` on and a map that is
// not empty, the names the map holds are left out too.
template <class Entry, class Cmp>
std::vector<std::string> tool_names(const std::vector<std::string>& names, bool skip_known,
                                    const std::map<std::string, Entry, Cmp>& known) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n == "git-history") continue;
    if (skip_known && !known.empty() && known.contains(n)) continue;
    keep_element(out, n);
  }
  return out;
}

// The names (`name`) of the records at the positions; positions past the
// end are passed over.
template <class Record>
std::vector<std::string> names_at(const std::vector<size_t>& positions, const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const size_t at : positions)
    if (at < records.size()) keep_element(out, records[at].name);
  return out;
}

// The path (`path`) of each build-cache directory entry of the kind
// `of_kind` keeps, quoted for the shell.
template <class Entry, class OfKind>
std::vector<std::string> quoted_plain_paths(const std::vector<Entry>& entries, const OfKind& of_kind) {
  std::vector<std::string> out;
  for (const Entry& e : entries)
    if (of_kind(e)) keep_element(out, shell_quote(e.path));
  return out;
}

// The same for the entries of the other kind, each path with every
// trailing "/" removed before it is quoted.
template <class Entry, class OfKind>
std::vector<std::string> quoted_trimmed_paths(const std::vector<Entry>& entries, const OfKind& of_kind) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (!of_kind(e)) continue;
    std::string_view p = e.path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    keep_element(out, shell_quote(p));
  }
  return out;
}

// In key order, the download entry the tool provisioner (`entry_for`: name
// and tool in, an optional entry out) makes for each tool of the table
// that has one for this machine.
template <class Tool, class Cmp, class EntryFor>
auto tool_artifacts(const std::map<std::string, Tool, Cmp>& tools, const EntryFor& entry_for) {
  using Entry = typename std::invoke_result_t<const EntryFor&, const std::string&, const Tool&>::value_type;
  std::vector<Entry> out;
  for (const auto& [name, tool] : tools)
    if (auto entry = entry_for(name, tool)) keep_element(out, std::move(*entry));
  return out;
}

// References to the records whose flag (`flag`) is set.
template <class Record>
std::vector<const Record*> flagged_elements(const std::vector<Record>& records, bool Record::*flag) {
  std::vector<const Record*> out;
  for (const Record& r : records)
    if (r.*flag) keep_element(out, &r);
  return out;
}

}  // namespace halvorix::exec
