/*
 * Builds a `run` request from a clone, follows the run on the install and turns its end into a
 * process exit code. ci_command compares the checkout with what origin is known to have and, when
 * they differ, commits the working tree aside and packs that commit as a bundle inside the
 * request. show_ci_run posts the request and then polls `run_log`, keeping one position for the
 * log and one for the cells already seen. Log text goes to `out` and notes go to `err`, so the log
 * can be piped by itself.
 */
#include "cli/ci_run.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/json_member.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::cli {

namespace detail_ci_run {

using nlohmann::json;

// The casts matter: isspace is undefined for negative values, which bytes of UTF-8 text have where
// char is signed.
std::string trim_ci_text(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string base64_of(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8. The
  // encoder also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A path git printed, taken relative to the clone unless it is absolute.
std::filesystem::path in_clone(const std::filesystem::path& dir, const std::string& printed) {
  // The result is absolute because git runs inside `dir`: with `dir` "sub", a relative
  // "sub/.git/x" would be looked up as "sub/sub/.git/x".
  std::filesystem::path p(printed);
  if (p.is_absolute()) return p;
  return std::filesystem::absolute(dir / p);
}

// Works on an index of its own, named by GIT_INDEX_FILE, so what the developer has staged stays as
// it is. The new objects do enter the clone's object store, but no ref points at the commit until
// bundle_of makes one.
Result<std::string> commit_working_tree(const std::filesystem::path& dir, const std::string& head) {
  // The index lies under git's own directory, where `add -A` does not pick it up as a file of the
  // tree.
  HX_ASSIGN(std::string printed, zazo::run_git(dir, {"rev-parse", "--git-path", "halvorix-run-index"}));
  std::filesystem::path index = in_clone(dir, printed);
  // With a fixed identity, commit-tree also works in a clone where no user name or email is
  // configured.
  const zazo::EnvPairs env = {
      {"GIT_INDEX_FILE", index.string()},      {"GIT_AUTHOR_NAME", kRunCommitName},
      {"GIT_COMMITTER_NAME", kRunCommitName},  {"GIT_AUTHOR_EMAIL", kRunCommitEmail},
      {"GIT_COMMITTER_EMAIL", kRunCommitEmail},
  };
  // The steps sit in a lambda so that an early return from a failing one still reaches the removal
  // of the index below.
  auto commit = [&]() -> Result<std::string> {
    // Starting from HEAD keeps tracked files that an ignore rule matches; `add -A` on an empty
    // index would leave them out. It then records edits, deletions and untracked files that are
    // not ignored.
    HX_TRY(zazo::run_git_env(dir, {"read-tree", "HEAD"}, env));
    HX_TRY(zazo::run_git_env(dir, {"add", "-A"}, env));
    HX_ASSIGN(std::string tree, zazo::run_git_env(dir, {"write-tree"}, env));
    HX_ASSIGN(std::string made,
              zazo::run_git_env(dir,
                                {"commit-tree", trim_ci_text(tree), "-p", head, "-m",
                                 "halvorix run: the working tree"},
                                env));
    return trim_ci_text(made);
  }();
  std::error_code ec;
  std::filesystem::remove(index, ec);
  return commit;
}

// The git bundle of `commit` without what `origin` already has.
Result<std::string> bundle_of(const std::filesystem::path& dir, const std::string& commit) {
  HX_ASSIGN(std::string printed, zazo::run_git(dir, {"rev-parse", "--git-path", "halvorix-run.bundle"}));
  std::filesystem::path file = in_clone(dir, printed);
  // A bundle has to carry a ref, and a bare commit id is not one, so a temporary ref names the
  // commit while the bundle is made.
  HX_TRY(zazo::run_git(dir, {"update-ref", "refs/halvorix/upload", commit}));
  // Leaves out whatever origin's remote-tracking refs reach, so the receiver must already hold
  // those commits to unpack the bundle.
  auto made = zazo::run_git(dir, {"bundle", "create", "-q", file.string(), "refs/halvorix/upload",
                                  "--not", "--remotes=origin"});
  (void)zazo::run_git(dir, {"update-ref", "-d", "refs/halvorix/upload"});
  // Checked only after the temporary ref is deleted, so a failed bundle does not leave the ref
  // behind.
  if (!made) return fail(std::move(made).error());
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("reading the bundle {}", file.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return bytes;
}

// Returns a reference into `obj`, or to one shared empty object, so `obj` must outlive the use of
// the result; a temporary must not be passed if the reference is kept.
const json& object_member(const json& obj, const char* key) {
  static const json empty = json::object();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : empty;
}

// Decides by the cell's wording: "✓ build" and "✗ lint" are hidden, "✗ lint: not started" is
// shown, and so is a text that fits none of the patterns.
bool cell_shown(const std::string& cell) {
  if (cell.starts_with("picked: ")) return false;
  if (cell.starts_with("… ") && cell.find(": running on ") != std::string::npos) return false;
  if ((cell.starts_with("✓ ") || cell.starts_with("✗ ")) &&
      cell.find("not started") == std::string::npos) {
    return false;
  }
  return true;
}

std::string why_suffix(const std::string& why) { return why.empty() ? "" : ": " + why; }

}  // namespace detail_ci_run

std::optional<std::string> repo_from_remote(std::string_view address) {
  std::string_view a = address;
  while (a.ends_with(".git")) a.remove_suffix(4);
  size_t at = a.rfind("github.com");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = a.substr(at + std::string_view("github.com").size());
  while (!rest.empty() && (rest.front() == ':' || rest.front() == '/')) rest.remove_prefix(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  // Drops what follows the name, so "web/" becomes "web"; without a slash the whole rest is kept.
  name = name.substr(0, name.find('/'));
  return fmt::format("{}/{}", owner, name);
}

Result<std::string> origin_repo(const std::filesystem::path& dir) {
  HX_ASSIGN(std::string url, zazo::run_git(dir, {"remote", "get-url", "origin"}));
  auto repo = repo_from_remote(detail_ci_run::trim_ci_text(url));
  if (!repo) return fail("origin is not a GitHub repo");
  return *repo;
}

Result<std::string> checkout_branch(const std::filesystem::path& dir) {
  // symbolic-ref fails on a detached head, where `rev-parse --abbrev-ref` would print "HEAD" as
  // though it were a branch.
  auto branch = zazo::run_git(dir, {"symbolic-ref", "--short", "HEAD"});
  if (!branch) return fail(std::move(branch).error().context("HEAD is not on a branch"));
  return detail_ci_run::trim_ci_text(*branch);
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'. An
      // empty word comes out as '' and so survives as an argument.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

Result<nlohmann::json> ci_command(const CiRunInput& input, std::FILE* err) {
  using namespace detail_ci_run;
  const std::filesystem::path& dir = input.dir;
  std::string repo;
  if (input.repo) {
    repo = *input.repo;
  } else {
    HX_ASSIGN(repo, origin_repo(dir));
  }
  // Read even when `from` replaces it below, so a detached head fails either way.
  HX_ASSIGN(std::string branch, checkout_branch(dir));
  json request = json::object();
  request["repo"] = repo;
  request["ref"] = branch;
  if (input.from) {
    request["ref"] = *input.from;
  } else {
    HX_ASSIGN(std::string head_out, zazo::run_git(dir, {"rev-parse", "HEAD"}));
    HX_ASSIGN(std::string status, zazo::run_git(dir, {"status", "--porcelain"}));
    std::string head = trim_ci_text(head_out);
    std::string pushed;
    // For a branch without a remote-tracking ref this prints nothing, so `pushed` stays empty,
    // differs from `head` and leads to an upload.
    if (auto run = zazo::spawn_git(dir, {"rev-parse", "--verify", "--quiet",
                                         "refs/remotes/origin/" + branch})) {
      pushed = trim_ci_text(run->out);
    }
    // The upload is skipped only for a clean tree whose head is the one origin had at the last
    // fetch or push; a clean tree with unpushed commits is uploaded too.
    if (!(trim_ci_text(status).empty() && pushed == head)) {
      HX_ASSIGN(std::string commit, commit_working_tree(dir, head));
      HX_ASSIGN(std::string bundle, bundle_of(dir, commit));
      // Rounds up, so 1 byte shows as 1 KiB and 1025 bytes as 2.
      fmt::print(err, "halvorix: uploading the working tree ({} KiB)\n", (bundle.size() + 1023) / 1024);
      std::fflush(err);
      request["commit"] = commit;
      // The bundle is binary, and a JSON string has to be valid UTF-8.
      request["bundle"] = base64_of(bundle);
    }
  }
  if (input.check) {
    request["steps"] = *input.check;
    // Given a check, the filter words come before the command words in one argument list. Without
    // a check the command becomes a script, and the filter is not read.
    std::vector<std::string> args = input.filter;
    args.insert(args.end(), input.command.begin(), input.command.end());
    if (!args.empty()) request["args"] = args;
  } else if (!input.command.empty()) {
    std::string script;
    for (const auto& word : input.command) {
      if (!script.empty()) script += ' ';
      // Quoting each word keeps the split the caller had: {"echo", "a b"} becomes 'echo' 'a b'.
      script += shell_quote(word);
    }
    request["script"] = script;
  }
  if (input.backend != "auto") request["backend"] = input.backend;
  return request;
}

int ci_run_exit_code(const nlohmann::json& run) {
  std::string state = base::json_text_member(run, "state");
  if (state == "green") return 0;
  if (state == "cancelled") return 130;
  if (state == "red") {
    auto it = run.is_object() ? run.find("exit") : run.end();
    if (run.is_object() && it != run.end() && it->is_number_integer()) {
      auto code = it->get<std::int64_t>();
      // A red run must not look like success: an `exit` of 0 falls to 1, and so does 256, which a
      // shell would see as 0.
      if (code >= 1 && code <= 255) return static_cast<int>(code);
    }
    return 1;
  }
  return 2;
}

Result<int> show_ci_run(const OpCall& call, const nlohmann::json& request, std::FILE* out,
                        std::FILE* err) {
  using namespace detail_ci_run;
  HX_ASSIGN(json started, call("run", request));
  if (!started.is_object() || !started.contains("id") || !started["id"].is_string()) {
    return fail("no run id");
  }
  const std::string id = started["id"].get<std::string>();
  {
    const json& run = object_member(started, "run");
    std::string sha = base::json_text_member(run, "sha");
    fmt::print(err, "halvorix: run {}: {} {} at {} ({}{})\n", id, base::json_text_member(run, "repo"),
               base::json_text_member(run, "ref"), sha.substr(0, 12), base::json_text_member(run, "state"),
               why_suffix(base::json_text_member(run, "why")));
    std::fflush(err);
  }
  std::uint64_t after = 0;
  size_t seen = 0;
  // Starts unset and not empty, so a queued run whose reason is empty still gets its first note.
  std::optional<std::string> last_why;
  json run = json::object();
  for (;;) {
    HX_ASSIGN(json answer, call("run_log", json{{"id", id}, {"after", after}, {"wait", 20}}));
    std::string log = base::json_text_member(answer, "log");
    std::fwrite(log.data(), 1, log.size(), out);
    std::fflush(out);
    if (answer.is_object() && answer.contains("cells") && answer["cells"].is_array()) {
      const json& cells = answer["cells"];
      // The list is read as repeating earlier cells: after 3 cells, an answer with 5 prints only
      // those at index 3 and 4.
      for (size_t i = seen; i < cells.size(); ++i) {
        if (cells[i].is_string() && cell_shown(cells[i].get<std::string>())) {
          fmt::print(err, "{}\n", cells[i].get<std::string>());
        }
      }
      seen = cells.size();
      std::fflush(err);
    }
    if (answer.is_object() && answer.contains("next") && answer["next"].is_number_unsigned()) {
      // Without a usable `next` the position stays, and the same part of the log is asked for
      // again.
      after = answer["next"].get<std::uint64_t>();
    }
    // Copied out of the answer, which ends with this round, because the closing line and the exit
    // code need the last run.
    run = object_member(answer, "run");
    std::string why = base::json_text_member(run, "why");
    if (base::json_text_member(run, "state") == "queued" && last_why != why) {
      fmt::print(err, "halvorix: {}\n", why);
      std::fflush(err);
      last_why = why;
    }
    bool done = answer.is_object() && answer.contains("done") && answer["done"].is_boolean() &&
                answer["done"].get<bool>();
    // `done` alone does not stop the loop, as that answer may still carry log text; one more call
    // has to come back empty.
    if (done && log.empty()) break;
  }
  fmt::print(err, "halvorix: run {}: {}{}\n", id, base::json_text_member(run, "state"),
             why_suffix(base::json_text_member(run, "why")));
  std::fflush(err);
  return ci_run_exit_code(run);
}

}  // namespace halvorix::cli
