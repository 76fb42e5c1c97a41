/*
 * Answers the GitHub REST, upload, GraphQL and git requests of a test from an in-memory model,
 * over TLS on 127.0.0.1. A request reaches Listener::reply_to, which logs it and takes its answer
 * from git, from a fault the test has set, or from Model::upload and Model::handle; handle passes
 * on to handle_repo or graphql. The FakeGitHub methods at the end let the test change and read the
 * same Model. Both sides meet under Model::lock: the model's own methods don't take it, so whoever
 * calls them must hold it. The options must be in place before the server starts.
 */
#include "testing/fake_github.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <deque>
#include <functional>
#include <utility>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text_hash.hpp"
#include "testing/fake_forge_kit.hpp"
#include "testing/fake_history.hpp"
#include "testing/git_http_backend.hpp"
#include "testing/git_repo.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_test_server.hpp"

namespace halvorix::testing {

namespace detail_fake_github {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// What the fake holds of one repository beyond the shared RepoCore, which brings the branches,
// pulls, issues, files, hooks and releases used below. The test's setters reach it through
// repos[name], so setting anything on a name not yet added creates the repository with default
// settings.
struct Repo : fake_kit::RepoCore {
  // Commit sha to its statuses in the order they were posted. Entries are appended and not
  // replaced, so the current status of a context is the last one with that name.
  std::map<std::string, std::vector<FakeStatus>> statuses;
  std::map<std::string, std::vector<FakeCheckRun>> runs;
  // Pairs of base branch and head, compared as text with what the "merges" route is sent. A
  // conflict set for a branch name doesn't fire when the client sends that branch's sha instead.
  // Merging a pull request doesn't look here.
  std::set<std::pair<std::string, std::string>> conflicts;
  // Branch to its rules as the JSON text the test gave. The "rules" route sends this text back
  // unchanged, and rules_of parses it anew for each merge and push guard.
  std::map<std::string, std::string> rules;
  // How many commits new_sha has made up for this repository; it goes into each sha so that no two
  // are alike.
  uint64_t commits = 0;
  FakeHistory history;             // the past the history harvest reads
  bool mangle_next_merge = false;  // the next merge of a served repo keeps the base's tree
  std::function<void()> after_next_merge;  // runs once the next merge is made, before it is answered
};

using fake_kit::Canned;

// What a handler answers.
struct Reply {
  int status = 200;
  std::string body;  // JSON text (empty: no body)
  // Set after the default headers in reply_to, so a Content-Type given here replaces the JSON one;
  // the download of a release file depends on that.
  std::map<std::string, std::string> headers;
};

// dump() throws when a string in the body is not valid UTF-8. For the handlers reply_to catches
// this and answers 500.
Reply reply(int status, const json& body) { return Reply{status, body.dump(), {}}; }
Reply message(int status, std::string_view text) { return reply(status, json{{"message", text}}); }
Reply not_found() { return message(404, "Not Found"); }

using fake_kit::lower;
using fake_kit::percent_decode;
using fake_kit::split;
using fake_kit::time_text;
using fake_kit::upper;

// The fake's whole state and the handlers that work on it. The lock is a plain mutex and not
// recursive: code that runs inside a handler, the test's callbacks included, must not call a
// FakeGitHub method that locks, or it waits for itself.
struct Model {
  FakeGitHub::Options options;
  // Release and asset ids are counted over the whole fake and not per repository, so one id names
  // one release or file wherever it is.
  uint64_t next_release_id = 1001;
  uint64_t next_asset_id = 5001;
  uint16_t port = 0;
  mutable std::mutex lock;
  std::map<std::string, Repo> repos;
  std::vector<FakeRequest> log;
  // The faults the test has set; new ones go to the back. An entry that hangs must stay here while
  // requests are held, since its removal is what lets them go.
  std::deque<Canned> canned;
  uint64_t streamed_out = 0;  // bytes of streamed bodies written so far
  bool stopping = false;      // the fake is going: held requests are let go
  std::map<std::string, std::string> git_dirs;  // owner/name -> bare repository served over smart HTTP
  std::map<std::string, uint64_t> users;        // login -> numeric id
  // Each runs once when the next request of its method and path prefix was
  // handled with a 2xx answer, before that answer goes out.
  struct After {
    std::string method;
    std::string prefix;
    std::function<void()> then;
  };
  std::vector<After> afters;

  // A fixed options.now makes every stamped time predictable; 0 falls back to the system clock.
  uint64_t now() const {
    if (options.now) return options.now;
    return uint64_t(::time(nullptr));
  }
  std::string web_root() const { return fmt::format("https://127.0.0.1:{}", port); }

  // Null for an unknown repository, which the callers turn into 404 or a GraphQL error. The
  // pointer stays good while other repositories are added, as a std::map doesn't move its
  // elements.
  Repo* repo(const std::string& name) {
    auto it = repos.find(name);
    return it == repos.end() ? nullptr : &it->second;
  }

  // Makes up a sha of 16 + 16 + 8 = 40 hex digits from the repository's name and its commit
  // counter. The first commit of a repository ends in 00000001, the second in 00000002, so they
  // differ even though the first 16 digits are the same. No git object stands behind such a sha.
  std::string new_sha(const std::string& repo_name, Repo& r) {
    ++r.commits;
    const size_t h = std::hash<std::string>{}(repo_name);
    return fmt::format("{:016x}{:016x}{:08x}", uint64_t(h), uint64_t(h * 31 + r.commits), uint32_t(r.commits));
  }

  // Made-up commits have no real history, so the code that makes one records its parents here. The
  // fast-forward check and the "merges" route read that record back through descends.
  static void descend(Repo& r, const std::string& sha, const std::string& ancestor) {
    fake_kit::descend(r, sha, ancestor);
  }
  static bool descends(const Repo& r, const std::string& sha, const std::string& ancestor) {
    return fake_kit::descends(r, sha, ancestor);
  }

  // An empty string stands for a branch that doesn't exist; callers test for it instead of getting
  // an error.
  static std::string tip(const Repo& r, const std::string& branch) {
    auto it = r.branches.find(branch);
    return it == r.branches.end() ? std::string() : it->second;
  }

  // The pull request as REST gives it. A head_sha or base_sha set by the test is reported as it
  // stands, even when the branch moves on; an empty one follows the branch's tip. A pull from a
  // fork of "acme/widget" gets the head repository "fork-of-acme/widget", so a client can tell it
  // by comparing full names. An empty merged_at becomes null.
  json pull_json(const std::string& repo_name, const Repo& r, const FakePull& p) const {
    const std::string owner = repo_name.substr(0, repo_name.find('/'));
    const std::string name = repo_name.substr(repo_name.find('/') + 1);
    json labels = json::array();
    for (const auto& l : p.labels) labels.push_back({{"name", l}});
    return json{
        {"number", p.number},
        {"html_url", fmt::format("{}/{}/pull/{}", web_root(), repo_name, p.number)},
        {"state", p.state},
        {"title", p.title},
        {"body", p.body},
        {"draft", p.draft},
        {"user", {{"login", p.author}, {"id", p.author_id}, {"type", p.author_is_bot ? "Bot" : "User"}}},
        {"labels", labels},
        {"head",
         {{"ref", p.head},
          {"sha", p.head_sha.empty() ? tip(r, p.head) : p.head_sha},
          {"repo", {{"full_name", p.cross_repo ? "fork-of-" + owner + "/" + name : repo_name}}}}},
        {"base", {{"ref", p.base}, {"sha", p.base_sha.empty() ? tip(r, p.base) : p.base_sha}, {"repo", {{"full_name", repo_name}}}}},
        {"merged", p.merged},
        {"merged_at", p.merged_at.empty() ? json() : json(p.merged_at)},
        {"updated_at", p.updated_at},
        {"created_at", p.updated_at}};
  }

  // The latest status of each context on a commit, newest first.
  static std::vector<FakeStatus> latest_statuses(const Repo& r, const std::string& sha) {
    std::vector<FakeStatus> out;
    auto it = r.statuses.find(sha);
    if (it == r.statuses.end()) return out;
    std::set<std::string> seen;
    // Posts are stored oldest first, so going backwards the first sight of a context is its latest
    // status, and the set drops the older ones. Posting ci pending, lint success, ci success
    // yields ci success, then lint success.
    for (auto s = it->second.rbegin(); s != it->second.rend(); ++s)
      if (seen.insert(s->context).second) out.push_back(*s);
    return out;
  }

  // The rules of a branch as set (an array; empty when none or unreadable).
  static json rules_of(const Repo& r, const std::string& branch) {
    auto it = r.rules.find(branch);
    if (it == r.rules.end()) return json::array();
    // Parsing without exceptions gives a discarded value for bad text. That is not an array, so
    // unreadable rules count as no rules.
    json v = json::parse(it->second, nullptr, false);
    return v.is_array() ? v : json::array();
  }

