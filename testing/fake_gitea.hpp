#pragma once
// A fake Gitea (and Forgejo) for tests: an HTTPS server on 127.0.0.1 (a port
// of its own, the certificate of test_tls.hpp) that speaks the REST API v1
// calls of the forge client with Gitea's JSON shapes, over an in-memory
// model of repositories, branches, pull requests, statuses, reviews,
// comments, labels, issues and their links, webhooks, branch protections,
// files and releases; and git over smart HTTP for the repos given to
// serve_git.
//
//   testing::FakeGitea gt;
//   gt.add_repo("acme/widget");
//   gt.set_branch("acme/widget", "main", sha_a);
//   auto client = forge::gitea_new(gt.api_root(), gt.token(), forge::direct_transport(gt.ca_pem()));
//
// Addresses: the server's root is "https://127.0.0.1:<port>" (what a repo is
// registered with), the API lives under "<root>/api/v1/". Every API request
// must carry "Authorization: token <token>" (or "Bearer <token>"), else it
// is answered 401 {"message":"..."}; unknown routes answer 404
// {"message":"Not Found"}. Every request is kept in a log the test can read
// (API targets without "/api/v1/"), and answers can be queued or stood for
// requests of a method and a target prefix, as on the fake GitHub.
//
// Served (paths under the API root):
//   GET    user, users/{login}
//   GET    repos/{o}/{n}                                  settings, merge styles, permissions
//   GET    repos/{o}/{n}/pulls?state&sort&limit&page      newest first, "recentupdate" by update
//   POST   repos/{o}/{n}/pulls
//   GET    repos/{o}/{n}/pulls/{N}, PATCH (base, title, body, state)
//   POST   repos/{o}/{n}/pulls/{N}/merge                  Do (merge, squash, rebase, fast-forward-only),
//                                                         head_commit_id (409 when not the head); 405 when
//                                                         the style is off or the base's protection wants
//                                                         approvals or green status checks; in a served repo
//                                                         the merge is made there with git. Do
//                                                         "manually-merged" with MergeCommitID marks it
//                                                         merged by a commit its base holds (405 unless the
//                                                         repo allows manual merges, 409 "Wrong commit ID")
//   POST   repos/{o}/{n}/pulls/{N}/update?style=merge     200, or 409 after set_update_conflict
//   GET    repos/{o}/{n}/pulls/{N}/reviews?limit&page
//   GET    repos/{o}/{n}/branches/{branch}
//   GET    repos/{o}/{n}/branch_protections               the array set by set_branch_protections
//   GET    repos/{o}/{n}/contents/{path}?ref, POST (create), PUT (update, with the file's sha);
//                                                         "new_branch" makes the branch from "branch"
//   POST   repos/{o}/{n}/statuses/{sha}
//   GET    repos/{o}/{n}/commits/{ref}/statuses?limit&page  newest first, with ids
//   GET    repos/{o}/{n}/commits/{ref}/status              the latest per context
//   GET    repos/{o}/{n}/issues?state&type&labels&limit&page  open pull requests come along, marked
//   GET    repos/{o}/{n}/issues/{N}, PATCH (state)
//   GET    repos/{o}/{n}/issues/{N}/comments, POST
//   GET    repos/{o}/{n}/issues/{N}/labels, POST, DELETE .../labels/{id}
//   GET    repos/{o}/{n}/issues/{N}/dependencies?state=open&limit&page, .../blocks
//   GET    repos/{o}/{n}/hooks?limit&page, POST, PATCH hooks/{id}, DELETE hooks/{id}
//                                                         events kept as the forge keeps them: "pull_request"
//                                                         ("issues") is listed with each of its kinds
//   GET    repos/{o}/{n}/releases?limit&page, POST, PATCH releases/{id}
//   POST   repos/{o}/{n}/releases/{id}/assets?name=       a multipart form with the field "attachment"
// Outside the API: "/{o}/{n}/releases/download/{tag}/{name}" (a release
// file) and "/{o}/{n}.git/..." (git smart HTTP, the token as git gives it:
// Basic "x-access-token:<token>"). A push to a served repo moves the fake's
// branches; one to a branch whose protection closes pushing is refused with
// Gitea's words ("Not allowed to push to protected branch ..."). A repo's
// settings are Gitea's defaults unless given: a push marks an open pull
// request merged only when the repo autodetects manual merges.
//
// Webhook deliveries are signed as the forge signs them: signed_delivery
// gives the headers and body of one delivery to a repo's first hook, with
// the Gitea or the Forgejo header names and the hex HMAC-SHA256 of the body
// under the hook's secret.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_forge.hpp"

