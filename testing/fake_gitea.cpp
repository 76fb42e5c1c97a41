/*
 * Plays a Gitea forge over HTTPS for tests, with repositories, pull requests, issues, releases and
 * hooks held in memory. A request enters at Listener::reply_to, which tries git's own protocol
 * first, then a canned answer, then a release download, and last the token check and
 * Model::handle, which passes it down to the handler of its resource. The FakeGitea methods at the
 * end set up and read the same Model, so both sides share one mutex. Model's methods do not lock:
 * their callers do. Git requests are the exception in reply_to, since their route takes the mutex
 * itself and must run before reply_to does. Repositories given a bare directory get their merges
 * from real git, the others get made-up commit names and a recorded ancestry.
 */
#include "testing/fake_gitea.hpp"

#include <openssl/hmac.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "testing/fake_forge_kit.hpp"
#include "testing/git_repo.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_test_server.hpp"

namespace halvorix::testing {

namespace detail_fake_gitea {

namespace http = boost::beast::http;
using json = nlohmann::json;
using fake_kit::time_text;

// One repository as this fake keeps it: the core shared with the other fake, plus statuses,
// protections, labels and the switches that only the handlers here read.
struct Repo : fake_kit::RepoCore {
  // Keyed by commit name. New ones are appended, and statuses_of relies on that order to tell
  // which is the latest of a context.
  std::map<std::string, std::vector<std::pair<uint64_t, FakeStatus>>> statuses;  // with their ids, oldest first
  // Kept as the raw JSON text a test gave, handed back unchanged by the API and parsed anew at
  // each use. Text that is not a JSON array protects no branch.
  std::string protections = "[]";
  // Numbers of the pull requests whose "update" is to be answered with a merge conflict.
  std::set<uint64_t> update_conflicts;
  // How many commit names new_sha has made for this repository, which keeps the names apart.
  uint64_t commits = 0;
  // Ids are handed out at the first mention of a name and entries are not erased here, so size() +
  // 1 is a free id.
  std::map<std::string, uint64_t> label_ids;
};

// What a handler gives back, before it becomes an HTTP response. reply_to adds the JSON content
// type when there is a body and `headers` names no type.
struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

Reply reply(int status, const json& body) { return Reply{status, body.dump(), {}}; }
Reply message(int status, std::string_view text) { return reply(status, json{{"message", text}, {"url", ""}}); }
Reply not_found() { return message(404, "Not Found"); }

// HMAC-SHA256 of `data` in lower-case hex, 64 digits long, as the signature header of a delivery
// carries it.
std::string hmac_hex(std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL has; `n` then tells how many bytes were really written,
  // 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  std::string hex;
  // Two digits a byte with the leading zero kept, so 0x0a gives "0a" and the length stays fixed.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// The page of a listing a query asks for: "limit" (at most 50) and "page".
std::pair<size_t, size_t> page_of(const std::map<std::string, std::string>& query, size_t total, size_t fallback = 30) {
  // Gives the half-open range [from, to) of the listing. With 45 entries and no limit named, page
  // 2 is [30, 45) and page 3 is [45, 45), which is empty. A limit of 0 becomes 1, one of 200
  // becomes 50, and page 0 is read as page 1. A value that is no number throws out of stoul, which
  // reply_to turns into a 500.
  size_t limit = fallback, page = 1;
  if (auto it = query.find("limit"); it != query.end()) limit = std::clamp<size_t>(std::stoul(it->second), 1, 50);
  if (auto it = query.find("page"); it != query.end()) page = std::max<size_t>(std::stoul(it->second), 1);
  // Held to `total` at both ends, so a page past the end yields an empty range and not an index
  // outside the list.
  const size_t from = std::min(total, (page - 1) * limit);
  return {from, std::min(total, from + limit)};
}

// GitHub's review words in Gitea's.
json review_json(size_t id, const FakeReview& v) {
  // The state is copied because three of the words are replaced below; others, such as "APPROVED",
  // pass through as they are.
  std::string state = v.state;
  bool dismissed = false;
  if (state == "CHANGES_REQUESTED") state = "REQUEST_CHANGES";
  else if (state == "COMMENTED") state = "COMMENT";
  else if (state == "DISMISSED") {
    // A dismissed review is shown as an approval with the flag set, so a client that looks at the
    // state alone would still count it.
    state = "APPROVED";
    dismissed = true;
  }
  // `id` is the review's place in its list, from 1, and the reviewer's user id is made from it:
  // review 3 gets user 1003. A bot's is negative instead.
  return json{{"id", id},
              {"user", {{"login", v.login}, {"id", v.bot ? -2 : int64_t(1000 + id)}}},
              {"state", state},
              {"commit_id", v.commit_id},
              {"dismissed", dismissed},
              {"official", true}};
}

// The events a hook is kept with, as Gitea lists them, from the events it
// was made with: "issues" and "pull_request" stand for each of their kinds
// too ("issues_only" and "pull_request_only" for themselves alone), and
// "pull_request_review" for the review kinds. None given: "push".
std::vector<std::string> listed_events(const std::vector<std::string>& given) {
  // One row for each listed event, with the words that turn it on.
  struct Kind {
    const char* listed;
    const char* word;    // the word that turns it on alone
    const char* family;  // the word that turns on its whole family, if any
  };
  // The order of the rows is the order of the result, whatever order the words were given in.
  static constexpr Kind kinds[] = {
      {"create", "create", nullptr},
      {"delete", "delete", nullptr},
      {"fork", "fork", nullptr},
      {"push", "push", nullptr},
      {"issues", "issues_only", "issues"},
      {"issue_assign", "issue_assign", "issues"},
      {"issue_label", "issue_label", "issues"},
      {"issue_milestone", "issue_milestone", "issues"},
      {"issue_comment", "issue_comment", "issues"},
      {"pull_request", "pull_request_only", "pull_request"},
      {"pull_request_assign", "pull_request_assign", "pull_request"},
      {"pull_request_label", "pull_request_label", "pull_request"},
      {"pull_request_milestone", "pull_request_milestone", "pull_request"},
      {"pull_request_comment", "pull_request_comment", "pull_request"},
      {"pull_request_review_approved", "pull_request_review", "pull_request"},
      {"pull_request_review_rejected", "pull_request_review", "pull_request"},
      {"pull_request_review_comment", "pull_request_review", "pull_request"},
      {"pull_request_sync", "pull_request_sync", "pull_request"},
      {"pull_request_review_request", "pull_request_review_request", "pull_request"},
      {"wiki", "wiki", nullptr},
      {"repository", "repository", nullptr},
      {"release", "release", nullptr},
  };
  // An empty list is replaced before the lookup, so a hook made without events ends up with
  // "push".
  const std::vector<std::string> words = given.empty() ? std::vector<std::string>{"push"} : given;
  // The null check lets kinds without a family be asked about in the same way; for them the second
  // question is simply false.
  auto has = [&](const char* w) { return w && std::ranges::find(words, std::string(w)) != words.end(); };
  std::vector<std::string> out;
  // Going through the table and not through the words lists a kind once even when both its own
  // word and its family's are given, and drops words the table does not know. Apply this once to a
  // list: "issues_only" gives "issues", and "issues" given again would give all five issue kinds.
  for (const Kind& k : kinds)
    if (has(k.word) || has(k.family)) out.emplace_back(k.listed);
  return out;
}

// The whole state of the forge and the answers of its API. `lock` is a plain mutex that none of
// the methods takes: callers hold it while they use the repositories, the log, the canned answers
// or the counters, and locking it again from inside would deadlock.
struct Model {
  FakeGitea::Options options;
  // Filled in by Listener::start once the server has its port; addresses built by root() before
  // that would name port 0.
  uint16_t port = 0;
  uint64_t next_status_id = 1;
  // Counts over the whole fake, not per repository as pull request and issue numbers do.
  // FakeGitea::add_release draws on the same counters as the API, so ids made either way do not
  // meet.
  uint64_t next_release_id = 2001;
  uint64_t next_asset_id = 7001;
  uint64_t next_delivery = 1;
  mutable std::mutex lock;
  std::map<std::string, Repo> repos;
  std::vector<FakeRequest> log;
  // Answers queued by tests. They are looked at before the token check and before the handlers,
  // but not for git requests.
  std::deque<fake_kit::Canned> canned;
  // Repository name to bare directory. An entry here makes merges and ancestry questions go to git
  // instead of the model.
  std::map<std::string, std::string> git_dirs;
  // Logins known to "users/{login}", put there by add_user. The token's own user is answered from
  // the options and need not be here.
  std::map<std::string, uint64_t> users;

  // A time set in the options stands still, which makes the texts made from it predictable; 0
  // means the real clock.
  uint64_t now() const { return options.now ? options.now : uint64_t(::time(nullptr)); }
  std::string root() const { return fmt::format("https://127.0.0.1:{}", port); }

  // Null for an unknown name. Indexing `repos` would create the repository instead, which suits
  // the setup methods but would turn a 404 into an empty repository here.
  Repo* repo(const std::string& name) {
    auto it = repos.find(name);
    return it == repos.end() ? nullptr : &it->second;
  }

  // The empty string stands for a branch that does not exist, so callers test for it before they
  // record ancestry.
  static std::string tip(const Repo& r, const std::string& branch) {
    auto it = r.branches.find(branch);
    return it == r.branches.end() ? std::string() : it->second;
  }
  static void descend(Repo& r, const std::string& sha, const std::string& ancestor) {
    fake_kit::descend(r, sha, ancestor);
  }
  // A made-up commit name of 16 + 16 + 8 = 40 hex digits, the length of a SHA-1 name. The
  // repository's name feeds the hash and its counter ends the text, so the third commit made ends
  // in "00000003" and differs from the two before it.
  std::string new_sha(const std::string& repo_name, Repo& r) {
    ++r.commits;
    const size_t h = std::hash<std::string>{}("gitea " + repo_name);
    return fmt::format("{:016x}{:016x}{:08x}", uint64_t(h), uint64_t(h * 17 + r.commits), uint32_t(r.commits));
  }
  // A head set on the pull request wins over the tip of its branch. Left empty, the head follows
  // the branch as it moves.
  static std::string head_of(const Repo& r, const FakePull& p) { return p.head_sha.empty() ? tip(r, p.head) : p.head_sha; }

  // emplace leaves an existing entry alone, so a label keeps its id; a new one gets the next
  // number, the first being 1.
  uint64_t label_id(Repo& r, const std::string& name) {
    auto [it, made] = r.label_ids.emplace(name, r.label_ids.size() + 1);
    return it->second;
  }
  // Takes the repository as mutable because showing a label for the first time gives it an id.
  json labels_json(Repo& r, const std::vector<std::string>& names) {
    json out = json::array();
    for (const auto& l : names) out.push_back({{"id", label_id(r, l)}, {"name", l}, {"color", "00aabb"}});
    return out;
  }

  json user_json(const std::string& login, uint64_t id) const { return json{{"id", id}, {"login", login}, {"username", login}}; }

  json pull_json(const std::string& repo_name, Repo& r, const FakePull& p) {
    // Split at the first slash. A pull request from a fork names its head repository by putting
    // "fork-of-" before the owner: for "o/n" that is "fork-of-o/n".
    const std::string owner = repo_name.substr(0, repo_name.find('/'));
    const std::string name = repo_name.substr(repo_name.find('/') + 1);
    // The id differs from the number on purpose of telling them apart: pull request 7 has id
    // 100007, and an issue 7 would have 200007. A draft shows through its title, "WIP: " being put
    // before it unless it begins with "WIP:" already. Commit names left empty are read from the
    // branches at the time of the answer. "mergeable" is true whatever the model holds.
    return json{{"id", 100000 + p.number},
                {"number", p.number},
                {"html_url", fmt::format("{}/{}/pulls/{}", root(), repo_name, p.number)},
                {"state", p.state},
                {"title", p.draft && !p.title.starts_with("WIP:") ? "WIP: " + p.title : p.title},
                {"body", p.body},
                {"user", user_json(p.author, p.author_id)},
                {"labels", labels_json(r, p.labels)},
                {"head",
                 {{"ref", p.head},
                  {"label", p.head},
                  {"sha", head_of(r, p)},
                  {"repo", {{"full_name", p.cross_repo ? "fork-of-" + owner + "/" + name : repo_name}}}}},
                {"base",
                 {{"ref", p.base},
                  {"label", p.base},
                  {"sha", p.base_sha.empty() ? tip(r, p.base) : p.base_sha},
                  {"repo", {{"full_name", repo_name}}}}},
                {"merged", p.merged},
                {"merged_at", p.merged_at.empty() ? json() : json(p.merged_at)},
                {"merge_commit_sha", p.merged_commit.empty() ? json() : json(p.merged_commit)},
                {"mergeable", true},
                {"updated_at", p.updated_at},
                {"created_at", p.updated_at}};
  }

  json status_json(uint64_t id, const FakeStatus& s) const {
    // Gitea's name for the field is "status", where the model says state. A missing target address
    // becomes an empty string, and the time is that of the answer.
    return json{{"id", id},
                {"status", s.state},
                {"context", s.context},
                {"description", s.description},
                {"target_url", s.target_url.value_or(std::string())},
                {"created_at", time_text(now())}};
  }

  // The statuses of a commit, newest first; the latest of each context only
  // when `latest`.
  std::vector<std::pair<uint64_t, FakeStatus>> statuses_of(const Repo& r, const std::string& sha, bool latest) const {
    std::vector<std::pair<uint64_t, FakeStatus>> out;
    auto it = r.statuses.find(sha);
    // A commit without statuses, or one the fake has not heard of, gives an empty list and not an
    // error.
    if (it == r.statuses.end()) return out;
    std::set<std::string> seen;
    // Walks from the newest back, so the first status met of a context is its latest and insert()
    // refuses the older ones. After "pending" and then "success" for "ci", `latest` keeps just the
    // success.
    for (auto s = it->second.rbegin(); s != it->second.rend(); ++s)
      if (!latest || seen.insert(s->second.context).second) out.push_back(*s);
    return out;
  }

  // The protection that governs a branch: the one named by it, else the
  // first pattern "*" or "**" (the fake knows no other patterns).
  json protection_of(const Repo& r, const std::string& branch) const {
    // Parsed without exceptions: bad text gives a discarded value, which is no array and so means
    // no protection.
    const json all = json::parse(r.protections, nullptr, false);
    if (!all.is_array()) return json();
    // Exact names get a pass of their own, so a rule for "main" wins over a "*" that stands before
    // it in the array.
    for (const json& p : all)
      if (p.value("rule_name", p.value("branch_name", "")) == branch) return p;
    for (const json& p : all) {
      const std::string name = p.value("rule_name", p.value("branch_name", ""));
      // "*" does not reach over a slash: it governs "main" but not "release/1", which needs "**"
      // or a rule by its full name.
      if (name == "**" || (name == "*" && branch.find('/') == std::string::npos)) return p;
    }
    // Null, which callers tell from a rule by is_object().
    return json();
  }

  // The reason a protected base refuses the merge, or none when it may go ahead. Approvals are
  // checked first, so a pull request that lacks both approvals and green checks is told about the
  // approvals.
  std::optional<std::string> merge_refusal(Repo& r, const FakePull& p, const std::string& head_sha) const {
    const json prot = protection_of(r, p.base);
    if (!prot.is_object()) return std::nullopt;
    // A rule without this field wants no approvals, which skips the count.
    const uint64_t wanted = prot.value("required_approvals", uint64_t(0));
    if (wanted > 0) {
      uint64_t approved = 0;
      // Looked up with find so that asking does not create an empty review list. Dismissed reviews
      // carry another state in the model and do not count, though review_json shows them as
      // approved.
      if (auto it = r.reviews.find(p.number); it != r.reviews.end())
        for (const auto& v : it->second)
          if (v.state == "APPROVED") ++approved;
      if (approved < wanted) return "Does not have enough approvals";
    }
    if (prot.value("enable_status_check", false)) {
      // Judged by the latest status of each context on the head commit: an old success followed by
      // a failure does not pass, nor does a success on an earlier head.
      const auto latest = statuses_of(r, head_sha, true);
      for (const json& ctx : prot.value("status_check_contexts", json::array())) {
        // A required context that has no status at all fails here too, since nothing matches it.
        const bool green = std::ranges::any_of(latest, [&](const auto& s) {
          return s.second.context == ctx.get<std::string>() && s.second.state == "success";
        });
        if (!green) return "Not all required status checks successful";
      }
    }
    return std::nullopt;
  }

  // The pre-receive hook of a served repo: pushes to a branch whose
  // protection closes pushing are refused with the forge's words.
  void write_push_guard(const std::string& repo_name) {
    // Does nothing until both the bare directory and the repository are known. serve_git and
    // set_branch_protections each call it, so the hook follows whichever of the two comes last.
    auto dir = git_dirs.find(repo_name);
    auto r = repos.find(repo_name);
    if (dir == git_dirs.end() || r == repos.end()) return;
    std::string cases;
    const json all = json::parse(r->second.protections, nullptr, false);
    if (all.is_array())
      for (const json& p : all) {
        const std::string name = p.value("rule_name", p.value("branch_name", ""));
        // A rule that does not mention "enable_push" closes pushing; it must say true to be left
        // out of the hook.
        if (name.empty() || p.value("enable_push", false)) continue;
        // One arm of the shell's case for each closed branch. In a case pattern "*" also matches
        // slashes, so a single "*" serves for "**". The words go to stderr, which git passes on to
        // the pushing client, and exit 1 from a pre-receive hook refuses the whole push, the other
        // branches in it included.
        cases += fmt::format("  refs/heads/{0}) echo 'Gitea: Not allowed to push to protected branch {0}' >&2; exit 1;;\n",
                             name == "**" ? "*" : name);
      }
    const std::filesystem::path hook = std::filesystem::path(dir->second) / "hooks" / "pre-receive";
    std::filesystem::create_directories(hook.parent_path());
    // Written over from the start, so branches opened since the last call lose their arm. With no
    // arms the loop just reads the refs and the hook exits 0.
    std::ofstream out(hook, std::ios::trunc);
    out << "#!/bin/sh\nwhile read old new ref; do\n  case \"$ref\" in\n" << cases << "  esac\ndone\nexit 0\n";
    // Closed by hand so that the script is completely on disk before it is made executable.
    out.close();
    // git passes over a hook that is not executable, and the guard would then refuse nothing.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  }

  json asset_json(const std::string& repo_name, const FakeRelease& rel, const FakeAsset& a) const {
    // Tag and name are encoded so that a slash in either stays inside its path segment: the tag
    // "v1/rc" becomes "v1%2Frc". download() counts the segments first and decodes afterwards.
    return json{{"id", a.id},
                {"name", a.name},
                {"size", a.content.size()},
                {"browser_download_url", fmt::format("{}/{}/releases/download/{}/{}", root(), repo_name,
                                                     fake_kit::percent_encode(rel.tag), fake_kit::percent_encode(a.name))}};
  }
  json release_json(const std::string& repo_name, const FakeRelease& rel) const {
    json assets = json::array();
    for (const auto& a : rel.assets) assets.push_back(asset_json(repo_name, rel, a));
    return json{{"id", rel.id},        {"tag_name", rel.tag}, {"target_commitish", rel.target},
                {"name", rel.name},    {"body", rel.body},    {"draft", rel.draft},
                {"prerelease", false}, {"assets", assets}};
  }

  json issue_json(const std::string& repo_name, Repo& r, const FakeIssue& i) {
    // The null "pull_request" marks a plain issue; pull requests in the same listing carry an
    // object there.
    json out = {{"id", 200000 + i.number},
                {"number", i.number},
                {"html_url", fmt::format("{}/{}/issues/{}", root(), repo_name, i.number)},
                {"title", i.title},
                {"body", i.body},
                {"state", i.state},
                {"labels", labels_json(r, i.labels)},
                {"pull_request", nullptr}};
    // An issue without an author or a time leaves the field out altogether instead of giving null.
    if (i.author) out["user"] = user_json(*i.author, 1);
    if (i.created_at) out["created_at"] = *i.created_at;
    return out;
  }

  // The state of a linked issue: its own when the fake holds it, else open.
  std::string link_state(const FakeIssueLink& link) {
    Repo* r = repo(link.repo);
    if (!r) return "open";
    auto it = r->issues.find(link.number);
    return it == r->issues.end() ? std::string("open") : it->second.state;
  }

  // Whether `commit` is one the base branch holds, as git (in a served repo)
  // or the model knows it.
  bool base_holds(const std::string& repo_name, const Repo& r, const std::string& base, const std::string& commit) const {
    // In a served repository git is asked about its own branch, since the model may not know the
    // ancestry of commits made with git. The command succeeds when `commit` is the branch's tip or
    // lies behind it.
    if (auto served = git_dirs.find(repo_name); served != git_dirs.end())
      return run_git_in(served->second, {"merge-base", "--is-ancestor", commit, "refs/heads/" + base}).ok();
    // Without git, the recorded ancestry decides. A base that does not exist holds nothing.
    const std::string at = tip(r, base);
    return !at.empty() && (at == commit || fake_kit::descends(r, at, commit));
  }
  // Records the merge on the pull request alone. Moving the base branch is up to the caller, which
  // for a merge made by hand has nothing to move.
  void mark_merged(FakePull& p, const std::string& commit) {
    p.state = "closed";
    p.merged = true;
    p.merged_commit = commit;
    p.merged_at = p.updated_at = time_text(now());
  }
  // After a push to a served repo that autodetects manual merges: each open
  // pull request whose head its base now holds is merged, by the base's tip.
  void detect_manual_merges(const std::string& repo_name) {
    // Called after a push, once the model's branches have followed it, with the lock held.
    Repo* r = repo(repo_name);
    if (!r || !r->settings.autodetect_manual_merge) return;
    for (auto& [n, p] : r->pulls) {
      if (p.state != "open") continue;
      const std::string head = head_of(*r, p), base_tip = tip(*r, p.base);
      // Both names must be known: an empty head or base would put a meaningless question to git.
      if (!head.empty() && !base_tip.empty() && base_holds(repo_name, *r, p.base, head)) mark_merged(p, base_tip);
    }
  }

  // `target` comes without its "/api/v1/" beginning, and the caller has already checked the token.
  Reply handle(const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers);
  // `rest` is what follows owner and name, with the resource's own word still in front: for
  // "repos/o/n/pulls/7/merge" it is "pulls", "7", "merge". The handlers below get it unchanged, so
  // a number is found at rest[1].
  Reply handle_repo(const std::string& method, const std::string& repo_name, Repo& r,
                    const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                    const json& in, const std::string& raw, const std::map<std::string, std::string>& headers);
  Reply pulls(const std::string& method, const std::string& repo_name, Repo& r, const std::vector<std::string>& rest,
              const std::map<std::string, std::string>& query, const json& in);
  Reply issues(const std::string& method, const std::string& repo_name, Repo& r, const std::vector<std::string>& rest,
               const std::map<std::string, std::string>& query, const json& in);
  // Takes the raw body as well, because an uploaded file arrives as a multipart form that is not
  // parsed into `in`.
  Reply releases(const std::string& method, const std::string& repo_name, Repo& r,
                 const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                 const json& in, const std::string& raw, const std::map<std::string, std::string>& headers);
  Reply contents(const std::string& method, const std::string& repo_name, Repo& r, const std::string& path,
                 const std::map<std::string, std::string>& query, const json& in);
  // A release file by its download address ("/{o}/{n}/releases/download/{tag}/{name}").
  std::optional<Reply> download(const std::string& target);
};

Reply Model::handle(const std::string& method, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers) {
  const fake_kit::Target t = fake_kit::read_target(target);
  json in;
  // Uploads of release files are not JSON and must get past the parser, or each would be refused
  // with 422. Their bytes reach releases() through the raw body.
  const bool multipart = method == "POST" && t.path.find("/assets") != std::string::npos;
  if (!body.empty() && !multipart) {
    in = json::parse(body, nullptr, false);
    // Malformed JSON is refused here. An empty body leaves `in` null, on which contains() is false
    // but value() throws, and reply_to answers that with 500.
    if (in.is_discarded()) return message(422, "invalid JSON");
  }
  const auto& segs = t.segments;
  if (segs.size() == 1 && segs[0] == "user" && method == "GET") return reply(200, user_json(options.login, options.login_id));
  if (segs.size() == 2 && segs[0] == "users" && method == "GET") {
    auto it = users.find(segs[1]);
    if (it == users.end()) return not_found();
    return reply(200, user_json(it->first, it->second));
  }
  // At least "repos", an owner and a name are needed before the segments are indexed below.
  if (segs.size() < 3 || segs[0] != "repos") return not_found();
  const std::string repo_name = segs[1] + "/" + segs[2];
  Repo* r = repo(repo_name);
  if (!r) return not_found();
  return handle_repo(method, repo_name, *r, std::vector<std::string>(segs.begin() + 3, segs.end()), t.query, in, body,
                     headers);
}

Reply Model::pulls(const std::string& method, const std::string& repo_name, Repo& r,
                   const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                   const json& in) {
  if (rest.size() == 1 && method == "GET") {
    // Without a state the listing holds open pull requests; "all" lifts the filter.
    const std::string state = query.contains("state") ? query.at("state") : "open";
    std::vector<const FakePull*> found;
    for (const auto& [n, p] : r.pulls)
      if (state == "all" || p.state == state) found.push_back(&p);
    // The map runs by rising number, so turning it round puts the highest number first.
    std::ranges::reverse(found);  // newest first
    // The times are texts of one fixed form, which sort as the times themselves do. The sort is
    // stable, so pull requests updated in the same second stay highest number first.
    if (query.contains("sort") && query.at("sort") == "recentupdate")
      std::ranges::stable_sort(found, [](auto* a, auto* b) { return a->updated_at > b->updated_at; });
    else if (query.contains("sort") && query.at("sort") == "oldest")
      std::ranges::reverse(found);
    const auto [from, to] = page_of(query, found.size());
    json out = json::array();
    for (size_t i = from; i < to; ++i) out.push_back(pull_json(repo_name, r, *found[i]));
    return reply(200, out);
  }
  if (rest.size() == 1 && method == "POST") {
    const std::string head = in.value("head", ""), base = in.value("base", "");
    // Both branches are looked up in this repository's model, so one that exists just in a bare
    // directory is refused.
    if (!r.branches.contains(head) || !r.branches.contains(base)) return message(422, "branch does not exist");
    FakePull p;
    // Pull requests and issues draw on one counter: after issue 4 the next pull request is 5. That
    // is what lets the issues handler find either by number.
    p.number = r.next_number++;
    p.title = in.value("title", "");
    p.body = in.value("body", "");
    p.head = head;
    p.base = base;
    // The author is the user the token belongs to, the one "user" answers with.
    p.author = options.login;
    p.author_id = options.login_id;
    p.updated_at = time_text(now());
    r.pulls[p.number] = p;
    return reply(201, pull_json(repo_name, r, p));
  }
  const uint64_t n = std::stoull(rest[1]);
  auto it = r.pulls.find(n);
  if (it == r.pulls.end()) return not_found();
  FakePull& p = it->second;
  if (rest.size() == 2 && method == "GET") return reply(200, pull_json(repo_name, r, p));
  if (rest.size() == 2 && method == "PATCH") {
    // Fields the request leaves out keep their value. A new base is taken as given, without a look
    // at whether the branch exists.
    if (in.contains("base")) p.base = in["base"].get<std::string>();
    if (in.contains("title")) p.title = in["title"].get<std::string>();
    if (in.contains("body")) p.body = in["body"].get<std::string>();
    if (in.contains("state")) p.state = in["state"].get<std::string>();
    p.updated_at = time_text(now());
    return reply(201, pull_json(repo_name, r, p));
  }
  if (rest.size() == 3 && rest[2] == "merge" && method == "POST") {
    if (p.state != "open") return message(405, "The pull request is closed");
    // Records a merge that was made outside the forge: the commit must already be on the base, no
    // branch moves, and the settings of the other merge styles and the protections are not
    // consulted.
    if (in.value("Do", "") == "manually-merged") {
      if (!r.settings.allow_manual_merge) return message(405, "merge style manually-merged is not allowed");
      // The key is checked first because indexing a const object by a missing key is undefined. A
      // missing id or one that is no string becomes empty and fails the length check below.
      const json& given = in.contains("MergeCommitID") ? in["MergeCommitID"] : json();
      const std::string commit = given.is_string() ? given.get<std::string>() : "";
      // Wants the full 40 digits, so an abbreviated name is refused before git could resolve it.
      if (commit.size() != 40 || !base_holds(repo_name, r, p.base, commit)) return message(409, "Wrong commit ID");
      mark_merged(p, commit);
      return Reply{200, "", {}};
    }
    const std::string head_sha = head_of(r, p);
    // The caller may say which head it looked at. If the head has moved since, the merge is
    // refused so that commits it has not seen do not go in.
    if (in.contains("head_commit_id") && in["head_commit_id"].get<std::string>() != head_sha)
      return message(409, "head out of date");
    const std::string how = in.value("Do", "merge");
    const auto& s = r.settings;
    // A style the repository has turned off is refused before the protections are looked at, so
    // this message comes first when both would refuse.
    if ((how == "merge" && !s.allow_merge_commit) || (how == "squash" && !s.allow_squash_merge) ||
        (how == "rebase" && !s.allow_rebase_merge) || (how == "fast-forward-only" && !s.allow_fast_forward_only))
      return message(405, fmt::format("merge style {} is not allowed", how));
    if (auto refusal = merge_refusal(r, p, head_sha)) return message(405, *refusal);
    std::string made;
    // A served repository is merged by git, and the commit it makes becomes the model's new tip
    // too. The base tip is read from the bare repository as well, not from the model.
    if (auto served = git_dirs.find(repo_name); served != git_dirs.end()) {
      GitRun base_run = run_git_in(served->second, {"rev-parse", "--verify", "-q", "refs/heads/" + p.base});
      const std::string base_tip = base_run.out.substr(0, base_run.out.find('\n'));
      if (!base_run.ok() || base_tip.empty()) return message(422, "base does not exist");
      fake_kit::GitMerge merged =
          fake_kit::git_merge(served->second, p, base_tip, head_sha, how, false, now(), {"Gitea", "noreply@gitea.test"});
      // Returns before the model is touched, so a refused merge leaves the pull request open and
      // the branches where they were.
      if (!merged.tip) return message(merged.status, merged.refusal);
      made = *merged.tip;
      descend(r, made, base_tip);
    } else {
      // A fast-forward takes the head commit itself as the new tip; the other styles make a new
      // name.
      made = how == "fast-forward-only" ? head_sha : new_sha(repo_name, r);
      // The old tip is read before the branch moves. It can equal the new one when the base is
      // already at the head, and a commit must not be recorded as its own ancestor.
      if (const std::string old = tip(r, p.base); !old.empty() && old != made) descend(r, made, old);
    }
    // Skipped for a fast-forward, where the new tip is the head itself.
    if (made != head_sha) descend(r, made, head_sha);
    r.branches[p.base] = made;
    mark_merged(p, made);
    return Reply{200, "", {}};
  }
  if (rest.size() == 3 && rest[2] == "update" && method == "POST") {
    // Checked before anything changes, so the conflict can be met again on the next try.
    if (r.update_conflicts.contains(n)) return message(409, "merge conflict");
    const std::string head_sha = head_of(r, p), base_tip = tip(r, p.base);
    // A head that already holds the base is up to date: the answer is still 200, but no commit is
    // made.
    if (!base_tip.empty() && !fake_kit::descends(r, head_sha, base_tip)) {
      const std::string made = new_sha(repo_name, r);
      // The new commit has both the old head and the base behind it, as a merge of the base into
      // the head branch has. Asking for the update again then finds nothing to do.
      descend(r, made, head_sha);
      descend(r, made, base_tip);
      r.branches[p.head] = made;
      // A head set by hand would hide the new tip, because head_of prefers it. Cleared, the pull
      // request follows its branch to the commit just made.
      p.head_sha.clear();
    }
    return Reply{200, "", {}};
  }
  if (rest.size() == 3 && rest[2] == "reviews" && method == "GET") {
    const auto& list = r.reviews[n];
    const auto [from, to] = page_of(query, list.size());
    json out = json::array();
    // Ids are places in the whole list and not in the page: the first review of page 2 with a
    // limit of 30 has id 31.
    for (size_t i = from; i < to; ++i) out.push_back(review_json(i + 1, list[i]));
    return reply(200, out);
  }
  return not_found();
}

Reply Model::issues(const std::string& method, const std::string& repo_name, Repo& r,
                    const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                    const json& in) {
  if (rest.size() == 1 && method == "GET") {
    const std::string state = query.contains("state") ? query.at("state") : "open";
    // Compared as one whole name, so a comma-separated list would have to be the name of a label
    // to match.
    const std::string label = query.contains("labels") ? query.at("labels") : "";
    std::vector<json> found;
    for (auto& [n, i] : r.issues) {
      if (i.state != state && state != "all") continue;
      if (!label.empty() && std::ranges::find(i.labels, label) == i.labels.end()) continue;
      found.push_back(issue_json(repo_name, r, i));
    }
    // Open pull requests come along in the listing, marked as such.
    for (auto& [n, p] : r.pulls) {
      if (p.state != state && state != "all") continue;
      if (!label.empty() && std::ranges::find(p.labels, label) == p.labels.end()) continue;
      json j = pull_json(repo_name, r, p);
      j["pull_request"] = {{"merged", p.merged}};
      found.push_back(std::move(j));
    }
    // Issues and pull requests were gathered one kind after the other; sorting by number mixes
    // them, newest first, before the page is cut.
    std::ranges::stable_sort(found, [](const json& a, const json& b) { return a["number"] > b["number"]; });
    const auto [from, to] = page_of(query, found.size());
    return reply(200, json(std::vector<json>(found.begin() + long(from), found.begin() + long(to))));
  }
  const uint64_t n = std::stoull(rest[1]);
  const bool is_pull = r.pulls.contains(n);
  // Null when the number is a pull request's alone. Code below may use it once is_pull is ruled
  // out, because a number that is neither has been answered with 404 by then.
  FakeIssue* issue = r.issues.contains(n) ? &r.issues[n] : nullptr;
  if (!is_pull && !issue) return not_found();
  if (rest.size() == 2 && (method == "GET" || method == "PATCH")) {
    // A pull request can be read and closed through its issue address too; from here just its
    // state can change.
    if (is_pull) {
      FakePull& p = r.pulls[n];
      if (method == "PATCH" && in.contains("state")) {
        p.state = in["state"].get<std::string>();
        p.updated_at = time_text(now());
      }
      json j = pull_json(repo_name, r, p);
      j["pull_request"] = {{"merged", p.merged}};
      return reply(method == "PATCH" ? 201 : 200, j);
    }
    if (method == "PATCH" && in.contains("state")) issue->state = in["state"].get<std::string>();
    return reply(method == "PATCH" ? 201 : 200, issue_json(repo_name, r, *issue));
  }
  const std::string what = rest.size() >= 3 ? rest[2] : "";
  if (what == "comments" && rest.size() == 3) {
    if (method == "POST") {
      // Comments are kept by number, for issues and pull requests alike, and are written by the
      // token's user.
      r.comments[n].push_back(FakeComment{options.login, in.value("body", ""), time_text(now())});
      // The id is the comment's place in the list after it was added, the same number the listing
      // gives it.
      return reply(201, json{{"id", r.comments[n].size()}, {"body", in.value("body", "")}, {"user", user_json(options.login, options.login_id)}});
    }
    json out = json::array();
    size_t id = 0;
    for (const auto& c : r.comments[n])
      out.push_back({{"id", ++id}, {"body", c.body}, {"user", user_json(c.author, 1)}, {"created_at", c.created_at}});
    return reply(200, out);
  }
  if (what == "labels") {
    // A reference into the model, so the additions and removals below last.
    std::vector<std::string>& labels = is_pull ? r.pulls[n].labels : issue->labels;
    if (rest.size() == 3 && method == "POST") {
      // A label already there is skipped, which makes adding it twice harmless. Entries that are
      // not strings, such as ids, are passed over.
      for (const auto& l : in.value("labels", json::array()))
        if (l.is_string() && std::ranges::find(labels, l.get<std::string>()) == labels.end())
          labels.push_back(l.get<std::string>());
      return reply(200, labels_json(r, labels));
    }
    if (rest.size() == 3 && method == "GET") return reply(200, labels_json(r, labels));
    if (rest.size() == 4 && method == "DELETE") {
      const uint64_t id = std::stoull(rest[3]);
      // The address names the label by id, so the names are turned into ids until one matches.
      // This looks at the labels of this issue or pull request, and one it does not carry is a
      // 404.
      auto l = std::ranges::find_if(labels, [&](const std::string& name) { return label_id(r, name) == id; });
      if (l == labels.end()) return not_found();
      labels.erase(l);
      return Reply{204, "", {}};
    }
  }
  if ((what == "dependencies" || what == "blocks") && rest.size() == 3 && method == "GET") {
    // Links are kept for issues; a pull request answers with an empty list.
    if (!issue) return reply(200, json::array());
    // "dependencies" are the issues that block this one, "blocks" those it blocks itself.
    const auto& links = what == "dependencies" ? issue->blocked_by : issue->blocking;
    std::vector<json> all;
    for (const auto& l : links) {
      const std::string state = link_state(l);
      // The state is the linked issue's present one, looked up for each answer. Without the
      // parameter both open and closed links are listed.
      if (query.contains("state") && query.at("state") != state && query.at("state") != "all") continue;
      all.push_back(json{{"number", l.number}, {"state", state}, {"repository", {{"full_name", l.repo}}}});
    }
    const auto [from, to] = page_of(query, all.size());
    return reply(200, json(std::vector<json>(all.begin() + long(from), all.begin() + long(to))));
  }
  return not_found();
}

Reply Model::contents(const std::string& method, const std::string& repo_name, Repo& r, const std::string& path,
                      const std::map<std::string, std::string>& query, const json& in) {
  if (method == "GET") {
    // Files are kept by branch name, so `ref` has to name a branch; a commit name finds nothing.
    const std::string ref = query.contains("ref") ? query.at("ref") : r.settings.default_branch;
    auto b = r.files.find(ref);
    if (b == r.files.end() || !b->second.contains(path)) return message(404, "object does not exist");
    const FakeFile& f = b->second.at(path);
    // For a path without a slash, rfind gives npos, and npos + 1 wraps to 0, so "README" is its
    // own name while "src/a.cpp" gives "a.cpp".
    return reply(200, json{{"type", "file"},
                           {"path", path},
                           {"name", path.substr(path.rfind('/') + 1)},
                           {"sha", f.sha},
                           {"encoding", "base64"},
                           {"content", fake_kit::base64(f.content)}});
  }
  if (method != "POST" && method != "PUT") return not_found();
  std::string branch = in.value("branch", r.settings.default_branch);
  if (!r.branches.contains(branch)) return message(404, fmt::format("branch does not exist [name: {}]", branch));
  auto content = fake_kit::unbase64(in.value("content", ""));
  if (!content) return message(422, "invalid base64 content");
  auto& source = r.files[branch];
  auto existing = source.find(path);
  // POST creates and PUT replaces. A PUT must also name the blob it saw, so a writer with an
  // outdated copy is refused instead of overwriting the newer content.
  if (method == "POST" && existing != source.end()) return message(422, "repository file already exists");
  if (method == "PUT" && (existing == source.end() || in.value("sha", "") != existing->second.sha))
    return message(422, "sha does not match");
  // The tip is taken before `branch` may change below, since the new commit builds on the branch
  // the request started from.
  const std::string from = r.branches[branch];
  if (in.contains("new_branch")) {
    const std::string made = in["new_branch"].get<std::string>();
    // The new branch starts with a copy of the files, and from here on the change goes to it; the
    // first branch keeps its files and its tip.
    r.files[made] = r.files[branch];
    branch = made;
  }
  const std::string commit = new_sha(repo_name, r);
  descend(r, commit, from);
  r.branches[branch] = commit;
  // Naming the blob after the commit gives each write a new name, which is what makes an older one
  // fail the check above.
  const FakeFile file{*content, "blob-" + commit};
  r.files[branch][path] = file;
  return reply(method == "POST" ? 201 : 200,
               json{{"content", {{"path", path}, {"sha", file.sha}}}, {"commit", {{"sha", commit}}}});
}

// The file field of a multipart form: the bytes between its head's blank
// line and the closing boundary.
std::optional<std::pair<std::string, std::string>> form_file(const std::string& body, const std::string& content_type) {
  // The boundary is taken from here to the end of the header, 9 being the length of "boundary=".
  // It must therefore be the last parameter and stand without quotes.
  const size_t at = content_type.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  const std::string boundary = "--" + content_type.substr(at + 9);
  // The body must open with the boundary: the first part is the one that is read, and text before
  // it is not accepted.
  if (!body.starts_with(boundary + "\r\n")) return std::nullopt;
  const size_t head_end = body.find("\r\n\r\n");
  // Searched from the end, so bytes in the file that look like a closing boundary do not cut it
  // short. The line break before the boundary belongs to the form, not to the file.
  const size_t close = body.rfind("\r\n" + boundary + "--");
  if (head_end == std::string::npos || close == std::string::npos || close < head_end) return std::nullopt;
  const std::string head = body.substr(0, head_end);
  if (head.find("name=\"attachment\"") == std::string::npos) return std::nullopt;
  std::string name;
  // 10 is the length of filename=" with its quote, so the name runs from there to the next quote.
  // Without a file name it stays empty, and the request's "name" can still supply one.
  if (const size_t f = head.find("filename=\""); f != std::string::npos)
    name = head.substr(f + 10, head.find('"', f + 10) - f - 10);
  // 4 skips the blank line's "\r\n\r\n". With the head ending at 120 and the closing boundary at
  // 174, the file is the 50 bytes from 124 on.
  return std::pair{name, body.substr(head_end + 4, close - head_end - 4)};
}

Reply Model::releases(const std::string& method, const std::string& repo_name, Repo& r,
                      const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                      const json& in, const std::string& raw, const std::map<std::string, std::string>& headers) {
  if (rest.size() == 1 && method == "GET") {
    std::vector<json> all;
    // Kept oldest first, listed newest first.
    for (auto it = r.releases.rbegin(); it != r.releases.rend(); ++it) all.push_back(release_json(repo_name, *it));
    const auto [from, to] = page_of(query, all.size());
    return reply(200, json(std::vector<json>(all.begin() + long(from), all.begin() + long(to))));
  }
  if (rest.size() == 1 && method == "POST") {
    FakeRelease rel;
    rel.tag = in.value("tag_name", "");
    if (rel.tag.empty()) return message(422, "tag_name is required");
    // A tag has one release at most here, drafts counted too, so a repeated creation answers 409
    // and changes nothing.
    if (std::ranges::any_of(r.releases, [&](const FakeRelease& x) { return x.tag == rel.tag; }))
      return message(409, "Release is has no Tag");
    rel.id = next_release_id++;
    // Without a target the release points at the commit the default branch is at now, and does not
    // move with the branch later.
    rel.target = in.value("target_commitish", tip(r, r.settings.default_branch));
    rel.name = in.value("name", rel.tag);
    rel.body = in.value("body", "");
    rel.draft = in.value("draft", false);
    r.releases.push_back(rel);
    return reply(201, release_json(repo_name, rel));
  }
  const uint64_t id = std::stoull(rest[1]);
  auto rel = std::ranges::find_if(r.releases, [&](const FakeRelease& x) { return x.id == id; });
  if (rel == r.releases.end()) return not_found();
  if (rest.size() == 2 && method == "PATCH") {
    // A draft is published by sending false. Fields other than these two are ignored.
    if (in.contains("draft")) rel->draft = in["draft"].get<bool>();
    if (in.contains("body")) rel->body = in["body"].get<std::string>();
    return reply(200, release_json(repo_name, *rel));
  }
  if (rest.size() == 3 && rest[2] == "assets" && method == "POST") {
    // Header names were put in lower case by reply_to, so this finds them however the client wrote
    // them.
    auto type = headers.find("content-type");
    auto file = form_file(raw, type == headers.end() ? std::string() : type->second);
    if (!file) return message(400, "a multipart form with the field attachment is wanted");
    // The name in the query wins over the file name in the form.
    const std::string name = query.contains("name") ? query.at("name") : file->first;
    if (std::ranges::any_of(rel->assets, [&](const FakeAsset& a) { return a.name == name; }))
      return message(409, "attachment already exists");
    FakeAsset a{next_asset_id++, name, file->second};
    rel->assets.push_back(a);
    return reply(201, asset_json(repo_name, *rel, a));
  }
  return not_found();
}

std::optional<Reply> Model::download(const std::string& target) {
  // Split before decoding, so an encoded slash in the tag or name does not add a segment.
  // "/o/n/releases/download/v1.0/a.tgz" gives 7 parts, the first of them empty.
  auto segs = fake_kit::split(target, '/');
  // "", owner, name, "releases", "download", tag, file
  if (segs.size() != 7 || segs[3] != "releases" || segs[4] != "download") return std::nullopt;
  // None means the address is no download at all; once it has the form, an unknown repository, tag
  // or file is a 404. The token is not asked for on this way.
  Repo* r = repo(segs[1] + "/" + segs[2]);
  if (!r) return not_found();
  const std::string tag = fake_kit::percent_decode(segs[5]), name = fake_kit::percent_decode(segs[6]);
  for (const auto& rel : r->releases)
    if (rel.tag == tag)
      for (const auto& a : rel.assets)
        if (a.name == name) return Reply{200, a.content, {{"Content-Type", "application/octet-stream"}}};
  return not_found();
}

Reply Model::handle_repo(const std::string& method, const std::string& repo_name, Repo& r,
                         const std::vector<std::string>& rest, const std::map<std::string, std::string>& query,
                         const json& in, const std::string& raw, const std::map<std::string, std::string>& headers) {
  // Puts back together names that hold slashes: from "contents", "src", "a.cpp" joined_from(1)
  // gives "src/a.cpp".
  auto joined_from = [&](size_t i) {
    std::string out;
    for (size_t k = i; k < rest.size(); ++k) out += (k > i ? "/" : "") + rest[k];
    return out;
  };
  const std::string what = rest.empty() ? "" : rest[0];
  if (rest.empty() && method == "GET") {
    const auto& s = r.settings;
    // Both rebase fields come from the one rebase setting, so they cannot differ here.
    return reply(200, json{{"full_name", repo_name},
                           {"name", repo_name.substr(repo_name.find('/') + 1)},
                           {"html_url", root() + "/" + repo_name},
                           {"clone_url", root() + "/" + repo_name + ".git"},
                           {"default_branch", s.default_branch},
                           {"allow_merge_commits", s.allow_merge_commit},
                           {"allow_squash_merge", s.allow_squash_merge},
                           {"allow_rebase", s.allow_rebase_merge},
                           {"allow_rebase_explicit", s.allow_rebase_merge},
                           {"allow_fast_forward_only_merge", s.allow_fast_forward_only},
                           {"allow_manual_merge", s.allow_manual_merge},
                           {"autodetect_manual_merge", s.autodetect_manual_merge},
                           {"default_merge_style", "merge"},
                           {"permissions", {{"admin", s.admin}, {"push", s.push}, {"pull", s.pull}}}});
  }
  if (what == "pulls" && rest.size() >= 1) return pulls(method, repo_name, r, rest, query, in);
  if (what == "issues" && rest.size() >= 1) return issues(method, repo_name, r, rest, query, in);
  if (what == "releases" && rest.size() >= 1) return releases(method, repo_name, r, rest, query, in, raw, headers);
  if (what == "contents" && rest.size() >= 2) return contents(method, repo_name, r, joined_from(1), query, in);
  if (what == "branches" && rest.size() >= 2 && method == "GET") {
    const std::string branch = joined_from(1);
    auto it = r.branches.find(branch);
    if (it == r.branches.end()) return message(404, "branch does not exist");
    // "protected" tells that some rule governs the branch, patterns included, not that pushing is
    // closed.
    return reply(200, json{{"name", branch},
                           {"commit", {{"id", it->second}, {"message", "a commit"}}},
                           {"protected", protection_of(r, branch).is_object()}});
  }
  // The text goes out as the test gave it, unparsed and without paging.
  if (what == "branch_protections" && rest.size() == 1 && method == "GET") return Reply{200, r.protections, {}};
  if (what == "statuses" && rest.size() == 2 && method == "POST") {
    static const std::set<std::string> states = {"pending", "success", "failure", "error", "warning"};
    const std::string state = in.value("state", "");
    // Refused before an id is used up, so a bad state leaves no trace in the model. The commit
    // itself is not checked and need not be known.
    if (!states.contains(state)) return message(422, "invalid state");
    FakeStatus s{in.value("context", "default"), state, in.value("description", ""), std::nullopt};
    if (in.contains("target_url") && in["target_url"].is_string()) s.target_url = in["target_url"].get<std::string>();
    const uint64_t id = next_status_id++;
    r.statuses[rest[1]].emplace_back(id, s);
    return reply(201, status_json(id, s));
  }
  if (what == "commits" && rest.size() == 3 && method == "GET") {
    // The middle segment may be a branch name or a commit name; a branch is tried first and stands
    // for its tip.
    const std::string sha = r.branches.contains(rest[1]) ? r.branches[rest[1]] : rest[1];
    if (rest[2] == "statuses") {
      const auto all = statuses_of(r, sha, false);
      const auto [from, to] = page_of(query, all.size());
      json out = json::array();
      for (size_t i = from; i < to; ++i) out.push_back(status_json(all[i].first, all[i].second));
      return reply(200, out);
    }
    if (rest[2] == "status") {
      const auto latest = statuses_of(r, sha, true);
      json list = json::array();
      // The worst of the latest statuses decides: failure or error makes "failure", else a pending
      // one makes "pending", and "warning" does not lower a success. "success", "pending", "error"
      // gives "failure" in whatever order. A commit with no statuses is "pending".
      std::string overall = latest.empty() ? "pending" : "success";
      for (const auto& [id, s] : latest) {
        list.push_back(status_json(id, s));
        if (s.state == "failure" || s.state == "error") overall = "failure";
        else if (s.state == "pending" && overall != "failure") overall = "pending";
      }
      return reply(200, json{{"sha", sha}, {"state", overall}, {"total_count", latest.size()}, {"statuses", list}});
    }
    return not_found();
  }
  if (what == "hooks") {
    // The secret is left out of the answer, so a client cannot read back what it set.
    auto hook_json = [](const FakeHook& h) {
      return json{{"id", h.id},
                  {"type", h.type},
                  {"active", h.active},
                  {"events", h.events},
                  {"config", {{"url", h.url}, {"content_type", h.content_type}}}};
    };
    // Shared by creating and changing a hook: what the request does not mention keeps the value
    // the hook has, so a PATCH of "active" alone leaves address and secret as they were.
    auto apply = [&](FakeHook& h) {
      if (in.contains("active")) h.active = in["active"].get<bool>();
      if (in.contains("events")) h.events = listed_events(in["events"].get<std::vector<std::string>>());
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
      if (in.value("type", "") != "gitea") return message(422, "invalid hook type");
      FakeHook h;
      h.id = r.next_hook++;
      // Set before the request is applied, so it holds when the request names no events.
      h.events = listed_events({});
      apply(h);
      r.hooks.push_back(h);
      return reply(201, hook_json(h));
    }
    // Ids are counted from 1, so 0 stands for an address without a usable id and ends in the 404
    // below.
    const uint64_t id = rest.size() == 2 ? std::stoull(rest[1]) : 0;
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
  }
  return not_found();
}

// Joins the TLS server to a Model. The functions get the model passed in, and the server's handler
// keeps a reference to it, so the model has to outlive the running server.
struct Listener {
  TlsTestServer server;

  // A git smart-HTTP request of a served repo, answered by git's backend;
  // the token as git gives it, or as "token <token>".
  static std::optional<Reply> git_route(Model& state, const FakeRequest& req) {
    // Must be called without the lock: the shared route takes it for short stretches and lets git
    // run outside it.
    auto out = fake_kit::git_route(state, req, "token",
                                   fake_kit::GitAnswer{401, {{"WWW-Authenticate", "Basic realm=\"Gitea\""}}, "Unauthorized"});
    if (!out) return std::nullopt;
    // The route has moved the model's branches by now, so heads that arrived on a base can be
    // recognised. The lock was released in between and is taken anew.
    if (auto pushed = fake_kit::git_target(req.target); pushed && pushed->rest == "git-receive-pack") {
      std::lock_guard guard(state.lock);
      state.detect_manual_merges(pushed->repo);
    }
    return Reply{out->status, std::move(out->body), std::move(out->headers)};
  }

  // Logs the request, finds who answers it and builds the response. Several connections may come
  // in here at once; the lock makes them take turns at the model.
  static std::optional<TlsTestServer::Response> reply_to(const TlsTestServer::Request& req, Model& state) {
    const std::string target(req.target());
    FakeRequest logged;
    logged.method = std::string(req.method_string());
    // Names are put in lower case because HTTP does not tell them apart by case, while the map and
    // the handlers' lookups do.
    for (const auto& field : req)
      logged.headers[fake_kit::lower(std::string(field.name_string()))] = std::string(field.value());
    logged.body = req.body();
    const bool api = target.starts_with("/api/v1/");
    // "/api/v1/" is 8 characters, so "/api/v1/repos/o/n" is logged, matched against canned
    // prefixes and handled as "repos/o/n", without a leading slash. Other targets keep theirs.
    logged.target = api ? target.substr(8) : target;
    Reply answer = not_found();
    // Before the lock below, since git_route locks the same mutex and would otherwise wait for
    // itself.
    std::optional<Reply> git = api ? std::nullopt : git_route(state, logged);
    {
      // Held until the answer is complete, which also keeps the entry just logged the last one, so
      // log.back() further down is still this request.
      std::lock_guard guard(state.lock);
      logged.at = std::chrono::steady_clock::now();
      state.log.push_back(logged);
      // Not asked for git requests, so these do not use up a queued answer. For the rest it comes
      // before the token check, and an injected fault reaches a client without a token as well.
      auto canned = git ? std::nullopt : fake_kit::take_canned(state.canned, logged.method, logged.target);
      const std::string auth = logged.headers["authorization"];
      const bool signed_in = auth == "token " + state.options.token || auth == "Bearer " + state.options.token;
      if (git) {
        answer = std::move(*git);
      } else if (canned) {
        answer = Reply{canned->status, canned->body, canned->headers};
      } else if (!api) {
        // An address that is no download leaves the 404 set above in place.
        if (auto file = state.download(target)) answer = std::move(*file);
      } else if (!signed_in) {
        answer = message(401, "token is required");
      } else {
        // Numbers that do not parse and JSON fields of the wrong type throw out of the handlers.
        // Caught here, they become a 500 with the reason, and the log entry still gets its status.
        try {
          answer = state.handle(logged.method, logged.target, logged.body, logged.headers);
        } catch (const std::exception& e) {
          answer = message(500, e.what());
        }
      }
      state.log.back().status = answer.status;
      state.log.back().answered = std::chrono::steady_clock::now();
    }
    TlsTestServer::Response res{http::status(answer.status), req.version()};
    res.set(http::field::server, "fake-gitea");
    // git's answers bring their own type, and a header from a handler or a canned answer is not
    // overridden. An empty body gets no type.
    if (!git && !answer.body.empty() && !answer.headers.contains("Content-Type"))
      res.set(http::field::content_type, "application/json;charset=utf-8");
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    // Moved last, after the check above has looked at whether the body is empty.
    res.body() = std::move(answer.body);
    return res;
  }

  void start(Model& state) {
    // The port is known once the server has started, and the addresses in the answers are built
    // from it.
    state.port = server.start([&state](TlsTestServer::Stream& stream) {
      TlsTestServer::serve_requests(stream, 64 * 1024 * 1024, [&state](const TlsTestServer::Request& req,
                                                                       TlsTestServer::Stream&) {
        return reply_to(req, state);
      });
    });
  }
  void stop() { server.stop(); }
};

}  // namespace detail_fake_gitea

struct FakeGitea::State : detail_fake_gitea::Model {};
struct FakeGitea::Server : detail_fake_gitea::Listener {};

FakeGitea::FakeGitea() : FakeGitea(Options{}) {}

// The options are in place before the server starts, because a request can read the token as soon
// as the port is open.
FakeGitea::FakeGitea(Options options) : state_(std::make_unique<State>()), server_(std::make_unique<Server>()) {
  state_->options = std::move(options);
  server_->start(*state_);
}

// Stops serving before the members are destroyed, since the handlers work on *state_.
FakeGitea::~FakeGitea() { server_->stop(); }

// The same as the web root: reply_to tells API requests by their "/api/v1/", which is not part of
// what is returned here.
std::string FakeGitea::api_root() const { return state_->root(); }
std::string FakeGitea::web_root() const { return state_->root(); }
uint16_t FakeGitea::port() const { return state_->port; }
const std::string& FakeGitea::ca_pem() const { return test_certificates().ca_pem; }
const std::string& FakeGitea::token() const { return state_->options.token; }

// Creates the repository, or replaces the settings of one that exists and leaves its contents
// alone. The other setup methods create a missing repository too.
void FakeGitea::add_repo(const std::string& repo, FakeRepoSettings settings) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].settings = settings;
}

void FakeGitea::add_user(const std::string& login, uint64_t id) {
  std::lock_guard guard(state_->lock);
  state_->users[login] = id;
}

uint64_t FakeGitea::add_pull(const std::string& repo, FakePull pull) {
  std::lock_guard guard(state_->lock);
  return fake_kit::add_pull(state_->repos[repo], std::move(pull), state_->now());
}

// Moves the branch without recording any ancestry, so the new tip does not count as descending
// from the old one.
void FakeGitea::set_branch(const std::string& repo, const std::string& branch, const std::string& sha) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].branches[branch] = sha;
}

