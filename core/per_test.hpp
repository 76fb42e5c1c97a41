#pragma once
// Per-test history: the tests a check's output reported with their
// outcomes and times, the matching of one test's names written in different
// forms, the names behind a work item's failure labels, and the words a
// reader is given for a test's earlier runs ("failed 2 of 9 before"). Where
// the history is kept and counted is the callers'.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/record_words.hpp"

namespace halvorix::core {

// `status` is ordered skip, pass, fail: combining two outcomes of one test
// keeps the later.
struct Test {
  std::string name;
  TestStatus status = TestStatus::skip;
  std::optional<double> secs;  // when the output gave a time
  friend bool operator==(const Test&, const Test&) = default;
};

struct Prior {
  uint32_t runs = 0;   // earlier runs that reported the test
  uint32_t fails = 0;  // how many of them failed it
  friend bool operator==(const Prior&, const Prior&) = default;
};

// The tests a check's output reported, in the order each was first seen: a
// test seen again keeps the worse outcome and its first time. A plain
// harness's line for a test a runner line also reported is left out.
std::vector<Test> per_test_results(std::string_view output);

// Whether `short_name` names the test `full` does: both trimmed, spaces
// written "::", equal or `full` ending in "::" and `short_name`.
bool test_names_match(std::string_view full, std::string_view short_name);

// The test and row names behind failure labels (a work item's `failed`), in
// the labels' order, each once: a label the output shows as a row gives the
// row's name, any other its first word (a leading "row " dropped).
std::vector<std::string> per_test_rows_since(const std::optional<std::string>& output,
                                             const std::vector<std::string>& labels);

// "no earlier runs"; "failed {fails} of {runs} before"; or, when it never
// failed, "passed {runs}/{runs} before; first failure here".
std::string describe_prior_runs(const Prior& prior);

Result<Test> read_test(std::string_view json);
std::string write_test(const Test& test);
Result<Prior> read_prior(std::string_view json);
std::string write_prior(const Prior& prior);

}  // namespace halvorix::core

template <>
struct halvorix::base::Shape<halvorix::core::Test> {
  using T = halvorix::core::Test;
  static constexpr std::string_view name = "Test";
  static constexpr auto keys = KeyList{key("name", &T::name, must), key("status", &T::status, must),
                                          key("secs", &T::secs, omit_empty)};
};

template <>
struct halvorix::base::Shape<halvorix::core::Prior> {
  using T = halvorix::core::Prior;
  static constexpr std::string_view name = "Prior";
  static constexpr auto keys = KeyList{key("runs", &T::runs, must), key("fails", &T::fails, must)};
};