  // Why the branch's rules refuse merging this pull request with `how`;
  // none when they let it through.
  std::optional<std::string> merge_refusal(const Repo& r, const FakePull& p, const std::string& head_sha,
                                           const std::string& how) const {
    // Rules are taken in their stored order and the first one that refuses gives the message, so a
    // test that sets several rules sees one reason at a time.
    for (const json& rule : rules_of(r, p.base)) {
      const std::string type = rule.value("type", "");
      // Rules such as required_linear_history come without parameters; an empty object lets the
      // lookups below work on them too.
      const json params = rule.contains("parameters") ? rule["parameters"] : json::object();
      if (type == "required_status_checks" && params.contains("required_status_checks")) {
        // Just the latest status of each context counts, so an earlier success is overruled by a
        // later pending or failure of the same context.
        const auto latest = latest_statuses(r, head_sha);
        for (const json& entry : params["required_status_checks"]) {
          const std::string context = entry.value("context", "");
          // A check bound to an app counts only from that app; statuses
          // posted through the API come from no app.
          const bool bound = entry.contains("integration_id");
          const bool green = std::ranges::any_of(
              latest, [&](const FakeStatus& st) { return st.context == context && st.state == "success"; });
          if (bound || !green)
            return fmt::format("Repository rule violations found\n\nRequired status check \"{}\" is expected.", context);
        }
      }
      if (type == "pull_request") {
        // Each review entry with the state APPROVED counts one, whatever its commit or author.
        // With a wanted count of 2 and one approval, 1 < 2 refuses the merge; a count of 0 or none
        // asks for nothing.
        const uint64_t wanted = params.value("required_approving_review_count", uint64_t(0));
        if (wanted > 0) {
          uint64_t approved = 0;
          if (auto it = r.reviews.find(p.number); it != r.reviews.end())
            for (const auto& v : it->second)
              if (v.state == "APPROVED") ++approved;
          if (approved < wanted)
            return fmt::format("At least {} approving review is required by reviewers with write access.", wanted);
        }
        // Without this list the rule doesn't limit the merge method. An empty list allows none, as
        // no entry can match.
        if (params.contains("allowed_merge_methods") && params["allowed_merge_methods"].is_array()) {
          bool allowed = false;
          for (const json& m : params["allowed_merge_methods"])
            if (m.is_string() && m.get<std::string>() == how) allowed = true;
          if (!allowed) return fmt::format("Merge method {} is not allowed on this branch.", how);
        }
      }
      // Of the merge methods, "merge" is the one that makes a merge commit, so squash and rebase
      // pass a linear history rule.
      if (type == "required_linear_history" && how == "merge")
        return "Repository rule violations found\n\nThis branch must not contain merge commits.";
    }
    return std::nullopt;
  }

  static fake_kit::GitMerge git_merge(const std::string& dir, const FakePull& p, const std::string& base_tip,
                                      const std::string& head_sha, const std::string& how, bool mangle, uint64_t now) {
    return fake_kit::git_merge(dir, p, base_tip, head_sha, how, mangle, now, {"GitHub", "noreply@github.test"});
  }

