/*
 * Runs git as a bounded child process over a bare, blob-less clone and turns its text output into
 * refs, commits, blob texts and hunks. Nearly all git work goes through harvest_git, which fixes
 * the working directory, environment and deadline; the small helpers in detail_git then cut the
 * output into lines and words. clone_or_fetch has to come first, since the readers expect a
 * repository at the dir they are given. No state is kept between calls, so data passes only
 * through arguments and results. Some readers report a failed run as an error, others as an empty
 * value, so callers cannot treat them alike. The rest classifies commit subjects, paths and
 * identities, and formats ids and names, without running git.
 */
#include "harvest/git.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "core/context_texts.hpp"
#include "store/series.hpp"

namespace halvorix::harvest {

namespace detail_git {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// A final newline adds no empty last line: "a\nb\n" gives two lines, as does "a\nb". Blank lines
// inside the text are kept, so callers that want only ids filter them out.
std::vector<std::string> git_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Runs of whitespace count as one separator and leading whitespace yields no empty word, so word
// positions stay fixed for the callers that index into the result.
std::vector<std::string> git_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t s = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > s) out.emplace_back(text.substr(s, i - s));
  }
  return out;
}

// The deadlines are read again at each call. This one bounds local git reads, while task_secs
// bounds the clones and fetches that talk to the remote.
uint64_t git_secs() { return bound::current_deadlines().git; }
uint64_t task_secs() { return bound::current_deadlines().task; }

std::string ids_input(const std::vector<std::string>& ids) {
  std::string in;
  for (const std::string& id : ids) in += id + "\n";
  return in;
}

// argv must hold at least the program name. The run is bounded by the cli deadline, and a non-zero
// exit is an error that discards what was printed.
Result<std::string> run_tool(const std::vector<std::string>& argv) {
  bound::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  HX_ASSIGN(bound::Finished done,
            bound::run_bounded(cmd, std::nullopt, std::chrono::seconds(bound::current_deadlines().cli)));
  if (!done.success()) return fail("{} failed", argv[0]);
  return done.out;
}

// In raw diffs git writes an all-zero id for a side that does not exist, such as the old side of
// an added file. An empty id does not count as zero.
bool all_zero(std::string_view id) { return !id.empty() && id.find_first_not_of('0') == std::string_view::npos; }

// The numbers after each "#" of a text.
std::vector<uint64_t> hash_numbers(std::string_view text) {
  // The search resumes one character after each "#", so "fix ##7 and #x" gives only 7: the first
  // "#" and the last have no digits behind them.
  std::vector<uint64_t> out;
  size_t at = text.find('#');
  while (at != std::string_view::npos) {
    const std::string_view digits = leading_digits(text.substr(at + 1));
    if (!digits.empty())
      if (auto n = store::parse_whole(digits)) out.push_back(*n);
    at = text.find('#', at + 1);
  }
  return out;
}

// Reads one side of a hunk header as start and count. A missing count means one line, as in
// unified diffs: "-10,2" gives {10, 2}, "+11" gives {11, 1} and "-10,0" gives {10, 0}, a pure
// insertion.
std::pair<uint64_t, uint64_t> parse_hunk_range(std::string_view r) {
  while (!r.empty() && (r.front() == '-' || r.front() == '+')) r.remove_prefix(1);
  const size_t comma = r.find(',');
  const uint64_t start = store::parse_whole(r.substr(0, comma)).value_or(0);
  const uint64_t count = comma == std::string_view::npos ? 1 : store::parse_whole(r.substr(comma + 1)).value_or(0);
  return {start, count};
}

}  // namespace detail_git

using namespace detail_git;

Result<std::string> harvest_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                const EnvPairs& env, std::optional<std::string_view> input, uint64_t deadline_secs) {
  bound::Command cmd("git", args);
  cmd.cwd = dir.string();
  for (const auto& [k, v] : env) cmd.env[k] = v;
  // Set after the caller's pairs so that it wins over them. Without it git could wait at a
  // terminal for credentials until the deadline.
  cmd.env["GIT_TERMINAL_PROMPT"] = "0";
  auto run = bound::run_bounded(cmd, input, std::chrono::seconds(deadline_secs));
  // Two failures are told apart: a run that gave no exit status keeps its own error with the git
  // command as context, and a non-zero exit carries git's stderr.
  if (!run) return std::unexpected(std::move(run.error()).context(git_run_context(args)));
  if (!run->success())
    return fail("git {} failed: {}", joined(args), base::trim_unicode_space(base::utf8_lossy(run->err)));
  return std::move(run->out);
}

