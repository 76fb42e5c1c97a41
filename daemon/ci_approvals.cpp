/*
 * Works out what a change to `.ci/` means for the target's checks and whether its present content
 * has been approved. read_ci_edit collects the material from git, with_recorded_approval adds the
 * approval found in the store, and ci_change_with puts both through the gate. The resulting
 * CiChange is what approval_text and ci_change_withholds read. Approvals are filed under the id of
 * the `.ci` tree, so a further edit there leads to another key and the earlier approval no longer
 * applies.
 */
#include "daemon/ci_approvals.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/text_helpers.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "store/record_files.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_ci_approvals {

// Order matters: load_codeowners stops at the first of these that exists and does not merge them.
constexpr std::string_view kCodeownersPlaces[] = {".github/CODEOWNERS", ".gitea/CODEOWNERS", "CODEOWNERS",
                                                   "docs/CODEOWNERS"};

}  // namespace detail_ci_approvals

std::string ci_approval_path(std::string_view repo, std::string_view key) {
  return fmt::format("ci-approvals/{}/{}.json", store::repo_record_dir(repo), key);
}

Result<std::optional<CiApproval>> read_ci_approval(const seam::TenantStore& store, std::string_view repo,
                                                   std::string_view key) {
  return store::read_closable_record<CiApproval>(store, ci_approval_path(repo, key));
}

Status write_ci_approval(const seam::TenantStore& store, std::string_view repo, std::string_view key,
                         const std::optional<CiApproval>& approval) {
  const std::string path = ci_approval_path(repo, key);
  if (approval) return store::write_record_pretty(store, path, *approval);
  // Withdrawing overwrites the record with null instead of deleting it. The look beforehand keeps
  // a withdrawal from creating a file for an approval that was never given.
  HX_ASSIGN(bool there, seam::store_exists(store, path));
  if (!there) return {};
  return seam::store_write(store, path, "null");
}

// Without rename detection a moved file shows as one deletion and one addition, so each status is
// followed by exactly one path. A rename entry would carry two paths and upset the pairing below.
Result<std::vector<config::ChangedPath>> changed_ci_paths(const std::filesystem::path& checkout,
                                                          std::string_view base, std::string_view head) {
  // NUL-separated, so a path with unusual characters comes through as it
  // is rather than quoted.
  HX_ASSIGN(std::string listing, zazo::run_git(checkout, {"diff", "--name-status", "-z", "--no-renames",
                                                          std::string(base), std::string(head), "--", ".ci/"}));
  // Status and path alternate; the piece after the last NUL is empty.
  const std::vector<std::string_view> fields = base::split_at(listing, '\0');
  std::vector<config::ChangedPath> out;
  // Steps by pairs and stops before a piece without a partner: "M", ".ci/a", "" yields one change
  // at i = 0 and ends at i = 2. An empty listing yields none.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view status = fields[i];
    const std::string_view path = fields[i + 1];
    if (!status.empty() && !path.empty())
      out.push_back(config::ChangedPath{std::string(path), config::path_change_of_letter(status)});
  }
  return out;
}

std::optional<config::ChangedPath> name_status_line(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const config::PathChange kind = line.starts_with('A')   ? config::PathChange::added
                                  : line.starts_with('D') ? config::PathChange::deleted
                                                          : config::PathChange::modified;
  return config::ChangedPath{std::string(line.substr(tab + 1)), kind};
}

// The id follows from the tree's content alone, so commits with an identical `.ci` share a key and
// an approval outlives a rebase that leaves `.ci` as it was. A failing git call is folded into
// none rather than reported.
std::optional<std::string> ci_tree_key(const std::filesystem::path& checkout, std::string_view head) {
  auto out = zazo::run_git(checkout, {"rev-parse", "--verify", "-q", fmt::format("{}:.ci", head)});
  if (!out || out->empty()) return std::nullopt;
  return std::move(*out);
}

Result<std::vector<config::CodeownersEntry>> load_codeowners(const std::filesystem::path& checkout,
                                                             std::string_view rev) {
  for (std::string_view place : detail_ci_approvals::kCodeownersPlaces) {
    HX_ASSIGN(std::optional<std::string> text, zazo::git_show_file_if_present(checkout, rev, place));
    // A file that exists but is empty also ends the search, and its lack of rules then stands.
    if (text) return config::parse_codeowners(*text);
  }
  return std::vector<config::CodeownersEntry>{};
}

// If one path belongs to @x and @y and the next to @y and @z, the result is @x, @y, @z.
std::vector<std::string> owners_of_paths(const std::vector<config::CodeownersEntry>& rules,
                                         const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths)
    for (const std::string& owner : config::codeowners_for_path(rules, path))
      if (std::find(out.begin(), out.end(), owner) == out.end()) out.push_back(owner);
  return out;
}