  // Writes the served repository's pre-receive hook: pushes to a branch
  // whose rules ask for pull requests or status checks are refused with
  // the forge's words.
  void write_push_guard(const std::string& repo_name) {
    auto dir = git_dirs.find(repo_name);
    auto r = repos.find(repo_name);
    // Both the served directory and the repository must be known. serve_git and set_branch_rules
    // each call this method, so the test may call them in either order: the first finds one half
    // missing or writes a hook without cases, and the second writes the full one.
    if (dir == git_dirs.end() || r == repos.end()) return;
    std::string cases;
    for (const auto& [branch, text] : r->second.rules) {
      std::string lines;
      for (const json& rule : rules_of(r->second, branch)) {
        const std::string type = rule.value("type", "");
        const json params = rule.contains("parameters") ? rule["parameters"] : json::object();
        if (type == "pull_request") lines += "echo '- Changes must be made through a pull request.' >&2\n";
        if (type == "merge_queue") lines += "echo '- Changes must be made through the merge queue.' >&2\n";
        if (type == "required_status_checks" && params.contains("required_status_checks"))
          for (const json& entry : params["required_status_checks"])
            lines += fmt::format("echo '- Required status check \"{}\" is expected.' >&2\n", entry.value("context", ""));
      }
      // A branch whose rules hold none of the three kinds above gets no case in the script, so
      // pushes to it go through.
      if (lines.empty()) continue;
      // One case of the shell script per guarded branch. For "main" it matches refs/heads/main,
      // prints the error line and then the collected reasons to stderr, where git passes them to
      // the pushing client, and exits 1.
      cases += fmt::format(
          "  refs/heads/{0})\n    echo 'error: GH013: Repository rule violations found for refs/heads/{0}.' >&2\n{1}"
          "    exit 1;;\n",
          branch, lines);
    }
    const std::filesystem::path hook = std::filesystem::path(dir->second) / "hooks" / "pre-receive";
    std::filesystem::create_directories(hook.parent_path());
    // The script is written anew from all the rules each time, so truncating the old one is what
    // makes a replaced rule disappear from the guard.
    std::ofstream out(hook, std::ios::trunc);
    // Git feeds a pre-receive hook one line "old new ref" for each ref being pushed. An exit other
    // than 0 refuses the whole push, so one guarded branch among several stops them all.
    out << "#!/bin/sh\nwhile read old new ref; do\n  case \"$ref\" in\n" << cases << "  esac\ndone\nexit 0\n";
    // Closing writes the buffered text out before git may run the script.
    out.close();
    // Git skips a hook that is not executable, so without the owner's execute bit the guard would
    // have no effect.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  }

  // A release with its files. The download address is built from the tag and the file's name, such
  // as <root>/acme/widget/releases/download/v1/tool.zip; the bytes are also served by id through
  // the "releases/assets/{id}" route of handle_repo.
  json release_json(const std::string& repo_name, const FakeRelease& rel) const {
    json assets = json::array();
    for (const auto& a : rel.assets)
      assets.push_back({{"id", a.id},
                        {"name", a.name},
                        {"size", a.content.size()},
                        {"browser_download_url",
                         fmt::format("{}/{}/releases/download/{}/{}", web_root(), repo_name, rel.tag, a.name)}});
    return json{{"id", rel.id},          {"tag_name", rel.tag}, {"target_commitish", rel.target},
                {"name", rel.name},      {"body", rel.body},    {"draft", rel.draft},
                {"prerelease", false},   {"assets", assets}};
  }

  // An upload of a release file ("repos/o/n/releases/{id}/assets?name=...").
  Reply upload(const std::string& target, const std::string& body) {
    // The target comes with "/api/uploads/" already cut off.
    // "repos/acme/widget/releases/1001/assets?name=tool.zip" splits into the six segments checked
    // below, and the file's name comes from the query alone, so an upload without one is answered
    // 404.
    const size_t q = target.find('?');
    auto segs = split(target.substr(0, q), '/');
    std::string name;
    if (q != std::string::npos)
      for (const auto& pair : split(std::string_view(target).substr(q + 1), '&'))
        if (pair.starts_with("name=")) name = percent_decode(pair.substr(5));
    if (segs.size() != 6 || segs[0] != "repos" || segs[3] != "releases" || segs[5] != "assets" || name.empty())
      return not_found();
    Repo* r = repo(segs[1] + "/" + segs[2]);
    if (!r) return not_found();
    // A segment that is not a number throws here, which reply_to answers with 500.
    const uint64_t id = std::stoull(segs[4]);
    auto rel = std::ranges::find_if(r->releases, [&](const FakeRelease& x) { return x.id == id; });
    if (rel == r->releases.end()) return not_found();
    // File names are unique within a release: a second upload of the same name is refused and the
    // first file stays as it was.
    if (std::ranges::any_of(rel->assets, [&](const FakeAsset& a) { return a.name == name; }))
      return reply(422, json{{"message", "Validation Failed"}, {"errors", {{{"code", "already_exists"}}}}});
    // The body is stored byte for byte. This is why uploads have a way of their own: handle would
    // parse the body as JSON and refuse it.
    FakeAsset a{next_asset_id++, name, body};
    rel->assets.push_back(a);
    return reply(201, json{{"id", a.id}, {"name", a.name}, {"size", a.content.size()}});
  }

  Reply handle(const std::string& method, const std::string& target, const std::string& body);
  Reply handle_repo(const std::string& method, const std::string& repo_name, Repo& r,
                    const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                    const json& in);
  Reply graphql(const json& in);
  Reply graphql_issues(const json& in);
  Reply issue_reply(const std::string& repo_name, Repo& r, const std::string& method,
                    const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                    const json& in, uint64_t n);

  // The state GraphQL gives a linked issue: its own when the fake holds it.
  std::string link_state(const FakeIssueLink& link) {
    Repo* r = repo(link.repo);
    // A link to a repository or an issue the fake doesn't hold counts as open, so a test can name
    // a blocker without creating it.
    if (!r) return "OPEN";
    auto it = r->issues.find(link.number);
    if (it == r->issues.end()) return "OPEN";
    // The model keeps the states in lower case as REST writes them, while GraphQL has them as OPEN
    // and CLOSED.
    return upper(it->second.state);
  }
};

// Turns the page query into a half-open range [from, to) of a list. With 45 entries, page 2 of 30
// gives 30 to 45, and page 3 gives 45 to 45, an empty page and not an error. per_page is kept
// within 1 to 100, a page below 1 reads as 1, and text that is not a number throws, which becomes
// a 500.
std::pair<size_t, size_t> page_of(const std::map<std::string, std::string>& query, size_t total) {
  size_t per_page = 30, page = 1;
  if (auto it = query.find("per_page"); it != query.end()) per_page = std::clamp<size_t>(std::stoul(it->second), 1, 100);
  if (auto it = query.find("page"); it != query.end()) page = std::max<size_t>(std::stoul(it->second), 1);
  const size_t from = std::min(total, (page - 1) * per_page);
  return {from, std::min(total, from + per_page)};
}

// Nothing parses the GraphQL query: a query is told by a piece of its text, so a client that words
// its query differently needs the matching text changed here. Failures are answered with status
// 200 and an "errors" array or null data, as GraphQL does, so the client must look into the body.
Reply Model::graphql(const json& in) {
  const auto& vars = in.value("variables", json::object());
  const std::string query = in.value("query", "");
  if (query.find("issues(states:OPEN") != std::string::npos) return graphql_issues(in);
  if (query.find("search(query:$q") != std::string::npos) {
    // The search names its repo in the query text ("repo:o/n ...").
    const std::string q = vars.value("q", "");
    // For "repo:acme/widget is:pr" the text starts at 0 and the blank is at 16, so the length is
    // 16 - 0 - 5 = 11, "acme/widget". When nothing follows the name, substr simply stops at the
    // end of the string.
    const size_t at = q.find("repo:");
    const std::string name = at == std::string::npos ? "" : q.substr(at + 5, q.find(' ', at) - at - 5);
    Repo* r = repo(name);
    if (!r) return reply(200, json{{"data", {{"search", nullptr}}}, {"errors", json::array({{{"message", "no such repository"}}})}});
    // Searches and lookups by object id are answered from the repository's history, which the test
    // fills with add_history_pull and add_history_check. The pulls added with add_pull don't show
    // up here.
    auto answer = history_graphql(r->history, in);
    return Reply{answer->first, answer->second, {}};
  }
  if (query.find(":object(oid:") != std::string::npos) {
    Repo* r = repo(vars.value("owner", "") + "/" + vars.value("name", ""));
    if (!r) return reply(200, json{{"data", {{"repository", nullptr}}}});
    auto answer = history_graphql(r->history, in);
    return Reply{answer->first, answer->second, {}};
  }
  if (query.find("pullRequests(states:OPEN") == std::string::npos)
    return reply(200, json{{"errors", json::array({{{"message", "the fake serves only the open pull requests and issues queries"}}})}});
  const std::string repo_name = vars.value("owner", "") + "/" + vars.value("name", "");
  Repo* r = repo(repo_name);
  if (!r)
    return reply(200, json{{"data", {{"repository", nullptr}}},
                           {"errors", json::array({{{"message", fmt::format("Could not resolve to a Repository with the name '{}'.", repo_name)}}})}});
  // The list is built afresh for each page, and a cursor is a plain index into it. A pull request
  // closed between two pages therefore shifts the ones behind it.
  std::vector<const FakePull*> open;
  for (const auto& [n, p] : r->pulls)
    if (p.state == "open") open.push_back(&p);
  size_t from = 0;
  const auto& after = vars.contains("after") ? vars["after"] : json();
  // "cursor:" has seven letters, the rest is the index to go on from. With 250 open pull requests
  // the pages run 0 to 100, 100 to 200 and 200 to 250; the first two end with "cursor:100" and
  // "cursor:200", the last with null. An index past the end gives an empty last page.
  if (after.is_string()) from = std::stoul(after.get<std::string>().substr(7));  // "cursor:N"
  const size_t to = std::min(open.size(), from + 100);
  json nodes = json::array();
  for (size_t i = from; i < to; ++i) {
    const FakePull& p = *open[i];
    const std::string head_sha = p.head_sha.empty() ? tip(*r, p.head) : p.head_sha;
    json labels = json::array();
    for (const auto& l : p.labels) labels.push_back({{"name", l}});
    // Stays null when the commit has no statuses, which tells the client "nothing reported" apart
    // from a list of contexts.
    json status = nullptr;
    auto latest = latest_statuses(*r, head_sha);
    if (!latest.empty()) {
      json contexts = json::array();
      for (const auto& s : latest) contexts.push_back({{"context", s.context}, {"state", upper(s.state)}});
      status = {{"contexts", contexts}};
    }
    nodes.push_back({{"number", p.number},
                     {"url", fmt::format("{}/{}/pull/{}", web_root(), repo_name, p.number)},
                     {"headRefName", p.head},
                     {"headRefOid", head_sha},
                     {"baseRefName", p.base},
                     {"isDraft", p.draft},
                     {"isCrossRepository", p.cross_repo},
                     {"title", p.title},
                     {"body", p.body},
                     {"author", {{"login", p.author}, {"databaseId", p.author_id}}},
                     {"labels", {{"nodes", labels}}},
                     {"commits", {{"nodes", json::array({{{"commit", {{"status", status}}}}})}}}});
  }
  const bool more = to < open.size();
  return reply(200, json{{"data",
                          {{"repository",
                            {{"pullRequests",
                              {{"pageInfo", {{"hasNextPage", more}, {"endCursor", more ? json(fmt::format("cursor:{}", to)) : json()}}},
                               {"nodes", nodes}}}}}}}});
}

// The open issues for the client's queue, oldest first, with labels and links to other issues.
// Paging and cursors work as for pull requests in graphql.
Reply Model::graphql_issues(const json& in) {
  const auto& vars = in.value("variables", json::object());
  const std::string repo_name = vars.value("owner", "") + "/" + vars.value("name", "");
  Repo* r = repo(repo_name);
  if (!r)
    return reply(200, json{{"data", {{"repository", nullptr}}},
                           {"errors", json::array({{{"message", fmt::format("Could not resolve to a Repository with the name '{}'.", repo_name)}}})}});
  const json labels = vars.contains("labels") ? vars["labels"] : json();
  std::vector<const FakeIssue*> open;
  for (const auto& [n, i] : r->issues) {
    if (i.state != "open") continue;
    if (labels.is_array()) {
      // One shared label is enough for an issue to pass. Without labels in the variables, or with
      // null, every open issue passes; an empty array lets none through.
      bool any = false;
      for (const auto& l : labels)
        if (l.is_string() && std::ranges::find(i.labels, l.get<std::string>()) != i.labels.end()) any = true;
      if (!any) continue;
    }
    open.push_back(&i);
  }
  // Creation times are compared as text, which gives the order in time as long as they share one
  // format and zone. An issue without a time compares as empty and comes first, and issues with
  // equal times keep their order.
  std::ranges::stable_sort(open, [](const FakeIssue* a, const FakeIssue* b) {
    return a->created_at.value_or("") < b->created_at.value_or("");
  });
  size_t from = 0;
  const auto& after = vars.contains("after") ? vars["after"] : json();
  if (after.is_string()) from = std::stoul(after.get<std::string>().substr(7));  // "cursor:N"
  const size_t to = std::min(open.size(), from + 100);
  // The state of a linked issue is looked up while answering, so a blocker closed through PATCH
  // shows as CLOSED in the next query.
  auto links = [&](const std::vector<FakeIssueLink>& list) {
    json nodes = json::array();
    for (const auto& l : list)
      nodes.push_back({{"number", l.number}, {"state", link_state(l)}, {"repository", {{"nameWithOwner", l.repo}}}});
    return json{{"nodes", nodes}};
  };
  json nodes = json::array();
  for (size_t k = from; k < to; ++k) {
    const FakeIssue& i = *open[k];
    json names = json::array();
    for (const auto& l : i.labels) names.push_back({{"name", l}});
    json node = {{"number", i.number},
                 {"url", fmt::format("{}/{}/issues/{}", web_root(), repo_name, i.number)},
                 {"title", i.title},
                 {"body", i.body},
                 {"labels", {{"nodes", names}}},
                 {"blockedBy", links(i.blocked_by)},
                 {"blocking", links(i.blocking)}};
    // An author or a creation time that is not set is left out of the node altogether instead of
    // being sent as null.
    if (i.author) node["author"] = {{"login", *i.author}};
    if (i.created_at) node["createdAt"] = *i.created_at;
    nodes.push_back(std::move(node));
  }
  const bool more = to < open.size();
  return reply(200, json{{"data",
                          {{"repository",
                            {{"issues",
                              {{"pageInfo", {{"hasNextPage", more}, {"endCursor", more ? json(fmt::format("cursor:{}", to)) : json()}}},
                               {"nodes", nodes}}}}}}}});
}

// Answers for the issue routes that are not about a pull request, and for the comments of both.
// Comments are handled before the issue is looked up, because the number may belong to a pull
// request, which has no entry in r.issues.
Reply Model::issue_reply(const std::string& repo_name, Repo& r, const std::string& method,
                         const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                         const json& in, uint64_t n) {
  if (rest.size() == 3 && rest[2] == "comments" && method == "GET") {
    // A comment's id is its place in the list counted from 1, the same number the POST below
    // returned when it was added. The lookup makes an empty list for a number without comments, so
    // the answer is an empty array.
    const auto& list = r.comments[n];
    const auto [from, to] = page_of(query, list.size());
    json out = json::array();
    for (size_t k = from; k < to; ++k)
      out.push_back({{"id", k + 1},
                     {"body", list[k].body},
                     {"user", {{"login", list[k].author}}},
                     {"created_at", list[k].created_at}});
    return reply(200, out);
  }
  if (rest.size() == 3 && rest[2] == "comments" && method == "POST") {
    // Comments posted over the API carry a fixed author, whatever the token's owner in the
    // options.
    r.comments[n].push_back(FakeComment{"halvorix", in.value("body", ""), time_text(now())});
    return reply(201, json{{"id", r.comments[n].size()}, {"body", in.value("body", "")}, {"user", {{"login", "halvorix"}}}});
  }
  auto it = r.issues.find(n);
  if (it == r.issues.end()) return not_found();
  FakeIssue& i = it->second;
  if (rest.size() == 2 && (method == "GET" || method == "PATCH")) {
    if (method == "PATCH") {
      // The state is stored as sent and not checked. A state that isn't text throws, and the
      // request is answered 500.
      if (in.contains("state")) i.state = in["state"].get<std::string>();
      if (in.contains("state_reason")) i.state_reason = in["state_reason"].get<std::string>();
    }
    return reply(200, json{{"number", n},
                           {"state", i.state},
                           {"title", i.title},
                           {"html_url", fmt::format("{}/{}/issues/{}", web_root(), repo_name, n)}});
  }
  return not_found();
}

// Answers one API request whose target has lost its "/api/v3/". The token has been checked by
// then, and the caller holds the lock and turns exceptions into 500.
Reply Model::handle(const std::string& method, const std::string& target, const std::string& body) {
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  std::map<std::string, std::string> query;
  if (q != std::string::npos)
    for (const auto& pair : split(std::string_view(target).substr(q + 1), '&')) {
      const size_t eq = pair.find('=');
      // The pair is cut at its first "=" before decoding, so an encoded "=" inside a name or value
      // doesn't split it. A name without "=" gets an empty value.
      query[percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
    }
  json in;
  // Without a body "in" stays null. contains() then says no, but value() throws on anything that
  // is not an object, so a route that reads its fields that way answers 500 to a request without a
  // body.
  if (!body.empty()) {
    in = json::parse(body, nullptr, false);
    if (in.is_discarded()) return message(400, "Problems parsing JSON");
  }
  if (path == "graphql" && method == "POST") return graphql(in);
  auto segs = split(path, '/');
  // Decoding comes after the split, so an encoded slash stays inside its segment:
  // "commits/feat%2Fx/status" remains three segments with "feat/x" in the middle.
  for (auto& s : segs) s = percent_decode(s);
  if (segs.size() == 2 && segs[0] == "users" && method == "GET") {
    auto it = users.find(segs[1]);
    if (it == users.end()) return not_found();
    return reply(200, json{{"login", it->first}, {"id", it->second}, {"type", "User"}});
  }
  if (segs.size() < 3 || segs[0] != "repos") return not_found();
  const std::string repo_name = segs[1] + "/" + segs[2];
  Repo* r = repo(repo_name);
  if (!r) return not_found();
  // Drops "repos", the owner and the name, so handle_repo sees "pulls/5/merge" as {"pulls", "5",
  // "merge"}.
  return handle_repo(method, repo_name, *r, std::vector<std::string>(segs.begin() + 3, segs.end()), query, in);
}

// Routes on the first segment after the repository's name, then on the number of segments and the
// method. What no branch answers ends as 404, so a client call the fake doesn't know shows up as a
// plain "Not Found".
Reply Model::handle_repo(const std::string& method, const std::string& repo_name, Repo& r,
                                     const std::vector<std::string>& rest,
                                     const std::map<std::string, std::string>& query, const json& in) {
  // Puts a name that holds slashes together again: for "git/ref/heads/feat/x" the segments from 3
  // on give "feat/x".
  auto joined_from = [&](size_t i) {
    std::string out;
    for (size_t k = i; k < rest.size(); ++k) out += (k > i ? "/" : "") + rest[k];
    return out;
  };
  // A missing segment reads as 0; one that is not a number throws and becomes a 500.
  auto number_at = [&](size_t i) -> uint64_t { return i < rest.size() ? std::stoull(rest[i]) : 0; };
  const std::string what = rest.empty() ? "" : rest[0];

  if (rest.empty() && method == "GET") {
    const auto& s = r.settings;
    return reply(200, json{{"full_name", repo_name},
                           {"name", repo_name.substr(repo_name.find('/') + 1)},
                           {"html_url", web_root() + "/" + repo_name},
                           {"default_branch", s.default_branch},
                           {"allow_merge_commit", s.allow_merge_commit},
                           {"allow_squash_merge", s.allow_squash_merge},
                           {"allow_rebase_merge", s.allow_rebase_merge},
                           {"permissions", {{"admin", s.admin}, {"push", s.push}, {"pull", s.pull}}}});
  }

  if (what == "actions" && method == "GET")
    if (auto answer = history_rest(r.history, rest, query)) return Reply{answer->first, answer->second, {}};

  if (what == "pulls") {
    if (rest.size() == 1 && method == "GET") {
      const std::string state = query.contains("state") ? query.at("state") : "open";
      std::vector<const FakePull*> found;
      for (const auto& [n, p] : r.pulls) {
        // The filters for state, head and base must all hold. A head filter such as "acme:topic"
        // is cut after the colon and compared with the branch's name, and a pull request from a
        // fork fails it whatever its branch is called.
        if (state != "all" && p.state != state) continue;
        // "owner:branch": a fork's change has another owner.
        if (auto h = query.find("head"); h != query.end() && (p.cross_repo || h->second.substr(h->second.find(':') + 1) != p.head))
          continue;
        if (auto b = query.find("base"); b != query.end() && b->second != p.base) continue;
        found.push_back(&p);
      }
      // "updated" is the one sort order known here; everything else gives the highest numbers
      // first. The update times are compared as text, newest first, and equal ones keep their
      // order.
      if (query.contains("sort") && query.at("sort") == "updated")
        std::ranges::stable_sort(found, [](auto* a, auto* b) { return a->updated_at > b->updated_at; });
      else
        std::ranges::reverse(found);  // newest first
      const auto [from, to] = page_of(query, found.size());
      json out = json::array();
      for (size_t i = from; i < to; ++i) out.push_back(pull_json(repo_name, r, *found[i]));
      return reply(200, out);
    }
    if (rest.size() == 1 && method == "POST") {
      const std::string head = in.value("head", ""), base = in.value("base", "");
      // Both names must be existing branches of this repository. A head written as "owner:branch"
      // is not taken apart here and so is refused.
      if (!r.branches.contains(head) || !r.branches.contains(base)) return message(422, "Validation Failed");
      FakePull p;
      p.number = r.next_number++;
      p.title = in.value("title", "");
      p.body = in.value("body", "");
      p.head = head;
      p.base = base;
      p.updated_at = time_text(now());
      r.pulls[p.number] = p;
      return reply(201, pull_json(repo_name, r, p));
    }
    // From here on the path names one pull request, so an unknown number is answered 404 before
    // the method is looked at.
    const uint64_t n = number_at(1);
    auto it = r.pulls.find(n);
    if (it == r.pulls.end()) return not_found();
    FakePull& p = it->second;
    if (rest.size() == 2 && method == "GET") return reply(200, pull_json(repo_name, r, p));
    if (rest.size() == 2 && method == "PATCH") {
      if (in.contains("base")) p.base = in["base"].get<std::string>();
      if (in.contains("title")) p.title = in["title"].get<std::string>();
      if (in.contains("body")) p.body = in["body"].get<std::string>();
      if (in.contains("state")) p.state = in["state"].get<std::string>();
      p.updated_at = time_text(now());
      return reply(200, pull_json(repo_name, r, p));
    }
    // The merge checks go from cheap to costly and none of them changes anything: the pull must be
    // open (405), the head must be the one the client expects (409), the repository must allow the
    // method (405) and the base's rules must let it through (405).
    if (rest.size() == 3 && rest[2] == "merge" && method == "PUT") {
      if (p.state != "open") return message(405, "Pull Request is not mergeable");
      const std::string head_sha = p.head_sha.empty() ? tip(r, p.head) : p.head_sha;
      // The client names the commit it has tested. If the head has moved since, the merge is
      // refused with 409, so an untested commit doesn't slip in. Without a sha this check is
      // skipped.
      if (in.contains("sha") && in["sha"].get<std::string>() != head_sha)
        return message(409, "Head branch was modified. Review and try the merge again.");
      const std::string how = in.value("merge_method", "merge");
      const auto& s = r.settings;
      if ((how == "merge" && !s.allow_merge_commit) || (how == "squash" && !s.allow_squash_merge) ||
          (how == "rebase" && !s.allow_rebase_merge))
        return message(405, fmt::format("{} merges are not allowed on this repository.", how));
      if (auto refusal = merge_refusal(r, p, head_sha, how)) return message(405, *refusal);
      if (auto served = git_dirs.find(repo_name); served != git_dirs.end()) {
        // For a served repository the bare directory is the truth, so the base's tip is read there
        // with git and not from r.branches. The output ends with a newline, which is cut off
        // before use.
        GitRun base_run = run_git_in(served->second, {"rev-parse", "--verify", "-q", "refs/heads/" + p.base});
        std::string base_tip = base_run.out.substr(0, base_run.out.find('\n'));
        if (!base_run.ok() || base_tip.empty()) return message(422, "Base does not exist");
        const bool mangle = r.mangle_next_merge;
        // The flag is cleared before the merge is tried, so a merge that git refuses uses it up as
        // well.
        r.mangle_next_merge = false;
        fake_kit::GitMerge merged = git_merge(served->second, p, base_tip, head_sha, how, mangle, now());
        // When git can't make the merge, its status and words go to the client, and the pull
        // request and the branches stay as they were.
        if (!merged.tip) return message(merged.status, merged.refusal);
        // The new tip is recorded as a descendant of both the old base and the pull's head, for
        // squash and rebase too, so later checks see the head as contained in the base.
        descend(r, *merged.tip, base_tip);
        descend(r, *merged.tip, head_sha);
        r.branches[p.base] = *merged.tip;
        p.state = "closed";
        p.merged = true;
        p.merged_at = p.updated_at = time_text(now());
        // Taking the callback out first makes it run once, even if it fails. The model already
        // shows the merge at this point, but the lock is still held, so the callback must not use
        // FakeGitHub methods that lock.
        if (auto after = std::exchange(r.after_next_merge, nullptr)) after();
        return reply(200, json{{"sha", *merged.tip}, {"merged", true}, {"message", "Pull Request successfully merged"}});
      }
      // Without a served repository the merge is one made-up commit, whatever the method. It
      // descends from the old base, when there is one, and from the head, and becomes the base's
      // new tip.
      const std::string made = new_sha(repo_name, r);
      const std::string old = tip(r, p.base);
      if (!old.empty()) descend(r, made, old);
      descend(r, made, head_sha);
      r.branches[p.base] = made;
      p.state = "closed";
      p.merged = true;
      p.merged_at = p.updated_at = time_text(now());
      return reply(200, json{{"sha", made}, {"merged", true}, {"message", "Pull Request successfully merged"}});
    }
    if (rest.size() == 3 && rest[2] == "reviews" && method == "GET") {
      // Reviews have no id of their own; their place in the list counted from 1 serves as one, and
      // stays the same across pages because "i" counts over the whole list.
      const auto& list = r.reviews[n];
      const auto [from, to] = page_of(query, list.size());
      json out = json::array();
      for (size_t i = from; i < to; ++i) {
        const auto& v = list[i];
        out.push_back({{"id", i + 1},
                       {"user", {{"login", v.login}, {"type", v.bot ? "Bot" : "User"}}},
                       {"state", v.state},
                       {"commit_id", v.commit_id}});
      }
      return reply(200, out);
    }
    return not_found();
  }

  if (what == "git") {
    if (rest.size() >= 4 && rest[1] == "ref" && rest[2] == "heads" && method == "GET") {
      const std::string branch = joined_from(3);
      auto it = r.branches.find(branch);
      if (it == r.branches.end()) return not_found();
      return reply(200, json{{"ref", "refs/heads/" + branch}, {"object", {{"sha", it->second}, {"type", "commit"}}}});
    }
    if (rest.size() == 2 && rest[1] == "refs" && method == "POST") {
      std::string ref = in.value("ref", "");
      if (!ref.starts_with("refs/heads/")) return message(422, "Reference name is not valid");
      // "refs/heads/" is 11 letters long; what remains is the branch's name as the model keeps it.
      // The sha is stored as sent, without a check that such a commit exists.
      ref.erase(0, 11);
      if (r.branches.contains(ref)) return message(422, "Reference already exists");
      r.branches[ref] = in.value("sha", "");
      return reply(201, json{{"ref", "refs/heads/" + ref}, {"object", {{"sha", r.branches[ref]}}}});
    }
    if (rest.size() >= 4 && rest[1] == "refs" && rest[2] == "heads" && method == "PATCH") {
      const std::string branch = joined_from(3);
      auto it = r.branches.find(branch);
      if (it == r.branches.end()) return message(422, "Reference does not exist");
      const std::string sha = in.value("sha", "");
      const bool force = in.value("force", false);
      // Without force a branch may move to a commit recorded as its descendant or stay where it
      // is. Made-up shas have no history to look into, so a test must declare the relation with
      // add_descendant first.
      if (!force && it->second != sha && !descends(r, sha, it->second))
        return message(422, "Update is not a fast forward");
      it->second = sha;
      return reply(200, json{{"ref", "refs/heads/" + branch}, {"object", {{"sha", sha}}}});
    }
    return not_found();
  }

  if (what == "contents" && rest.size() >= 2) {
    const std::string path = joined_from(1);
    if (method == "GET") {
      // Files are kept per branch, so "ref" is looked up as a branch's name; a commit sha finds
      // nothing and gives 404.
      const std::string ref = query.contains("ref") ? query.at("ref") : r.settings.default_branch;
      auto b = r.files.find(ref);
      if (b == r.files.end() || !b->second.contains(path)) return not_found();
      const FakeFile& f = b->second.at(path);
      return reply(200, json{{"type", "file"}, {"path", path}, {"sha", f.sha}, {"encoding", "base64"},
                             {"content", fake_kit::base64(f.content)}});
    }
    if (method == "PUT") {
      const std::string branch = in.value("branch", r.settings.default_branch);
      if (!r.branches.contains(branch)) return message(404, fmt::format("Branch {} not found", branch));
      auto content = fake_kit::unbase64(in.value("content", ""));
      if (!content) return message(422, "content is not valid Base64");
      auto& files = r.files[branch];
      auto existing = files.find(path);
      // A new file needs no sha, but replacing one requires the sha of the content being replaced:
      // none gives 422, another one 409. A client that read an old version is thus told of it
      // instead of overwriting the newer one.
      if (existing != files.end() && !in.contains("sha")) return message(422, "\"sha\" wasn't supplied.");
      if (existing != files.end() && in["sha"] != existing->second.sha)
        return message(409, fmt::format("{} does not match {}", path, existing->second.sha));
      // Each write counts as a commit on top of the branch. The file's sha is derived from that
      // commit's, so it changes with every write, even when the content is the same.
      const std::string commit = new_sha(repo_name, r);
      descend(r, commit, r.branches[branch]);
      r.branches[branch] = commit;
      const FakeFile made{*content, "blob-" + commit};
      const bool created = existing == files.end();
      files[path] = made;
      return reply(created ? 201 : 200, json{{"content", {{"path", path}, {"sha", made.sha}}}, {"commit", {{"sha", commit}}}});
    }
  }

  if (what == "merges" && method == "POST") {
    const std::string base = in.value("base", ""), head = in.value("head", "");
    if (!r.branches.contains(base)) return message(404, "Base does not exist");
    // The head may be a branch or a commit: a name that is not a branch is taken as a sha.
    const std::string head_tip = r.branches.contains(head) ? r.branches[head] : head;
    // Checked before the "already contained" case below, so a conflict the test has set is
    // answered 409 even when there would be nothing to merge.
    if (r.conflicts.contains({base, head})) return message(409, "Merge conflict");
    const std::string base_tip = r.branches[base];
    // The base already holds the head: nothing is made, and the answer is 204 without a body,
    // which the client must tell from the 201 of a real merge.
    if (head_tip == base_tip || descends(r, base_tip, head_tip)) return Reply{204, "", {}};
    const std::string made = new_sha(repo_name, r);
    descend(r, made, base_tip);
    descend(r, made, head_tip);
    r.branches[base] = made;
    return reply(201, json{{"sha", made}, {"commit", {{"message", fmt::format("Merge {} into {}", head, base)}}}});
  }

  if (what == "statuses" && rest.size() == 2 && method == "POST") {
    static const std::set<std::string> states = {"pending", "success", "failure", "error"};
    const std::string state = in.value("state", "");
    if (!states.contains(state)) return message(422, "Validation Failed");
    FakeStatus s{in.value("context", "default"), state, in.value("description", ""), std::nullopt};
    if (in.contains("target_url") && in["target_url"].is_string()) s.target_url = in["target_url"].get<std::string>();
    // Appending keeps the earlier statuses for FakeGitHub::statuses, and the size of the list
    // after it serves as the new status's id.
    r.statuses[rest[1]].push_back(s);
    return reply(201, json{{"id", r.statuses[rest[1]].size()},
                           {"state", s.state},
                           {"context", s.context},
                           {"description", s.description},
                           {"target_url", s.target_url ? json(*s.target_url) : json()}});
  }

  if (what == "commits" && rest.size() == 3 && method == "GET") {
    // The middle segment may be a branch or a sha. A branch with slashes must come encoded,
    // because this route wants exactly three segments.
    const std::string sha = r.branches.contains(rest[1]) ? r.branches[rest[1]] : rest[1];
    if (rest[2] == "status") {
      json list = json::array();
      // One failure or error decides the whole, then one pending; success needs all contexts
      // green. So success, pending, error gives "failure", and success, pending gives "pending". A
      // commit without statuses is "pending".
      std::string overall = "success";
      const auto latest = latest_statuses(r, sha);
      for (const auto& s : latest) {
        list.push_back({{"context", s.context},
                        {"state", s.state},
                        {"description", s.description},
                        {"target_url", s.target_url ? json(*s.target_url) : json()}});
        if (s.state == "failure" || s.state == "error") overall = "failure";
        else if (s.state == "pending" && overall != "failure") overall = "pending";
      }
      if (latest.empty()) overall = "pending";
      return reply(200, json{{"sha", sha}, {"state", overall}, {"total_count", latest.size()}, {"statuses", list}});
    }
    if (rest[2] == "check-runs") {
      json list = json::array();
      // A run without a conclusion, one still going for instance, is listed with null. All runs of
      // the commit come in one answer, without paging.
      for (const auto& run : r.runs[sha])
        list.push_back({{"id", run.id},
                        {"name", run.name},
                        {"head_sha", sha},
                        {"status", run.status},
                        {"conclusion", run.conclusion ? json(*run.conclusion) : json()},
                        {"app", {{"id", run.app_id}, {"name", run.app_name}}}});
      return reply(200, json{{"total_count", list.size()}, {"check_runs", list}});
    }
    return not_found();
  }

  if (what == "issues" && rest.size() >= 2) {
    const uint64_t n = number_at(1);
    auto it = r.pulls.find(n);
    // A pull request is an issue too and shares these routes. A number that is no pull goes to
    // issue_reply, and so do the comments of both; state and labels of a pull are handled below.
    if (it == r.pulls.end() || (rest.size() == 3 && rest[2] == "comments"))
      return issue_reply(repo_name, r, method, rest, query, in, n);
    FakePull& p = it->second;
    if (rest.size() == 2 && (method == "PATCH" || method == "GET")) {
      if (method == "PATCH" && in.contains("state")) p.state = in["state"].get<std::string>();
      if (method == "PATCH") p.updated_at = time_text(now());
      // The "pull_request" member is how a client tells a pull request from a plain issue in this
      // answer.
      return reply(200, json{{"number", n}, {"state", p.state}, {"pull_request", json::object()}});
    }
    auto labels_json = [&] {
      json out = json::array();
      for (const auto& l : p.labels) out.push_back({{"name", l}});
      return out;
    };
    // Labels already present are skipped, so adding one twice leaves it in the list once; the
    // answer is the full list.
    if (rest.size() == 3 && rest[2] == "labels" && method == "POST") {
      for (const auto& l : in.value("labels", json::array()))
        if (std::ranges::find(p.labels, l.get<std::string>()) == p.labels.end()) p.labels.push_back(l.get<std::string>());
      return reply(200, labels_json());
    }
    if (rest.size() == 4 && rest[2] == "labels" && method == "DELETE") {
      auto l = std::ranges::find(p.labels, rest[3]);
      if (l == p.labels.end()) return message(404, "Label does not exist");
      p.labels.erase(l);
      return reply(200, labels_json());
    }
    return not_found();
  }

  if (what == "hooks") {
    // A hook as the listing shows it. Its secret is left out, so a client can't read back what it
    // has set.
    auto hook_json = [](const FakeHook& h) {
      return json{{"type", "Repository"},
                  {"id", h.id},
                  {"name", "web"},
                  {"active", h.active},
                  {"events", h.events},
                  {"config", {{"url", h.url}, {"content_type", h.content_type}, {"insecure_ssl", "0"}}},
                  {"last_response", {{"code", nullptr}, {"status", "unused"}, {"message", nullptr}}}};
    };
    // Shared by creating and changing a hook. A field the request leaves out keeps the value the
    // hook has, so a PATCH with just "active" leaves address, secret and events alone, and a new
    // hook keeps its defaults.
    auto apply = [&](FakeHook& h) {
      if (in.contains("active")) h.active = in["active"].get<bool>();
      if (in.contains("events")) h.events = in["events"].get<std::vector<std::string>>();
      const auto& config = in.value("config", json::object());
      h.url = config.value("url", h.url);
      h.secret = config.value("secret", h.secret);
      h.content_type = config.value("content_type", h.content_type);
    };
    if (rest.size() == 1 && method == "GET") {
      const auto [from, to] = page_of(query, r.hooks.size());
      json out = json::array();
      for (size_t i = from; i < to; ++i) out.push_back(hook_json(r.hooks[i]));
      return reply(200, out);
    }
    if (rest.size() == 1 && method == "POST") {
      FakeHook h;
      h.id = r.next_hook++;
      apply(h);
      r.hooks.push_back(h);
      return reply(201, hook_json(h));
    }
    const uint64_t id = number_at(1);
    auto h = std::ranges::find_if(r.hooks, [&](const FakeHook& x) { return x.id == id; });
    if (h == r.hooks.end()) return not_found();
    if (method == "PATCH") {
      apply(*h);
      return reply(200, hook_json(*h));
    }
    if (method == "DELETE") {
      r.hooks.erase(h);
      return Reply{204, "", {}};
    }
    return not_found();
  }

  if (what == "releases") {
    if (rest.size() == 1 && method == "GET") {
      json out = json::array();
      const size_t per_page = query.contains("per_page") ? std::stoull(query.at("per_page")) : 30;
      // Releases are stored oldest first, so going backwards lists the newest first, up to
      // per_page or 30 of them.
      for (auto it = r.releases.rbegin(); it != r.releases.rend() && out.size() < per_page; ++it)
        out.push_back(release_json(repo_name, *it));
      return reply(200, out);
    }
    if (rest.size() == 1 && method == "POST") {
      FakeRelease rel;
      rel.tag = in.value("tag_name", "");
      if (rel.tag.empty()) return message(422, "Validation Failed");
      // One release per tag, drafts included: a second one is refused and the id counter doesn't
      // move.
      if (std::ranges::any_of(r.releases, [&](const FakeRelease& x) { return x.tag == rel.tag; }))
        return reply(422, json{{"message", "Validation Failed"}, {"errors", {{{"code", "already_exists"}}}}});
      rel.id = next_release_id++;
      // Without a target the release points at the current tip of the default branch, and without
      // a name it takes its tag's.
      rel.target = in.value("target_commitish", tip(r, r.settings.default_branch));
      rel.name = in.value("name", rel.tag);
      rel.body = in.value("body", "");
      rel.draft = in.value("draft", false);
      r.releases.push_back(rel);
      return reply(201, release_json(repo_name, rel));
    }
    // Sends the file's bytes and not its JSON description, with a content type that replaces the
    // JSON default. The id is searched over all releases of this repository.
    if (rest.size() == 3 && rest[1] == "assets" && method == "GET") {
      const uint64_t id = number_at(2);
      for (const auto& rel : r.releases)
        for (const auto& a : rel.assets)
          if (a.id == id) return Reply{200, a.content, {{"Content-Type", "application/octet-stream"}}};
      return not_found();
    }
    if (rest.size() == 2 && method == "PATCH") {
      const uint64_t id = number_at(1);
      auto rel = std::ranges::find_if(r.releases, [&](const FakeRelease& x) { return x.id == id; });
      if (rel == r.releases.end()) return not_found();
      if (in.contains("draft")) rel->draft = in["draft"].get<bool>();
      if (in.contains("body")) rel->body = in["body"].get<std::string>();
      if (in.contains("name")) rel->name = in["name"].get<std::string>();
      return reply(200, release_json(repo_name, *rel));
    }
    return not_found();
  }

  if (what == "rules" && rest.size() >= 3 && rest[1] == "branches" && method == "GET") {
    auto it = r.rules.find(joined_from(2));
    return Reply{200, it == r.rules.end() ? "[]" : it->second, {}};
  }
  return not_found();
}

// The network side: it runs the TLS server and turns HTTP requests into calls on the Model. It
// keeps no request state of its own, as reply_to works on locals and on the shared model.
struct Listener {
  TlsTestServer server;

  // A git smart-HTTP request for a repo served by serve_git ("/o/n.git/..."),
  // answered by git's own backend; the token comes as GitHub takes it from
  // git (Basic "x-access-token:<token>") or as a bearer token.
  static std::optional<Reply> git_route(Model& state, const FakeRequest& req) {
    // Credentials that don't fit are to be answered with GitHub's JSON 401, so the kit is handed
    // that answer to use. It returns nothing for a target that is not a git request, and reply_to
    // then keeps its 404.
    const Reply refused = message(401, "Bad credentials");
    auto out = fake_kit::git_route(state, req, "Bearer", fake_kit::GitAnswer{refused.status, refused.headers, refused.body});
    if (!out) return std::nullopt;
    return Reply{out->status, std::move(out->body), std::move(out->headers)};
  }

  // A body of `size` bytes ("[" and then blanks), written a piece at a time
  // so the fake never holds it, with its length said ahead or in chunks;
  // stops when the client hangs up.
  template <class Stream>
  static void stream_body(Stream& stream, unsigned version, const Reply& answer, uint64_t size, bool chunked,
                          Model& state) {
    http::response<http::empty_body> res{http::status(answer.status), version};
    res.set(http::field::server, "fake-github");
    res.set(http::field::content_type, "application/json; charset=utf-8");
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    // Either the length is announced ahead or the body goes in chunks. This lets a test see that a
    // client stops at its limit both when it is told the size and when it isn't.
    if (chunked) res.chunked(true);
    else res.content_length(size);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> head{res};
    beast::error_code ec;
    // Sends the head alone; the body has an empty type here because its bytes are written by hand
    // below.
    http::write_header(stream, head, ec);
    std::string piece(64 * 1024, ' ');
    piece[0] = '[';
    uint64_t left = size;
    while (!ec && left > 0) {
      // The last piece is shortened to what is left: 100000 bytes go out as 65536 and then 34464.
      const size_t n = size_t(std::min<uint64_t>(left, piece.size()));
      if (chunked) asio::write(stream, http::make_chunk(asio::buffer(piece.data(), n)), ec);
      else asio::write(stream, asio::buffer(piece.data(), n), ec);
      const size_t wrote = ec ? 0 : n;
      left -= wrote;
      // Just the first byte of the whole body is "[", so the pieces after the first must be all
      // blanks.
      piece[0] = ' ';
      // The lock is taken for the counter alone and not during the write, so a slow client doesn't
      // block other requests, and the test can read streamed_bytes meanwhile.
      std::lock_guard guard(state.lock);
      state.streamed_out += wrote;
    }
    // The closing chunk goes out when all bytes were written, so a client can tell a complete body
    // from one cut short.
    if (!ec && chunked) asio::write(stream, http::make_chunk_last(), ec);
  }

  void serve(TlsTestServer::Stream& stream, Model& state) {
    TlsTestServer::serve_requests(stream, 64 * 1024 * 1024, [&state](const TlsTestServer::Request& req,
                                                                     TlsTestServer::Stream& out) {
      return reply_to(req, out, state);
    });
  }

  // One request's answer; none when a streamed body ended the connection.
  static std::optional<TlsTestServer::Response> reply_to(const TlsTestServer::Request& req,
                                                         TlsTestServer::Stream& stream, Model& state) {
    std::string target(req.target());
    FakeRequest logged;
    logged.method = std::string(req.method_string());
    // HTTP header names don't depend on letter case; storing them in lower case lets the code
    // below, and the test, look them up by one spelling.
    for (const auto& field : req) logged.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    logged.body = req.body();
    Reply answer;
    std::optional<Reply> git;  // git's own answer, made outside the lock
    uint64_t streamed = 0;     // a body of this many bytes in place of answer.body
    bool chunked = false;
    std::optional<std::pair<std::string, std::string>> held;  // held while this fault stands
    const bool upload = target.starts_with("/api/uploads/");
    if (upload) {
      // The log and the faults use shortened targets: "uploads/repos/..." for uploads, "repos/..."
      // for the API, and the full path for anything else, git included.
      logged.target = "uploads/" + target.substr(13);
    } else if (!target.starts_with("/api/v3/")) {
      logged.target = target;
      // A default for targets outside the API. It stands unless git answers, a fault applies, or
      // the token is missing, which gives 401.
      answer = not_found();
      // A fault set for a git request stands for git's own answer.
      bool faulted = false;
      {
        std::lock_guard guard(state.lock);
        // Looked up before git is asked: a push would already have changed the repository by the
        // time a fault replaced its answer.
        faulted = std::ranges::any_of(state.canned, [&](const Canned& c) {
          return c.method == logged.method && target.starts_with(c.prefix);
        });
      }
      if (!faulted) git = git_route(state, logged);
    } else {
      logged.target = target.substr(8);
    }
    {
      // One lock covers logging, deciding and the model's changes, so requests take effect one
      // after another and each sees the finished work of the one before.
      std::lock_guard guard(state.lock);
      logged.at = std::chrono::steady_clock::now();
      state.log.push_back(logged);
      // The order below matters. A fault comes before the token check, so it answers whatever
      // credentials were sent, and the model doesn't see the request. A git answer is already made
      // and takes no fault from the queue.
      std::optional<Canned> canned = git ? std::nullopt : fake_kit::take_canned(state.canned, logged.method, logged.target);
      if (git) {
        answer = std::move(*git);
      } else if (canned && canned->hang) {
        // Method and prefix are copied, as the entry itself may be removed while this request
        // waits outside the lock.
        held = std::pair{canned->method, canned->prefix};
        answer = message(503, "the fake stopped holding the request");
      } else if (canned) {
        answer = Reply{canned->status, canned->body, canned->headers};
        streamed = canned->streamed;
        chunked = canned->chunked;
      } else if (logged.headers["authorization"] != "Bearer " + state.options.token) {
        answer = message(401, "Bad credentials");
      } else if (upload) {
        try {
          answer = logged.method == "POST" ? state.upload(target.substr(13), logged.body) : not_found();
        } catch (const std::exception& e) {
          answer = message(500, e.what());
        }
      } else if (target.starts_with("/api/v3/")) {
        // Handlers throw on ids that are not numbers and on JSON of the wrong type. Catching it
        // here gives the test a 500 with the reason instead of an exception that leaves the
        // request without an answer.
        try {
          answer = state.handle(logged.method, logged.target, logged.body);
        } catch (const std::exception& e) {
          answer = message(500, e.what());
        }
        if (answer.status / 100 == 2) {
          auto after = std::ranges::find_if(state.afters, [&](const Model::After& a) {
            return a.method == logged.method && logged.target.starts_with(a.prefix);
          });
          if (after != state.afters.end()) {
            // The callback is taken out of the list before it runs, so it fires once. It runs
            // under the lock, after the answer was built: what it changes affects later requests
            // and not this one.
            auto then = std::move(after->then);
            state.afters.erase(after);
            then();
          }
        }
        // As GitHub does, a read carries its answer's ETag, and a read that
        // sends the ETag of what it would be answered is answered 304
        // Not Modified, without a body (its other headers kept).
        if (logged.method == "GET" && answer.status == 200) {
          // The tag is a hash of the body's text, so it stays the same exactly as long as the
          // answer reads the same, and any change in the model that shows in the body changes it.
          // Faults and git answers get no tag.
          const std::string etag = fmt::format("W/\"{:016x}\"", base::fnv1a64(answer.body));
          answer.headers["ETag"] = etag;
          if (auto sent = logged.headers.find("if-none-match"); sent != logged.headers.end() && sent->second == etag) {
            answer.status = 304;
            answer.body.clear();
          }
        }
      }
      // The last log entry is still this request's, because the lock has been held since it was
      // added. A held request is logged with its 503 here, before the wait.
      state.log.back().status = answer.status;
      state.log.back().answered = std::chrono::steady_clock::now();
    }
    // Waits in steps of 10 ms and takes the lock just to look, so other requests and
    // stop_answering can get in. The wait ends when the fault is removed or the fake is being
    // destroyed.
    while (held) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard guard(state.lock);
      const bool stands = std::ranges::any_of(state.canned, [&](const Canned& c) {
        return c.hang && c.method == held->first && c.prefix == held->second;
      });
      if (!stands || state.stopping) held.reset();
    }
    if (streamed) {
      stream_body(stream, req.version(), answer, streamed, chunked, state);
      return std::nullopt;  // the connection ends with the body, however far it got
    }
    TlsTestServer::Response res{http::status(answer.status), req.version()};
    res.set(http::field::server, "fake-github");
    // Git's answers bring their own content type, and a body that is empty, as for 204 and 304,
    // has none.
    if (!git && !answer.body.empty()) res.set(http::field::content_type, "application/json; charset=utf-8");
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = std::move(answer.body);
    return res;
  }

  // The server keeps a reference to the state, so stop must be called before the state goes. The
  // port is known once the server has started, and the addresses the model builds depend on it.
  void start(Model& state) {
    state.port = server.start([this, &state](TlsTestServer::Stream& stream) { serve(stream, state); });
  }

  void stop() { server.stop(); }
};

}  // namespace detail_fake_github

// These give the nested types of the class a body by inheriting the real ones, so the model and
// the server stay in this source file.
struct FakeGitHub::State : detail_fake_github::Model {};
struct FakeGitHub::Server : detail_fake_github::Listener {};

FakeGitHub::FakeGitHub() : FakeGitHub(Options{}) {}

FakeGitHub::FakeGitHub(Options options) : state_(std::make_unique<State>()), server_(std::make_unique<Server>()) {
  // The options go in first: requests read the token and the time from them as soon as the server
  // runs.
  state_->options = std::move(options);
  server_->start(*state_);
}

// Sets the flag, lets go of the lock, then stops the server. A request held by hang_every needs
// the lock to see the flag, so stopping with the lock held would leave it waiting.
FakeGitHub::~FakeGitHub() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  server_->stop();
}

std::string FakeGitHub::api_root() const { return state_->web_root() + "/api/v3"; }
std::string FakeGitHub::web_root() const { return state_->web_root(); }
uint16_t FakeGitHub::port() const { return state_->port; }
const std::string& FakeGitHub::ca_pem() const { return test_certificates().ca_pem; }
const std::string& FakeGitHub::token() const { return state_->options.token; }

void FakeGitHub::add_user(const std::string& login, uint64_t id) {
  std::lock_guard guard(state_->lock);
  state_->users[login] = id;
}

// Replaces just the settings: for a repository that already exists, its branches, pulls and the
// rest stay.
void FakeGitHub::add_repo(const std::string& repo, FakeRepoSettings settings) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].settings = settings;
}

