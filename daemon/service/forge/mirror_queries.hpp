#pragma once
// The git questions the repo step and move judging ask of a repo's bare
// mirror: its refs in one snapshot, a branch's head, ancestry, the trial
// merge of a head onto a base, and the branch files at a revision. Answers
// that cannot change for the same commits (ancestry, trial merges) are
// remembered per tenant; ancestry through the zazo store (jobs/plans.hpp).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_state.hpp"
#include "daemon/service/service.hpp"
#include "zazo/identity.hpp"

namespace halvorix::config {
struct RepoFile;
}

namespace halvorix::daemon {

// The mirror's branch heads, its HEAD branch and the objects the program's
// `refs/halvorix/b/` refs point at; none when git fails.
std::optional<MirrorRefs> mirror_refs_snapshot(const std::filesystem::path& mirror);
// The mirror's ref files (HEAD, packed-refs and every file and directory
// under refs/) by name, inode, size and change time, one line each in byte
// order; empty when they cannot be read. Git writes a ref through a new
// file renamed into place, so a ref written since changes the stamp.
std::string mirror_ref_files_stamp(const std::filesystem::path& mirror);
// While a round lives on a thread (one repo's pass), a stamp the thread
// took of a mirror stands for its later asks of the same mirror as long as
// no child of this process lived at any time since: only git, run as a
// child, writes a mirror's refs. An inner round leaves the outer one be.
class [[nodiscard]] MirrorStampRound {
 public:
  MirrorStampRound();
  ~MirrorStampRound();
  MirrorStampRound(const MirrorStampRound&) = delete;
  MirrorStampRound& operator=(const MirrorStampRound&) = delete;

 private:
  bool outer_ = false;
};
// The mirror's refs: `stored` when the mirror's ref files stand as they did
// when it was read (no git is started), else a new snapshot; none when git
// fails.
std::shared_ptr<const MirrorRefs> current_mirror_refs(const std::filesystem::path& mirror,
                                                      std::shared_ptr<const MirrorRefs> stored);
// The repo's snapshot as the step stored it, or null.
std::shared_ptr<const MirrorRefs> stored_mirror_refs(TenantService& service, std::string_view repo);
// The commit a branch name resolves to as a name would (an origin remote's
// ref first, then the branch), read from the snapshot; none when neither is
// in it (git is then asked).
std::optional<std::string> snapshot_tip(const MirrorRefs* refs, std::string_view name);

// The branch's head commit: from the stored snapshot when it has the branch,
// else from git; none when the branch is missing or its name is not safe.
Result<std::optional<std::string>> branch_head_sha(TenantService& service, std::string_view repo,
                                                   const std::filesystem::path& mirror, std::string_view branch);

// Whether a is an ancestor of b (a commit counts as its own ancestor): from
// the repo's lineage, else through the zazo store (`git merge-base
// --is-ancestor`, remembered); false when git cannot tell, or when either is
// not an object id.
bool is_ancestor_cached(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                        std::string_view a, std::string_view b);

// Merges head onto base without a work tree, as the merge train does
// (zazo::merge_without_checkout): the head itself when it contains the base,
// a merge commit (first parent the base, second the head, dated by the head
// and made under the given identity) when the merge is clean, else the files
// that conflict.
Result<MergeProbe> trial_merge(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                               std::string_view head, std::string_view base, const zazo::Identity& identity);
// Whether the trial merge of head onto base is kept already.
bool trial_merge_kept(TenantService& service, std::string_view repo, std::string_view head, std::string_view base);
// The trial merge of head onto base when it is kept already; none is made.
std::optional<MergeProbe> kept_trial_merge(TenantService& service, std::string_view repo, std::string_view head,
                                           std::string_view base);

// The branch files found at a revision: `.ci/<stem>.yaml` by stem, each with
// its blob id; empty when the revision or its `.ci/` is missing. The listing
// of a commit named by its id is kept for the mirror (a commit's tree does
// not change): asked again, it starts no git.
std::map<std::string, std::string> ci_listing_at(const std::filesystem::path& mirror, std::string_view revision);

// A branch file as read for a move.
struct MoveBranchFile {
  std::string stem;  // the file's stem: the branch's own or "default"
  config::BranchFile file;
  std::string digest;  // branch_file_digest of it
};

// Per step: the listings and parsed files already read, and the step's refs
// snapshot (a branch's listing is then its tip commit's, kept across steps).
// A branch file read from a blob is kept across steps too (a blob does not
// change), and so is one that does not parse.
struct BranchFileCache {
  std::map<std::string, std::map<std::string, std::string>> listings;  // revision -> listing
  std::map<std::string, std::shared_ptr<const Result<MoveBranchFile>>> by_blob;
  std::shared_ptr<const MirrorRefs> refs;
};

// The listing of `.ci/` at the head of a branch, through the cache.
const std::map<std::string, std::string>& ci_listing_of_branch(const std::filesystem::path& mirror,
                                                                std::string_view branch, BranchFileCache& cache);

// The branch file in force for a branch at the head of `governing`:
// `.ci/<branch>.yaml`, else `.ci/default.yaml`; none when neither is there.
// A file that does not load is an error naming it.
Result<std::optional<MoveBranchFile>> branch_file_for(const std::filesystem::path& mirror, std::string_view branch,
                                                      std::string_view governing, BranchFileCache& cache);
// The same, as the cache holds it (valid while the cache lives); null when
// neither file is there.
Result<const MoveBranchFile*> branch_file_in_cache(const std::filesystem::path& mirror, std::string_view branch,
                                                   std::string_view governing, BranchFileCache& cache);
// The branch file in force for a branch at a commit (full id), read from
// the commit's `.ci/` listing through the cache; `name` names the place in
// a parse error ("{name}:.ci/{stem}.yaml"). Null when neither file is there.
Result<const MoveBranchFile*> branch_file_at_commit(const std::filesystem::path& mirror, std::string_view branch,
                                                    std::string_view commit, std::string_view name,
                                                    BranchFileCache& cache);

// The repo file `.ci/repo.yaml` at the tip of the target branch: the
// defaults when it is not there (nor the branch, nor git) or does not read.
// One that does not read is noted in `doubted_repo_files` under (repo,
// target) until a read finds it absent or sound.
config::RepoFile repo_file_at_target(TenantService& service, const Repo& repo, std::string_view target);

}  // namespace halvorix::daemon
