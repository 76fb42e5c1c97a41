/*
 * Runs the line merge and rebuilds the file hunk by hunk: clean hunks are copied as they are,
 * conflicted ones go to the resolver and its lines take their place. One refusal drops the whole
 * result, so a caller gets a full merge or nothing. The resolver at the end looks at the hunk
 * alone and ignores the lines produced before it.
 */
#include "zazo/resolve/keep_both.hpp"

#include <algorithm>

#include "zazo/resolve/driver_support.hpp"
#include "zazo/resolve/line_merge.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

std::optional<std::string> merge_keep_both_additions(const MergeInput& input, const ConflictResolver& resolver) {
  // An absent base is merged as empty text, so the whole of each side counts as added.
  std::string_view base = input.base.value_or(std::string_view());
  if (input.ours.contains('\r') || input.theirs.contains('\r') || base.contains('\r')) return std::nullopt;
  auto hunks = merge_file_three_way(base, input.ours, input.theirs);
  if (!hunks) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& hunk : *hunks) {
    if (const auto* clean = std::get_if<CleanHunk>(&hunk)) {
      out.insert(out.end(), clean->lines.begin(), clean->lines.end());
      continue;
    }
    const auto& conflict = std::get<ConflictHunk>(hunk);
    // The resolver sees the replacements of earlier hunks too, since they are already appended.
    auto lines = resolver(out, conflict.base, conflict.ours, conflict.theirs);
    if (!lines) return std::nullopt;
    out.insert(out.end(), lines->begin(), lines->end());
  }
  return join_driver_lines(out, input.ours.ends_with('\n') || input.theirs.ends_with('\n'));
}

std::optional<std::vector<std::string>> keep_both_entries(const std::vector<std::string>&,
                                                          const std::vector<std::string>& base,
                                                          const std::vector<std::string>& ours,
                                                          const std::vector<std::string>& theirs) {
  return keep_both_over_blank_base(base, ours, theirs);
}

}  // namespace halvorix::zazo