// From now on merges in this repository are made by git in `bare_dir`. The model's branches are
// not read from it here, so those the API is to know must be set as well.
void FakeGitea::serve_git(const std::string& repo, const std::string& bare_dir) {
  std::lock_guard guard(state_->lock);
  state_->git_dirs[repo] = bare_dir;
  state_->write_push_guard(repo);
}

void FakeGitea::add_status(const std::string& repo, const std::string& sha, FakeStatus status) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].statuses[sha].emplace_back(state_->next_status_id++, std::move(status));
}

void FakeGitea::add_review(const std::string& repo, uint64_t number, FakeReview review) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].reviews[number].push_back(std::move(review));
}

// Takes the words a hook is made with, not names as they are listed, because the list is expanded
// here.
void FakeGitea::add_hook(const std::string& repo, FakeHook hook) {
  std::lock_guard guard(state_->lock);
  // Made in the forge's pages with these events: kept as the forge keeps them.
  hook.events = detail_fake_gitea::listed_events(hook.events);
  fake_kit::add_hook(state_->repos[repo], std::move(hook));
}

uint64_t FakeGitea::add_issue(const std::string& repo, FakeIssue issue) {
  std::lock_guard guard(state_->lock);
  return fake_kit::add_issue(state_->repos[repo], std::move(issue), state_->now());
}

