/*
 * Picks items out of lists and sets the caller owns and returns them in new vectors, kept in the
 * order of the list or sorted container they came from. The functions share no state, and rules
 * this code can't know, such as ancestry and clashes, come in as callbacks. Two pairs work in
 * sequence: the texts of required_checks_text fill the refusal line, and the paths of
 * settled_by_policy_paths fill the policy report.
 */
#include "core/train_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

// The place k is that of the first slot naming the index. With slots 4, 7, 4 and a window from 1
// to below 3, index 4 has k = 0 and is left out, though slot 2 names it too. An index that passes
// the window is used on `members` unchecked, so it must be below its size.
std::vector<std::string> train_window_members(std::span<const size_t> indexes, std::span<const size_t> slots,
                                              std::span<const TrainMember> members, const SlotWindow& window) {
  std::vector<std::string> out;
  for (size_t i : indexes) {
    auto slot = std::find(slots.begin(), slots.end(), i);
    if (slot == slots.end()) continue;
    const auto k = static_cast<size_t>(slot - slots.begin());
    if (k >= window.limit) continue;
    if (window.first && k < *window.first) continue;
    out.push_back(fmt::format("{}@{}", members[i].label, members[i].head));
  }
  return out;
}

std::vector<std::string> train_ancestors_of(std::span<const TrainMember> members, const TrainMember& of,
                                            const std::function<bool(std::string_view, std::string_view)>& is_ancestor) {
  std::vector<std::string> out;
  for (const TrainMember& m : members) {
    // Leaves out `of` itself and any other member at the same commit; git's own ancestor test
    // would count a commit as its own ancestor.
    if (m.head == of.head) continue;
    if (is_ancestor(m.head, of.head)) out.push_back(fmt::format("{}@{}", m.label, m.head));
  }
  return out;
}

std::vector<std::string> seconds_of_pairs_except(const std::set<std::pair<std::string, std::string>>& pairs,
                                                 std::string_view t,
                                                 const std::set<std::pair<std::string, std::string>>& except) {
  std::vector<std::string> out;
  for (const auto& pair : pairs) {
    if (pair.first == t && !except.contains(pair)) out.push_back(pair.second);
  }
  return out;
}

std::optional<std::vector<uint64_t>> soonest_end_seconds(std::span<const JobEnd> jobs, uint64_t now) {
  std::vector<uint64_t> out;
  out.reserve(jobs.size());
  for (const JobEnd& job : jobs) {
    // One job without an estimate voids the whole answer, while an empty job list gives an empty
    // vector, not nullopt.
    if (!job.estimate_secs) return std::nullopt;
    const double whole = std::ceil(std::max(0.0, *job.estimate_secs));
    // An estimate beyond any clock (or not finite) ends never: the largest
    // whole number stands for it.
    constexpr uint64_t never = std::numeric_limits<uint64_t>::max();
    // 1.8e19 lies just under 2^64, so the cast stays in range; casting a larger double would be
    // undefined.
    const uint64_t secs = whole < 1.8e19 ? static_cast<uint64_t>(whole) : never;
    // The overflow test subtracts so that it can't wrap itself. Started at 100 with an estimate of
    // 2.5, a job ends at 103: 2 seconds are left at 101, and 0 at 110.
    const uint64_t end = secs > never - job.started ? never : job.started + secs;
    out.push_back(end > now ? end - now : 0);
  }
  return out;
}

std::vector<uint64_t> numbers_sharing_texts(std::span<const std::pair<uint64_t, std::vector<std::string>>> entries,
                                            const std::set<std::string>& texts) {
  std::vector<uint64_t> out;
  for (const auto& [number, own] : entries) {
    if (std::any_of(own.begin(), own.end(), [&](const std::string& t) { return texts.contains(t); })) {
      out.push_back(number);
    }
  }
  return out;
}

std::vector<std::string> required_checks_text(const std::map<std::string, std::string>& required,
                                              std::string_view refusal) {
  std::vector<std::string> out;
  for (const auto& [check, source] : required) {
    // A plain substring test: a check named `lint` is also picked when the refusal mentions only
    // `lint-docs`.
    if (refusal.find(check) != std::string_view::npos) out.push_back(fmt::format("`{}` counts only from {}", check, source));
  }
  return out;
}

std::string required_checks_refusal(uint64_t change, std::string_view target, const std::vector<std::string>& texts) {
  return fmt::format("refused: #{} into {}: the target's rules say {}, not from the `ci` Halvorix posts", change,
                     target, joined(texts, ", "));
}

std::vector<std::string> settled_by_policy_paths(std::span<const std::pair<std::string, std::string>> notes) {
  constexpr std::string_view head = "merge_policy";
  std::vector<std::string> out;
  for (const auto& [path, note] : notes) {
    std::string_view text = note;
    if (text.size() < head.size() || !text.starts_with(head)) continue;
    // Only the part after the head is trimmed, so "merge_policy  ours " passes, while a note with
    // a leading space or "merge_policy: ours" does not.
    const std::string_view rest = base::trim_unicode_space(text.substr(head.size()));
    if (rest == "target" || rest == "ours") out.push_back(path);
  }
  return out;
}

std::string settled_by_policy_text(const std::vector<std::string>& paths) {
  return join_within_plain("settled by merge_policy, hunks dropped (see why): ", paths, 140);
}

std::vector<LineSpan> spans_touching(std::span<const LineSpan> a, std::span<const LineSpan> b) {
  auto bounds = [](const LineSpan& s) {
    const uint64_t begin = s.count == 0 ? s.first + 1 : s.first;
    return std::pair<uint64_t, uint64_t>{begin, begin + s.count};
  };
  std::vector<LineSpan> out;
  for (const LineSpan& x : a) {
    const auto [b1, e1] = bounds(x);
    for (const LineSpan& y : b) {
      const auto [b2, e2] = bounds(y);
      if (std::max(b1, b2) <= std::min(e1, e2)) {
        out.push_back(x);
        // One touching span is enough; going on would list x once for each match.
        break;
      }
    }
  }
  return out;
}

// Asks about each pair once, the earlier position first. Unlike screen_conflicts, a position that
// clashes still counts against later ones: with clashes 0-1 and 1-2, the answer is (1, {0}) and
// (2, {1}).
std::vector<std::pair<size_t, std::vector<size_t>>> clash_screen(
    size_t n, const std::function<bool(size_t earlier, size_t later)>& clashes) {
  std::vector<std::pair<size_t, std::vector<size_t>>> out;
  for (size_t later = 1; later < n; ++later) {
    std::vector<size_t> ahead;
    for (size_t earlier = 0; earlier < later; ++earlier) {
      if (clashes(earlier, later)) ahead.push_back(earlier);
    }
    if (!ahead.empty()) out.emplace_back(later, std::move(ahead));
  }
  return out;
}

}  // namespace halvorix::core