uint64_t FakeGitHub::add_pull(const std::string& repo, FakePull pull) {
  std::lock_guard guard(state_->lock);
  return fake_kit::add_pull(state_->repos[repo], std::move(pull), state_->now());
}

uint64_t FakeGitHub::add_issue(const std::string& repo, FakeIssue issue) {
  std::lock_guard guard(state_->lock);
  return fake_kit::add_issue(state_->repos[repo], std::move(issue), state_->now());
}

void FakeGitHub::add_comment(const std::string& repo, uint64_t number, FakeComment comment) {
  std::lock_guard guard(state_->lock);
  fake_kit::add_comment(state_->repos[repo], number, std::move(comment), state_->now());
}

// Moves the branch without recording any descent from the old tip; a test that needs a
// fast-forward adds it with add_descendant.
void FakeGitHub::set_branch(const std::string& repo, const std::string& branch, const std::string& sha) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].branches[branch] = sha;
}

void FakeGitHub::serve_git(const std::string& repo, const std::string& bare_dir) {
  std::lock_guard guard(state_->lock);
  state_->git_dirs[repo] = bare_dir;
  state_->write_push_guard(repo);
}

// A flag and not a count: calling it twice before a merge still affects one merge.
void FakeGitHub::mangle_next_merge(const std::string& repo) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].mangle_next_merge = true;
}

