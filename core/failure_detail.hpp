#pragma once
// The lines of a check's output that tell about one failure: for a test its
// status line, its plain-harness "FAILED" line and its captured-output
// section; for a table row the row's lines; for an advisory the auditor's
// whole diagnostic block. The API shows them per failing item.

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::core {

// The text without a leading "row " (unchanged when it has none).
std::string_view row_name(std::string_view key);

// The positions (from 0) of the lines that belong to the failure: ascending
// for a test or a row; block by block for an advisory, so overlapping blocks
// repeat positions.
std::vector<size_t> failure_detail_lines(const std::vector<std::string_view>& lines, std::string_view failure);

struct FailureDetail {
  std::string label;               // the row's label
  std::string name;                // its key without a leading "row "
  std::vector<std::string> lines;  // the output lines that belong to it, in output order
  friend bool operator==(const FailureDetail&, const FailureDetail&) = default;
};

// For each row of read_output_rows, in its order: its lines, or, when none is
// picked, the lines that contain its name.
std::vector<FailureDetail> failure_details(std::string_view output);

}  // namespace halvorix::core
