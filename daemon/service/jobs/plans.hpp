#pragma once
// The plans of moves: the git questions every step that plans a move's
// checks asks of a repo's mirror (a branch's head, the branch file in force,
// ancestry, trial merges, the branch files a commit carries, pinned commits,
// the merge bases and changed paths of a change), answered from the
// service's own records when they have it and otherwise through the zazo
// store, which remembers every answer in memory and in the repo's journal.
// Also the job the repo step spreads over its branches (`warm_branch_plans`).
//
// Any thread may call these. The maps they read are behind leaf locks held
// only for the lookup; no git command runs under a lock, so two threads may
// ask the same question at once and the later answer stands.
//
// A branch's head (`branch_head_sha`) and ancestry (`is_ancestor_cached`)
// are answered by forge/mirror_queries.hpp, from the repo's refs record
// (`mirror_refs`) and lineage first, then through the zazo store.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans_state.hpp"
#include "daemon/service/service.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon {

struct PassProgress;

// The repo's refs record: its branch heads, HEAD branch, pinned commits and
// the commits asked to stay pinned this pass.
using RepoRefs = MirrorRefs;

// The repo as the zazo store knows it: its name and the key of its journal.
zazo::PlansRepo plans_repo(std::string_view repo);

// A branch file in force: where it was read ("{branch}:.ci/{name}.yaml"),
// its text and the file (shared: a file read from a blob is parsed once).
struct BranchFileInForce {
  std::string label;
  std::string text;
  std::shared_ptr<const config::BranchFile> file;
};

// The branch the mirror's HEAD names; empty when it cannot be read.
std::string mirror_head_branch(TenantService& service, const Repo& repo, const std::filesystem::path& mirror);

// The `.ci/<name>.yaml` entries of a commit, those in subfolders too (a
// branch named `fix/x` has `.ci/fix/x.yaml`). One listing per repo is held: a
// commit asked again right after is answered without the zazo store's git.
// A failed listing is empty (and stands for that commit).
std::shared_ptr<const CiListing> ci_files_at(TenantService& service, const Repo& repo,
                                             const std::filesystem::path& mirror, std::string_view commit);

// The YAML files of the `.ci/` folder itself at a commit (not its
// subfolders), by name less ".yaml", each with its blob id, in name order;
// empty when git fails. The repo pass compares them between a config branch
// and each target.
CiListing ci_entries_at(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                        std::string_view commit);

// The file that governs `branch`, as the head of `config_branch` has it:
// `.ci/<branch>.yaml`, else `.ci/default.yaml`. A config branch without a
// head is read at the commit its name resolves to, else at the origin's
// default branch.
Result<BranchFileInForce> branch_file_for(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                          std::string_view branch, std::string_view config_branch);

// Every branch file a commit carries (but `.ci/repo.yaml`), by name in
// listing order; a file that does not read or parse is left out.
std::vector<std::pair<std::string, config::BranchFile>> branch_files_at(TenantService& service, const Repo& repo,
                                                                        const std::filesystem::path& mirror,
                                                                        std::string_view commit);

// Every branch file at the head of the branch the repo reads its branch
// files from (the mirror's HEAD branch for `config: target`, else the config
// branch); empty when the mirror has no HEAD or the branch no head.
std::vector<std::pair<std::string, config::BranchFile>> branch_files_on_target(TenantService& service,
                                                                               const Repo& repo,
                                                                               const std::filesystem::path& mirror);

// Makes sure `refs/halvorix/b/<commit>` exists in the mirror; the commit is
// wanted for this pass either way. A repo with a refs record runs
// `update-ref` once per commit; one without runs it on every call.
Status pin_commit(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                  std::string_view commit);
// The same for several commits (repeats and empty ids passed over), the
// missing pins made in one `update-ref --stdin`.
Status pin_commits(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   const std::vector<std::string>& commits);

// The output of one git command in the mirror, through the zazo store.
Result<std::string> zazo_store_query(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                     const std::vector<std::string>& args);

