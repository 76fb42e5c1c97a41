/*
 * Turns the output of one git diff into a short patch per file. diff_patches runs git over the
 * chosen paths and hands the text to split_patches, which cuts it at the file headers, takes a
 * path from each header and copies lines until a limit is met. The line allowance of the whole
 * answer is shared, so files early in git's order use it up first.
 */
#include "daemon/service/moves/approval_diff.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_approval_diff {

constexpr std::string_view kFileStart = "diff --git ";

// The lines of a section: a line break, with or without a CR before it, ends a
// line; a final break makes no empty last line.
std::vector<std::string_view> section_lines(std::string_view section) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < section.size()) {
    size_t end = section.find('\n', at);
    std::string_view line = section.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? section.size() : end + 1;
    // A CR is dropped only where a line break follows it; one at the very end of the text stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool blank(std::string_view section) { return base::trim_unicode_space(section).empty(); }

}  // namespace detail_approval_diff

std::vector<DiffPatch> split_patches(std::string_view diff) {
  namespace d = detail_approval_diff;
  std::vector<std::string_view> sections;
  size_t at = 0;
  for (;;) {
    // The search resumes after the marker, so a section starts with the rest of its header line,
    // such as "a/x.cpp b/x.cpp", from which the path "x.cpp" is taken.
    const size_t next = diff.find(d::kFileStart, at);
    sections.push_back(diff.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + d::kFileStart.size();
  }
  std::vector<DiffPatch> out;
  size_t left = kPatchAnswerLines;
  // What comes before the first file header is no file's.
  for (size_t i = 1; i < sections.size(); ++i) {
    const std::string_view section = sections[i];
    if (d::blank(section)) continue;
    const std::string_view header = section.substr(0, section.find('\n'));
    const size_t b = header.rfind(" b/");
    DiffPatch entry;
    entry.path = std::string(b == std::string_view::npos ? header : header.substr(b + 3));
    if (entry.path.ends_with('\r')) entry.path.pop_back();
    const std::vector<std::string_view> lines = d::section_lines(section);
    // Six files of 500 lines give five patches of 400, which uses up the 2,000. The sixth is still
    // listed, with an empty patch and cut set, so a reader learns that it changed.
    const size_t taken = std::min({lines.size(), kPatchFileLines, left});
    for (size_t n = 0; n < taken; ++n) {
      if (n) entry.patch += '\n';
      entry.patch += lines[n];
    }
    entry.cut = taken < lines.size();
    left -= taken;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<DiffPatch>> diff_patches(const std::filesystem::path& dir, std::string_view base,
                                            std::string_view head, const std::vector<std::string>& paths) {
  // Without this return git would get no path limit and would diff the whole tree.
  if (paths.empty()) return std::vector<DiffPatch>{};
  // The three dots compare head with its merge base with base, so commits made only on base do not
  // show up. The closing "--" keeps a path from being read as a revision or an option.
  std::vector<std::string> args{"diff", "--no-color", "--no-ext-diff", "--no-renames",
                                fmt::format("{}...{}", base, head), "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto diff = zazo::run_git(dir, args);
  if (!diff) {
    std::string joined;
    for (const std::string& p : paths) joined += (joined.empty() ? "" : ", ") + p;
    return fail(std::move(diff.error()).context("reading what {} changes in {}", head, joined));
  }
  return split_patches(*diff);
}

}  // namespace halvorix::daemon
