/*
 * Stores the per-test results of check runs as JSON lines, one file per key in a repo's directory,
 * and answers questions from them. Recording takes the tests out of a log, counts how the failing
 * ones fared in earlier runs, then appends the finished line. Reading goes through all files of
 * the repo, drops lines by a plain text filter before parsing, and sorts what remains by time.
 * Queries for one test narrow that result further, while the latest priors come from a single file
 * read backwards.
 */
#include "daemon/service/booking/test_history.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "core/name_helpers.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::daemon {

namespace detail_test_history {

// Any value other than pass or fail ends up as "skip".
std::string_view status_word(core::TestStatus s) {
  switch (s) {
    case core::TestStatus::pass: return "pass";
    case core::TestStatus::fail: return "fail";
    case core::TestStatus::skip: break;
  }
  return "skip";
}

std::optional<core::TestStatus> status_of(std::string_view word) {
  if (word == "pass") return core::TestStatus::pass;
  if (word == "fail") return core::TestStatus::fail;
  if (word == "skip") return core::TestStatus::skip;
  return std::nullopt;
}

// Leaves `out` untouched unless the field exists with the right type. Numbers must be whole and
// not negative: a signed integer of 0 or more is accepted because JSON built in code may hold one,
// while 3.0 is refused.
template <typename T>
bool take(const nlohmann::json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<int64_t>() >= 0)) return false;
    out = it->template get<T>();
  }
  return true;
}

std::optional<core::Prior> prior_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  core::Prior p;
  uint64_t runs = 0, fails = 0;
  // The range is checked while the counts are still 64 bits wide; narrowed first, 4294967296 would
  // become 0 and pass.
  if (!take(j, "runs", runs) || !take(j, "fails", fails) || runs > UINT32_MAX || fails > UINT32_MAX)
    return std::nullopt;
  p.runs = static_cast<uint32_t>(runs);
  p.fails = static_cast<uint32_t>(fails);
  return p;
}

std::string file_key(std::string_view repo, std::string_view key) {
  return fmt::format("{}{}.jsonl", test_history_path(repo), key);
}

}  // namespace detail_test_history

std::string test_history_path(std::string_view repo) {
  std::string slashed;
  for (char c : repo) {
    if (c == '/') slashed += "__";
    else slashed.push_back(c);
  }
  std::string safe = core::sanitize_name(slashed);
  const size_t dots = safe.find_first_not_of('.');
  // Leading dots go, so the directory can be neither hidden nor "..". A name of dots alone becomes
  // empty, giving "tests//".
  safe.erase(0, dots == std::string::npos ? safe.size() : dots);
  return fmt::format("tests/{}/", safe);
}