Status clone_or_fetch(const std::filesystem::path& dir, std::string_view remote, const EnvPairs& env) {
  std::error_code ec;
  // HEAD stands for a finished clone. An error while looking counts as absent and leads to the
  // clone branch.
  const bool present = std::filesystem::exists(dir / "HEAD", ec) && !ec;
  if (!present) {
    const std::filesystem::path parent = dir.parent_path();
    if (parent.empty()) return fail("a clone has a parent dir");
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("creating {}: {}", parent.string(), ec.message());
    // Runs in the parent because dir does not exist yet. The blob:none filter leaves file contents
    // out, so they are fetched later for the ids that are needed.
    HX_TRY(harvest_git(parent,
                       {"clone", "--bare", "--quiet", "--no-tags", "--filter=blob:none", std::string(remote),
                        base::utf8_lossy(dir.string())},
                       env, std::nullopt, task_secs()));
  }
  // Runs after a fresh clone too, since a bare clone brings the branches but not refs/pull. The
  // refspecs are spelled out because a bare clone configures none; "+" accepts force-pushed refs
  // and --prune drops refs that the remote no longer has.
  HX_TRY(harvest_git(dir,
                     {"fetch", "--quiet", "--no-tags", "--prune", "origin", "+refs/heads/*:refs/heads/*",
                      "+refs/pull/*/head:refs/pull/*/head"},
                     env, std::nullopt, task_secs()));
  return ok();
}

Result<Heads> list_heads(const std::filesystem::path& dir) {
  HX_ASSIGN(std::string out, harvest_git(dir, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads", "refs/pull"},
                                         {}, std::nullopt, git_secs()));
  Heads heads;
  for (const std::string& line : git_lines(base::utf8_lossy(out))) {
    // A ref name cannot contain a space, so the first one ends the object id. The map goes from
    // ref name to id.
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    heads[line.substr(sp + 1)] = line.substr(0, sp);
  }
  return heads;
}

Result<std::vector<std::string>> new_commits_since(const std::filesystem::path& dir, const Heads& now,
                                                   const Heads& earlier) {
  // Many refs can point at one commit; the set passes each id to git once.
  std::set<std::string> current;
  for (const auto& [ref, id] : now) current.insert(id);
  std::set<std::string> tips;
  if (!earlier.empty()) {
    std::set<std::string> ids;
    for (const auto& [ref, id] : earlier) ids.insert(id);
    // An earlier tip may no longer be in the clone after a force push, and rev-list would fail on
    // an unknown id. cat-file answers "<id> commit" for a usable tip and "<id> missing" otherwise,
    // so only the former become exclusions.
    HX_ASSIGN(std::string out, harvest_git(dir, {"cat-file", "--batch-check=%(objectname) %(objecttype)"}, {},
                                           object_id_lines(ids), git_secs()));
    for (const std::string& line : git_lines(out))
      if (line.ends_with(" commit")) tips.insert(line.substr(0, line.size() - 7));
  }
  if (current.empty()) return std::vector<std::string>();
  std::string input = object_id_lines(current);
  // A leading "^" excludes the tip and all its ancestors. With no earlier heads nothing is
  // excluded and the whole history is listed.
  for (const std::string& id : tips) input += "^" + id + "\n";
  // --date-order shows no parent before its children, so reversing it puts parents first.
  HX_ASSIGN(std::string out, harvest_git(dir, {"rev-list", "--reverse", "--date-order", "--stdin"}, {}, input, git_secs()));
  std::vector<std::string> list;
  for (std::string& line : git_lines(out))
    if (!line.empty()) list.push_back(std::move(line));
  return list;
}

