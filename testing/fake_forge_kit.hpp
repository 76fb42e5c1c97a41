#pragma once
// The pieces the fake forges' servers share: reading request targets, the
// canned answers of fault injection, base64, clocks as forge texts, and the
// served git repositories (merges made with git, branch tips, smart HTTP).
// For the fakes' own .cpp files.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_forge.hpp"

namespace halvorix::testing::fake_kit {

std::string percent_decode(std::string_view s);
// Every byte but ASCII letters, digits and "-._~" as %XX.
std::string percent_encode(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string time_text(uint64_t secs);
std::string lower(std::string s);
std::string upper(std::string s);
std::string base64(std::string_view bytes);
// Blanks and line ends skipped; none when it does not decode.
std::optional<std::string> unbase64(std::string_view text);
// "Basic <base64 of x-access-token:TOKEN>": how git hands the daemon's token.
std::string git_basic_auth(std::string_view token);

// A request target split: its path (segments percent-decoded) and query.
struct Target {
  std::string path;
  std::vector<std::string> segments;
  std::map<std::string, std::string> query;
};
Target read_target(std::string_view target);

// A raw answer a test queued for requests of a method and path prefix.
struct Canned {
  std::string method;
  std::string prefix;
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  bool standing = false;  // answers every match until withdrawn
  uint64_t streamed = 0;  // a body of this many bytes, made while it is sent
  bool chunked = false;   // ... in chunks, with no length said ahead
  bool hang = false;      // holds the request, unanswered, until withdrawn
};
// The first canned answer for the request, taken off the queue unless it
// stands; none when no answer waits for it.
std::optional<Canned> take_canned(std::deque<Canned>& canned, const std::string& method, const std::string& target);
void stop_canned(std::deque<Canned>& canned, const std::string& method, const std::string& prefix);

// The merge of a pull request made in a served bare repository with git, as
// a forge makes it: "merge" (a merge commit), "squash" (one commit),
// "rebase" (the head's commits replayed) or "fast-forward-only" (the base
// moved to the head, which must descend from it). The new tip of the base,
// or the refusal with its status.
struct GitMerge {
  std::optional<std::string> tip;
  int status = 200;
  std::string refusal;
};
struct Committer {
  std::string name;
  std::string email;
};
GitMerge git_merge(const std::string& dir, const FakePull& pull, const std::string& base_tip,
                   const std::string& head_sha, const std::string& how, bool mangle, uint64_t now,
                   const Committer& who);

// What both fakes keep of one repository, with the setting up and the
// reading that is the same on both.
struct RepoCore {
  FakeRepoSettings settings;
  std::map<std::string, std::string> branches;
  std::map<uint64_t, FakePull> pulls;
  uint64_t next_number = 1;  // shared by pull requests and issues
  std::map<uint64_t, std::vector<FakeReview>> reviews;
  std::map<uint64_t, std::vector<FakeComment>> comments;
  std::map<uint64_t, FakeIssue> issues;
  std::vector<FakeHook> hooks;
  uint64_t next_hook = 1;
  std::vector<FakeRelease> releases;                              // oldest first
  std::map<std::string, std::map<std::string, FakeFile>> files;  // branch -> path -> file
  std::map<std::string, std::set<std::string>> ancestors;         // commit -> what it descends from
};

// `sha` descends from `ancestor` and from everything that descends from.
void descend(RepoCore& r, const std::string& sha, const std::string& ancestor);
bool descends(const RepoCore& r, const std::string& sha, const std::string& ancestor);

// Each gives the number or id it kept; times left empty are `now`'s.
uint64_t add_pull(RepoCore& r, FakePull pull, uint64_t now);
uint64_t add_issue(RepoCore& r, FakeIssue issue, uint64_t now);
void add_comment(RepoCore& r, uint64_t number, FakeComment comment, uint64_t now);
void add_hook(RepoCore& r, FakeHook hook);
// The release's and its files' ids made from the counters when 0.
uint64_t add_release(RepoCore& r, FakeRelease release, uint64_t& next_release, uint64_t& next_asset);
void set_file(RepoCore& r, const std::string& repo, const std::string& branch, const std::string& path,
              const std::string& content);

// The repo of that name, or none.
template <class Repos>
const RepoCore* find_repo(const Repos& repos, const std::string& name) {
  auto it = repos.find(name);
  return it == repos.end() ? nullptr : &it->second;
}
// Reads of a repo that may be missing: none, or nothing.
std::optional<std::string> branch_of(const RepoCore* r, const std::string& branch);
std::optional<FakePull> pull_of(const RepoCore* r, uint64_t number);
std::optional<FakeIssue> issue_of(const RepoCore* r, uint64_t number);
std::vector<std::string> comments_of(const RepoCore* r, uint64_t number);
std::vector<FakeHook> hooks_of(const RepoCore* r);
std::vector<FakeRelease> releases_of(const RepoCore* r);
std::optional<FakeFile> file_of(const RepoCore* r, const std::string& branch, const std::string& path);
// Requests whose method matches and whose target begins with `prefix`.
size_t count_requests(const std::vector<FakeRequest>& log, const std::string& method, const std::string& prefix);

// The branches of a bare repository and their tips.
std::map<std::string, std::string> bare_heads(const std::string& dir);

// A git smart-HTTP request for a served repository ("/<repo>.git/<rest>"):
// the repository's name and what follows ".git/", or none.
struct GitTarget {
  std::string repo;
  std::string rest;
  std::string query;
};
std::optional<GitTarget> git_target(std::string_view target);
// git's own backend's answer to the request (a push needs `push_user`).
struct GitAnswer {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};
GitAnswer serve_git_request(const std::string& dir, const FakeRequest& request, const GitTarget& target);

// The git commits a push made of the branches it moved (new tip, old tip),
// for the moves git says descend; run outside the fake's lock.
std::vector<std::pair<std::string, std::string>> push_descents(const std::string& dir,
                                                               const std::map<std::string, std::string>& before,
                                                               const std::map<std::string, std::string>& after);
// A push moves the model's branches as it moved the served repository's:
// new and moved branches take their new tip, deleted ones go. Under the
// fake's lock.
void follow_push(RepoCore& r, const std::map<std::string, std::string>& before,
                 const std::map<std::string, std::string>& after,
                 const std::vector<std::pair<std::string, std::string>>& descents);

// A git smart-HTTP request of a repo served by a fake ("/o/n.git/..."),
// answered by git's own backend: none when it is none of the served
// repos'. The token comes as git gives it (Basic "x-access-token:<token>")
// or as "{scheme} <token>"; a request without it gets `refused`. The model
// holds `lock`, `git_dirs` (repo -> bare dir), `repos` and `options.token`.
template <class Model>
std::optional<GitAnswer> git_route(Model& state, const FakeRequest& req, std::string_view scheme, GitAnswer refused) {
  const auto target = git_target(req.target);
  if (!target) return std::nullopt;
  std::string dir;
  {
    std::lock_guard guard(state.lock);
    auto it = state.git_dirs.find(target->repo);
    if (it == state.git_dirs.end()) return std::nullopt;
    dir = it->second;
  }
  auto auth = req.headers.find("authorization");
  const std::string token = state.options.token;
  if (auth == req.headers.end() ||
      (auth->second != git_basic_auth(token) && auth->second != std::string(scheme) + " " + token))
    return refused;
  const bool push = target->rest == "git-receive-pack";
  const auto before = push ? bare_heads(dir) : std::map<std::string, std::string>();
  GitAnswer out = serve_git_request(dir, req, *target);
  if (push) {
    const auto after = bare_heads(dir);
    const auto descents = push_descents(dir, before, after);
    std::lock_guard guard(state.lock);
    follow_push(state.repos[target->repo], before, after, descents);
  }
  return out;
}

}  // namespace halvorix::testing::fake_kit