// Callbacks are kept in the order given, and the first that fits a request is used, one per
// request. The prefix is compared with the target as logged, without "/api/v3/".
void FakeGitHub::after_next(const std::string& method, const std::string& prefix, std::function<void()> then) {
  std::lock_guard guard(state_->lock);
  state_->afters.push_back({method, prefix, std::move(then)});
}

// Fires for the merge of a pull request in a repository given to serve_git; a second call before
// that merge replaces the first.
void FakeGitHub::after_next_merge(const std::string& repo, std::function<void()> then) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].after_next_merge = std::move(then);
}

void FakeGitHub::add_descendant(const std::string& repo, const std::string& sha, const std::string& ancestor) {
  std::lock_guard guard(state_->lock);
  detail_fake_github::Model::descend(state_->repos[repo], sha, ancestor);
}

void FakeGitHub::add_status(const std::string& repo, const std::string& sha, FakeStatus status) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].statuses[sha].push_back(std::move(status));
}

void FakeGitHub::add_history_pull(const std::string& repo, FakeHistoryPull pull) {
  std::lock_guard guard(state_->lock);
  // The number is copied first, so the key is not read from a pull that is being moved away. A
  // pull with the same number is replaced.
  const uint64_t n = pull.number;
  state_->repos[repo].history.pulls[n] = std::move(pull);
}

