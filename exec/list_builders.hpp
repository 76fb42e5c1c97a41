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
#include <vector>

#include "base/error.hpp"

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

}  // namespace halvorix::exec
