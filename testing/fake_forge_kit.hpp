#pragma once
// The pieces the fake forges' servers share: reading request targets, the
// canned answers of fault injection, base64, clocks as forge texts, and the
// served git repositories (merges made with git, branch tips, smart HTTP).
// For the fakes' own .cpp files.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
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

}  // namespace halvorix::testing::fake_kit
