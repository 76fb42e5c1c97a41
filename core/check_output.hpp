#pragma once
// Reading a check's output: the failures it names (tests reported by a test
// runner with status words, tests of a plain harness, advisories of a
// dependency auditor, rows of a status table), the tests that passed, how many
// ran, and a readable excerpt of a long log. Text in, values out.
//
// A failure identifier is a test's name as printed, "advisory {}" with an
// advisory's id, or "row {}" with a table row's name.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::core {

// One failing item of an output: its identifier and what is shown for it.
struct OutputRow {
  std::string key;
  std::string label;
  friend bool operator==(const OutputRow&, const OutputRow&) = default;
};

// The failure identifiers named in the output, in byte order.
std::set<std::string> parse_test_output(std::string_view text);
// The failing items: indented table rows, plain table rows that head none of
// them, then the tests and advisories; no two of one label.
std::vector<OutputRow> read_output_rows(std::string_view text);
// The labels of read_output_rows, in its order.
std::vector<std::string> parsed_output_rows(std::string_view text);
// At most 60 lines: those around the failures, or the end of the log.
std::string output_excerpt(std::string_view text);
// Build-tool chatter that an excerpt leaves out.
bool is_build_noise(std::string_view line);
// The tests a runner reported with the status "PASS".
std::set<std::string> passed_test_names(std::string_view text);
// The number of tests run that the runner's summary line states.
std::optional<uint64_t> tests_run_from_summary(std::string_view text);

}  // namespace halvorix::core