// Gets all commits from one git log run. Each record starts with byte 0x1e and its header fields
// are split by 0x1f, so ordinary punctuation in names and subjects cannot break the parsing. Raw
// file lines follow the header.
Result<std::vector<Commit>> read_commits(const std::filesystem::path& dir, const std::vector<std::string>& ids,
                                         const Pseudonym& pseudonym) {
  if (ids.empty()) return std::vector<Commit>();
  // --no-walk=unsorted keeps the order of the given ids and adds no ancestors. --no-renames keeps
  // git from comparing contents, which the blob-less clone lacks, and first-parent makes a merge
  // list what it changed against its first parent.
  HX_ASSIGN(std::string out,
            harvest_git(dir,
                        {"-c", "core.quotePath=false", "log", "--no-walk=unsorted", "--stdin", "--raw", "--no-renames",
                         "--no-abbrev", "--diff-merges=first-parent",
                         "--format=%x1e%H%x1f%P%x1f%at%x1f%ct%x1f%ae%x1f%an%x1f%ce%x1f%cn%x1f%s"},
                        {}, ids_input(ids), git_secs()));
  const std::string text = base::utf8_lossy(out);
  std::vector<Commit> commits;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\x1e', start);
    std::string_view piece = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Moving past the end of the text marks the last piece, so the loop stops even when no further
    // separator is found.
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    piece = base::trim_unicode_space(piece);
    if (piece.empty()) continue;
    std::vector<std::string> lines = git_lines(piece);
    const std::string& header = lines.front();
    std::vector<std::string> fields;
    size_t f = 0;
    // Only the first eight fields are cut at a separator. The ninth, the subject, takes the rest
    // of the header whatever it contains, and a header with fewer separators is skipped.
    while (fields.size() < 8) {
      const size_t us = header.find('\x1f', f);
      if (us == std::string::npos) break;
      fields.push_back(header.substr(f, us - f));
      f = us + 1;
    }
    if (fields.size() < 8) continue;
    fields.push_back(header.substr(f));
    Commit c;
    c.sha = fields[0];
    c.parents = git_words(fields[1]);
    c.authored = store::parse_whole(fields[2]).value_or(0);
    c.committed = store::parse_whole(fields[3]).value_or(0);
    // Only the pseudonym of an email is stored for a person. The plain name goes into the commit
    // only when it is recognised as a bot's, with the author checked before the committer.
    c.author = pseudonym(fields[4]);
    c.committer = pseudonym(fields[6]);
    if (is_bot_identity(fields[5], fields[4])) c.bot = fields[5];
    else if (is_bot_identity(fields[7], fields[6])) c.bot = fields[7];
    c.subject = fields[8];
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (!l.starts_with(':')) continue;
      const size_t tab = l.find('\t');
      if (tab == std::string::npos) continue;
      // A raw line reads ":100644 100644 <old> <new> M", a tab and the path. Without the colon,
      // word 3 is the new blob and word 4 the status, of which only the first letter is kept. A
      // deleted file therefore has an all-zero blob.
      std::vector<std::string> w = git_words(std::string_view(l).substr(1, tab - 1));
      if (w.size() < 5) continue;
      c.files.push_back(File{l.substr(tab + 1), w[4].substr(0, 1), w[3]});
    }
    commits.push_back(std::move(c));
  }
  return commits;
}

// Best effort: the result is dropped, and ids that could not be fetched simply stay absent for the
// reader. Asking for the ids in one fetch avoids a round trip per blob when git would otherwise
// load them lazily. The noop negotiation skips telling the remote which commits are already here.
void fetch_missing_blobs(const std::filesystem::path& dir, const std::vector<std::string>& ids, const EnvPairs& env) {
  if (ids.empty()) return;
  (void)harvest_git(dir,
                    {"-c", "fetch.negotiationAlgorithm=noop", "fetch", "--quiet", "--no-tags", "--no-write-fetch-head",
                     "--recurse-submodules=no", "--filter=blob:none", "--stdin", "origin"},
                    env, ids_input(ids), task_secs());
}

