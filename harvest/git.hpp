#pragma once
// The harvest's git side: its own bare, blob-less clone of a repo, read for
// refs, new commits (people as pseudonyms), blob texts, first-parent lines,
// merge bases and hunks; the free and used disk; and the classifiers the
// derivation uses on commits (merge kind, CI configuration path, bot).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "forge/history_pages.hpp"
#include "harvest/records.hpp"

namespace halvorix::harvest {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using Heads = std::map<std::string, std::string>;
using Pseudonym = std::function<std::string(std::string_view)>;

// git with the daemon's environment, `env` and GIT_TERMINAL_PROMPT=0.
Result<std::string> harvest_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                const EnvPairs& env, std::optional<std::string_view> input, uint64_t deadline_secs);

Status clone_or_fetch(const std::filesystem::path& dir, std::string_view remote, const EnvPairs& env);
Result<Heads> list_heads(const std::filesystem::path& dir);
Result<std::vector<std::string>> new_commits_since(const std::filesystem::path& dir, const Heads& now,
                                                   const Heads& earlier);
Result<std::vector<Commit>> read_commits(const std::filesystem::path& dir, const std::vector<std::string>& ids,
                                         const Pseudonym& pseudonym);
Result<std::map<std::string, std::string>> read_blobs(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& ids, const EnvPairs& env);
void fetch_missing_blobs(const std::filesystem::path& dir, const std::vector<std::string>& ids, const EnvPairs& env);
std::optional<std::string> default_branch(const std::filesystem::path& dir);
Result<std::vector<std::string>> first_parent_line(const std::filesystem::path& dir, std::string_view branch);
std::optional<std::string> merge_base(const std::filesystem::path& dir, std::string_view a, std::string_view b);
Result<std::vector<Touched>> diff_hunks(const std::filesystem::path& dir, std::string_view a, std::string_view b,
                                        const EnvPairs& env);
std::vector<std::string> changed_blob_ids(const std::filesystem::path& dir, std::string_view a, std::string_view b);
std::optional<uint64_t> disk_free_bytes(const std::filesystem::path& path);
uint64_t disk_used_bytes(const std::filesystem::path& path);

struct MergeKind {
  std::string kind;  // "merge", "homu", "rollup", "bors", "squash", "commit"
  std::vector<uint64_t> numbers;
  friend bool operator==(const MergeKind&, const MergeKind&) = default;
};
MergeKind merge_kind(std::string_view subject);
bool is_ci_config_path(std::string_view path);
bool is_bot_identity(std::string_view name, std::string_view email);

// The context of a git run that failed before it gave an exit status:
// "git " and the arguments joined by one space.
std::string git_run_context(const std::vector<std::string>& args);
// Two lower-case hexadecimal digits a byte: the archive's digests and pseudonyms.
std::string hex_lower(std::string_view bytes);

// The object ids (old, then new side) of a raw diff's lines, all-zero ids left out.
std::vector<std::string> raw_diff_object_ids(std::string_view raw);
// Each id, in ascending order, on a line of its own.
std::string object_id_lines(const std::set<std::string>& ids);
// Consecutive batches of `size` names joined with ",".
std::vector<std::string> name_batches(const std::vector<std::string>& names, size_t size);
// The touched files as objects of `blob`, `path` and `status`, in order.
nlohmann::json file_entries_json(const std::vector<File>& files);

// Where a change's diff starts: the merge base of its head with the first
// of its merge commit's first parent, its base branch and the repo's
// default branch that git finds one for.
struct ChangeBase {
  std::string candidate;  // the revision the base was found from
  std::string merge_base;
  friend bool operator==(const ChangeBase&, const ChangeBase&) = default;
};
std::vector<std::pair<forge::HistoryChange, std::optional<ChangeBase>>> choose_change_base(
    const std::vector<forge::HistoryChange>& rows, std::string_view default_branch, const std::filesystem::path& dir);

// The ASCII digits the text starts with (empty when it starts otherwise).
std::string_view leading_digits(std::string_view text);
// The name of the greatest count; of equal counts the name sorting last.
std::optional<std::pair<std::string, uint64_t>> most_frequent_name(const std::map<std::string, uint64_t>& tally);

}  // namespace halvorix::harvest
