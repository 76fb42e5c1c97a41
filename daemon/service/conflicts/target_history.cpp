/*
 * Builds one time-ordered list of causes for a stretch of a target's first-parent line out of two
 * sources: the daemon's landed records and git's own log. The commit ids listed by `rev-list` are
 * the shared index: landings are placed on it by position and mark the commits they brought as
 * accounted. The log pass comes second and skips those marked commits, so a landing is not told
 * again as a direct push. A git or store read that fails shortens the list instead of raising an
 * error.
 */
#include "daemon/service/conflicts/target_history.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "core/text_helpers.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/service/service.hpp"
#include "seam/store.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::conflicts {

namespace detail_target_history {

// File names are taken as they stand: one holding `*`, `?`, `[` or starting with
// `:(` is a name, never a pattern matching other files.
std::vector<std::string> git_args(std::vector<std::string> head, const std::vector<std::string>& files) {
  // `--literal-pathspecs` is an option of git itself, so it must stand before the subcommand. With
  // no files nothing follows the `--`, and git then does not limit by path.
  head.insert(head.begin(), "--literal-pathspecs");
  head.push_back("--");
  head.insert(head.end(), files.begin(), files.end());
  return head;
}

}  // namespace detail_target_history

std::vector<core::Cause> target_history(TenantService& service, std::string_view repo,
                                        const std::filesystem::path& mirror, std::string_view target,
                                        std::string_view base, std::string_view tip,
                                        const std::vector<std::string>& files) {
  using namespace detail_target_history;
  // `base..tip` leaves out base itself. `rev-list` prints newest first, so index 0 is the tip and
  // a larger index is an older commit.
  const std::string range = fmt::format("{}..{}", base, tip);
  std::vector<std::string> first_parent;
  if (auto listed = zazo::run_git(mirror, {"rev-list", "--first-parent", range}))
    for (std::string_view line : core::output_lines(*listed))
      if (!line.empty()) first_parent.emplace_back(line);
  // Base equal to tip, or a range git cannot read, ends here with no causes.
  if (first_parent.empty()) return {};
  auto position = [&](const std::string& commit) -> std::optional<size_t> {
    auto it = std::find(first_parent.begin(), first_parent.end(), commit);
    if (it == first_parent.end()) return std::nullopt;
    return static_cast<size_t>(it - first_parent.begin());
  };

  // The landings into the target whose commits lie on this stretch, every
  // day file's; none when the series does not read.
  auto landings = read_landed_records(service.tenant_store(), 0);
  // The loop below dereferences `position(row.commit)` unchecked, so a row may be kept here only
  // if its commit is in `first_parent`.
  std::vector<LandedGoal> kept =
      landings ? first_parent_landings(std::move(*landings), repo, target, first_parent) : std::vector<LandedGoal>{};
  std::stable_sort(kept.begin(), kept.end(), [](const LandedGoal& a, const LandedGoal& b) { return a.at < b.at; });

  // The commits each landing brought are its own, not direct pushes.
  std::vector<bool> accounted(first_parent.size(), false);
  // Marks from the landing's commit down to, but not including, the target's commit before it.
  // With the line D, C, B, A, a landing at C with `before` A has i = 1 and j = 3, which marks C
  // and B. An empty `before` marks just the landing's own commit; a `before` outside the stretch,
  // such as base itself, marks to the end.
  for (const LandedGoal& row : kept) {
    const size_t i = *position(row.commit);
    size_t j = std::min(i + 1, first_parent.size());
    if (!row.before.empty()) j = position(row.before).value_or(first_parent.size());
    for (size_t k = i; k < j; ++k) accounted[k] = true;
  }

  std::vector<core::Cause> causes;
  for (const LandedGoal& row : kept) {
    if (row.head.empty()) continue;  // no head to compare: diffing would read the mirror's HEAD
    const std::string from = row.before.empty() ? std::string(base) : row.before;
    // The three dots diff from the merge base of `from` and the head, which gives what the landed
    // branch changed and not what the target gained meanwhile. `--no-renames` reports a rename as
    // a removal and an addition, so both names can match `files`.
    auto diff = zazo::run_git(
        mirror, git_args({"diff", "--name-only", "--no-renames", fmt::format("{}...{}", from, row.head)}, files));
    // The landing's commits stay accounted even when it gives no cause, here or when it touched
    // none of the files.
    if (!diff) continue;
    std::vector<std::string> touched;
    for (std::string_view line : core::output_lines(*diff))
      if (!line.empty()) touched.emplace_back(line);
    if (touched.empty()) continue;
    core::Cause c;
    c.change = row.change;
    c.title = row.title;
    c.intent = row.intent;
    c.commit = row.commit;
    c.landed_at = row.at;
    c.files = std::move(touched);
    causes.push_back(std::move(c));
  }

  // `%x00` opens each commit's record with a NUL, so newlines can separate the file names inside
  // it. `--diff-merges=first-parent` makes a merge commit list its files against its first parent.
  auto log = zazo::run_git(mirror, git_args({"log", "--first-parent", "--diff-merges=first-parent", "--no-renames",
                                             "--name-only", "--format=%x00%H%x09%ct%x09%an%x09%s", range},
                                            files));
  if (log) {
    std::string_view text = *log;
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find('\0', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view record = text.substr(at, end - at);
      at = end + 1;
      // The output begins with a NUL, so the first piece is empty and is passed over.
      if (record.empty()) {
        if (end == text.size()) break;
        continue;
      }
      auto lines = core::output_lines(record);
      if (lines.empty()) continue;
      std::vector<std::string_view> parts;
      std::string_view head_line = lines.front();
      // Splits at the first three tabs at most; the rest is the subject, which keeps any tabs of
      // its own.
      for (size_t n = 0; n < 3; ++n) {
        const size_t tab = head_line.find('\t');
        if (tab == std::string_view::npos) break;
        parts.push_back(head_line.substr(0, tab));
        head_line.remove_prefix(tab + 1);
      }
      parts.push_back(head_line);
      const std::string id(parts[0]);
      const auto pos = position(id);
      if (!pos || accounted[*pos]) continue;
      uint64_t when = 0;
      if (parts.size() > 1) {
        auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), when);
        // A time that is not wholly a number counts as 0, which sorts the commit to the front.
        if (ec != std::errc() || p != parts[1].data() + parts[1].size()) when = 0;
      }
      core::Cause c;
      c.title = fmt::format("commit {} by {}: {}", id.substr(0, 12), parts.size() > 2 ? parts[2] : "",
                            parts.size() > 3 ? parts[3] : "");
      c.commit = id;
      c.landed_at = when;
      for (size_t k = 1; k < lines.size(); ++k)
        if (!lines[k].empty()) c.files.emplace_back(lines[k]);
      causes.push_back(std::move(c));
      if (end == text.size()) break;
    }
  }
  // Landings were appended first, so on equal times the stable sort keeps them ahead of direct
  // pushes.
  std::stable_sort(causes.begin(), causes.end(),
                   [](const core::Cause& a, const core::Cause& b) { return a.landed_at < b.landed_at; });
  return causes;
}

}  // namespace halvorix::daemon::conflicts