// Owning some of the paths is not enough: the first one the login does not own settles it. An
// empty login is refused before any rule is consulted.
bool login_owns_every_path(const std::vector<config::CodeownersEntry>& rules, const std::vector<std::string>& paths,
                           std::string_view login) {
  if (login.empty()) return false;
  for (const std::string& path : paths)
    if (!config::login_among_owners(config::codeowners_for_path(rules, path), login)) return false;
  return true;
}

Result<std::optional<CiEdit>> read_ci_edit(const std::filesystem::path& checkout, std::string_view base,
                                           std::string_view head, std::string_view source, std::string_view target,
                                           std::string_view text, const config::BranchFile& branch_file,
                                           const config::Event& event) {
  // 1. The branch file's path.
  const size_t colon = source.find(':');
  // Cuts at the first colon, so "abc:.ci/main.x" gives ".ci/main.x" and later colons stay in the
  // path. A source without a colon is taken whole as the path.
  const std::string path(colon == std::string_view::npos ? source : source.substr(colon + 1));
  // 2. A branch file in force for another target.
  if (branch_file.to != target) return std::optional<CiEdit>{};
  // 3. The `.ci/` paths the change touches.
  CiEdit edit;
  HX_ASSIGN(edit.changed, changed_ci_paths(checkout, base, head));
  if (edit.changed.empty()) return std::optional<CiEdit>{};
  // 4. The target's file parsed afresh.
  HX_ASSIGN(edit.base, config::parse_branch_file(text));
  // 5. The head side.
  HX_ASSIGN(std::optional<std::string> own_text, zazo::git_show_file_if_present(checkout, head, path));
  edit.current = branch_file;
  // The default when the head has no such file: the proposal equals the file in force, and
  // own_path stays empty to tell the gate so.
  edit.proposed = branch_file;
  if (own_text) {
    // A proposed file that does not parse fails the whole call, with its path in the error,
    // instead of passing for a change with nothing to approve.
    HX_ASSIGN(config::BranchFile own, with_context(config::parse_branch_file(*own_text), path));
    edit.proposed = config::branch_file_for_event(own, event);
    edit.own_path = path;
  }
  // 6. The key.
  edit.key = ci_tree_key(checkout, head);
  // 7. The concerned paths: the branch file's own first.
  edit.paths.push_back(path);
  // The branch file is listed even if the change leaves it alone, and skipped here so that it does
  // not appear twice.
  for (const config::ChangedPath& c : edit.changed)
    if (c.path != path) edit.paths.push_back(c.path);
  return std::optional<CiEdit>(std::move(edit));
}

// The gate learns only whether an approval exists; who gave it is carried along for display.
// Without store access, this can also judge an edit under an approval not yet recorded.
CiChange ci_change_with(const CiEdit& edit, std::optional<CiApproval> approval) {
  CiChange out;
  out.key = edit.key;
  out.paths = edit.paths;
  out.gate = config::gate_ci_change(edit.current, edit.base, edit.proposed, edit.own_path, edit.changed,
                                    approval.has_value());
  out.approval = std::move(approval);
  return out;
}

// A failed read of the store is returned as an error, not taken as a missing approval.
Result<CiChange> with_recorded_approval(const seam::TenantStore& store, std::string_view repo, const CiEdit& edit) {
  HX_ASSIGN(std::optional<CiApproval> approval, read_ci_approval(store, repo, edit.key.value_or("")));
  return ci_change_with(edit, std::move(approval));
}

std::string approval_text(const CiChange& change, const std::vector<std::string>& owners,
                          const std::optional<std::vector<std::string>>& approvers) {
  const std::string who = owners.empty() ? "a maintainer" : "a maintainer or " + core::joined(owners, ", ");
  const std::string desc = config::describe_branch_file_change(change.gate);
  // An empty list of approvers counts as none, so the text goes on to name who can approve.
  if (approvers && !approvers->empty()) return fmt::format("{}; approved by {}", desc, core::joined(*approvers, ", "));
  const config::GatedBranchFile& g = change.gate;
  // Removed or changed checks and setup changes ask for approval outright; for the rest, only the
  // secrets wait. With owners @a and @b the first form ends in "needs approval from a maintainer
  // or @a, @b".
  if (!g.removes.empty() || !g.changes.empty() || !g.setup_changes.empty())
    return fmt::format("{}; needs approval from {}", desc, who);
  return fmt::format("{}; no secrets until approved by {}", desc, who);
}

// Reads the checks as the gate left them, not the proposed file, so the answer already reflects
// any approval; one check with the note is enough.
bool ci_change_withholds(const CiChange& change) {
  for (const auto& [name, check] : change.gate.effective.checks)
    if (config::summary_withholds_secrets(check)) return true;
  return false;
}

}  // namespace halvorix::daemon