void FakeGitea::add_comment(const std::string& repo, uint64_t number, FakeComment comment) {
  std::lock_guard guard(state_->lock);
  fake_kit::add_comment(state_->repos[repo], number, std::move(comment), state_->now());
}

uint64_t FakeGitea::add_release(const std::string& repo, FakeRelease release) {
  std::lock_guard guard(state_->lock);
  return fake_kit::add_release(state_->repos[repo], std::move(release), state_->next_release_id, state_->next_asset_id);
}

void FakeGitea::set_file(const std::string& repo, const std::string& branch, const std::string& path,
                         const std::string& content) {
  std::lock_guard guard(state_->lock);
  fake_kit::set_file(state_->repos[repo], repo, branch, path, content);
}

// The text is stored first, since the guard is written from it. Requests that follow are judged by
// the new rules, and so are pushes if the repository is served.
void FakeGitea::set_branch_protections(const std::string& repo, const std::string& protections_json) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].protections = protections_json;
  state_->write_push_guard(repo);
}

void FakeGitea::set_repo_settings(const std::string& repo, FakeRepoSettings settings) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].settings = settings;
}

void FakeGitea::set_update_conflict(const std::string& repo, uint64_t number) {
  std::lock_guard guard(state_->lock);
  state_->repos[repo].update_conflicts.insert(number);
}

