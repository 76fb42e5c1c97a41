#pragma once
// The Forge implementation for Gitea and Forgejo servers, through their REST
// API (version 1) under "{root}/api/v1/". One client serves both: they
// differ only in the names of a webhook delivery's headers, which are
// looked up under both prefixes.
//
// Its requests carry no budget purpose: they go to the transport as they
// are. The daemon gives every Gitea client the backing-off transport
// (backoff_transport.hpp), which holds a host back after it refused a call
// for rate limiting. Every listing is paged 50 at a time ("limit", "page"),
// the token goes as "Authorization: token {}", and error texts begin
// "Gitea".
//
// Roads: the plain request (status and JSON, whatever the status), the
// strict request (the body of a 2xx, else "Gitea {method} {path}: {status}
// {message}"), the page walk, and the bare request record for release files
// given whole URLs. Every answer a record is read from is checked for its
// shape first (answer_readers.hpp): one of the wrong shape is an error of
// the call, never an empty answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "forge/answer_readers.hpp"
#include "forge/forge.hpp"
#include "forge/status_memory.hpp"
#include "forge/transport.hpp"

namespace halvorix::forge {

// The listing page size of every Gitea walk.
inline constexpr size_t gitea_page_size = 50;

// ---- readers shared by the operations -------------------------------------------

// A pull request object as a change (`own_status` none).
ForgeChange change_from_gitea(const nlohmann::json& pull);
// The state of the first status under the context "ci" in a "statuses"
// array: "pending", "success", "failure" or "error"; none otherwise.
std::optional<StatusState> gitea_own_status(const nlohmann::json& statuses);
// A foreign status as a check named by its context: "success" and
// "warning" pass, "failure" and "error" fail, "skipped" gives none (left
// out), anything else is pending.
std::optional<CheckResult> gitea_check_result(std::string_view context, const nlohmann::json& status);
// The scheme, host and port of a URL: up to the first "/" after "://".
std::string url_origin(std::string_view url);
// The header "X-Gitea-{suffix}", else "X-Forgejo-{suffix}", by ASCII
// case-insensitive name; the first match in the map's order.
std::optional<std::string> gitea_header(const DeliveryHeaders& headers, std::string_view suffix);

// ---- branch protections ------------------------------------------------------------

// A branch pattern against a whole branch name: "?" one byte but "/", "*"
// a run without "/", "**" any run; every other byte itself.
bool branch_glob_match(std::string_view pattern, std::string_view branch);
// The protection that governs the branch: the first named exactly by it,
// else the matching patterns' smallest "priority" (stable); none.
const nlohmann::json* choose_protection(const nlohmann::json& protections, std::string_view branch);
// A protection as rules; `login` is the token owner's when the push
// whitelist was consulted.
TargetRules rules_from_protection(const nlohmann::json& protection, const std::optional<std::string>& login);
// The rules a Gitea refusal's words name; none when it names none.
std::optional<TargetRules> rules_from_refusal(std::string_view refusal);

// ---- release files -------------------------------------------------------------------

struct MultipartBody {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary={}"
};
// One file as the form field "attachment": the boundary is
// "halvorix-file-{16 hex}", the counter the first that the bytes do not hold.
MultipartBody multipart_file_body(std::string_view name, std::string_view bytes);

class GiteaClient final : public Forge {
 public:
  GiteaClient(std::string_view root, std::string token, TransportHandle transport);

  const std::string& root() const { return root_; }

  // ---- request roads ------------------------------------------------------------
  Result<std::pair<uint16_t, nlohmann::json>> gitea_request(std::string_view method, std::string_view path,
                                                            const nlohmann::json* body);
  Result<nlohmann::json> gitea_request_strict(std::string_view method, std::string_view path,
                                              const nlohmann::json* body);
  // The strict request for an object that holds `needs`.
  Result<nlohmann::json> gitea_read_object(std::string_view method, std::string_view path, const nlohmann::json* body,
                                           std::span<const Need> needs);
  // Pages 1, 2, ... of "{path}&limit=50&page={n}" ("?" in place of "&" for
  // a path without a query part), up to the first short page; each page an array of objects that
  // hold `needs`. None when the forge answered 404; a failing page fails
  // the walk ("Gitea GET {path}: {status} {message}").
  Result<std::optional<std::vector<nlohmann::json>>> gitea_pages(std::string_view path, std::span<const Need> needs);
  // A request for a whole URL without body: the token only for the root's
  // own origin, the content type when one is given.
  TransportRequest gitea_bare_request(std::string_view method, std::string_view url,
                                      std::optional<std::string_view> content_type) const;

  // ---- Forge --------------------------------------------------------------------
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
  std::optional<ForgeDuration> cooldown_left() override;
  std::vector<std::string> hook_events() const override;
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
  Result<std::vector<ForgeRelease>> list_releases(std::string_view repo) override;
  Result<ForgeRelease> create_release(std::string_view repo, std::string_view tag, std::string_view target,
                                      std::string_view body) override;
  Status upload_asset(std::string_view repo, const ForgeRelease& release, std::string_view name,
                      std::string_view content) override;
  Status edit_release(std::string_view repo, const ForgeRelease& release) override;
  Result<std::string> download_asset(std::string_view repo, const ReleaseAsset& asset) override;
  Result<PushMerge> push_merge(std::string_view repo) override;
  Status mark_merged(std::string_view repo, uint64_t number, std::string_view commit) override;
  bool hook_events_match(const std::vector<std::string>& listed) const override;

  // The compact JSON text of a status body ("target_url" always present).
  static std::string status_body(StatusState state, std::string_view description,
                                 const std::optional<std::string>& link);

 private:
  // Comments the text on an open issue or change, then closes it (true);
  // false, and nothing sent, when it is not open. It is read at `read`; a
  // read that fails says "{what} #{number}: reading it: {status}".
  Result<bool> close_with_comment(std::string_view repo, uint64_t number, std::string_view read, std::string_view what,
                                  std::string_view comment_text);
  // One page of the closed changes, most recently updated first, whose
  // items hold `needs`.
  Result<nlohmann::json> closed_pulls_page(std::string_view repo, uint64_t page, std::span<const Need> needs);
  // Every review of a change, over all pages.
  Result<std::vector<nlohmann::json>> review_pages(std::string_view repo, uint64_t number);
  // The open blockers ("dependencies") or blocked ("blocks") of an issue.
  Result<std::vector<IssueRef>> issue_links(std::string_view repo, uint64_t number, std::string_view kind);
  // One page of 30 releases, as the forge gives them.
  Result<nlohmann::json> release_page(std::string_view repo, uint64_t page);

  std::string root_;
  std::string token_;
  TransportHandle transport_;
  StatusMemory status_memory_;
};

// A client on the server's root (trailing "/" removed).
std::shared_ptr<GiteaClient> gitea_new(std::string_view root, std::string token, TransportHandle transport);

}  // namespace halvorix::forge
