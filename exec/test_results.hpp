#pragma once
// Per-test results read from a finished run's log: the status lines of the
// nextest runner (with its retries and closing summary), the standard Rust
// test harness's "test ... ok" lines, and tab-separated rows that carry a
// PASS or FAIL field. One pass over the log with plain searches; never fails.
// The run facts count outcomes and notice retried and flaky tests from these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::exec {

struct TestResult {
  std::string name;
  // "pass", "fail", "skip", "leak", "flaky", "crash" or "timeout"; empty for
  // a test first seen in nextest's summary.
  std::string outcome;
  std::string from;  // "nextest", "libtest" or "row"
  std::optional<uint64_t> ms;
  std::optional<uint32_t> tries;  // only 2 or more
  std::vector<uint64_t> try_ms;   // only with two or more attempts timed
  friend bool operator==(const TestResult&, const TestResult&) = default;
};

// The nextest results by name, else the libtest results by name; then the
// row results by name.
std::vector<TestResult> read_test_results(std::string_view log);

// "0.004s", ">  60.000s", "1e3s" as whole milliseconds (halves away from 0).
std::optional<uint64_t> read_duration_ms(std::string_view text);

}  // namespace halvorix::exec
