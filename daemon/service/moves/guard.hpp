#pragma once
// The guard of a move: which files it changes are guarded (`.ci/`, goldens,
// snapshots, a check's `rules`, the branch file's `guarded`) and which are
// rule files of the target's checks; whether a person approved its head (a
// promotion branch is exempt); and the question that asks a person to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "daemon/registry.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// The changed files of a move, in their order, that match a guarded glob
// and a rules glob.
struct Guard {
  std::vector<std::string> guarded;
  std::vector<std::string> rules;
  friend bool operator==(const Guard&, const Guard&) = default;
};

// The paths the globs match, in order; a bad glob is the error.
Result<std::vector<std::string>> match_path_globs(const std::vector<std::string>& paths,
                                                  const std::vector<std::string>& globs);
// The guard of the changed files: guarded globs from `text` when it parses
// as a branch file, else from the target's; rules globs from the target's.
Result<Guard> guard_of_paths(const config::BranchFile& target, std::string_view text,
                             const std::vector<std::string>& changed);
// Reads `diff --name-only --no-renames tip landing` for each (tip, landing)
// pair the zazo store does not hold yet, all from one git, into the store,
// where `guard_check` finds them. Nothing is kept when the batch cannot
// answer for sure.
void read_guard_paths_ahead(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                            const std::vector<std::pair<std::string, std::string>>& pairs);
// The same, the changed files read as `diff --name-only --no-renames tip
// landing` through the zazo store; without a landing commit, `files`.
Result<Guard> guard_check(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                          const config::BranchFile& target, std::string_view text, std::string_view tip,
                          const std::optional<std::string>& landing, const std::vector<std::string>& files);

// A stored approval of the repo and branch naming this head (a missing or
// unreadable one is false).
bool head_approved(const seam::TenantStore& store, std::string_view repo, std::string_view from, std::string_view head);
// A promotion branch passes; another needs head_approved.
bool guard_passed(TenantService& service, std::string_view repo, std::string_view from, std::string_view head);

// "q-guard-" and 16 hex digits of the SHA-256 of repo, NUL, from, NUL, head.
std::string guard_question_id(std::string_view repo, std::string_view from, std::string_view head);
// The question's text.
std::string guard_question_text(std::string_view from, std::string_view head, std::string_view to,
                                const Guard& guard);
// Asks the question once per head (a stored question of the same id, open
// or not, stops it).
Status ask_guard_approval(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                          std::string_view to, std::string_view head, const Guard& guard, uint64_t now);

}  // namespace halvorix::daemon
