/*
 * Rebuilds base, ours and theirs hunk by hunk, replacing each conflict it can settle with the same
 * lines in all three. Each side of a conflict is reduced to one LineEdit by edit_region, and
 * splice_two_edits joins the two. If no conflict is left, the text is final; otherwise the three
 * rebuilt texts go to the driver, which then sees the settled places as unchanged.
 */
#include "zazo/resolve/adjacent.hpp"

#include "zazo/resolve/line_merge.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

// Finds the edit by stripping the lines both ends share. The order matters when lines repeat: for
// base {x} and side {x, x}, prefix first inserts at 1 and suffix first at 0.
LineEdit edit_region(const std::vector<std::string>& base, const std::vector<std::string>& side, EditOrder order) {
  const size_t nb = base.size(), ns = side.size();
  size_t p = 0, s = 0;
  auto count_prefix = [&](size_t limit) {
    size_t n = 0;
    while (n < limit && base[n] == side[n]) ++n;
    return n;
  };
  auto count_suffix = [&](size_t limit) {
    size_t n = 0;
    while (n < limit && base[nb - 1 - n] == side[ns - 1 - n]) ++n;
    return n;
  };
  if (order == EditOrder::prefix_first) {
    p = count_prefix(std::min(nb, ns));
    // The limit leaves out lines the prefix already took; in that example the range would
    // otherwise start at 1 and end at 0.
    s = count_suffix(std::min(nb - p, ns - p));
  } else {
    s = count_suffix(std::min(nb, ns));
    p = count_prefix(std::min(nb - s, ns - s));
  }
  LineEdit edit{p, nb - s, {}};
  edit.lines.assign(side.begin() + static_cast<ptrdiff_t>(p), side.begin() + static_cast<ptrdiff_t>(ns - s));
  return edit;
}

std::optional<std::vector<std::string>> splice_two_edits(const std::vector<std::string>& base, const LineEdit& a,
                                                         const LineEdit& b) {
  // Sorting by start and then end puts an insertion before a replacement that starts at the same
  // line.
  bool a_first = std::pair(a.start, a.end) <= std::pair(b.start, b.end);
  const LineEdit& first = a_first ? a : b;
  const LineEdit& second = a_first ? b : a;
  bool both_insert = first.start == first.end && second.start == second.end;
  if (both_insert && first.start == second.start) return std::nullopt;
  // Touching ranges pass: [0,1) and [1,2) over {a, b} give {A, B}. Sharing even one base line
  // refuses the splice.
  if (second.start < first.end) return std::nullopt;
  std::vector<std::string> out(base.begin(), base.begin() + static_cast<ptrdiff_t>(first.start));
  out.insert(out.end(), first.lines.begin(), first.lines.end());
  out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(first.end),
             base.begin() + static_cast<ptrdiff_t>(second.start));
  out.insert(out.end(), second.lines.begin(), second.lines.end());
  out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(second.end), base.end());
  return out;
}

std::optional<AdjacentSettle> settle_adjacent(const MergeDriver& driver, const MergeInput& input) {
  if (!input.base) return std::nullopt;
  std::string_view base = *input.base;
  if (input.ours.contains('\r') || input.theirs.contains('\r') || base.contains('\r')) return std::nullopt;
  auto hunks = merge_file_three_way(base, input.ours, input.theirs);
  if (!hunks) return std::nullopt;

  std::vector<std::string> base_lines, ours_lines, theirs_lines;
  bool settled_any = false, unsettled_any = false;
  auto append = [](std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
  };
  for (const auto& hunk : *hunks) {
    if (const auto* clean = std::get_if<CleanHunk>(&hunk)) {
      append(base_lines, clean->lines);
      append(ours_lines, clean->lines);
      append(theirs_lines, clean->lines);
      continue;
    }
    const auto& c = std::get<ConflictHunk>(hunk);
    auto r1 = splice_two_edits(c.base, edit_region(c.base, c.ours, EditOrder::prefix_first),
                               edit_region(c.base, c.theirs, EditOrder::prefix_first));
    // The second placement guards against repeated lines. With base {x}, ours {x, x} and theirs
    // {y, x}, prefix first gives {y, x, x}, but suffix first has both inserting at 0 and yields
    // none, so the hunk stays a conflict.
    std::optional<std::vector<std::string>> r0;
    if (r1)
      r0 = splice_two_edits(c.base, edit_region(c.base, c.ours, EditOrder::suffix_first),
                            edit_region(c.base, c.theirs, EditOrder::suffix_first));
    if (r1 && r0 && *r0 == *r1) {
      append(base_lines, *r1);
      append(ours_lines, *r1);
      append(theirs_lines, *r1);
      settled_any = true;
    } else {
      append(base_lines, c.base);
      append(ours_lines, c.ours);
      append(theirs_lines, c.theirs);
      unsettled_any = true;
    }
  }
  // With nothing settled, the rebuilt texts would only pose the same merge again.
  if (!settled_any) return std::nullopt;
  // Now all three lists are equal, so ours_lines is the result; it ends in a newline if either
  // side did.
  if (!unsettled_any)
    return AdjacentSettle{join_driver_lines(ours_lines, input.ours.ends_with('\n') || input.theirs.ends_with('\n')), false};

  std::string new_base = join_driver_lines(base_lines, base.ends_with('\n'));
  std::string new_ours = join_driver_lines(ours_lines, input.ours.ends_with('\n'));
  std::string new_theirs = join_driver_lines(theirs_lines, input.theirs.ends_with('\n'));
  auto merged = driver.merge(MergeInput{input.path, new_ours, new_theirs, std::string_view(new_base)});
  if (!merged) return std::nullopt;
  return AdjacentSettle{std::move(*merged), true};
}

}  // namespace halvorix::zazo
