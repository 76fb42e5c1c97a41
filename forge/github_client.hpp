#pragma once
// The Forge implementation for GitHub and for GitHub on an own host.
//
// Every request goes through one of three roads: the plain request (status
// and JSON body, whatever the status), the strict request (the body on 2xx,
// else "GitHub {method} {path}: {status} {message}") and the bare request
// record for file transfers outside the budget. Every budgeted request
// carries a class of work and a purpose (purpose_of_call) and is admitted by
// the forge API budget, which sends it through the transport.
//
// The client keeps a status memory: the exact body it last posted per
// (repo, commit), so posting the same status again sends nothing.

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
#include "bound/checked_lock.hpp"
#include "forge/answer_readers.hpp"
#include "forge/budget_records.hpp"
#include "forge/call_budget.hpp"
#include "forge/forge.hpp"
#include "forge/status_memory.hpp"
#include "forge/transport.hpp"

namespace halvorix::forge {

// GitHub's own API root.
inline constexpr std::string_view github_api_root = public_github_api_root;

// The error of an answer of the wrong shape:
// "GitHub {method} {path}: an answer of the wrong shape: {what}".
Error wrong_shape(std::string_view method, std::string_view path, const Error& what);

// The budget purpose of a call, from its method and path (29 words).
std::string_view purpose_of_call(std::string_view method, std::string_view path);

class GithubClient final : public Forge {
 public:
  GithubClient(std::string api_root, std::string web_root, std::string token, TransportHandle transport,
               CallBudgetHandle budget);

  const std::string& api_root() const { return api_root_; }
  const std::string& web_root() const { return web_root_; }

  // ---- request roads --------------------------------------------------------
  // The answer's status and its body as JSON (null when it does not parse,
  // except a non-blank 2xx body, which fails).
  Result<std::pair<uint16_t, nlohmann::json>> github_request(CallClass cls, std::string_view method,
                                                             std::string_view path, const nlohmann::json* body);
  // The body of a 2xx answer; any other status fails.
  Result<nlohmann::json> github_request_strict(CallClass cls, std::string_view method, std::string_view path,
                                               const nlohmann::json* body);
  // The strict request for an answer of a given shape: an array whose every
  // item holds `needs`, or an object that holds them. Any other answer fails
  // with "GitHub {method} {path}: an answer of the wrong shape: {what}".
  Result<nlohmann::json> github_read_items(CallClass cls, std::string_view method, std::string_view path,
                                           std::span<const Need> needs);
  Result<nlohmann::json> github_read_object(CallClass cls, std::string_view method, std::string_view path,
                                            const nlohmann::json* body, std::span<const Need> needs);
  // A request record with the client's headers and no body, for transfers
  // the caller sends itself.
  TransportRequest github_raw_request(std::string_view method, std::string_view url, std::string_view accept) const;
  // The tip of a branch; none when it does not exist.
  Result<std::optional<std::string>> github_branch_tip(CallClass cls, std::string_view repo,
                                                       std::string_view branch);

  // ---- status memory ----------------------------------------------------------
  // The compact JSON text of a status body ("target_url" only with a link).
  static std::string status_body(std::string_view state_word, std::string_view description,
                                 const std::optional<std::string>& link);
  // Whether the memory holds exactly this body for (repo, commit).
  bool status_memory_holds(std::string_view repo, std::string_view sha, std::string_view body);