namespace halvorix::testing {

// Which header names a delivery carries.
enum class HookStyle : uint8_t { gitea, forgejo };

struct FakeDelivery {
  std::map<std::string, std::string> headers;  // in the forge's own letter case
  std::string body;
};

class FakeGitea final : public FakeForge {
 public:
  struct Options {
    std::string token = "gitea_faketoken0123456789";
    std::string login = "halvorix-bot";  // the token's owner
    uint64_t login_id = 7;
    // The time the fake stamps on what it changes (Unix seconds); 0: the clock.
    uint64_t now = 0;
  };

  FakeGitea();
  explicit FakeGitea(Options options);
  ~FakeGitea() override;
  FakeGitea(const FakeGitea&) = delete;
  FakeGitea& operator=(const FakeGitea&) = delete;

  std::string kind() const override { return "gitea"; }
  std::string api_root() const override;  // the server's root: "https://127.0.0.1:<port>"
  std::string web_root() const override;
  uint16_t port() const;
  const std::string& ca_pem() const override;
  const std::string& token() const override;

  // ---- setting up ------------------------------------------------------------
  void add_repo(const std::string& repo, FakeRepoSettings settings = {}) override;
  void add_user(const std::string& login, uint64_t id) override;
  uint64_t add_pull(const std::string& repo, FakePull pull) override;
  void set_branch(const std::string& repo, const std::string& branch, const std::string& sha) override;
  void serve_git(const std::string& repo, const std::string& bare_dir) override;
  void add_status(const std::string& repo, const std::string& sha, FakeStatus status) override;
  void add_review(const std::string& repo, uint64_t number, FakeReview review) override;
  void add_hook(const std::string& repo, FakeHook hook) override;
  uint64_t add_issue(const std::string& repo, FakeIssue issue) override;
  void add_comment(const std::string& repo, uint64_t number, FakeComment comment) override;
  uint64_t add_release(const std::string& repo, FakeRelease release) override;
  void set_file(const std::string& repo, const std::string& branch, const std::string& path,
                const std::string& content) override;
  // The JSON text answered for the repo's branch protections (an array).
  void set_branch_protections(const std::string& repo, const std::string& protections_json);
  // The update of pull request `number` from its base answers 409 from now on.
  void set_update_conflict(const std::string& repo, uint64_t number);
  // The repo's settings from now on (its branches and the rest stay).
  void set_repo_settings(const std::string& repo, FakeRepoSettings settings);

  // ---- reading what happened ---------------------------------------------------
  std::optional<std::string> branch(const std::string& repo, const std::string& branch) const override;
  std::optional<FakePull> pull(const std::string& repo, uint64_t number) const override;
  std::optional<FakeIssue> issue(const std::string& repo, uint64_t number) const override;
  std::vector<FakeStatus> statuses(const std::string& repo, const std::string& sha) const override;
  std::vector<std::string> comments(const std::string& repo, uint64_t number) const override;
  std::vector<FakeHook> hooks(const std::string& repo) const override;
  std::vector<FakeRelease> releases(const std::string& repo) const override;
  std::optional<FakeFile> file(const std::string& repo, const std::string& branch,
                               const std::string& path) const override;
  std::vector<FakeRequest> requests() const override;
  size_t count(const std::string& method, const std::string& prefix) const override;
  void clear_requests() override;

  // ---- deliveries ----------------------------------------------------------------
  // A delivery of `event` with `body` to the repo's first hook, signed with
  // its secret (none when the repo has no hook).
  std::optional<FakeDelivery> signed_delivery(const std::string& repo, const std::string& event, std::string body,
                                              HookStyle style);
  // The body of a push of `branch` to `after`, as Gitea sends it.
  std::string push_body(const std::string& repo, const std::string& branch, const std::string& after) const;
  // The body of a pull request delivery ("opened", "synchronized", ...).
  std::string pull_body(const std::string& repo, uint64_t number, const std::string& action) const;

  // ---- faults -------------------------------------------------------------------
  void answer_next(const std::string& method, const std::string& prefix, int status, std::string body,
                   std::map<std::string, std::string> headers = {}) override;
  void answer_every(const std::string& method, const std::string& prefix, int status, std::string body,
                    std::map<std::string, std::string> headers = {}) override;
  void stop_answering(const std::string& method, const std::string& prefix) override;

  struct State;  // the model; internal

 private:
  struct Server;
  std::unique_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace halvorix::testing
