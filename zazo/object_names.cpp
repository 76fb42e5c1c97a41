/*
 * Answers questions about a repository's objects by running git and parsing what it prints.
 * resolve_names, git_show_files and blob_texts write one name per line to a single cat-file and
 * match answers to names by position, so the loops that ask and the loops that read back must stay
 * in step. A batch that cannot be matched whole is not used in part: it ends in a failure, none,
 * or one git per item. State outlives a call only in the table of tree ids, shared under a lock.
 */
#include "zazo/object_names.hpp"

#include <array>
#include <map>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "zazo/hardened.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_object_names {

// Guards the batch protocol, which takes one name per line: a name such as "a\nb" would be read as
// two requests and shift the answers after it onto the wrong names.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The order is the precedence: a branch of origin wins over a local one of the same name.
// resolve_names counts on exactly three candidates in asked, in at and in the bound of k, so a
// change in their number must be made there too.
std::array<std::string, 3> candidates(std::string_view name) {
  return {fmt::format("refs/remotes/origin/{}", name), fmt::format("refs/heads/{}", name), std::string(name)};
}

bool is_hex_answer(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Lines of a text, each without "\n" or "\r\n"; a last line without a line
// end counts, nothing after a final line end does.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a "\r" directly before a "\n" belongs to the line end, so one that closes an
    // unterminated last line stays. "a\r\n\nb" gives "a", "" and "b": the empty line is kept,
    // since resolve_names compares the number of lines with the number of names asked.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return out;
}

std::string no_commit_text(std::string_view name) { return fmt::format("`{}` names no commit", name); }

// Reads a decimal size with an optional "+", within 64 bits.
std::optional<uint64_t> read_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as v * 10 + d would wrap around silently. With v at
    // 1844674407370955161, a digit 5 still fits and gives the largest 64-bit value, while a 6
    // lowers the quotient to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The records of a `cat-file --batch` answer, one per object name asked;
// none when the batch cannot be read whole. A record is the blob's text,
// none for a missing object, or the marker that the path must be read alone.
struct BatchRecord {
  std::optional<std::string> text;
  // Set for an object that is no blob: for a directory, say, git show prints a listing while the
  // batch carries the raw tree.
  bool alone = false;
};
// Each round of the loop starts with pos at a record's header. For "<id> blob 5\nhello\n" the
// header ends at the first "\n", the five bytes after it are the text, and pos then moves by 6,
// past the closing "\n" that the size leaves out.
std::optional<std::vector<BatchRecord>> read_batch(std::string_view out, const std::vector<std::string>& asked) {
  std::vector<BatchRecord> records;
  size_t pos = 0;
  for (const std::string& name : asked) {
    const size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view header = out.substr(pos, nl - pos);
    if (!base::utf8_valid(header)) return std::nullopt;
    pos = nl + 1;
    // Compared with the whole name before the header is split at blanks, because git echoes the
    // name and a path may hold blanks itself: "HEAD:a b missing" would otherwise look like three
    // fields and fail the whole batch.
    if (header == name + " missing" || header == name + " ambiguous") {
      records.push_back({});
      continue;
    }
    const size_t sp1 = header.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : header.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || header.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view type = header.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto size = read_size(header.substr(sp2 + 1));
    if (sp1 == 0 || !size) return std::nullopt;
    if (out.size() - pos < *size + 1 || out[pos + *size] != '\n') return std::nullopt;
    if (type == "blob")
      records.push_back({std::string(trim_zazo_text_end(lossy_text(out.substr(pos, *size)))), false});
    else
      records.push_back({std::nullopt, true});
    pos += *size + 1;
  }
  if (pos != out.size()) return std::nullopt;
  return records;
}

bool is_full_object_id(std::string_view s) {
  return base::is_full_hex_id(s);
}

