#pragma once
// The one interface through which the daemon, the command line and the
// harvester speak to the forge that keeps a registered repo (GitHub, or
// Gitea and Forgejo). Its 49 operations keep a fixed slot order, which every
// implementation follows.
//
// A repo is named by one text "owner/name". Change and issue numbers are
// unsigned 64-bit. No operation retries by itself. A client's fields do not
// change after construction except parts behind their own locks, so any
// thread may call any operation of a shared client at any time; a client is
// held through a shared handle (ForgeHandle).
//
// An implementation that cannot yet honour an operation answers it with an
// error that says so (not_available), never with a made-up success.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "forge/forge_records.hpp"
#include "forge/history_types.hpp"
#include "forge/transport.hpp"

namespace halvorix::forge {

// The headers of a webhook delivery, in the order the intake keeps them.
using DeliveryHeaders = std::map<std::string, std::string>;

class Forge {
 public:
  virtual ~Forge() = default;

  // 0: the forge's kind word, its word for a change, its hourly allowance.
  virtual ForgeInfo describe() const = 0;
  // 1: every open change, with `own_status` from the head's "ci" status.
  virtual Result<std::vector<ForgeChange>> open_changes_with_statuses(std::string_view repo) = 0;
  // 2: the open change from head into base, created when there is none.
  virtual Result<ForgeChange> open_change(std::string_view repo, std::string_view head, std::string_view base,
                                          std::string_view title, std::string_view body) = 0;
  // 3: posts the program's own status (context "ci"); the same status twice
  // in a row sends nothing the second time.
  virtual Status set_status(std::string_view repo, std::string_view sha, StatusState state,
                            std::string_view description, const std::optional<std::string>& link) = 0;
  // 4: latest review per reviewer: an approval and no request for changes.
  virtual Result<bool> approvals(std::string_view repo, uint64_t number) = 0;
  // 5: with a method the forge merges the change if its head is still `sha`;
  // without one the base branch is moved (no force) to `sha`.
  virtual Status merge_change(std::string_view repo, const ForgeChange& change, std::string_view sha,
                              std::optional<MergeMethod> method) = 0;
  // 6
  virtual Status comment(std::string_view repo, uint64_t number, std::string_view text) = 0;
  // 7: removing an absent label succeeds.
  virtual Status set_label(std::string_view repo, uint64_t number, std::string_view label, bool on) = 0;
  // 8: comments and closes an open change (true); false for one not open.
  virtual Result<bool> close_change(std::string_view repo, uint64_t number, std::string_view comment_text) = 0;
  // 9: none when the branch does not exist.
  virtual Result<std::optional<std::string>> branch_tip(std::string_view repo, std::string_view branch) = 0;
  // 10: none when absent.
  virtual Result<std::optional<std::string>> read_file(std::string_view repo, std::string_view ref,
                                                       std::string_view path) = 0;
  // 11: commits one file; gives the commit id.
  virtual Result<std::string> write_file(std::string_view repo, std::string_view branch, std::string_view path,
                                         std::string_view content, std::string_view message) = 0;
  // 12: merges source into branch on the forge; none when it conflicts.
  virtual Result<std::optional<std::string>> update_branch(std::string_view repo, std::string_view branch,
                                                           std::string_view source) = 0;
  // 13
  virtual Status edit_change(std::string_view repo, uint64_t number, std::string_view base) = 0;
  // 14
  virtual Result<TargetRules> branch_rules(std::string_view repo, std::string_view branch) = 0;
  // 15: rules read from the words of a refused push or merge; no request.
  virtual std::optional<TargetRules> rules_text(std::string_view refusal) const = 0;
  // 16
  virtual Result<std::vector<MergeMethod>> merge_methods(std::string_view repo) = 0;
  // 17: no request.
  virtual std::string clone_url(std::string_view repo) const = 0;
  // 18: checks the signature and says what the delivery means.
  virtual Result<std::optional<ForgeEvent>> parse_webhook(const DeliveryHeaders& headers, std::string_view body,
                                                          std::string_view secret) = 0;
  // 19: the login of the token's owner.
  virtual Result<std::string> me() = 0;
  // 20: a user's numeric id; none when unknown.
  virtual Result<std::optional<uint64_t>> user(std::string_view login) = 0;
  // 21: (delivery id, event name).
  virtual std::optional<std::pair<std::string, std::string>> delivery_headers(
      const DeliveryHeaders& headers) const = 0;
  // 22: how much to stretch polling intervals, 1.0 to 10.0.
  virtual double pace_factor();
  // 23: how long the client still holds calls back.
  virtual std::optional<ForgeDuration> cooldown_left() = 0;
  // 24
  virtual std::vector<std::string> hook_events() const = 0;
  // 25: none when the forge offers no hook listing here.
  virtual Result<std::optional<std::vector<ForgeHook>>> list_hooks(std::string_view repo) = 0;
  // 26
  virtual Result<std::optional<RepoPermissions>> permissions(std::string_view repo) = 0;
  // 27: updates the given hook or creates one; gives its id.
  virtual Result<std::string> put_hook(std::string_view repo, const std::optional<std::string>& id,
                                       std::string_view url, std::string_view secret) = 0;
  // 28
  virtual Status delete_hook(std::string_view repo, std::string_view id) = 0;
  // 29: the plain listing, `own_status` none.
  virtual Result<std::vector<ForgeChange>> list_open_changes(std::string_view repo) = 0;
  // 30: the most recently updated closed change from owner:head.
  virtual Result<std::optional<ForgeChange>> find_closed_change(std::string_view repo, std::string_view head) = 0;
  // 31
  virtual Result<std::vector<OpenIssue>> open_issues(std::string_view repo,
                                                     const std::optional<std::string>& label) = 0;
  // 32
  virtual Result<std::vector<IssueComment>> issue_comments(std::string_view repo, uint64_t number) = 0;
  // 33: true when this call closed the issue.
  virtual Result<bool> close_issue(std::string_view repo, uint64_t number, std::string_view comment_text) = 0;
  // 34: the latest deciding review of each reviewer, by login.
  virtual Result<std::vector<ForgeReview>> reviews(std::string_view repo, uint64_t number) = 0;
  // 35: the state of the program's own status on the commit.
  virtual Result<std::optional<StatusState>> combined_status(std::string_view repo, std::string_view sha) = 0;
  // 36: none when the forge keeps no budget.
  virtual std::optional<nlohmann::json> budget_report();
  // 37: changes merged into base at or after `since`, newest activity first.
  virtual Result<std::vector<ForgeChange>> merged_changes(std::string_view repo, std::string_view base,
                                                          uint64_t since) = 0;
  // 38: every other check and status on the commit (the own status left out).
  virtual Result<std::vector<CheckResult>> check_states(std::string_view repo, std::string_view sha) = 0;
  // 39: one page of the repository's past; none: nothing to read.
  virtual Result<std::optional<HistoryPage>> history(std::string_view repo, const HistoryAsk& ask) = 0;
  // 40: how long a history read of this kind should wait; none: go now.
  virtual std::optional<ForgeDuration> history_wait(const HistoryAsk& ask);
  // 41
  virtual Result<std::vector<ForgeRelease>> list_releases(std::string_view repo) = 0;
  // 42: created as a draft when missing.
  virtual Result<ForgeRelease> create_release(std::string_view repo, std::string_view tag, std::string_view target,
                                              std::string_view body) = 0;
  // 43
  virtual Status upload_asset(std::string_view repo, const ForgeRelease& release, std::string_view name,
                              std::string_view content) = 0;
  // 44: publishes a draft.
  virtual Status edit_release(std::string_view repo, const ForgeRelease& release) = 0;
  // 45
  virtual Result<std::string> download_asset(std::string_view repo, const ReleaseAsset& asset) = 0;
  // 46: how a change landed by a push to its base comes to be merged on the
  // forge; by default the forge sees it by itself.
  virtual Result<PushMerge> push_merge(std::string_view repo);
  // 47: marks the open change merged by `commit`, which its base already
  // holds (for PushMerge::marked).
  virtual Status mark_merged(std::string_view repo, uint64_t number, std::string_view commit);
  // 48: whether a hook the forge lists with these events delivers what
  // `hook_events` asks for; by default, the same events as sets.
  virtual bool hook_events_match(const std::vector<std::string>& listed) const;
};

using ForgeHandle = std::shared_ptr<Forge>;

// The error of an operation this build does not carry yet:
// "{forge}: {operation} is not available in this build".
Error not_available(std::string_view forge, std::string_view operation);

// "owner/name" split at its first "/"; "repo is owner/name" without one.
Result<std::pair<std::string, std::string>> split_repo(std::string_view repo);

}  // namespace halvorix::forge