// Reading goes through find_repo, so asking for an unknown repository gives none and does not
// create it; the readers below do likewise.
std::optional<std::string> FakeGitea::branch(const std::string& repo, const std::string& branch) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::branch_of(fake_kit::find_repo(state_->repos, repo), branch);
}

std::optional<FakePull> FakeGitea::pull(const std::string& repo, uint64_t number) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::pull_of(fake_kit::find_repo(state_->repos, repo), number);
}

std::optional<FakeIssue> FakeGitea::issue(const std::string& repo, uint64_t number) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::issue_of(fake_kit::find_repo(state_->repos, repo), number);
}

// In the order they were added, oldest first and with repeats of a context, unlike the API's
// listing, which starts with the newest.
std::vector<FakeStatus> FakeGitea::statuses(const std::string& repo, const std::string& sha) const {
  std::lock_guard guard(state_->lock);
  std::vector<FakeStatus> out;
  auto r = state_->repos.find(repo);
  if (r == state_->repos.end()) return out;
  auto it = r->second.statuses.find(sha);
  if (it != r->second.statuses.end())
    for (const auto& [id, s] : it->second) out.push_back(s);
  return out;
}

std::vector<std::string> FakeGitea::comments(const std::string& repo, uint64_t number) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::comments_of(fake_kit::find_repo(state_->repos, repo), number);
}