// The result may hold fewer entries than ids: objects that git reports missing and contents that
// are not valid UTF-8 are left out without an error.
Result<std::map<std::string, std::string>> read_blobs(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& ids, const EnvPairs& env) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  fetch_missing_blobs(dir, ids, env);
  // env is passed here as well because reading an absent object in a partial clone can make git
  // contact the remote.
  HX_ASSIGN(std::string raw, harvest_git(dir, {"cat-file", "--batch"}, env, ids_input(ids), git_secs()));
  size_t at = 0;
  while (at < raw.size()) {
    const size_t nl = raw.find('\n', at);
    if (nl == std::string::npos) break;
    const std::string header = base::utf8_lossy(std::string_view(raw).substr(at, nl - at));
    std::vector<std::string> parts;
    for (size_t s = 0;;) {
      const size_t sp = header.find(' ', s);
      parts.push_back(header.substr(s, sp == std::string::npos ? std::string::npos : sp - s));
      if (sp == std::string::npos) break;
      s = sp + 1;
    }
    at = nl + 1;
    // "<id> missing" has two parts and no content after it, so the next header starts right here.
    if (parts.size() < 3) continue;
    const uint64_t size = store::parse_whole(parts[2]).value_or(0);
    const std::string content = raw.substr(at, std::min<uint64_t>(size, raw.size() - at));
    // The lossy conversion changes any invalid byte, so equality means that the blob is valid
    // UTF-8 text.
    if (base::utf8_lossy(content) == content) out[parts[0]] = content;
    // The extra one skips the newline that git writes after each content. Stepping by size matters
    // because the content may hold lines that look like headers.
    at += size + 1;
  }
  return out;
}

// Takes the branch name from the clone's own HEAD. A detached HEAD makes symbolic-ref fail and
// gives nullopt, as does a ref outside refs/heads/.
std::optional<std::string> default_branch(const std::filesystem::path& dir) {
  auto out = harvest_git(dir, {"symbolic-ref", "HEAD"}, {}, std::nullopt, git_secs());
  if (!out) return std::nullopt;
  const std::string t(base::trim_unicode_space(base::utf8_lossy(*out)));
  if (!t.starts_with("refs/heads/")) return std::nullopt;
  return t.substr(11);
}

// Follows only the first parent of each merge and returns the ids oldest first, so commits brought
// in through a merge's other parents do not appear.
Result<std::vector<std::string>> first_parent_line(const std::filesystem::path& dir, std::string_view branch) {
  HX_ASSIGN(std::string out, harvest_git(dir, {"rev-list", "--first-parent", "--reverse", fmt::format("refs/heads/{}", branch)},
                                         {}, std::nullopt, git_secs()));
  std::vector<std::string> line;
  for (std::string& l : git_lines(out))
    if (!l.empty()) line.push_back(std::move(l));
  return line;
}

// Unrelated histories, an unknown revision and a failed run all give nullopt. When there are
// several best bases, git prints one.
std::optional<std::string> merge_base(const std::filesystem::path& dir, std::string_view a, std::string_view b) {
  auto out = harvest_git(dir, {"merge-base", std::string(a), std::string(b)}, {}, std::nullopt, git_secs());
  if (!out) return std::nullopt;
  const std::string t(base::trim_unicode_space(base::utf8_lossy(*out)));
  if (t.empty()) return std::nullopt;
  return t;
}

Result<std::vector<Touched>> diff_hunks(const std::filesystem::path& dir, std::string_view a, std::string_view b,
                                        const EnvPairs& env) {
  // -U0 leaves out context lines, so the ranges cover changed lines only. File content then starts
  // with "+" or "-" and cannot be mistaken for a header below.
  HX_ASSIGN(std::string out, harvest_git(dir,
                                         {"-c", "core.quotePath=false", "diff", "-U0", "--no-renames", "--no-color",
                                          "--no-ext-diff", std::string(a), std::string(b)},
                                         env, std::nullopt, git_secs()));
  std::vector<Touched> files;
  for (const std::string& line : git_lines(base::utf8_lossy(out))) {
    if (line.starts_with("diff --git ")) {
      std::string path = line.substr(11);
      if (const size_t b_at = path.rfind(" b/"); b_at != std::string::npos) path = path.substr(b_at + 3);
      while (!path.empty() && path.front() == '"') path.erase(0, 1);
      while (!path.empty() && path.back() == '"') path.pop_back();
      // An entry starts as modified with zero counts, and the lines after it refine that. A change
      // of mode alone keeps these values and has no hunks.
      files.push_back(Touched{path, "M", 0, 0, {}});
      continue;
    }
    if (files.empty()) continue;
    Touched& t = files.back();
    // A binary file has no line counts, so both are cleared to tell "unknown" from zero.
    if (line.starts_with("new file mode")) t.status = "A";
    else if (line.starts_with("deleted file mode")) t.status = "D";
    else if (line.starts_with("Binary files ")) t.add.reset(), t.del.reset();
    else if (line.starts_with("@@ ")) {
      std::vector<std::string> w = git_words(std::string_view(line).substr(3));
      if (w.size() < 2) continue;
      // "@@ -10,2 +11 @@" gives old {10, 2} and new {11, 1}: one added line and two deleted ones
      // are summed into the file.
      auto [os, oc] = parse_hunk_range(w[0]);
      auto [ns, nc] = parse_hunk_range(w[1]);
      t.hunks.push_back(Hunk{os, oc, ns, nc});
      if (t.add) *t.add += nc;
      if (t.del) *t.del += oc;
    }
  }
  return files;
}