std::optional<std::string> test_short_name(std::string_view name) {
  // Cuts after the last colon or space, whichever comes later, not after the pair: "suite::adds
  // two" gives "two", and "suite::" gives none.
  const size_t cut = name.find_last_of(": ");
  const std::string_view piece = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (piece.empty()) return std::nullopt;
  for (size_t i = 0; i < piece.size();) {
    const base::Utf8Char c = base::utf8_decode_at(piece, i);
    const char32_t cp = c.ok ? c.cp : 0xFFFD;
    // The short name is searched for in raw JSON lines, where quotes, backslashes and control
    // characters are written escaped, so a name holding one could not be found as it stands.
    if (cp == '"' || cp == '\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    i += c.len;
  }
  return std::string(piece);
}

std::optional<std::pair<std::string, std::string>> split_list_line(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view first = line.substr(0, space), rest = line.substr(space + 1);
  // Exactly one space is allowed: "a b" splits, while "a b c", " b" and "a " give none, as does a
  // first word beginning with "row".
  if (first.empty() || rest.empty() || rest.find(' ') != std::string_view::npos || first.starts_with("row"))
    return std::nullopt;
  return std::pair{std::string(first), std::string(rest)};
}

std::string write_test_run(const TestRun& run) {
  nlohmann::ordered_json j;
  j["at"] = run.at;
  j["repo"] = run.repo;
  j["check"] = run.check;
  j["move"] = run.move;
  j["commit"] = run.commit;
  j["target"] = run.target;
  j["backend"] = run.backend;
  j["key"] = run.key;
  j["own"] = run.own;
  if (!run.prior.empty()) {
    nlohmann::ordered_json prior = nlohmann::ordered_json::object();
    for (const auto& [name, p] : run.prior) prior[name] = {{"runs", p.runs}, {"fails", p.fails}};
    j["prior"] = std::move(prior);
  }
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  for (const core::Test& t : run.tests) {
    nlohmann::ordered_json one;
    one["name"] = t.name;
    one["status"] = detail_test_history::status_word(t.status);
    // JSON has no form for infinity or NaN and the library would write null, so such a time is
    // left out.
    if (t.secs && std::isfinite(*t.secs)) one["secs"] = *t.secs;
    tests.push_back(std::move(one));
  }
  j["tests"] = std::move(tests);
  // Without indentation, and with newlines in strings escaped, a run stays on one line, as the
  // readers need. Invalid UTF-8 is replaced, since the default handling would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<TestRun> test_run_from_json(std::string_view line) { return base::from_json<TestRun>(line); }

Result<TestRunAt> at_from_json(std::string_view line) { return base::from_json<TestRunAt>(line); }

std::optional<TestRun> read_test_run(std::string_view line) {
  auto run = test_run_from_json(line);
  if (!run) return std::nullopt;
  return std::move(*run);
}

Result<std::optional<TestRun>> record_test_run(const seam::TenantStore& store, TestRun run, std::string_view log) {
  run.tests = core::per_test_results(log);
  run.prior.clear();
  if (run.tests.empty()) return std::optional<TestRun>{};
  std::vector<std::string> failing;
  for (const core::Test& t : run.tests)
    if (t.status == core::TestStatus::fail) failing.push_back(t.name);
  if (!failing.empty()) {
    // Entered before the history is read, so a failing test never seen before still has a prior.
    for (const std::string& name : failing) run.prior.emplace(name, core::Prior{});
    // Must come before the append, or this run would count in its own priors. A failed read also
    // returns here, with nothing stored.
    HX_ASSIGN(std::vector<TestRun> earlier, read_test_runs(store, run.repo, failing));
    for (const TestRun& e : earlier) {
      // Runs at the same time still count. For a run at 30, a test with a pass at 10, fails at 20
      // and 30 and a fail at 40 gets 3 runs and 2 fails; skips add to neither.
      if (e.at > run.at) continue;
      for (const core::Test& t : e.tests) {
        const auto p = run.prior.find(t.name);
        if (p == run.prior.end()) continue;
        if (t.status == core::TestStatus::fail) {
          ++p->second.runs;
          ++p->second.fails;
        } else if (t.status == core::TestStatus::pass) {
          ++p->second.runs;
        }
      }
    }
  }
  if (Status kept = seam::store_append(store, detail_test_history::file_key(run.repo, run.key), write_test_run(run));
      !kept)
    return fail(std::move(kept.error()).context("keeping the test history of {}", run.key));
  return std::optional<TestRun>(std::move(run));
}

Result<std::vector<TestRun>> read_test_runs(const seam::TenantStore& store, std::string_view repo,
                                            const std::vector<std::string>& filter) {
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, test_history_path(repo)));
  std::vector<TestRun> runs;
  for (const std::string& key : keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
    if (!bytes) continue;
    const std::string text = base::utf8_lossy(*bytes);
    for (std::string_view line : core::output_lines(text, true)) {
      // A cheap test that spares parsing. It may match text in another field, so callers must
      // still compare test names.
      if (!filter.empty() && std::none_of(filter.begin(), filter.end(), [&](const std::string& f) {
            return line.find(f) != std::string_view::npos;
          }))
        continue;
      if (auto run = read_test_run(line)) runs.push_back(std::move(*run));
    }
  }
  // Files are read one after another, so their runs must be merged by time; equal times keep file
  // and line order.
  std::stable_sort(runs.begin(), runs.end(), [](const TestRun& a, const TestRun& b) { return a.at < b.at; });
  return runs;
}

Result<std::vector<TestRun>> test_runs_of(const seam::TenantStore& store, std::string_view repo,
                                          std::string_view test) {
  std::vector<std::string> filter;
  // With no usable short name the filter stays empty, and every line is parsed.
  if (auto short_name = test_short_name(test)) filter.push_back(std::move(*short_name));
  HX_ASSIGN(std::vector<TestRun> runs, read_test_runs(store, repo, filter));
  std::vector<TestRun> out;
  for (TestRun& run : runs) {
    // Each run is cut down to the matching tests and dropped when none remain; its priors are
    // narrowed likewise.
    std::erase_if(run.tests, [&](const core::Test& t) { return !core::test_names_match(t.name, test); });
    if (run.tests.empty()) continue;
    std::erase_if(run.prior, [&](const auto& entry) { return !core::test_names_match(entry.first, test); });
    out.push_back(std::move(run));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::map<std::string, core::Prior>> latest_test_priors(const seam::TenantStore& store,
                                                                     std::string_view repo, std::string_view key) {
  auto bytes = seam::store_read(store, detail_test_history::file_key(repo, key));
  if (!bytes || !*bytes) return std::nullopt;
  const std::string text = base::utf8_lossy(**bytes);
  const std::vector<std::string_view> lines = core::output_lines(text, true);
  // Takes the last line that parses, in append order rather than by `at`. Its priors may be an
  // empty map, which differs from none.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto run = read_test_run(*it)) return std::move(run->prior);
  return std::nullopt;
}

}  // namespace halvorix::daemon
