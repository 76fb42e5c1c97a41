#pragma once
// What the fake forges of this folder share: the records a test sets up and
// reads back (pull requests, issues, statuses, reviews, hooks, releases,
// requests), and the interface both fakes answer, so that one test can stand
// on either forge (FakeGitHub, FakeGitea). Each fake speaks its own forge's
// JSON shapes over these records.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvorix::testing {

struct FakePull {
  uint64_t number = 0;  // given by add_pull when 0
  std::string title;
  std::string body;
  std::string head;      // head branch
  std::string head_sha;  // the head branch's tip when empty
  std::string base = "main";
  std::string base_sha;  // the base branch's tip when empty
  std::string author = "octocat";
  uint64_t author_id = 583231;
  bool author_is_bot = false;
  bool draft = false;
  bool cross_repo = false;  // the head lives in a fork
  std::vector<std::string> labels;
  std::string state = "open";  // "open" or "closed"
  bool merged = false;
  std::string updated_at;  // the fake's clock when empty
  std::string merged_at;   // empty: null
  std::string merged_commit;  // the commit the forge says it merged as (empty: none)
};

// One link between issues: the issue `number` of `repo`.
struct FakeIssueLink {
  std::string repo;
  uint64_t number = 0;
};

// One issue (not a pull request). Its links are answered with the state of
// the linked issue when the fake holds it, else as open.
struct FakeIssue {
  uint64_t number = 0;  // given by add_issue when 0 (shared with pull numbers)
  std::string title;
  std::string body;
  std::optional<std::string> author = "octocat";  // none: no author member
  std::vector<std::string> labels;
  std::string state = "open";  // "open" or "closed"
  std::string state_reason;     // set by a PATCH
  std::optional<std::string> created_at = std::string();  // RFC 3339; none: no createdAt member; empty: the fake's clock
  std::vector<FakeIssueLink> blocked_by;
  std::vector<FakeIssueLink> blocking;
};

// One comment on an issue or pull request.
struct FakeComment {
  std::string author;
  std::string body;
  std::string created_at;  // the fake's clock when empty
};

struct FakeStatus {
  std::string context;
  std::string state;
  std::string description;
  std::optional<std::string> target_url;
};

struct FakeCheckRun {
  uint64_t id = 0;
  std::string name;
  std::string status = "completed";  // "queued", "in_progress", "completed"
  std::optional<std::string> conclusion;
  uint64_t app_id = 15368;
  std::string app_name = "GitHub Actions";
};

// A review in GitHub's words; the fake Gitea answers it in Gitea's
// ("REQUEST_CHANGES", "COMMENT", and a dismissed review as its earlier
// state with "dismissed" true).
struct FakeReview {
  std::string login;
  std::string state;  // "APPROVED", "CHANGES_REQUESTED", "COMMENTED", "DISMISSED", "PENDING"
  std::string commit_id;
  bool bot = false;
};

struct FakeHook {
  uint64_t id = 0;
  std::string url;
  std::vector<std::string> events;  // as the forge lists them
  bool active = true;
  std::string secret;
  std::string content_type;
  std::string type = "gitea";  // Gitea's hook type ("gitea", "forgejo", "slack", ...)
};

struct FakeRepoSettings {
  std::string default_branch = "main";
  bool allow_merge_commit = true;
  bool allow_squash_merge = true;
  bool allow_rebase_merge = true;
  bool allow_fast_forward_only = false;  // Gitea's fast-forward-only merge
  // Gitea's "allow manual merge" (a pull request marked merged by a commit
  // its base holds) and "autodetect manual merge" (a push that holds a pull
  // request's head marks it merged): both off on a new repo.
  bool allow_manual_merge = false;
  bool autodetect_manual_merge = false;
  bool admin = true;
  bool push = true;
  bool pull = true;
};

// One file attached to a release.
struct FakeAsset {
  uint64_t id = 0;  // given by the fake when 0
  std::string name;
  std::string content;
};