// Trees of commits read before, by commit id; emptied when full.
constexpr size_t kTreeIdsKept = 4096;
// Allocated once and never freed, so the table can still be used while other static objects are
// destroyed at exit. The key has no directory, since a full commit id fixes its tree in whatever
// repository it lies.
bound::Guarded<std::map<std::string, std::string, std::less<>>>& kept_tree_ids() {
  static auto* kept = new bound::Guarded<std::map<std::string, std::string, std::less<>>>(bound::leaf_lock_level);
  return *kept;
}

}  // namespace detail_object_names

Result<std::string> commit_tree_id(const std::filesystem::path& dir, std::string_view commit) {
  using namespace detail_object_names;
  const bool keep = is_full_object_id(commit);
  if (keep) {
    // The lock ends with this block, before git runs, so a slow git holds up no other caller. Two
    // threads may then ask for the same tree; both store the same value.
    auto kept = kept_tree_ids().lock();
    if (auto it = kept->find(commit); it != kept->end()) return it->second;
  }
  HX_ASSIGN(std::string tree, hardened_git_text(dir, {"rev-parse", fmt::format("{}^{{tree}}", commit)}));
  if (keep && is_full_object_id(tree)) {
    auto kept = kept_tree_ids().lock();
    if (kept->size() >= kTreeIdsKept) kept->clear();
    kept->insert_or_assign(std::string(commit), tree);
  }
  return tree;
}

Result<std::string> rev_parse_commit(const std::filesystem::path& dir, std::string_view name) {
  for (const std::string& candidate : detail_object_names::candidates(name)) {
    const std::vector<std::string> args = {"rev-parse", "--verify", "--quiet", candidate};
    auto run = spawn_git(dir, args);
    if (!run) return fail(std::move(run.error()).context(fmt::format("git rev-parse {}", candidate)));
    if (run->success()) return std::string(trim_zazo_text(lossy_text(run->out)));
    // With --verify --quiet, exit code 1 says that the candidate names nothing, so the next one is
    // tried. Any other failure ends the search, so that trouble with the repository is not
    // reported as a name without a commit.
    if (run->exited() && run->exit_code() == 1) continue;
    return git_failed("git rev-parse {} failed: {}", candidate, trim_zazo_text(lossy_text(run->err)));
  }
  return fail(detail_object_names::no_commit_text(name));
}

// Two passes that must skip the same names: the first writes three lines for each name without a
// line break, the second reads three answers back. With names "a", "x\ny" and "b", asked is 6, "a"
// takes answers 0 to 2, "b" takes 3 to 5, and the middle one goes to rev_parse_commit without
// moving at.
std::vector<Result<std::string>> resolve_names(const std::filesystem::path& dir,
                                               const std::vector<std::string>& names) {
  using namespace detail_object_names;
  std::string input;
  size_t asked = 0;
  for (const std::string& name : names) {
    if (has_line_break(name)) continue;
    for (const std::string& c : candidates(name)) input += c + "\n";
    asked += 3;
  }
  std::vector<std::string> answers;
  std::optional<std::string> batch_error;
  if (asked > 0) {
    auto run = spawn_git(dir, {"cat-file", "--batch-check=%(objectname)"}, {}, std::string_view(input));
    if (!run) {
      batch_error = fmt::format("git cat-file --batch-check: {}", run.error().to_string());
    } else if (!run->success()) {
      batch_error = fmt::format("git cat-file --batch-check failed: {}", trim_zazo_text(lossy_text(run->err)));
    } else {
      answers = text_lines(lossy_text(run->out));
      if (answers.size() != asked)
        batch_error = fmt::format("git cat-file --batch-check: {} answers to {} names", answers.size(), asked);
    }
  }
  std::vector<Result<std::string>> out;
  out.reserve(names.size());
  size_t at = 0;
  for (const std::string& name : names) {
    if (has_line_break(name)) {
      out.push_back(rev_parse_commit(dir, name));
      continue;
    }
    const size_t first = at;
    at += 3;
    if (batch_error) {
      out.push_back(fail(*batch_error));
      continue;
    }
    const auto cands = candidates(name);
    std::optional<Result<std::string>> entry;
    for (size_t k = 0; k < 3 && !entry; ++k) {
      const std::string& answer = answers[first + k];
      if (answer == cands[k] + " missing" || answer == cands[k] + " ambiguous") continue;
      if (is_hex_answer(answer)) entry = answer;
      else entry = fail("git cat-file --batch-check {}: {}", cands[k], answer);
    }
    out.push_back(entry ? std::move(*entry) : fail(no_commit_text(name)));
  }
  return out;
}

