#pragma once
// A fake GitHub for tests: an HTTPS server on 127.0.0.1 (a port of its own,
// the certificate of test_tls.hpp) that speaks the REST and GraphQL calls of
// the forge client with GitHub's documented JSON shapes, over an in-memory
// model of repositories, branches, pull requests, statuses, check runs,
// reviews, comments, labels, webhooks and branch rules.
//
//   testing::FakeGitHub gh;
//   gh.add_repo("acme/widget");
//   gh.set_branch("acme/widget", "main", sha_a);
//   auto n = gh.add_pull("acme/widget", {.title = "Fix", .head = "fix", .head_sha = sha_b, .base = "main"});
//   auto client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
//                                          forge::direct_transport(gh.ca_pem()), nullptr);
//   ... client->set_status("acme/widget", sha_b, ...);
//   EXPECT_EQ(gh.statuses("acme/widget", sha_b).size(), 1);
//
// Addresses: the API root is "https://127.0.0.1:<port>/api/v3" (the form of
// GitHub on an own host, so the client's web root is "https://127.0.0.1:<port>");
// GraphQL is POST "<api root>/graphql". Every request must carry
// "Authorization: Bearer <token>", else it is answered 401 "Bad credentials".
// Unknown routes answer 404 {"message":"Not Found"}. Every request is kept in
// a log the test can read. A test can queue raw answers for the next request
// that matches a method and a path prefix (answer_next), stand one for every
// such request (answer_every), or stream a body too big to hold
// (answer_next_streamed), to show faults.
//
// Served (paths under the API root; owner/name is any added repo):
//   GET    users/{login}                                  an account added with add_user (else 404)
//   GET    repos/{o}/{n}                                  repository, merge flags, permissions
//   GET    repos/{o}/{n}/pulls?state&head&base&sort&direction&per_page&page
//   POST   repos/{o}/{n}/pulls                            open a pull request
//   GET    repos/{o}/{n}/pulls/{N}
//   PATCH  repos/{o}/{n}/pulls/{N}                        base, title, body, state
//   PUT    repos/{o}/{n}/pulls/{N}/merge                  refused 409 when sha is not the head, 405 when
//                                                         the branch's rules refuse it (a required status
//                                                         check not green, or bound to an app; approving
//                                                         reviews missing; a method the rule does not allow;
//                                                         a merge commit on linear history); in a repo given
//                                                         to serve_git the merge is made there with git
//                                                         (merge commit, squash or rebase) and moves the base
//   GET    repos/{o}/{n}/pulls/{N}/reviews?per_page&page
//   GET    repos/{o}/{n}/git/ref/heads/{branch}
//   GET    repos/{o}/{n}/contents/{path}?ref={branch}       a file set with set_file or written (404 else)
//   PUT    repos/{o}/{n}/contents/{path}                    message, content, branch, sha (of the file it
//                                                         replaces: 409 when stale, 422 when missing)
//   POST   repos/{o}/{n}/git/refs                         create a branch
//   PATCH  repos/{o}/{n}/git/refs/heads/{branch}          sha, force (fast-forward check)
//   POST   repos/{o}/{n}/merges                           201 / 204 / 409
//   POST   repos/{o}/{n}/statuses/{sha}
//   GET    repos/{o}/{n}/commits/{sha}/status              latest status per context
//   GET    repos/{o}/{n}/commits/{ref}/check-runs
//   POST   repos/{o}/{n}/issues/{N}/comments
//   POST   repos/{o}/{n}/issues/{N}/labels
//   DELETE repos/{o}/{n}/issues/{N}/labels/{label}        404 when absent
//   PATCH  repos/{o}/{n}/issues/{N}                       state (and state_reason of an issue)
//   GET    repos/{o}/{n}/issues/{N}                       an issue (or a pull request) with its state
//   GET    repos/{o}/{n}/issues/{N}/comments?per_page&page  oldest first
//   GET    repos/{o}/{n}/hooks?per_page&page, POST repos/{o}/{n}/hooks,
//   PATCH  repos/{o}/{n}/hooks/{id}, DELETE repos/{o}/{n}/hooks/{id}
//   GET    repos/{o}/{n}/rules/branches/{branch}           the rules set by set_branch_rules
//   GET    repos/{o}/{n}/releases?per_page                 newest first (first page only)
//   POST   repos/{o}/{n}/releases                          tag_name, target_commitish, name, body, draft;
//                                                         422 when the tag has a release
//   PATCH  repos/{o}/{n}/releases/{id}                     draft, body, name
//   GET    repos/{o}/{n}/releases/assets/{id}              the file's bytes (Accept: application/octet-stream)
//   POST   <web root>/api/uploads/repos/{o}/{n}/releases/{id}/assets?name=   attach a file (logged with the
//                                                         target "uploads/repos/..."); 422 when the name is taken
//   GET    repos/{o}/{n}/actions/runs?per_page&page&created, .../actions/runs/{id}/jobs  the past's CI runs
//   POST   graphql                                        search(query:$q) of pull requests and the checks
//                                                         of aliased commits (the past, fake_history.hpp);
//                                                         repository.pullRequests(states:OPEN) pages, and
//                                                         repository.issues(states:OPEN, labels) pages of
//                                                         100, oldest first, with labels, blockedBy and
//                                                         blocking (each link with its issue's state)
// And, outside the API root, "/{o}/{n}.git/..." (git smart HTTP) for the
// repos given to serve_git.
//
// A push to a repo given to serve_git moves the fake's branches as it moved
// the repository's (new branches appear, deleted ones go, a moved branch
// descends from its old tip when git says it does).
//
// A repo given to serve_git refuses pushes (pre-receive hook) to a branch
// whose rules ask for pull requests, the merge queue or status checks, with
// GitHub's words ("Changes must be made through a pull request.", ...).
//
// Fast-forward rule: a ref moves without force only to a commit that
// descends from its tip; the fake knows descent from add_descendant (and
// from the commits it makes itself for merges).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_forge.hpp"
#include "testing/fake_history.hpp"