std::string git_run_context(const std::vector<std::string>& args) { return core::git_context(args); }

std::string hex_lower(std::string_view bytes) { return base::lower_hex(bytes); }

std::vector<std::string> raw_diff_object_ids(std::string_view raw) {
  std::vector<std::string> out;
  for (const std::string& line : git_lines(raw)) {
    if (!line.starts_with(':')) continue;
    std::vector<std::string> w = git_words(std::string_view(line).substr(1));
    // Words 0 and 1 are the file modes, 2 and 3 the old and new ids. An id that occurs on several
    // lines is repeated in the result.
    for (size_t i = 2; i < 4 && i < w.size(); ++i)
      if (!all_zero(w[i])) out.push_back(w[i]);
  }
  return out;
}

// A failed diff gives an empty list, just like two equal trees, so the result cannot prove that
// nothing changed.
std::vector<std::string> changed_blob_ids(const std::filesystem::path& dir, std::string_view a, std::string_view b) {
  auto out = harvest_git(dir, {"diff", "--raw", "--no-renames", "--no-abbrev", std::string(a), std::string(b)}, {},
                         std::nullopt, git_secs());
  if (!out) return {};
  return raw_diff_object_ids(base::utf8_lossy(*out));
}

std::optional<uint64_t> disk_free_bytes(const std::filesystem::path& path) {
  // -P keeps each file system on one line and -k counts in units of 1024 bytes. The second line's
  // fourth word is the available space: 600 there gives 614400 bytes.
  auto out = run_tool({"df", "-Pk", path.string()});
  if (!out) return std::nullopt;
  std::vector<std::string> lines = git_lines(base::utf8_lossy(*out));
  if (lines.size() < 2) return std::nullopt;
  std::vector<std::string> w = git_words(lines[1]);
  if (w.size() < 4) return std::nullopt;
  auto n = store::parse_whole(w[3]);
  if (!n) return std::nullopt;
  return *n * 1024;
}

// A failure gives 0 here, unlike disk_free_bytes, which gives nullopt. du also exits non-zero when
// it cannot read part of the tree, and that too becomes 0.
uint64_t disk_used_bytes(const std::filesystem::path& path) {
  auto out = run_tool({"du", "-sk", path.string()});
  if (!out) return 0;
  std::vector<std::string> w = git_words(base::utf8_lossy(*out));
  if (w.empty()) return 0;
  return store::parse_whole(w[0]).value_or(0) * 1024;
}

// The prefixes are tried first and the squash suffix last, so "Merge pull request #5 from x (#6)"
// is a merge of 5. A prefix match decides the kind even when no number follows.
MergeKind merge_kind(std::string_view subject) {
  auto first = [](std::string_view rest) {
    const std::vector<uint64_t> n = hash_numbers(rest);
    return n.empty() ? std::vector<uint64_t>() : std::vector<uint64_t>{n.front()};
  };
  if (subject.starts_with("Merge pull request ")) return {"merge", first(subject.substr(19))};
  if (subject.starts_with("Auto merge of ")) return {"homu", first(subject.substr(14))};
  if (subject.starts_with("Rollup merge of ")) return {"rollup", first(subject.substr(16))};
  if (subject.starts_with("Merge #")) {
    std::vector<uint64_t> nums;
    // The prefix swallowed the first "#", so it is put back. Reading stops at the first word
    // without one: "Merge #12 #13 for #9" gives 12 and 13.
    for (const std::string& w : git_words(std::string("#") + std::string(subject.substr(7)))) {
      if (!w.starts_with('#')) break;
      for (uint64_t n : hash_numbers(w)) nums.push_back(n);
    }
    return {"bors", nums};
  }
  std::string_view t = subject;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.ends_with(')')) {
    // The last "(#" counts, so a revert that quotes an older number gets its own. For "Fix x
    // (#12)", open is 6 and the size 11, which leaves two characters, "12".
    const size_t open = t.rfind("(#");
    if (open != std::string_view::npos)
      if (auto n = store::parse_whole(t.substr(open + 2, t.size() - open - 3))) return {"squash", {*n}};
  }
  return {"commit", {}};
}