// One release of a repo.
struct FakeRelease {
  uint64_t id = 0;  // given by the fake when 0
  std::string tag;
  std::string target;  // target_commitish: a commit or a branch
  std::string name;
  std::string body;
  bool draft = false;
  std::vector<FakeAsset> assets;
};

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string target;  // path and query under the API root ("repos/o/n/pulls?state=open")
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point at{};        // when it came
  std::chrono::steady_clock::time_point answered{};  // when its answer was made
  int status = 0;                                    // what it was answered
};

// One file of a branch, as the contents API serves it.
struct FakeFile {
  std::string content;  // bytes
  std::string sha;      // the blob's id, made by the fake
};

class FakeForge {
 public:
  virtual ~FakeForge() = default;

  // "github" or "gitea".
  virtual std::string kind() const = 0;
  // The root a repo on this forge is registered with (GitHub: its API
  // root, ".../api/v3"; Gitea: the server's root).
  virtual std::string api_root() const = 0;
  // Where web pages and clones live: "https://127.0.0.1:<port>".
  virtual std::string web_root() const = 0;
  virtual const std::string& ca_pem() const = 0;
  virtual const std::string& token() const = 0;

  // ---- setting up ------------------------------------------------------------
  virtual void add_repo(const std::string& repo, FakeRepoSettings settings = {}) = 0;
  virtual void add_user(const std::string& login, uint64_t id) = 0;
  virtual uint64_t add_pull(const std::string& repo, FakePull pull) = 0;
  virtual void set_branch(const std::string& repo, const std::string& branch, const std::string& sha) = 0;
  // Serves the bare repository over git's smart HTTP at "<web root>/<repo>.git".
  virtual void serve_git(const std::string& repo, const std::string& bare_dir) = 0;
  virtual void add_status(const std::string& repo, const std::string& sha, FakeStatus status) = 0;
  virtual void add_review(const std::string& repo, uint64_t number, FakeReview review) = 0;
  virtual void add_hook(const std::string& repo, FakeHook hook) = 0;
  virtual uint64_t add_issue(const std::string& repo, FakeIssue issue) = 0;
  virtual void add_comment(const std::string& repo, uint64_t number, FakeComment comment) = 0;
  virtual uint64_t add_release(const std::string& repo, FakeRelease release) = 0;
  // A file on a branch (the branch's tip stays).
  virtual void set_file(const std::string& repo, const std::string& branch, const std::string& path,
                        const std::string& content) = 0;

  // ---- reading what happened ---------------------------------------------------
  virtual std::optional<std::string> branch(const std::string& repo, const std::string& branch) const = 0;
  virtual std::optional<FakePull> pull(const std::string& repo, uint64_t number) const = 0;
  virtual std::optional<FakeIssue> issue(const std::string& repo, uint64_t number) const = 0;
  // Every status posted or added for the commit, oldest first.
  virtual std::vector<FakeStatus> statuses(const std::string& repo, const std::string& sha) const = 0;
  virtual std::vector<std::string> comments(const std::string& repo, uint64_t number) const = 0;
  virtual std::vector<FakeHook> hooks(const std::string& repo) const = 0;
  virtual std::vector<FakeRelease> releases(const std::string& repo) const = 0;
  virtual std::optional<FakeFile> file(const std::string& repo, const std::string& branch,
                                       const std::string& path) const = 0;
  virtual std::vector<FakeRequest> requests() const = 0;
  // Requests whose method matches and whose target begins with `prefix`.
  virtual size_t count(const std::string& method, const std::string& prefix) const = 0;
  virtual void clear_requests() = 0;

  // ---- faults -------------------------------------------------------------------
  virtual void answer_next(const std::string& method, const std::string& prefix, int status, std::string body,
                           std::map<std::string, std::string> headers = {}) = 0;
  virtual void answer_every(const std::string& method, const std::string& prefix, int status, std::string body,
                            std::map<std::string, std::string> headers = {}) = 0;
  virtual void stop_answering(const std::string& method, const std::string& prefix) = 0;
};

}  // namespace halvorix::testing
