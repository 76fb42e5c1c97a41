#pragma once
// The per-test history of a tenant's repos: every check run whose log names
// its tests leaves one line, "tests/{repo}/{run key}.jsonl", with the tests
// that passed, failed or were skipped and, for each failing test, how it
// fared in the repo's earlier runs. Lines are only appended, except by the
// pass's pruning of lines older than 30 days (upkeep/retention.hpp).
//
// Written by the job judging at the end of a judgement; read by the
// `test_history` op and by readers of a check's newest run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/per_test.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The store folder of a repo's history: "tests/{name}/", the name with "/"
// written "__", made file-safe, its leading dots dropped.
std::string test_history_path(std::string_view repo);
// The text after the last ":" or " " of a test's name; none when that is
// empty or holds a double quote, a backslash or a control character.
std::optional<std::string> test_short_name(std::string_view name);
// A listing line's two words split at its first space; none when either is
// empty, the rest holds another space or the first word begins "row".
std::optional<std::pair<std::string, std::string>> split_list_line(std::string_view line);

// One check run's tests.
struct TestRun {
  uint64_t at = 0;
  std::string repo;
  std::string check;
  std::string move;
  std::string commit;
  std::string target;
  std::string backend;
  std::string key;  // the run's log key, and its file's name
  bool own = true;
  std::map<std::string, core::Prior> prior;  // written only when not empty
  std::vector<core::Test> tests;
  friend bool operator==(const TestRun&, const TestRun&) = default;
};

// A line's time stamp alone: the pruning reads each line so.
struct TestRunAt {
  uint64_t at = 0;
  friend bool operator==(const TestRunAt&, const TestRunAt&) = default;
};

// One history line read whole: the run, or the first reading error
// ("missing field `own` at line 1 column 90").
Result<TestRun> test_run_from_json(std::string_view line);
Result<TestRunAt> at_from_json(std::string_view line);

// The run as one compact JSON line (no newline), members in their order.
std::string write_test_run(const TestRun& run);
// A line read back; none when it does not parse as a run.
std::optional<TestRun> read_test_run(std::string_view line);

// Fills the run's tests from the log and, for its failing tests, their
// counts over the repo's earlier runs, then appends it. Nothing is written
// (and none returned) when the log names no tests.
Result<std::optional<TestRun>> record_test_run(const seam::TenantStore& store, TestRun run, std::string_view log);
// The repo's runs, oldest first; with filter texts only the lines holding
// one of them are parsed.
Result<std::vector<TestRun>> read_test_runs(const seam::TenantStore& store, std::string_view repo,
                                            const std::vector<std::string>& filter = {});
// The runs of one test, newest first, each holding only that test (and its
// prior entry); a test named by its path from a "::" boundary matches.
Result<std::vector<TestRun>> test_runs_of(const seam::TenantStore& store, std::string_view repo,
                                          std::string_view test);
// The prior counts of the newest readable run in the key's file; none when
// the file is absent or unreadable, or no line parses.
std::optional<std::map<std::string, core::Prior>> latest_test_priors(const seam::TenantStore& store,
                                                                     std::string_view repo, std::string_view key);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::TestRun> {
  using T = halvorix::daemon::TestRun;
  static constexpr std::string_view name = "Run";
  static constexpr auto keys =
      KeyList{key("at", &T::at, must),         key("repo", &T::repo, must),     key("check", &T::check, must),
              key("move", &T::move, must),     key("commit", &T::commit),       key("target", &T::target, must),
              key("backend", &T::backend, must), key("key", &T::key, must),     key("own", &T::own, must),
              key("prior", &T::prior, omit_empty), key("tests", &T::tests)};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::TestRunAt> {
  using T = halvorix::daemon::TestRunAt;
  static constexpr std::string_view name = "At";
  static constexpr auto keys = KeyList{key("at", &T::at, must)};
};