namespace halvorix::testing {

class FakeGitHub final : public FakeForge {
 public:
  struct Options {
    std::string token = "ghp_faketoken0123456789";
    // The time the fake stamps on what it changes (Unix seconds); 0: the clock.
    uint64_t now = 0;
  };

  FakeGitHub();
  explicit FakeGitHub(Options options);
  ~FakeGitHub() override;
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  std::string api_root() const override;  // "https://127.0.0.1:<port>/api/v3"
  std::string web_root() const override;  // "https://127.0.0.1:<port>"
  uint16_t port() const;
  const std::string& ca_pem() const override;
  const std::string& token() const override;
  std::string kind() const override { return "github"; }

  // ---- setting up ------------------------------------------------------------
  void add_repo(const std::string& repo, FakeRepoSettings settings = {}) override;
  // An account GET users/{login} answers, with its numeric id.
  void add_user(const std::string& login, uint64_t id) override;
  // The pull's number (the next free one when it gives none).
  uint64_t add_pull(const std::string& repo, FakePull pull) override;
  void set_branch(const std::string& repo, const std::string& branch, const std::string& sha) override;
  // Serves the bare repository `bare_dir` over git's smart HTTP at the
  // repo's clone address ("<web root>/<owner>/<name>.git", what the client's
  // clone_url gives), through git's own http-backend.
  void serve_git(const std::string& repo, const std::string& bare_dir) override;
  // `sha` descends from `ancestor` (and from everything `ancestor` descends from).
  void add_descendant(const std::string& repo, const std::string& sha, const std::string& ancestor);
  void add_status(const std::string& repo, const std::string& sha, FakeStatus status) override;
  void add_check_run(const std::string& repo, const std::string& sha, FakeCheckRun run);
  // The repo's past as the history harvest reads it (fake_history.hpp).
  void add_history_pull(const std::string& repo, FakeHistoryPull pull);
  void add_history_check(const std::string& repo, FakeHistoryCheck check);
  void add_review(const std::string& repo, uint64_t number, FakeReview review) override;
  void add_hook(const std::string& repo, FakeHook hook) override;
  // POST merges of `source` into `branch` answers 409 from now on.
  void set_merge_conflict(const std::string& repo, const std::string& branch, const std::string& source);
  // The next pull request merged in a served repo gets the base's tree (a
  // merge that does not make the tree it should).
  void mangle_next_merge(const std::string& repo);
  // `then` runs (once, under the fake's lock) when the next pull request of
  // a served repo is merged, before the merge is answered.
  void after_next_merge(const std::string& repo, std::function<void()> then);
  // `then` runs (once, under the fake's lock) when the next request whose
  // method matches and whose target (under the API root) begins with
  // `prefix` has been carried out with a 2xx answer, before it is answered:
  // the write is made, and its maker has not heard so.
  void after_next(const std::string& method, const std::string& prefix, std::function<void()> then);
  // The JSON text answered for the rules of a branch (an array).
  void set_branch_rules(const std::string& repo, const std::string& branch, const std::string& rules_json);
  // The issue's number (the next free one when it gives none).
  uint64_t add_issue(const std::string& repo, FakeIssue issue) override;
  void add_comment(const std::string& repo, uint64_t number, FakeComment comment) override;
  // The release as given (its id and its assets' ids made when 0); gives its id.
  uint64_t add_release(const std::string& repo, FakeRelease release) override;
  void set_file(const std::string& repo, const std::string& branch, const std::string& path,
                const std::string& content) override;

