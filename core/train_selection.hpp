#pragma once
// The small selections the merge train, the landing step, the conflict step
// and the touched-lines step make before they decide: members in a window of
// a train's slots, members contained in another member's head, required
// checks a forge refusal names, conflicted paths a merge policy settled,
// numbers sharing texts, the soonest end of running jobs and the line spans
// of two changes that touch. Pure: the callers own the data and decide.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::core {

// One member of a train as a selection reads it: the change it carries (the
// put-first key) and its head commit.
struct TrainMember {
  std::string label;
  std::string head;
};

// A window of a train's slots: places k (from 0) with k < limit and, when
// `first` is given, k >= first.
struct SlotWindow {
  size_t limit = 0;
  std::optional<size_t> first;
};

// For each index, in the order given, "{label}@{head}" when the first slot
// naming it lies in the window; an index no slot names is skipped. `slots`
// hold member indexes in train order.
std::vector<std::string> train_window_members(std::span<const size_t> indexes, std::span<const size_t> slots,
                                              std::span<const TrainMember> members, const SlotWindow& window);

// "{label}@{head}" of every member (in list order) whose head differs from
// `of`'s and is an ancestor of it, as `is_ancestor(a, b)` answers.
std::vector<std::string> train_ancestors_of(std::span<const TrainMember> members, const TrainMember& of,
                                            const std::function<bool(std::string_view, std::string_view)>& is_ancestor);

// The b of each pair (a, b) with a == t that `except` does not hold, in
// ascending pair order.
std::vector<std::string> seconds_of_pairs_except(const std::set<std::pair<std::string, std::string>>& pairs,
                                                 std::string_view t,
                                                 const std::set<std::pair<std::string, std::string>>& except);

// A running job as the soonest-end estimate reads it.
struct JobEnd {
  std::optional<double> estimate_secs;
  uint64_t started = 0;  // whole seconds since the epoch
};
// For each job, start + ceil(estimate) - now, at least 0; none when any job
// has no estimate.
std::optional<std::vector<uint64_t>> soonest_end_seconds(std::span<const JobEnd> jobs, uint64_t now);

// The numbers (in list order) of the entries that hold at least one text of
// the set.
std::vector<uint64_t> numbers_sharing_texts(std::span<const std::pair<uint64_t, std::vector<std::string>>> entries,
                                            const std::set<std::string>& texts);

// "`{check}` counts only from {source}" for each required check (ascending
// by name) whose name occurs in the refusal text.
std::vector<std::string> required_checks_text(const std::map<std::string, std::string>& required,
                                              std::string_view refusal);
// "refused: #{n} into {target}: the target's rules say {texts}, not from the
// `ci` Halvorix posts".
std::string required_checks_refusal(uint64_t change, std::string_view target, const std::vector<std::string>& texts);

// The paths (in note order) whose note is "merge_policy" followed by
// "target" or "ours", white space around it allowed.
std::vector<std::string> settled_by_policy_paths(std::span<const std::pair<std::string, std::string>> notes);
// What the conflict step reports for those paths: "settled by merge_policy,
// hunks dropped (see why): " and the paths, within 140 characters.
std::string settled_by_policy_text(const std::vector<std::string>& paths);

// A range of changed lines of one file. A count of 0 is the insertion point
// just after `first`: the empty range beginning at first + 1.
struct LineSpan {
  uint64_t first = 0;
  uint64_t count = 0;
  friend bool operator==(const LineSpan&, const LineSpan&) = default;
};
// The spans of `a` (in order) that touch a span of `b`: the greater start is
// at most the lesser end (ends excluded, so spans that only meet touch).
std::vector<LineSpan> spans_touching(std::span<const LineSpan> a, std::span<const LineSpan> b);

// The clash screen over n entries in train order: for each position, the
// earlier positions it clashes with (`clashes(earlier, later)`), as
// (position, earlier positions), ascending; positions that clash with none
// are left out.
std::vector<std::pair<size_t, std::vector<size_t>>> clash_screen(
    size_t n, const std::function<bool(size_t earlier, size_t later)>& clashes);

}  // namespace halvorix::core