// The directories match only at the root of the repo, while the file names match at any depth. The
// character before a name must be "/", so "sub/bors.toml" matches and "mybors.toml" does not.
bool is_ci_config_path(std::string_view path) {
  static constexpr std::string_view dirs[] = {".github/workflows/", ".circleci/", ".buildkite/", ".woodpecker/",
                                              ".ci/", ".prow/", ".zuul.d/"};
  static constexpr std::string_view files[] = {".gitlab-ci.yml", ".travis.yml",   "Jenkinsfile",   "azure-pipelines.yml",
                                               ".drone.yml",     ".woodpecker.yml", "bors.toml",   "appveyor.yml",
                                               ".cirrus.yml",    ".zuul.yaml",    ".mergify.yml", ".github/mergify.yml",
                                               "triagebot.toml"};
  for (std::string_view d : dirs)
    if (path.starts_with(d)) return true;
  for (std::string_view f : files)
    if (path == f || (path.size() > f.size() && path.ends_with(f) && path[path.size() - f.size() - 1] == '/'))
      return true;
  return false;
}

bool is_bot_identity(std::string_view name, std::string_view email) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.ends_with("[bot]")) return true;
  if (email.find("[bot]@") != std::string_view::npos) return true;
  // These match anywhere inside the lower-cased name, so a short entry added here can also catch
  // people whose names contain it.
  for (std::string_view w : {"bors", "homu", "k8s-ci-robot", "k8s-merge-robot", "mergify", "kodiak", "marge-bot",
                             "zuul", "merge-queue"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::vector<std::string> name_batches(const std::vector<std::string>& names, size_t size) {
  std::vector<std::string> out;
  // A size of zero would keep the loop from advancing, so it becomes one. Five names in batches of
  // two give "a,b", "c,d" and "e".
  size = std::max<size_t>(size, 1);
  for (size_t i = 0; i < names.size(); i += size) {
    std::string b;
    for (size_t j = i; j < std::min(names.size(), i + size); ++j) {
      if (j > i) b += ',';
      b += names[j];
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string object_id_lines(const std::set<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += id + "\n";
  return out;
}

nlohmann::json file_entries_json(const std::vector<File>& files) {
  // Starts as an array so that no files give [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const File& f : files) out.push_back(nlohmann::json{{"path", f.path}, {"status", f.status}, {"blob", f.blob}});
  return out;
}

// Returns one entry per row, in the same order; a row without any base keeps its place with
// nullopt.
std::vector<std::pair<forge::HistoryChange, std::optional<ChangeBase>>> choose_change_base(
    const std::vector<forge::HistoryChange>& rows, std::string_view default_branch, const std::filesystem::path& dir) {
  std::vector<std::pair<forge::HistoryChange, std::optional<ChangeBase>>> out;
  out.reserve(rows.size());
  for (const forge::HistoryChange& row : rows) {
    std::optional<ChangeBase> chosen;
    // The merge commit's first parent comes first because it is the base branch just before the
    // landing. Once a head is merged, the branch contains it, so their merge base would be the
    // head itself and the diff empty.
    const std::string candidates[] = {row.merge_commit + "^1", "refs/heads/" + row.base,
                                      fmt::format("refs/heads/{}", default_branch)};
    for (const std::string& candidate : candidates) {
      // A candidate made from an empty value names nothing.
      if (candidate.starts_with('^') || candidate.ends_with("refs/heads/")) continue;
      if (auto base = merge_base(dir, candidate, row.head_oid)) {
        chosen = ChangeBase{candidate, std::move(*base)};
        break;
      }
    }
    out.emplace_back(row, std::move(chosen));
  }
  return out;
}

std::string_view leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

std::optional<std::pair<std::string, uint64_t>> most_frequent_name(const std::map<std::string, uint64_t>& tally) {
  std::optional<std::pair<std::string, uint64_t>> best;
  for (const auto& [name, count] : tally)
    if (!best || count >= best->second) best = {name, count};
  return best;
}

}  // namespace halvorix::harvest
