#pragma once
// Git calls it a conflict when two sides change lines that touch, even where
// they changed different lines of the base. This settles exactly those
// hunks: both edits are applied when they cover different, non-overlapping
// ranges of the hunk's base lines. What remains conflicted is handed back to
// the file's driver, which may now be able to finish it.

#include <optional>
#include <string>
#include <vector>

#include "zazo/resolve/merge_driver.hpp"

namespace halvorix::zazo {

// One side's edit of a hunk's base lines: base lines [start, end) replaced
// by `lines`; start == end is a pure insertion before base line `start`.
struct LineEdit {
  size_t start = 0;
  size_t end = 0;
  std::vector<std::string> lines;
};

enum class EditOrder { prefix_first, suffix_first };

LineEdit edit_region(const std::vector<std::string>& base, const std::vector<std::string>& side, EditOrder order);
// The base lines with both edits applied; none when they overlap or are
// both pure insertions at one place.
std::optional<std::vector<std::string>> splice_two_edits(const std::vector<std::string>& base, const LineEdit& a,
                                                         const LineEdit& b);

struct AdjacentSettle {
  std::string text;
  bool driver_finished = false;  // the driver merged what remained
};

// None without a base, with a carriage return in any side, when git fails,
// when no hunk could be settled, or when the driver refuses the rest.
std::optional<AdjacentSettle> settle_adjacent(const MergeDriver& driver, const MergeInput& input);

}  // namespace halvorix::zazo
