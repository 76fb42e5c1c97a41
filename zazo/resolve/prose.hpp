#pragma once
// The prose driver's pieces: each side's line edits of a hunk's base, the
// blocks of a text (paragraphs, list items with their indented lines,
// headings, table rows, blank lines) and the resolver of a conflicted hunk.

#include <optional>
#include <string>
#include <vector>

#include "zazo/resolve/adjacent.hpp"

namespace halvorix::zazo {

// The side's edits of the base lines in base order, from the longest common
// subsequence (ties delete base lines first); none when the table would pass
// 4,000,000 cells.
std::optional<std::vector<LineEdit>> line_edits(const std::vector<std::string>& base,
                                                const std::vector<std::string>& side);
// A number per line; lines of one block share it (a blank line, a list
// item, a heading or a table row starts a block, as does a line after a
// blank one).
std::vector<size_t> block_ids(const std::vector<std::string>& lines);
// The lines cut into blocks, a list item keeping the lines indented under
// it, also across blank lines.
std::vector<std::vector<std::string>> prose_blocks(const std::vector<std::string>& lines);
// The lines to put in place of a conflicted hunk, or none when the sides
// changed overlapping lines or lines of one block.
std::optional<std::vector<std::string>> merge_prose_region(const std::vector<std::string>& done,
                                                           const std::vector<std::string>& base,
                                                           const std::vector<std::string>& ours,
                                                           const std::vector<std::string>& theirs);

}  // namespace halvorix::zazo
