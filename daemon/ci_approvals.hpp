#pragma once
// Approvals of branch-file changes by code owners: the approval recorded for
// one content of a repo's `.ci/` tree (`ci-approvals/{repo}/{tree id}.json`),
// the `.ci/` paths a change touches, the CODEOWNERS rules of a revision and
// the owners of a set of paths, a change's comparison with the target's
// branch file, and the one-line state shown on the change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "config/branch_file.hpp"
#include "config/ci_gate.hpp"
#include "config/codeowners.hpp"
#include "config/event_checks.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One recorded approval of a content of `.ci/`.
struct CiApproval {
  std::vector<std::string> by;  // forge logins
  std::string head;
  uint64_t at = 0;
  friend bool operator==(const CiApproval&, const CiApproval&) = default;
};

// A change that edits `.ci/`: its comparison with the target's branch file,
// the approval key (none without a `.ci` tree at the head), the concerned
// paths (the branch file's first) and the recorded approval.
struct CiChange {
  config::GatedBranchFile gate;
  std::optional<std::string> key;
  std::vector<std::string> paths;
  std::optional<CiApproval> approval;
};

// "ci-approvals/{repo dir}/{key}.json".
std::string ci_approval_path(std::string_view repo, std::string_view key);
// None when the file is missing or holds null.
Result<std::optional<CiApproval>> read_ci_approval(const seam::TenantStore& store, std::string_view repo,
                                                   std::string_view key);
// With none, an existing file becomes null and a missing one stays missing.
Status write_ci_approval(const seam::TenantStore& store, std::string_view repo, std::string_view key,
                         const std::optional<CiApproval>& approval);

// One line of a (not -z) name-status listing: the path is all after the
// first tab; "A" added, "D" deleted, any other letter modified. None
// without a tab.
std::optional<config::ChangedPath> name_status_line(std::string_view line);
// `git diff --name-status -z --no-renames base head -- .ci/`.
Result<std::vector<config::ChangedPath>> changed_ci_paths(const std::filesystem::path& checkout,
                                                          std::string_view base, std::string_view head);
// The `.ci` tree id at the head; none when git finds none.
std::optional<std::string> ci_tree_key(const std::filesystem::path& checkout, std::string_view head);
// The first CODEOWNERS file at the revision, parsed; empty rules without one.
Result<std::vector<config::CodeownersEntry>> load_codeowners(const std::filesystem::path& checkout,
                                                             std::string_view rev);
// The owners of every path, first seen first, each once.
std::vector<std::string> owners_of_paths(const std::vector<config::CodeownersEntry>& rules,
                                         const std::vector<std::string>& paths);
// Whether the login is an owner ("@login") of every path.
bool login_owns_every_path(const std::vector<config::CodeownersEntry>& rules, const std::vector<std::string>& paths,
                           std::string_view login);

// What a change's `.ci/` edit is judged from, as git gives it: the branch
// file in force, the target's file parsed afresh, the one the change
// proposes (its own, else the one in force), the `.ci/` paths it touches,
// the approval key and the concerned paths (the branch file's first).
struct CiEdit {
  config::BranchFile current;
  config::BranchFile base;
  config::BranchFile proposed;
  std::string own_path;  // empty when the head has no branch file of its own
  std::vector<config::ChangedPath> changed;
  std::optional<std::string> key;
  std::vector<std::string> paths;
};

// The change's `.ci/` edit against the target's branch file (`source` is
// "{rev}:{path}", `text` and `branch_file` the file in force); none when it
// has nothing to approve. Reads git only, never the recorded approval.
Result<std::optional<CiEdit>> read_ci_edit(const std::filesystem::path& checkout, std::string_view base,
                                           std::string_view head, std::string_view source, std::string_view target,
                                           std::string_view text, const config::BranchFile& branch_file,
                                           const config::Event& event);
// The change as it stands with `approval` recorded for its content.
CiChange ci_change_with(const CiEdit& edit, std::optional<CiApproval> approval);

// The change as it stands with the approval recorded for its key.
Result<CiChange> with_recorded_approval(const seam::TenantStore& store, std::string_view repo, const CiEdit& edit);

// "{desc}; approved by {}", "{desc}; needs approval from {who}" or
// "{desc}; no secrets until approved by {who}".
std::string approval_text(const CiChange& change, const std::vector<std::string>& owners,
                          const std::optional<std::vector<std::string>>& approvers);

// Whether the change's checks run without the tenant's secrets: some check
// under its comparison carries the withheld-secrets note.
bool ci_change_withholds(const CiChange& change);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::CiApproval> {
  using C = daemon::CiApproval;
  static constexpr std::string_view name = "Approval";
  static constexpr auto keys =
      KeyList{key("by", &C::by, must), key("head", &C::head, must), key("at", &C::at, must)};
};

}  // namespace halvorix::base
