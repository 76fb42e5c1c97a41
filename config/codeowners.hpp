#pragma once
// CODEOWNERS: splitting one line into its pattern and owners, matching a path
// against a pattern, finding a login among owners, reading a whole file into
// its rules and answering who owns one path. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::config {

// One rule of the file: the pattern and the owners, both as written.
struct CodeownersEntry {
  std::string pattern;
  std::vector<std::string> owners;
  friend bool operator==(const CodeownersEntry&, const CodeownersEntry&) = default;
};

// The line's first word and its other words, after cutting the comment that
// starts at the first " #"; none when no word is left.
std::optional<std::pair<std::string, std::vector<std::string>>> split_codeowners_line(std::string_view line);
// Whether the pattern matches the whole text, byte by byte: `?` one byte but
// "/", `*` a run without "/", `**/` whole leading directories, `**` any run.
bool codeowners_glob_match(std::string_view pattern, std::string_view path);
// Whether one owner is "@" and the login (ASCII case aside); teams never.
bool login_among_owners(const std::vector<std::string>& owners, std::string_view login);

// The rules of a file, in file order; never fails.
std::vector<CodeownersEntry> parse_codeowners(std::string_view text);
// The owners of the last rule whose pattern matches the path; empty when
// none does.
const std::vector<std::string>& codeowners_for_path(const std::vector<CodeownersEntry>& rules,
                                                    std::string_view path);

}  // namespace halvorix::config