std::vector<FakeHook> FakeGitea::hooks(const std::string& repo) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::hooks_of(fake_kit::find_repo(state_->repos, repo));
}

std::vector<FakeRelease> FakeGitea::releases(const std::string& repo) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::releases_of(fake_kit::find_repo(state_->repos, repo));
}

std::optional<FakeFile> FakeGitea::file(const std::string& repo, const std::string& branch,
                                        const std::string& path) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::file_of(fake_kit::find_repo(state_->repos, repo), branch, path);
}

// A copy, so requests that come in afterwards do not change what the test is looking at.
std::vector<FakeRequest> FakeGitea::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->log;
}

// The prefix is matched against logged targets, so for API requests it begins like "repos/o/n"
// without "/api/v1/".
size_t FakeGitea::count(const std::string& method, const std::string& prefix) const {
  std::lock_guard guard(state_->lock);
  return fake_kit::count_requests(state_->log, method, prefix);
}

void FakeGitea::clear_requests() {
  std::lock_guard guard(state_->lock);
  state_->log.clear();
}

// Builds the delivery a hook would send and returns it without sending. None when the repository
// is unknown or has no hook, as there is then no secret to sign with.
std::optional<FakeDelivery> FakeGitea::signed_delivery(const std::string& repo, const std::string& event,
                                                       std::string body, HookStyle style) {
  std::lock_guard guard(state_->lock);
  auto r = state_->repos.find(repo);
  if (r == state_->repos.end() || r->second.hooks.empty()) return std::nullopt;
  const std::string prefix = style == HookStyle::gitea ? "X-Gitea-" : "X-Forgejo-";
  FakeDelivery d;
  d.headers[prefix + "Event"] = event;
  // The counter makes the id of each delivery new, and the port tells apart fakes that run side by
  // side.
  d.headers[prefix + "Delivery"] = fmt::format("{:08x}-fake-{:04x}", state_->port, state_->next_delivery++);
  // Signed with the secret of the first hook, over the exact bytes that go out. The body is moved
  // away just below, so this has to come before.
  d.headers[prefix + "Signature"] = detail_fake_gitea::hmac_hex(r->second.hooks.front().secret, body);
  d.headers["Content-Type"] = "application/json";
  d.body = std::move(body);
  return d;
}