void FakeGitHub::add_history_check(const std::string& repo, FakeHistoryCheck check) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].history.checks.push_back(std::move(check));
}

void FakeGitHub::add_check_run(const std::string& repo, const std::string& sha, FakeCheckRun run) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].runs[sha].push_back(std::move(run));
}

void FakeGitHub::add_review(const std::string& repo, uint64_t number, FakeReview review) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].reviews[number].push_back(std::move(review));
}

void FakeGitHub::add_hook(const std::string& repo, FakeHook hook) {
  std::lock_guard guard(state_->lock);
  fake_kit::add_hook(state_->repos[repo], std::move(hook));
}

// "branch" is the base being merged into and "source" the head, spelled as the client will send
// it.
void FakeGitHub::set_merge_conflict(const std::string& repo, const std::string& branch, const std::string& source) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].conflicts.insert({branch, source});
}

// The text is kept even when it is not valid JSON: the "rules" route sends it as it is, while
// merges and the push guard treat it as no rules. The guard is rewritten here so that a repository
// already served follows the new rules.
void FakeGitHub::set_branch_rules(const std::string& repo, const std::string& branch, const std::string& rules_json) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].rules[branch] = rules_json;
  state_->write_push_guard(repo);
}

uint64_t FakeGitHub::add_release(const std::string& repo, FakeRelease release) {
  std::lock_guard guard(state_->lock);
  return fake_kit::add_release(state_->repos[repo], std::move(release), state_->next_release_id, state_->next_asset_id);
}