  // ---- Forge ------------------------------------------------------------------
  ForgeInfo describe() const override;
  Result<std::vector<ForgeChange>> open_changes_with_statuses(std::string_view repo) override;
  Result<ForgeChange> open_change(std::string_view repo, std::string_view head, std::string_view base,
                                  std::string_view title, std::string_view body) override;
  Status set_status(std::string_view repo, std::string_view sha, StatusState state, std::string_view description,
                    const std::optional<std::string>& link) override;
  Result<bool> approvals(std::string_view repo, uint64_t number) override;
  Status merge_change(std::string_view repo, const ForgeChange& change, std::string_view sha,
                      std::optional<MergeMethod> method) override;
  Status comment(std::string_view repo, uint64_t number, std::string_view text) override;
  Status set_label(std::string_view repo, uint64_t number, std::string_view label, bool on) override;
  Result<bool> close_change(std::string_view repo, uint64_t number, std::string_view comment_text) override;
  Result<std::optional<std::string>> branch_tip(std::string_view repo, std::string_view branch) override;
  Result<std::optional<std::string>> read_file(std::string_view repo, std::string_view ref,
                                               std::string_view path) override;
  Result<std::string> write_file(std::string_view repo, std::string_view branch, std::string_view path,
                                 std::string_view content, std::string_view message) override;
  Result<std::optional<std::string>> update_branch(std::string_view repo, std::string_view branch,
                                                   std::string_view source) override;
  Status edit_change(std::string_view repo, uint64_t number, std::string_view base) override;
  Result<TargetRules> branch_rules(std::string_view repo, std::string_view branch) override;
  std::optional<TargetRules> rules_text(std::string_view refusal) const override;
  Result<std::vector<MergeMethod>> merge_methods(std::string_view repo) override;
  std::string clone_url(std::string_view repo) const override;
  Result<std::optional<ForgeEvent>> parse_webhook(const DeliveryHeaders& headers, std::string_view body,
                                                  std::string_view secret) override;
  Result<std::string> me() override;
  Result<std::optional<uint64_t>> user(std::string_view login) override;
  std::optional<std::pair<std::string, std::string>> delivery_headers(const DeliveryHeaders& headers) const override;
  double pace_factor() override;
  std::optional<ForgeDuration> cooldown_left() override;
  std::vector<std::string> hook_events() const override;
  std::optional<nlohmann::json> budget_report() override;
  Result<std::optional<std::vector<ForgeHook>>> list_hooks(std::string_view repo) override;
  Result<std::optional<RepoPermissions>> permissions(std::string_view repo) override;
  Result<std::string> put_hook(std::string_view repo, const std::optional<std::string>& id, std::string_view url,
                               std::string_view secret) override;
  Status delete_hook(std::string_view repo, std::string_view id) override;
  Result<std::vector<ForgeChange>> list_open_changes(std::string_view repo) override;
  Result<std::optional<ForgeChange>> find_closed_change(std::string_view repo, std::string_view head) override;
  Result<std::vector<OpenIssue>> open_issues(std::string_view repo, const std::optional<std::string>& label) override;
  Result<std::vector<IssueComment>> issue_comments(std::string_view repo, uint64_t number) override;
  Result<bool> close_issue(std::string_view repo, uint64_t number, std::string_view comment_text) override;
  Result<std::vector<ForgeReview>> reviews(std::string_view repo, uint64_t number) override;
  Result<std::optional<StatusState>> combined_status(std::string_view repo, std::string_view sha) override;
  Result<std::vector<ForgeChange>> merged_changes(std::string_view repo, std::string_view base,
                                                  uint64_t since) override;
  Result<std::vector<CheckResult>> check_states(std::string_view repo, std::string_view sha) override;
  Result<std::optional<HistoryPage>> history(std::string_view repo, const HistoryAsk& ask) override;
  std::optional<ForgeDuration> history_wait(const HistoryAsk& ask) override;
  Result<std::vector<ForgeRelease>> list_releases(std::string_view repo) override;
  Result<ForgeRelease> create_release(std::string_view repo, std::string_view tag, std::string_view target,
                                      std::string_view body) override;
  Status upload_asset(std::string_view repo, const ForgeRelease& release, std::string_view name,
                      std::string_view content) override;
  Status edit_release(std::string_view repo, const ForgeRelease& release) override;
  Result<std::string> download_asset(std::string_view repo, const ReleaseAsset& asset) override;

 private:
  // Every review of a change, oldest first, over all pages.
  Result<std::vector<nlohmann::json>> review_pages(std::string_view repo, uint64_t number);

  CallBudgetHandle budget_;
  std::string api_root_;
  std::string web_root_;
  std::string token_;
  TransportHandle transport_;
  StatusMemory status_memory_;
};

// Every client meters its calls on the budget kept for its (API root, token)
// pair: the budget given is attached to the pair's pools as the client is
// made; given none, the client makes a budget of its own, kept in memory, on
// the same pools.

// A client on GitHub's own API and web roots.
std::shared_ptr<GithubClient> github_new(std::string token, TransportHandle transport, CallBudgetHandle budget);
// A client on the given roots (trailing "/" removed from both).
std::shared_ptr<GithubClient> github_with_roots(std::string_view api_root, std::string_view web_root, std::string token,
                                                TransportHandle transport, CallBudgetHandle budget);

}  // namespace halvorix::forge
