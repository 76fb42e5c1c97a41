/*
 * Independent helpers without shared state: two file searches built on one directory walk, a
 * filter for commit message lines, and a text naming the abilities a token lacks. The searches
 * pass each regular file that walk meets to their own test and append to the caller's list without
 * clearing it. forge_access_gaps reads three flags out of a forge's answer and leaves the wording
 * to access_gaps_text.
 */
#include "daemon/facts/small_functions.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace halvorix::daemon {

namespace detail_small_functions {

namespace fs = std::filesystem;

// Loads the whole file into memory, so a match can't be missed at a block edge, at the cost of the
// file's size.
bool file_holds(const fs::path& file, const std::vector<std::string>& texts) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  // Empty texts are skipped because a search for one succeeds in every file.
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return !t.empty() && bytes.find(t) != std::string::npos; });
}

// Each entry of `dir` in the order the system gives, subdirectories walked
// where they are met; symbolic links are not followed.
template <class Visit>
void walk(const fs::path& dir, const Visit& visit) {
  // An error on the directory itself ends its loop quietly, and the walk goes on with whatever
  // comes after it in the parent.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so an entry whose kind can't be read is skipped alone; using `ec`
    // would end the loop for the rest of the directory.
    std::error_code kind;
    const fs::file_status st = it->symlink_status(kind);
    if (kind) continue;
    if (fs::is_directory(st)) walk(it->path(), visit);
    else if (fs::is_regular_file(st)) visit(it->path());
  }
}

// A missing or non-boolean member counts as an ability the token lacks.
bool true_member(const nlohmann::json& access, const char* key) {
  return access.contains(key) && access[key].is_boolean() && access[key].get<bool>();
}

}  // namespace detail_small_functions

void files_named_like(const std::filesystem::path& dir, const std::vector<std::string>& texts,
                      std::vector<std::filesystem::path>& out) {
  detail_small_functions::walk(dir, [&](const std::filesystem::path& file) {
    if (detail_small_functions::file_holds(file, texts)) out.push_back(file);
  });
}

void files_under(const std::filesystem::path& base, const std::filesystem::path& dir,
                 std::vector<std::filesystem::path>& out) {
  const std::filesystem::path root = base.lexically_normal();
  detail_small_functions::walk(dir, [&](const std::filesystem::path& file) {
    // Purely textual, without touching the disk. With base /w/a, the file /w/b/x becomes ../b/x
    // and is dropped by its leading "..", and an empty result means no relative path exists.
    const std::filesystem::path rel = file.lexically_normal().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return;
    out.push_back(rel);
  });
}

bool keep_commit_line(std::string_view line) {
  // The marks are matched against the lowered line, so they have to be written in lower case
  // themselves.
  const std::string lower = base::ascii_lower(line);
  if (lower.starts_with("co-authored-by:")) return false;
  for (std::string_view mark : {std::string_view("generated with"), kAgentGeneratorPage, kAgentNoReply})
    if (lower.find(mark) != std::string::npos) return false;
  return true;
}

std::optional<std::string> forge_access_gaps(std::string_view repo, const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("access") || !answer["access"].is_object()) return std::nullopt;
  const nlohmann::json& access = answer["access"];
  // An error means the abilities are unknown, which must not be reported as missing.
  if (access.contains("error")) return std::nullopt;
  return access_gaps_text(repo, detail_small_functions::true_member(access, "pull"),
                          detail_small_functions::true_member(access, "push"),
                          detail_small_functions::true_member(access, "admin"));
}

std::optional<std::string> access_gaps_text(std::string_view repo, bool pull, bool push, bool admin) {
  std::vector<std::string_view> missing;
  if (!pull) missing.emplace_back("read it");
  if (!push) missing.emplace_back("post check results or merge");
  if (!admin) missing.emplace_back("register its webhook");
  if (missing.empty()) return std::nullopt;
  // With pull alone granted on r this gives "r (cannot post check results or merge, register its
  // webhook)".
  return fmt::format("{} (cannot {})", repo, fmt::join(missing, ", "));
}

}  // namespace halvorix::daemon
