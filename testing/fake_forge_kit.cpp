/*
 * Holds the free functions a pretend forge needs: text codecs, request parsing, real merges
 * through git, and edits to the records of one repo. They keep no state or lock of their own, so
 * the RepoCore, the canned queue or the git directory comes in with each call. A push is followed
 * by taking bare_heads before and after it, giving both snapshots to push_descents, and applying
 * the result with follow_push. git_merge moves a branch in the git directory only and leaves the
 * records to its caller.
 */
#include "testing/fake_forge_kit.hpp"

#include <algorithm>
#include <ctime>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/core.h>

#include "testing/git_http_backend.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::testing::fake_kit {

// A '%' without two hex digits after it is kept as it stands, so bad input never fails: "%41"
// gives "A", while "%4" and "%zz" come back unchanged. A '+' stays a plus and doesn't become a
// space.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Bytes are read as unsigned so that those from 0x80 up format as two hex digits. A slash is
// escaped too, which keeps a whole path in one segment: "a/b c" gives "a%2Fb%20c".
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Keeps empty pieces: "a//b" gives three, a trailing separator adds an empty last one, and empty
// input gives one empty string. Callers that read lines or pairs therefore have to skip empties.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Seconds since the Unix epoch in UTC, so 0 gives "1970-01-01T00:00:00Z". The fixed widths make
// the texts sort in time order for four-digit years.
std::string time_text(uint64_t secs) {
  const time_t t = time_t(secs);
  tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  // encode returns the count it wrote, and the buffer is cut to that.
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// Skips blanks and line breaks, stops at the first '=', and gives nullopt for any other character
// outside the alphabet. Padding isn't required, and leftover bits short of a byte are dropped.
std::optional<std::string> unbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top of the 32, since at most 12 are still wanted. For "TW", 19 and
    // 22 give 19 * 64 + 22 = 1238 with count 12; shifting right by 4 yields 77, which is 'M', and
    // leaves 4 bits waiting.
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string git_basic_auth(std::string_view token) { return "Basic " + base64(fmt::format("x-access-token:{}", token)); }

// Takes a target apart into its path, query and segments. path keeps its escapes while segments
// and query are decoded. A key without '=' maps to an empty value, and the last of a repeated key
// wins.
Target read_target(std::string_view target) {
  Target t;
  const size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos)
    for (const auto& pair : split(target.substr(q + 1), '&')) {
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      t.query[percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
    }
  // Splitting comes before decoding, so an escaped slash stays inside its segment:
  // "contents/a%2Fb" gives "contents" and "a/b", not three segments.
  t.segments = split(t.path, '/');
  for (auto& s : t.segments) s = percent_decode(s);
  return t;
}

// The first match in queue order wins, so a standing entry hides later ones that match the same
// request. A one-time entry is used up by being taken.
std::optional<Canned> take_canned(std::deque<Canned>& canned, const std::string& method, const std::string& target) {
  auto it = std::ranges::find_if(canned, [&](const Canned& c) { return c.method == method && target.starts_with(c.prefix); });
  if (it == canned.end()) return std::nullopt;
  // Copied before the erase, which would leave the iterator dangling.
  Canned out = *it;
  if (!it->standing) canned.erase(it);
  return out;
}

// Here the prefix must be equal, not merely match, and one-time entries stay queued.
void stop_canned(std::deque<Canned>& canned, const std::string& method, const std::string& prefix) {
  std::erase_if(canned, [&](const Canned& c) { return c.standing && c.method == method && c.prefix == prefix; });
}

// Builds the merged commits as loose objects without a work tree, then moves the base branch in
// one last step, so a failure on the way leaves the branch where it was. Any `how` other than
// "fast-forward-only", "rebase" or "merge" makes a squash commit. With `mangle`, the result
// carries the base's old tree, so the pull request's changes are missing from it; a fast-forward
// ignores the flag.
GitMerge git_merge(const std::string& dir, const FakePull& p, const std::string& base_tip, const std::string& head_sha,
                   const std::string& how, bool mangle, uint64_t now, const Committer& who_is) {
  // Fixed names and dates make the commit ids repeat for the same inputs and `now`. Without them
  // git would use its own configuration and the clock.
  const std::vector<std::pair<std::string, std::string>> who = {
      {"GIT_AUTHOR_NAME", who_is.name},    {"GIT_AUTHOR_EMAIL", who_is.email},
      {"GIT_COMMITTER_NAME", who_is.name}, {"GIT_COMMITTER_EMAIL", who_is.email},
      {"GIT_AUTHOR_DATE", fmt::format("@{} +0000", now)}, {"GIT_COMMITTER_DATE", fmt::format("@{} +0000", now)}};
  // nullopt means git exited with failure; an empty string is still success. Trailing line ends
  // are cut so that an object id can be passed on as an argument.
  auto git = [&](const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) -> std::optional<std::string> {
    GitRun run = run_git_in(dir, args, env);
    if (!run.ok()) return std::nullopt;
    std::string out = run.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  std::string tip;
  if (how == "fast-forward-only") {
    if (!git({"merge-base", "--is-ancestor", base_tip, head_sha})) return {std::nullopt, 405, "Not a fast-forward"};
    tip = head_sha;
  } else if (how == "rebase") {
    // Oldest first, each line holding a commit and then its parents. If the base already holds the
    // head, the list is empty and the tip stays at base_tip.
    auto list = git({"rev-list", "--reverse", "--parents", base_tip + ".." + head_sha});
    if (!list) return {std::nullopt, 405, "Pull Request is not mergeable"};
    std::string onto = base_tip;
    for (const std::string& line : split(*list, '\n')) {
      if (line.empty()) continue;
      auto words = split(line, ' ');
      // Two words mean exactly one parent. A merge commit has more and a root commit has none, and
      // neither can be replayed as a single change.
      if (words.size() != 2) return {std::nullopt, 405, "Pull Request is not mergeable"};
      // Taking the commit's own parent as merge base carries over just that commit's change. For
      // C1 on A and C2 on C1 with base B, the first round merges C1 into B against A, and the
      // second merges C2 into the new commit against C1. A conflict makes git exit with failure,
      // which becomes the 405.
      auto tree = git({"merge-tree", "--write-tree", "--merge-base=" + words[1], onto, words[0]});
      if (!tree) return {std::nullopt, 405, "Pull Request is not mergeable"};
      auto message = git({"show", "-s", "--format=%B", words[0]});
      auto made = git({"commit-tree", first_line(*tree), "-p", onto, "-m", message ? *message : "change"}, who);
      if (!made) return {std::nullopt, 500, "commit-tree failed"};
      onto = *made;
    }
    tip = onto;
    if (mangle) {
      // One more commit on top of the replayed ones puts the base's tree back.
      auto made = git({"commit-tree", base_tip + "^{tree}", "-p", onto, "-m", "rebased"}, who);
      if (made) tip = *made;
    }
  } else {
    auto tree = git({"merge-tree", "--write-tree", base_tip, head_sha});
    if (!tree) return {std::nullopt, 405, "Pull Request is not mergeable"};
    // The tree id is the first line of merge-tree's output.
    const std::string merged = mangle ? base_tip + "^{tree}" : first_line(*tree);
    std::vector<std::string> args = {"commit-tree", merged, "-p", base_tip};
    if (how == "merge") {
      // The base goes in as first parent and the head as second, so following first parents stays
      // on the base branch.
      args.insert(args.end(), {"-p", head_sha, "-m", fmt::format("Merge pull request #{} from {}", p.number, p.head)});
    } else {
      // The base is the only parent, so the head's commits don't become ancestors of the result.
      // Title "Fix" and number 7 give the message "Fix (#7)".
      args.insert(args.end(), {"-m", fmt::format("{} (#{})", p.title, p.number)});
    }
    auto made = git(args, who);
    if (!made) return {std::nullopt, 500, "commit-tree failed"};
    tip = *made;
  }
  // Passing base_tip as the expected old value makes git refuse the update if the branch has moved
  // since the caller read it. Dropping it would silently overwrite a push that came in between.
  if (!git({"update-ref", "refs/heads/" + p.base, tip, base_tip}))
    return {std::nullopt, 409, "Base branch was modified. Review and try the merge again."};
  return {tip, 200, {}};
}

// Adding a number that is already there replaces that pull request.
uint64_t add_pull(RepoCore& r, FakePull pull, uint64_t now) {
  if (pull.number == 0) pull.number = r.next_number;
  // The counter, shared with add_issue, only moves forward: with 3 next, a given 7 makes it 8, and
  // a later given 2 leaves it at 8.
  r.next_number = std::max(r.next_number, pull.number + 1);
  if (pull.updated_at.empty()) pull.updated_at = time_text(now);
  // The given head seeds a branch only if there is none, so a tip already recorded isn't moved
  // back.
  if (!pull.head_sha.empty() && !r.branches.contains(pull.head)) r.branches[pull.head] = pull.head_sha;
  const uint64_t n = pull.number;
  r.pulls[n] = std::move(pull);
  return n;
}

uint64_t add_issue(RepoCore& r, FakeIssue issue, uint64_t now) {
  if (issue.number == 0) issue.number = r.next_number;
  r.next_number = std::max(r.next_number, issue.number + 1);
  // An absent time has to stay absent; only a present but empty one is stamped.
  if (issue.created_at && issue.created_at->empty()) issue.created_at = time_text(now);
  const uint64_t n = issue.number;
  r.issues[n] = std::move(issue);
  return n;
}

// The number isn't checked against pulls or issues; the first comment creates its list.
void add_comment(RepoCore& r, uint64_t number, FakeComment comment, uint64_t now) {
  if (comment.created_at.empty()) comment.created_at = time_text(now);
  r.comments[number].push_back(std::move(comment));
}

void add_hook(RepoCore& r, FakeHook hook) {
  if (hook.id == 0) hook.id = r.next_hook;
  r.next_hook = std::max(r.next_hook, hook.id + 1);
  r.hooks.push_back(std::move(hook));
}

// The id counters belong to the caller, so several repos can draw from the same ones and get
// distinct ids.
uint64_t add_release(RepoCore& r, FakeRelease release, uint64_t& next_release, uint64_t& next_asset) {
  if (release.id == 0) release.id = next_release++;
  for (auto& a : release.assets)
    if (a.id == 0) a.id = next_asset++;
  r.releases.push_back(release);
  return release.id;
}

// The id depends on repo, branch, path and content, so writing the same content again keeps it
// within one run of the program. It isn't a git object id.
void set_file(RepoCore& r, const std::string& repo, const std::string& branch, const std::string& path,
              const std::string& content) {
  r.files[branch][path] =
      FakeFile{content, fmt::format("blob-{:016x}", std::hash<std::string>{}(repo + branch + path + content))};
}

// A null repo reads as nothing found, here and in the lookups below, so a caller can pass on a
// failed search. They return copies, which later changes to the records don't reach.
std::optional<std::string> branch_of(const RepoCore* r, const std::string& branch) {
  if (!r) return std::nullopt;
  auto it = r->branches.find(branch);
  if (it == r->branches.end()) return std::nullopt;
  return it->second;
}

std::optional<FakePull> pull_of(const RepoCore* r, uint64_t number) {
  if (!r) return std::nullopt;
  auto it = r->pulls.find(number);
  if (it == r->pulls.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeIssue> issue_of(const RepoCore* r, uint64_t number) {
  if (!r) return std::nullopt;
  auto it = r->issues.find(number);
  if (it == r->issues.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> comments_of(const RepoCore* r, uint64_t number) {
  std::vector<std::string> out;
  if (!r) return out;
  auto it = r->comments.find(number);
  if (it != r->comments.end())
    for (const auto& c : it->second) out.push_back(c.body);
  return out;
}

std::vector<FakeHook> hooks_of(const RepoCore* r) { return r ? r->hooks : std::vector<FakeHook>{}; }

std::vector<FakeRelease> releases_of(const RepoCore* r) { return r ? r->releases : std::vector<FakeRelease>{}; }

std::optional<FakeFile> file_of(const RepoCore* r, const std::string& branch, const std::string& path) {
  if (!r) return std::nullopt;
  auto b = r->files.find(branch);
  if (b == r->files.end()) return std::nullopt;
  auto f = b->second.find(path);
  if (f == b->second.end()) return std::nullopt;
  return f->second;
}

size_t count_requests(const std::vector<FakeRequest>& log, const std::string& method, const std::string& prefix) {
  return size_t(std::ranges::count_if(log, [&](const FakeRequest& r) { return r.method == method && r.target.starts_with(prefix); }));
}

// Copies what is known of the ancestor at this moment, so links must be recorded oldest first.
// descend(B, A) and then descend(C, B) gives C both A and B; in the other order C would hold only
// B.
void descend(RepoCore& r, const std::string& sha, const std::string& ancestor) {
  auto& set = r.ancestors[sha];
  set.insert(ancestor);
  auto it = r.ancestors.find(ancestor);
  if (it != r.ancestors.end()) set.insert(it->second.begin(), it->second.end());
}

// Answers from recorded links alone, without asking git. A commit doesn't count as its own
// ancestor unless that was recorded, so equality needs its own test.
bool descends(const RepoCore& r, const std::string& sha, const std::string& ancestor) {
  auto it = r.ancestors.find(sha);
  return it != r.ancestors.end() && it->second.contains(ancestor);
}

// Gives pairs of new tip and old tip for branches that moved forward. New and unchanged branches
// are skipped, and a forced push that drops the old tip gives no pair.
std::vector<std::pair<std::string, std::string>> push_descents(const std::string& dir,
                                                               const std::map<std::string, std::string>& before,
                                                               const std::map<std::string, std::string>& after) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [branch, sha] : after) {
    auto old = before.find(branch);
    if (old == before.end() || old->second == sha) continue;
    if (run_git_in(dir, {"merge-base", "--is-ancestor", old->second, sha}).ok()) out.emplace_back(sha, old->second);
  }
  return out;
}

// Applies only the differences between the snapshots. A branch the records hold but neither
// snapshot names is kept, as is a recorded tip whose branch the push didn't touch.
void follow_push(RepoCore& r, const std::map<std::string, std::string>& before,
                 const std::map<std::string, std::string>& after,
                 const std::vector<std::pair<std::string, std::string>>& descents) {
  for (const auto& [branch, sha] : before)
    if (!after.contains(branch)) r.branches.erase(branch);
  for (const auto& [branch, sha] : after) {
    auto old = before.find(branch);
    if (old == before.end() || old->second != sha) r.branches[branch] = sha;
  }
  for (const auto& [sha, ancestor] : descents) descend(r, sha, ancestor);
}

std::map<std::string, std::string> bare_heads(const std::string& dir) {
  std::map<std::string, std::string> heads;
  GitRun run = run_git_in(dir, {"for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads"});
  for (const auto& line : split(run.out, '\n')) {
    const size_t blank = line.find(' ');
    // The first blank is a sure divider, as git allows none in a ref name. The empty piece after
    // the last line end has no blank and is skipped.
    if (blank != std::string::npos) heads[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return heads;
}

// "/o/n.git/info/refs?service=x" gives repo "o/n", rest "info/refs" and query "service=x". The
// query is cut off first so that a ".git/" inside it can't match. Nothing is percent-decoded here.
std::optional<GitTarget> git_target(std::string_view target) {
  GitTarget out;
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    out.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  const size_t dot = target.find(".git/");
  if (!target.starts_with("/") || dot == std::string_view::npos) return std::nullopt;
  out.repo = std::string(target.substr(1, dot - 1));
  out.rest = std::string(target.substr(dot + 5));
  return out;
}

// Header names are looked up in lower case, as FakeRequest stores them, and a missing one is
// passed as an empty string.
GitAnswer serve_git_request(const std::string& dir, const FakeRequest& req, const GitTarget& target) {
  auto header = [&](const char* name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string() : it->second;
  };
  GitHttpRequest git{req.method,
                     target.rest,
                     target.query,
                     header("content-type"),
                     header("content-encoding"),
                     header("git-protocol"),
                     req.body,
                     "x-access-token"};
  GitHttpReply out = git_http_backend(dir, git);
  return GitAnswer{out.status, std::move(out.headers), std::move(out.body)};
}

}  // namespace halvorix::testing::fake_kit
