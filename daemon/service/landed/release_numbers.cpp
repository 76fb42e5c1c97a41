/*
 * Chooses the version number for a commit from the release tags already in the mirror.
 * release_tags_of_series lists them, release_tag_line turns each line into a number and a commit,
 * and pick_release_version reuses the commit's own number or goes one past the largest. The git
 * commands used only read, so next_release_version reserves nothing and gives the same answer
 * until the tags change.
 */
#include "daemon/service/landed/release_numbers.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_release_numbers {

// Git writes object ids as 40 hex digits with SHA-1 and 64 with SHA-256; abbreviated ids do not
// pass.
bool is_full_commit_id(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool same_id(std::string_view a, std::string_view b) {
  return base::ascii_iequals(a, b);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator, so the empty last field of a lightweight tag yields no
// third word. The words are views into `line`, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace detail_release_numbers

Result<std::vector<NumberedCommit>> release_tags_of_series(const std::filesystem::path& mirror,
                                                           const config::Release& release) {
  using namespace detail_release_numbers;
  // The third field is the commit an annotated tag points at and is empty for a lightweight one.
  // The pattern can also match tags that are no release numbers; release_tag_line drops those.
  auto listed = zazo::run_git(mirror, {"for-each-ref", "--format=%(refname:lstrip=2) %(objectname) %(*objectname)",
                                       fmt::format("refs/tags/v{}.*", release.series)});
  if (!listed)
    return fail(std::move(listed.error()).context("reading the release tags of series {}", release.series));
  std::vector<NumberedCommit> out;
  for (std::string_view line : core::output_lines(*listed))
    if (auto numbered = release_tag_line(release, line)) out.push_back(std::move(*numbered));
  return out;
}

std::optional<NumberedCommit> release_tag_line(const config::Release& release, std::string_view line) {
  const auto w = detail_release_numbers::words(line);
  if (w.size() < 2) return std::nullopt;
  const auto n = config::release_tag_number(release, w[0]);
  if (!n) return std::nullopt;
  // For an annotated tag the second word is the tag object, so the third is taken when present;
  // for a lightweight tag the second is already the commit.
  return NumberedCommit{*n, std::string(w.size() >= 3 ? w[2] : w[1])};
}

bool tag_names_commit(const std::filesystem::path& mirror, std::string_view target, std::string_view tag,
                      std::string_view commit) {
  using namespace detail_release_numbers;
  // A full id in `target` settles the question without running git. Any other target is ignored
  // and the tag itself is resolved to its commit; a tag that does not resolve gives false.
  if (is_full_commit_id(target)) return same_id(target, commit);
  auto peeled = zazo::run_git(mirror, {"rev-parse", "--verify", "-q", fmt::format("refs/tags/{}^{{commit}}", tag)});
  if (!peeled) return false;
  return base::trim_unicode_space_end(*peeled) == commit;
}

PickedVersion pick_release_version(const config::Release& release, const std::vector<NumberedCommit>& numbered,
                                   std::string_view commit) {
  using namespace detail_release_numbers;
  std::optional<uint64_t> own;
  std::optional<uint64_t> largest;
  for (const NumberedCommit& c : numbered) {
    // A commit tagged with both 3 and 5 keeps 3, whatever order the tags are listed in.
    if (same_id(c.commit, commit)) own = own ? std::min(*own, c.n) : c.n;
    largest = largest ? std::max(*largest, c.n) : c.n;
  }
  if (own) return PickedVersion{fmt::format("{}.{}", release.series, *own), true};
  // Gaps are not filled: tags 3, 5 and 9 on other commits give 10. A series without tags starts at
  // 0.
  return PickedVersion{fmt::format("{}.{}", release.series, largest ? *largest + 1 : 0), false};
}

Result<std::string> next_release_version(const std::filesystem::path& mirror, const config::Release& release,
                                         std::string_view commit) {
  // A failed listing has to be returned as an error; taken for an empty list it would pick number
  // 0 again.
  HX_ASSIGN(std::vector<NumberedCommit> numbered, release_tags_of_series(mirror, release));
  return pick_release_version(release, numbered, commit).version;
}

}  // namespace halvorix::daemon