Result<std::string> resolve_name(const std::filesystem::path& dir, std::string_view name) {
  return std::move(resolve_names(dir, {std::string(name)}).front());
}

std::optional<std::string> git_show_file(const std::filesystem::path& dir, std::string_view revision,
                                         std::string_view path) {
  auto shown = run_git(dir, {"show", fmt::format("{}:{}", revision, path)});
  if (!shown) return std::nullopt;
  return std::move(*shown);
}

Result<std::optional<std::string>> git_show_file_if_present(const std::filesystem::path& dir,
                                                            std::string_view revision, std::string_view path) {
  auto shown = run_git(dir, {"show", fmt::format("{}:{}", revision, path)});
  if (shown) return std::optional<std::string>(std::move(*shown));
  // git show fails alike for an absent path and for other trouble, so the tree listing tells them
  // apart: nothing listed means that the path is absent, something listed means that the error of
  // the show is the one to return.
  HX_ASSIGN(std::string listed, run_git(dir, {"ls-tree", "--full-tree", "--name-only", std::string(revision), "--",
                                             std::string(path)}));
  if (!listed.empty()) return fail(std::move(shown.error()));
  return std::optional<std::string>{};
}

std::vector<std::optional<std::string>> git_show_files(const std::filesystem::path& dir, std::string_view revision,
                                                       const std::vector<std::string>& paths) {
  using namespace detail_object_names;
  std::vector<std::optional<std::string>> out;
  if (paths.empty()) return out;
  auto one_by_one = [&] {
    std::vector<std::optional<std::string>> each;
    each.reserve(paths.size());
    for (const std::string& p : paths) each.push_back(git_show_file(dir, revision, p));
    return each;
  };
  bool breaks = has_line_break(revision);
  for (const std::string& p : paths) breaks = breaks || has_line_break(p);
  if (breaks) return one_by_one();
  std::vector<std::string> asked;
  std::string input;
  for (const std::string& p : paths) {
    asked.push_back(fmt::format("{}:{}", revision, p));
    input += asked.back() + "\n";
  }
  auto run = spawn_git(dir, {"cat-file", "--batch"}, {}, std::string_view(input));
  if (!run || !run->success()) return one_by_one();
  auto records = read_batch(run->out, asked);
  if (!records) return one_by_one();
  for (size_t i = 0; i < paths.size(); ++i)
    out.push_back((*records)[i].alone ? git_show_file(dir, revision, paths[i]) : std::move((*records)[i].text));
  return out;
}

// Unlike git_show_files, this has no fallback to one git per name and leaves the caller to handle
// none. A name given twice is asked and answered twice and ends as one entry of the map.
std::optional<std::map<std::string, std::optional<std::string>>> blob_texts(const std::filesystem::path& dir,
                                                                            const std::vector<std::string>& names) {
  std::string input;
  for (const std::string& name : names) {
    if (detail_object_names::has_line_break(name)) return std::nullopt;
    input += name + "\n";
  }
  auto run = hardened_git_fed(dir, {"cat-file", "--batch"}, input);
  if (!run || !run->success()) return std::nullopt;
  const std::string_view out = run->out;
  std::map<std::string, std::optional<std::string>> got;
  size_t pos = 0;
  for (const std::string& name : names) {
    const size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view header = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (header == name + " missing" || header == name + " ambiguous") {
      got.insert_or_assign(name, std::nullopt);
      continue;
    }
    const size_t sp1 = header.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : header.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos) return std::nullopt;
    const auto size = detail_object_names::read_size(header.substr(sp2 + 1));
    if (!size || out.size() - pos < *size + 1 || out[pos + *size] != '\n') return std::nullopt;
    if (header.substr(sp1 + 1, sp2 - sp1 - 1) == "blob")
      got.insert_or_assign(name, std::string(trim_zazo_text_end(lossy_text(out.substr(pos, *size)))));
    else
      got.insert_or_assign(name, std::nullopt);
    pos += *size + 1;
  }
  if (pos != out.size()) return std::nullopt;
  return got;
}

