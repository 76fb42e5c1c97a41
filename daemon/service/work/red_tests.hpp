#pragma once
// Read-only questions about a judged move's verdict: whether each of its
// red checks is confirmed as red on the target too but with failing tests
// of the move's own (its note says so, nothing disputes it, and its whole
// log names those tests), and which tests a red check failed (its work
// item's, else those its output names). Nothing is written.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/move_verdict.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// Whether the verdict is red, has red checks, and every one of them is
// confirmed: the note "✗ {check}: red on {to} too, but this move's own:
// {tests}", no note saying a value rose or that the move arms one of those
// tests, and the run log named by the third text of its `keys` entry read,
// not cut, not killed from outside the script, naming each of the tests.
bool own_reds_confirmed(const core::MoveVerdict& verdict, const seam::TenantStore& store);

// (failed tests, standing tests) of one check: its first work item's lists
// when that item names failed tests, else the rows of the fallback (and no
// standing tests), else two empty lists.
using RedTests = std::pair<std::vector<std::string>, std::vector<std::string>>;
RedTests red_tests(const core::MoveVerdict& verdict, std::string_view check);
// The fallback: the run log under `run_key`.
RedTests red_tests_by_run_key(const core::MoveVerdict& verdict, std::string_view check,
                              const std::optional<std::string>& run_key, const seam::TenantStore& store);
// The fallback: the rows of `output`.
RedTests red_tests_by_text(const core::MoveVerdict& verdict, std::string_view check, std::string_view output);
// The fallback: the run log named by the second text of the check's `keys`
// entry.
RedTests red_tests_by_verdict_key(const core::MoveVerdict& verdict, std::string_view check,
                                  const seam::TenantStore& store);

}  // namespace halvorix::daemon