// Like the other readers below, this looks the repository up without creating it, so asking for an
// unknown name leaves the model unchanged.
std::vector<FakeRelease> FakeGitHub::releases(const std::string& repo) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::releases_of(fake_kit::find_repo(state_->repos, repo));
}

void FakeGitHub::set_file(const std::string& repo, const std::string& branch, const std::string& path,
                          const std::string& content) {
  std::lock_guard guard(state_->lock);
  fake_kit::set_file(state_->repos[repo], repo, branch, path, content);
}

std::optional<FakeFile> FakeGitHub::file(const std::string& repo, const std::string& branch,
                                         const std::string& path) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::file_of(fake_kit::find_repo(state_->repos, repo), branch, path);
}

std::optional<std::string> FakeGitHub::branch(const std::string& repo, const std::string& branch) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::branch_of(fake_kit::find_repo(state_->repos, repo), branch);
}

std::optional<FakePull> FakeGitHub::pull(const std::string& repo, uint64_t number) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::pull_of(fake_kit::find_repo(state_->repos, repo), number);
}

// Gives every status posted to the commit, oldest first, replaced ones included, where the REST
// answer shows the latest per context.
std::vector<FakeStatus> FakeGitHub::statuses(const std::string& repo, const std::string& sha) const {
  std::lock_guard guard(state_->lock);
  auto r = state_->repos.find(repo);
  if (r == state_->repos.end()) return {};
  auto it = r->second.statuses.find(sha);
  return it == r->second.statuses.end() ? std::vector<FakeStatus>{} : it->second;
}

