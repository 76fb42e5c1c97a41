/*
 * Explains a red by what landed on the target since the same head was last green.
 * attach_target_causes picks the base verdict, makes sure its target commit is an ancestor of the
 * judged one, diffs the two for the changed paths, and has target_causes_between turn the git log
 * of that range into causes. The list is then copied into the red items that take causes. A step
 * that finds nothing or fails ends the work with the items untouched, except the diff, whose
 * failure only widens the log to all paths.
 */
#include "daemon/service/judging/target_causes.hpp"

#include <fmt/core.h>

#include "core/red_report.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "store/record_files.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

namespace detail_target_causes {

// Takes 4 to 64 lower-case hex digits. Empty text, upper-case ids and anything beginning with a
// dash are refused, so a commit argument cannot be read by git as an option.
bool is_commit_text(std::string_view s) {
  if (s.size() < 4 || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace detail_target_causes

Result<std::vector<core::Cause>> target_causes_between(const std::filesystem::path& mirror, std::string_view /*to*/,
                                                       std::string_view old_commit, std::string_view new_commit,
                                                       const std::vector<std::string>& paths) {
  using detail_target_causes::is_commit_text;
  if (!is_commit_text(old_commit) || !is_commit_text(new_commit))
    return fail("the target's commits are no commit ids: {} and {}", old_commit, new_commit);
  // One record per commit: NUL-separated fields, then its files.
  std::vector<std::string> args{"log", "--first-parent", "--no-renames", "--name-only",
                                "--format=%x01%H%x00%an%x00%ct%x00%s",
                                fmt::format("{}..{}", old_commit, new_commit), "--"};
  // Hardened git takes every pathspec literally.
  for (const std::string& p : paths) args.push_back(p);
  HX_ASSIGN(std::string out, zazo::hardened_git_text(mirror, args));
  std::vector<core::Cause> causes;
  size_t at = 0;
  // Each record begins with a \x01 byte and runs to the next one or to the end of the output.
  // Moving `at` one past the marker makes the next search find the following record.
  while ((at = out.find('\x01', at)) != std::string::npos) {
    const size_t end = out.find('\x01', at + 1);
    std::string_view rec = std::string_view(out).substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = at + 1;
    std::vector<std::string_view> fields;
    // Three NULs close the commit, the author and the time. What remains is the subject up to the
    // first newline, then the file names, as in "Fix parser", an empty line, "src/a.cpp".
    for (size_t i = 0; i < 3; ++i) {
      const size_t nul = rec.find('\0');
      if (nul == std::string_view::npos) break;
      fields.push_back(rec.substr(0, nul));
      rec.remove_prefix(nul + 1);
    }
    // A record with fewer than three NULs is skipped rather than failing the whole list.
    if (fields.size() != 3) continue;
    const size_t nl = rec.find('\n');
    const std::string_view subject = rec.substr(0, nl);
    core::Cause cause;
    cause.commit = std::string(fields[0]);
    cause.title = fmt::format("commit {} by {}: {}", fields[0].substr(0, 10), fields[1], subject);
    cause.landed_at = std::strtoull(std::string(fields[2]).c_str(), nullptr, 10);
    if (nl != std::string_view::npos)
      for (std::string_view line : core::output_lines(rec.substr(nl + 1)))
        if (!line.empty()) cause.files.emplace_back(line);
    causes.push_back(std::move(cause));
  }
  return causes;
}

// The result points into `verdicts`, so that vector must outlive it and stay unchanged while it is
// used.
const MoveVerdict* base_verdict(const std::vector<MoveVerdict>& verdicts, std::string_view from,
                                const Judgement& judgement) {
  const MoveVerdict* best = nullptr;
  for (const MoveVerdict& v : verdicts) {
    // The head has to be the same, so that the difference between the two verdicts lies on the
    // target's side.
    if (v.from != from || v.head != judgement.head || !v.green || v.to_sha.empty() || v.to_sha == judgement.to_sha)
      continue;
    if (!best || v.at >= best->at) best = &v;
  }
  return best;
}

void attach_target_causes(const std::filesystem::path& mirror, std::string_view from, Judgement& judgement,
                          const VerdictLister& list_verdicts) {
  if (judgement.to_sha.empty() || judgement.items.empty()) return;
  auto verdicts = list_verdicts();
  if (!verdicts) return;
  const MoveVerdict* base = base_verdict(*verdicts, from, judgement);
  if (!base) return;
  const std::string p = base->to_sha;
  const std::string& t = judgement.to_sha;
  if (!detail_target_causes::is_commit_text(p) || !detail_target_causes::is_commit_text(t)) return;
  auto merge_base = zazo::hardened_git_text(mirror, {"merge-base", p, t});
  // git prints the base as a full id and it must equal p, which holds only when p is an ancestor
  // of t. After a rewritten target the range would not be just what landed since, so no causes are
  // given.
  if (!merge_base || core::output_lines(*merge_base, true).empty() ||
      std::string(core::output_lines(*merge_base, true).front()) != p)
    return;
  std::vector<std::string> paths;
  // If the diff fails or lists nothing, paths stays empty and the log then covers each commit in
  // the range.
  if (auto diff = zazo::hardened_git_text(mirror, {"diff", "--name-only", "--no-renames", p, t}))
    for (std::string_view line : core::output_lines(*diff, true))
      if (!line.empty()) paths.emplace_back(line);
  auto causes = target_causes_between(mirror, judgement.to, p, t, paths);
  if (!causes || causes->empty()) return;
  for (core::WorkItem& item : judgement.items)
    if (gets_found_causes(item)) item.causes = *causes;
}

bool gets_found_causes(const core::WorkItem& item) {
  if (item.failed.size() != 1) return true;
  // With "lint" as the only failed check, an excerpt starting with "config: lint" takes no causes.
  // An item with none or several failed checks takes them whatever its excerpt says.
  return !item.excerpt.starts_with("config: " + item.failed.front());
}

}  // namespace halvorix::daemon
