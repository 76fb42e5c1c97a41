#pragma once
// The first leg of judging a move: what is judged and under which rules. The
// head and target commits, the branch file in force (read at the commit that
// holds the rules), the config key its results are kept under, the merge of
// the head onto the target, the rule paths the move touches and, when it
// edits them without the own-rules flag, the overlay commit that judges it
// under the target's rules. A conflict or an own branch file that does not
// parse ends the judging early with a red judgement.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/event_checks.hpp"
#include "daemon/ci_approvals.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/judging/note_sink.hpp"

namespace halvorix::daemon {

struct TenantService;

// What the leg is given.
struct JudgedCommitInput {
  std::filesystem::path mirror;
  std::string repo;
  std::string from;
  std::string governing;       // the branch whose head holds the rules
  std::string default_branch;  // the repo's default branch
  std::optional<std::string> rules_branch;
  std::optional<std::string> head;
  std::optional<std::string> to_sha;
  std::optional<std::string> only;
  config::Event event = config::Event::move();
  bool own_rules = false;
  std::string identity_name;
  std::string identity_email;
  // The digest the judgement is keyed under instead of its own rules' (see
  // JudgedMove::asked_config).
  std::optional<std::string> asked_digest;
};

// What it settles.
struct JudgedCommit {
  LoadedBranchFile rules;
  std::string head;
  std::string to_sha;
  std::string commit;  // the commit the checks run on
  std::optional<std::string> merge;  // the merge commit, when one was made
  bool contains_target = false;
  std::vector<std::string> touched_rules;
  bool under_target_rules = false;
  std::vector<std::string> files;  // every path of the judged tree
  // A change that edits its branch files under `.ci/`: judged by its own
  // version, and whether some of its checks run without the tenant's
  // secrets (those carry the withheld-secrets note among their inputs).
  bool own_version = false;
  bool secrets_withheld = false;
  std::string label;  // "{from}→{to}" or "on {event}→{to}"
  uint64_t deadline_secs = 0;
  // The backend in force each check that names one (`backend:`) runs on:
  // there alone.
  std::map<std::string, std::string> backend_pins;
  Judgement judgement;  // started: to, to_sha, head, config
};

// Reads the paths that differ between each (to, commit) pair of full commit
// ids not kept yet, all from one git, as the judging reads them with
// `git diff --name-only --no-renames -z`, and keeps them for the mirror until
// its next read ahead. Pairs the batch cannot answer for sure are left to the
// judging's own read.
void read_changed_paths_ahead(const std::filesystem::path& mirror,
                              const std::vector<std::pair<std::string, std::string>>& pairs);

// The paths of a branch file's rules: every check's `rules`. (A change to
// the branch files under `.ci/` is judged by its own version instead.)
std::vector<std::string> rule_path_globs(const config::BranchFile& file);

// The repo's default branch as a move's job takes it: the branch its
// mirror's HEAD names, else its first target, else `to`.
std::string move_default_branch(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                std::string_view to);

// The remark on a check whose set-up installs software itself with sudo;
// none when no line does.
std::optional<std::string> self_install_remark(std::string_view check, std::string_view prologue);

// The config key: the digest; with touched rules its `rules_key`.
std::string config_key_of(std::string_view digest, bool touches_rules, bool own_rules);
// The key a move's results are kept under, on the judging side and on the
// job's alike: the config key of the digest (with the rule paths the judged
// commit changes against the target), then the withheld-secrets key when
// some check runs without the tenant's secrets (`withheld_secrets_key`, so that
// nothing judged without them stands for a run with them).
std::string move_config_key(std::string_view digest, bool touches_rules, bool own_rules, bool secrets_withheld);
// The same, working out from git whether `commit` changes the file's rule
// paths against `to_sha`.
Result<std::string> judged_config_key(const std::filesystem::path& mirror, const config::BranchFile& file,
                                      std::string_view digest, const std::string& to_sha, const std::string& commit,
                                      bool own_rules, bool secrets_withheld);

// A move's `.ci/` edit against the target's commit with its recorded approval, asked
// only when the judged commit changes a path under `.ci/` against it: a
// change that leaves `.ci/` alone has none, whatever the target did since.
Result<std::optional<CiChange>> move_ci_change(const std::filesystem::path& mirror, const seam::TenantStore& store,
                                               std::string_view repo, std::string_view to, const std::string& to_sha,
                                               const std::string& head, const std::string& judged,
                                               const LoadedBranchFile& rules, const config::Event& event);
// The same edit as git gives it, without the recorded approval
// (with_recorded_approval makes the change of it).
Result<std::optional<CiEdit>> move_ci_edit(const std::filesystem::path& mirror, std::string_view to,
                                           const std::string& to_sha, const std::string& head,
                                           const std::string& judged, const LoadedBranchFile& rules,
                                           const config::Event& event);

// The overlay commit: `commit` with the given paths set back to the target's
// (removed where the target has none), made with the program's fixed identity
// and date, so equal inputs give the same commit.
Result<std::string> overlay_commit(const std::filesystem::path& mirror, std::string_view commit,
                                   std::string_view target, const std::vector<std::string>& paths);

// The leg; a Judgement when the judging ends here (red).
Result<std::variant<JudgedCommit, Judgement>> settle_judged_commit(TenantService& service,
                                                                    const JudgedCommitInput& in,
                                                                    const NoteSink& sink);

}  // namespace halvorix::daemon