// The outcome of merging `head` onto `base` under `identity` as the zazo
// store remembers it, git not run; none when it is not remembered.
std::optional<zazo::Joined> known_trial_merge(zazo::ZazoStore& store, const seam::TenantStore& ts,
                                              std::string_view repo, const std::filesystem::path& mirror,
                                              std::string_view base, std::string_view head,
                                              const zazo::Identity& identity);

// The merge of `head` onto `base` without a work tree, through the zazo
// store: a fast-forward (the head already holds the base), a clean merge
// with its new commit, or the conflicting files. `ff` ruled out: the caller
// knows the head lacks the base.
Result<zazo::Joined> zazo_trial_merge(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                      std::string_view base, std::string_view head, const zazo::Identity& identity,
                                      zazo::FastForward ff = zazo::FastForward::ask);

// The commit to read a config branch at: its name resolved in the mirror,
// else the origin's default branch; "no config branch `{}` and no default
// branch" when neither resolves.
Result<std::string> origin_default_branch(const std::filesystem::path& mirror, std::string_view config_branch);

// ---- a change's merge bases and paths ---------------------------------------
// The merge bases kept for (onto, head) by the repo step; empty when none.
std::vector<std::string> known_bases(TenantService& service, std::string_view repo, std::string_view onto,
                                     std::string_view head);
// The repo's bases table as it stands (none when the repo step kept none),
// for many lookups under one hold of its lock.
std::shared_ptr<const BasesTable> bases_table_of(TenantService& service, std::string_view repo);
// Replaces the repo's bases table whole.
void set_bases_table(TenantService& service, std::string_view repo, std::shared_ptr<const BasesTable> table);
// The words of the key a change's name-status is kept under: "changes", the
// head, then the bases `table` keeps for (onto, head), or "<onto>...<head>"
// (made in `range`, which the words then view) when it keeps none.
void changed_paths_key(const BasesTable* table, std::string_view onto, std::string_view head,
                       std::vector<std::string_view>& words, std::string& range);
// `diff --name-status --no-renames <onto>...<head>` through the zazo store,
// keyed by the head and its known bases (so the answer stands while the
// target moves and the bases stay); none when git fails.
std::optional<std::string> changed_paths_status(TenantService& service, const Repo& repo,
                                                const std::filesystem::path& mirror, std::string_view onto,
                                                std::string_view head);
// The same, the empty text when git fails.
std::string move_changes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                         std::string_view base, std::string_view head);

// The paths of a name-status diff, and the directories of the files it
// deletes (a path's part before its last "/"; a path without one gives none).
struct MovePaths {
  std::vector<std::string> paths;
  std::vector<std::string> gone;
};
MovePaths move_paths_from_status(std::string_view text);
// The directory of a path: its part before the last "/", or none.
std::optional<std::string> path_directory(std::string_view path);

// Whether the change's head merges onto `onto` without conflict: its zazo
// when made for this head and onto, else the trial merge.
bool merges_cleanly(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                    std::string_view from, std::string_view onto, std::string_view head);
// "it merged cleanly until {target} moved from {broke:10} to {onto:10}, which
// changed {paths} too" for a zazo of this head and onto that broke; none
// otherwise.
std::optional<std::string> conflict_since_text(TenantService& service, const Repo& repo,
                                               const std::filesystem::path& mirror, std::string_view from,
                                               std::string_view target, std::string_view onto, std::string_view head);

// ---- jobs and tests handed to other steps -----------------------------------
// The fan-out job of the repo step for one branch: the branch's trial merge
// onto its target's head and their ancestry, asked so that the zazo store
// holds them when later steps ask; answers are dropped.
void warm_branch_plans(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       PassProgress& progress, std::string_view branch);
// Whether the branch's head holds the commit (no when it has no head).
bool head_contains(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   std::string_view commit, std::string_view branch);

}  // namespace halvorix::daemon