  // ---- reading what happened ---------------------------------------------------
  std::optional<std::string> branch(const std::string& repo, const std::string& branch) const override;
  std::optional<FakePull> pull(const std::string& repo, uint64_t number) const override;
  std::optional<FakeIssue> issue(const std::string& repo, uint64_t number) const override;
  // Every status posted or added for the commit, oldest first.
  std::vector<FakeStatus> statuses(const std::string& repo, const std::string& sha) const override;
  // The bodies of the comments on an issue or pull request, oldest first.
  std::vector<std::string> comments(const std::string& repo, uint64_t number) const override;
  std::vector<FakeHook> hooks(const std::string& repo) const override;
  // The repo's releases, oldest first.
  std::vector<FakeRelease> releases(const std::string& repo) const override;
  std::optional<FakeFile> file(const std::string& repo, const std::string& branch,
                               const std::string& path) const override;
  std::vector<FakeRequest> requests() const override;
  // Requests whose method matches and whose target begins with `prefix`.
  size_t count(const std::string& method, const std::string& prefix) const override;
  void clear_requests() override;

  // ---- faults -------------------------------------------------------------------
  // The next request whose method matches and whose target begins with
  // `prefix` gets this answer instead (queued answers are used in order).
  // A git request's target is its path ("/owner/name.git/git-receive-pack").
  void answer_next(const std::string& method, const std::string& prefix, int status, std::string body,
                   std::map<std::string, std::string> headers = {}) override;
  // Every request that matches gets this answer (bytes as given: wrong
  // shapes, invalid UTF-8) until stop_answering with the same method and
  // prefix. Queued answers are taken in the order they were queued, so one
  // queued after a standing answer waits until that is withdrawn.
  void answer_every(const std::string& method, const std::string& prefix, int status, std::string body,
                    std::map<std::string, std::string> headers = {}) override;
  void stop_answering(const std::string& method, const std::string& prefix) override;
  // Every request that matches is held unanswered until stop_answering with
  // the same method and prefix (then it gets a 503).
  void hang_every(const std::string& method, const std::string& prefix);
  // The next matching request gets a body of `size` bytes ("[" and blanks)
  // with its Content-Length (or chunked, with no length ahead), made and
  // written piece by piece; the write ends when the client hangs up.
  // streamed_bytes: how much of such bodies went out.
  void answer_next_streamed(const std::string& method, const std::string& prefix, int status, uint64_t size,
                            bool chunked = false);
  uint64_t streamed_bytes() const;

  struct State;  // the model; internal

 private:
  struct Server;
  std::unique_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace halvorix::testing