Result<std::vector<TreeEntry>> ls_tree_entries(const std::filesystem::path& dir, std::string_view revision) {
  HX_ASSIGN(std::string listed, run_git(dir, {"ls-tree", "-r", "--full-tree", std::string(revision)}));
  std::vector<TreeEntry> out;
  for (const std::string& line : detail_object_names::text_lines(listed)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const auto pieces = base::unicode_words(std::string_view(line).substr(0, tab));
    if (pieces.size() < 3) continue;
    std::string key(pieces[2]);
    // The mode joins the key so that a change of mode alone still alters it: "100755 blob ab12"
    // gives "ab12 100755", and a plain file with the same content gives "ab12".
    if (pieces[0] != "100644") key = fmt::format("{} {}", pieces[2], pieces[0]);
    out.push_back(TreeEntry{line.substr(tab + 1), std::move(key)});
  }
  return out;
}

// With -z the paths come NUL-terminated and unquoted, so a path may hold a line break. For
// "a\0b\0" the last round starts at the end of the text, drops an empty piece and stops.
// --no-renames lists a moved file under both its old and its new path.
Result<std::vector<std::string>> diff_names(const std::filesystem::path& dir, std::string_view a, std::string_view b) {
  HX_ASSIGN(std::string listed,
            run_git(dir, {"diff", "--name-only", "--no-renames", "-z", std::string(a), std::string(b)}));
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= listed.size()) {
    const size_t nul = listed.find('\0', pos);
    std::string piece = listed.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (nul == std::string::npos) break;
    pos = nul + 1;
  }
  return out;
}

std::set<std::string> existing_commits(const std::filesystem::path& dir, const std::set<std::string>& names) {
  std::set<std::string> out;
  if (names.empty()) return out;
  std::string input;
  for (const std::string& n : names) input += n + "\n";
  auto run = spawn_git(dir, {"cat-file", "--batch-check"}, {}, std::string_view(input));
  if (!run) return out;
  for (const std::string& line : detail_object_names::text_lines(lossy_text(run->out))) {
    const auto words = base::unicode_words(line, 3);
    // A line for a known object reads as id, type and size, one for an unknown name as the name
    // and "missing", so the second word decides. Trees, blobs and tags are left out.
    if (words.size() >= 2 && words[1] == "commit") out.emplace(words[0]);
  }
  return out;
}

namespace detail_object_names {

// An empty listing gives an empty set, which callers can tell from none, the sign that git failed.
std::optional<std::set<std::string>> listed_commits(const std::filesystem::path& dir, std::string range) {
  auto out = run_git(dir, {"rev-list", std::move(range)});
  if (!out) return std::nullopt;
  std::set<std::string> commits;
  for (std::string& line : text_lines(*out))
    if (!line.empty()) commits.insert(std::move(line));
  return commits;
}

}  // namespace detail_object_names

std::optional<std::set<std::string>> branch_commits_since(const std::filesystem::path& dir, std::string_view base,
                                                          std::string_view branch) {
  // Only a commit id stands bare: any other base is read under refs/heads/,
  // so no name reaches git as an option or as another kind of revision.
  const std::string from = base::is_full_hex_id(base) ? std::string(base) : fmt::format("refs/heads/{}", base);
  return detail_object_names::listed_commits(dir, fmt::format("{}..refs/heads/{}", from, branch));
}

std::optional<std::set<std::string>> branch_commits(const std::filesystem::path& dir, std::string_view branch) {
  return detail_object_names::listed_commits(dir, fmt::format("refs/heads/{}", branch));
}

}  // namespace halvorix::zazo
