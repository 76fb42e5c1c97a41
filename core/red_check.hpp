#pragma once
// The rules by which a red check is judged once its run is red: the
// failures its log names (with the binary id and test name of each failure
// of a nextest suite), the filter and command of a failed test's rerun
// alone, the list form of many names, and the classification of the red:
// standing on the target, as on the target, quarantined, suspected flakes,
// blocked by the target, or the move's own. Pure: the judging step in the
// daemon gathers the facts and says the texts.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check_outcome.hpp"

namespace halvorix::core {

// One failure a log names. A nextest failure "binary-id test::name" carries
// both parts; a plain failure (a harness line, a row, an advisory) has no
// binary id.
struct SuiteFailure {
  std::string name;  // as the log names it
  std::optional<std::string> binary_id;
  std::string test;
  friend bool operator==(const SuiteFailure&, const SuiteFailure&) = default;
};

// The failures the log names, in byte order of their names.
std::vector<SuiteFailure> suite_failures(std::string_view log);

// The check's command runs nextest.
bool runs_nextest(std::string_view command);
// The most failures ever run alone.
inline constexpr size_t kMostRunAlone = 5;
// 1 to 5 failures, each with a binary id and a test name.
bool may_run_alone(const std::vector<SuiteFailure>& failures);
// "binary_id(={}) & test(={})".
std::string alone_filter(const SuiteFailure& failure);

// How one failed test is run alone: the check's own command with
// HALVORIX_ONLY set to the filter when the command names it, else nextest
// given the filter, quoted for the shell.
struct AloneRun {
  std::string command;
  std::optional<std::string> only;  // the value of HALVORIX_ONLY
  friend bool operator==(const AloneRun&, const AloneRun&) = default;
};
AloneRun alone_run(std::string_view check_command, std::string_view filter);

// At most 20 names joined with ", ", then " … and {} more".
std::string names_list(std::span<const std::string> names);

// What the judging found out about a red check, for its classification.
struct RedFacts {
  bool log_cut = false;
  // The failures here, and those also red on the target (a subset).
  std::set<std::string> failures;
  std::set<std::string> on_target;
  // The target measured beside it on the same backend and red the same way.
  bool same_red_beside = false;
  // Failed tests run alone: (test, passed alone).
  std::vector<std::pair<std::string, bool>> alone;
  std::set<std::string> quarantined;
};

// The class of a red and the remark that says it (empty for the move's own
// red, which is shown by its work item).
struct RedClass {
  CheckOutcome outcome = CheckOutcome::red;
  std::string remark;
  friend bool operator==(const RedClass&, const RedClass&) = default;
};

// The first class that holds, in order: standing, as on the target,
// quarantined, suspected flakes, blocked by the target (a cut log), the
// move's own. A cut log is never standing or flaky.
RedClass classify_red(const RedFacts& facts, std::string_view check, std::string_view target,
                      std::string_view backend);

// Every failed test that was run alone passed (and at least one was run).
bool all_passed_alone(const std::vector<std::pair<std::string, bool>>& alone);

}  // namespace halvorix::core