std::string FakeGitea::push_body(const std::string& repo, const std::string& branch, const std::string& after) const {
  // The zeros are git's way of writing "no commit", so the push reads as one that created the
  // branch. Nothing is looked up: repository and commit need not exist in the model.
  return nlohmann::json{{"ref", "refs/heads/" + branch},
                        {"before", std::string(40, '0')},
                        {"after", after},
                        {"repository", {{"full_name", repo}, {"name", repo.substr(repo.find('/') + 1)}}},
                        {"pusher", {{"login", "octocat"}}}}
      .dump();
}

std::string FakeGitea::pull_body(const std::string& repo, uint64_t number, const std::string& action) const {
  // Carries the number and no further details, so a receiver that wants the pull request's state
  // has to ask the API.
  return nlohmann::json{{"action", action},
                        {"number", number},
                        {"pull_request", {{"number", number}}},
                        {"repository", {{"full_name", repo}, {"name", repo.substr(repo.find('/') + 1)}}}}
      .dump();
}

void FakeGitea::answer_next(const std::string& method, const std::string& prefix, int status, std::string body,
                            std::map<std::string, std::string> headers) {
  std::lock_guard guard(state_->lock);
  // Not standing, so it is used up by the first request it matches; queue several to have a fault
  // repeat that many times.
  state_->canned.push_back(fake_kit::Canned{method, prefix, status, std::move(body), std::move(headers), false, 0, false});
}

void FakeGitea::answer_every(const std::string& method, const std::string& prefix, int status, std::string body,
                             std::map<std::string, std::string> headers) {
  std::lock_guard guard(state_->lock);
  // Standing: it keeps answering matching requests until stop_answering withdraws it.
  state_->canned.push_back(fake_kit::Canned{method, prefix, status, std::move(body), std::move(headers), true, 0, false});
}

void FakeGitea::stop_answering(const std::string& method, const std::string& prefix) {
  std::lock_guard guard(state_->lock);
  fake_kit::stop_canned(state_->canned, method, prefix);
}

}  // namespace halvorix::testing