std::vector<std::string> FakeGitHub::comments(const std::string& repo, uint64_t number) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::comments_of(fake_kit::find_repo(state_->repos, repo), number);
}

std::optional<FakeIssue> FakeGitHub::issue(const std::string& repo, uint64_t number) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::issue_of(fake_kit::find_repo(state_->repos, repo), number);
}

std::vector<FakeHook> FakeGitHub::hooks(const std::string& repo) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::hooks_of(fake_kit::find_repo(state_->repos, repo));
}

// Returns a copy, so the test can walk through it while further requests are being logged.
std::vector<FakeRequest> FakeGitHub::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->log;
}

size_t FakeGitHub::count(const std::string& method, const std::string& prefix) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::count_requests(state_->log, method, prefix);
}

void FakeGitHub::clear_requests() {
  std::lock_guard guard(state_->lock);
  state_->log.clear();
}

// The true marks an answer that stands for every matching request, where answer_next passes false
// for one used once; the 0 and false after it say that the body is not streamed.
void FakeGitHub::answer_every(const std::string& method, const std::string& prefix, int status, std::string body,
                              std::map<std::string, std::string> headers) {
  std::lock_guard guard(state_->lock);
  state_->canned.push_back(
      fake_kit::Canned{method, prefix, status, std::move(body), std::move(headers), true, 0, false});
}

// Requests that match are held in reply_to until stop_answering is called with this method and
// prefix, or the fake is destroyed, and then get 503.
void FakeGitHub::hang_every(const std::string& method, const std::string& prefix) {
  std::lock_guard guard(state_->lock);
  fake_kit::Canned c{method, prefix, 503, {}, {}, true, 0, false};
  c.hang = true;
  state_->canned.push_back(std::move(c));
}

void FakeGitHub::stop_answering(const std::string& method, const std::string& prefix) {
  std::lock_guard guard(state_->lock);
  fake_kit::stop_canned(state_->canned, method, prefix);
}

// A size of 0 means "not streamed" to reply_to, so it gives an ordinary answer with an empty body.
// A streamed answer ends its connection.
void FakeGitHub::answer_next_streamed(const std::string& method, const std::string& prefix, int status,
                                      uint64_t size, bool chunked) {
  std::lock_guard guard(state_->lock);
  state_->canned.push_back(fake_kit::Canned{method, prefix, status, {}, {}, false, size, chunked});
}

// Counts over all streamed answers since the fake was made, so a test that streams more than once
// compares the difference.
uint64_t FakeGitHub::streamed_bytes() const {
  std::lock_guard guard(state_->lock);
  return state_->streamed_out;
}

void FakeGitHub::answer_next(const std::string& method, const std::string& prefix, int status, std::string body,
                             std::map<std::string, std::string> headers) {
  std::lock_guard guard(state_->lock);
  state_->canned.push_back(fake_kit::Canned{method, prefix, status, std::move(body), std::move(headers), false, 0, false});
}

}  // namespace halvorix::testing
