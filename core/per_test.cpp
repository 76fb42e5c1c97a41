/*
 * Turns a check's text output into a list with one entry per test. Each trimmed line is tried as a
 * runner line, then as a plain harness line, and dropped if it is neither. Runner results are
 * recorded at once, while harness results wait for the end of the output, when it is known which
 * tests the runner named too. The remaining functions share no state with this: they match
 * spellings, take names from failure labels, and word or serialize records.
 */
#include "core/per_test.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/check_output.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_per_test {

// `at` maps a name to its index in `tests`, so entries must not be removed or reordered while the
// map is in use.
struct Seen {
  std::vector<Test> tests;  // in the order of first sight
  std::map<std::string, size_t, std::less<>> at;

  void record(Test t) {
    // The name is copied into the map, which leaves `t` whole for the move below; the stored index
    // is the slot that push fills.
    auto [it, fresh] = at.try_emplace(t.name, tests.size());
    if (fresh) {
      tests.push_back(std::move(t));
      return;
    }
    Test& held = tests[it->second];
    // Relies on the enum order skip, pass, fail: a fail followed by a pass stays a fail.
    held.status = std::max(held.status, t.status);
    if (!held.secs) held.secs = t.secs;
  }
};

std::optional<TestStatus> runner_status(std::string_view s) {
  if (s == "PASS" || s == "LEAK" || s == "FLAKY") return TestStatus::pass;
  if (s == "FAIL" || s == "ABORT" || s == "TIMEOUT" || s == "LEAK-FAIL") return TestStatus::fail;
  if (s == "SKIP") return TestStatus::skip;
  // At least one capital must follow the prefix: "SIGSEGV" is a failure, a bare "SIG" is no
  // status.
  if (s.size() >= 4 && s.starts_with("SIG") &&
      std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return TestStatus::fail;
  return std::nullopt;
}

std::optional<double> time_of(std::string_view text) { return read_real(digits_and_dots(text)); }

// A runner line: "STATUS [ time ] name"; FLAKY carries its try count
// before the time. The name as printed, and the name after its first space.
std::optional<Test> runner_line(std::string_view line, std::string& runner_name) {
  // For example, "FLAKY 2/3 [ 0.5s] (4/20) pkg mod::t" loses its try count and its parenthesis,
  // giving the name "pkg mod::t" and the runner name "mod::t".
  const size_t space = line.find(' ');
  const std::string_view status_word = line.substr(0, space);
  const std::optional<TestStatus> status = runner_status(status_word);
  if (!status) return std::nullopt;
  std::string_view rest =
      space == std::string_view::npos ? std::string_view() : base::trim_unicode_space_start(line.substr(space));
  if (status_word == "FLAKY") {
    const size_t end = rest.find_first_of(" \t");
    rest = end == std::string_view::npos ? std::string_view() : base::trim_unicode_space_start(rest.substr(end));
  }
  if (!rest.starts_with('[')) return std::nullopt;
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view name = base::trim_unicode_space(rest.substr(close + 1));
  if (name.starts_with('(')) {
    const size_t paren = name.find(')');
    if (paren == std::string_view::npos) return std::nullopt;
    name = base::trim_unicode_space(name.substr(paren + 1));
  }
  if (name.empty()) return std::nullopt;
  const size_t first_space = name.find(' ');
  runner_name = std::string(first_space == std::string_view::npos ? name : name.substr(first_space + 1));
  return Test{std::string(name), *status, time_of(rest.substr(1, close - 1))};
}

// A plain harness's line: "test NAME ... ok <0.25s>".
std::optional<Test> harness_line(std::string_view line) {
  if (!line.starts_with("test ")) return std::nullopt;
  const size_t dots = line.find(" ... ", 5);
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view name = base::trim_unicode_space(line.substr(5, dots - 5));
  if (name.empty()) return std::nullopt;
  std::string_view after = line.substr(dots + 5);
  const size_t end = after.find(' ');
  std::string_view word = after.substr(0, end);
  // In "ignored, slow" the word is cut as "ignored," and must lose its comma to be recognised.
  if (end != std::string_view::npos)
    while (word.ends_with(',')) word.remove_suffix(1);
  TestStatus status;
  if (word == "ok") status = TestStatus::pass;
  else if (word == "FAILED") status = TestStatus::fail;
  else if (word == "ignored") status = TestStatus::skip;
  else return std::nullopt;
  std::optional<double> secs;
  if (end != std::string_view::npos) {
    const std::string_view tail = base::trim_unicode_space(after.substr(end));
    // "<0.25s>" without its first character and last two reads as 0.25; a tail of another form
    // leaves the time unset.
    if (tail.size() >= 3 && tail.starts_with('<') && tail.ends_with("s>"))
      secs = read_real(tail.substr(1, tail.size() - 3));
  }
  return Test{std::string(name), status, secs};
}

}  // namespace detail_per_test

std::vector<Test> per_test_results(std::string_view output) {
  using namespace detail_per_test;
  Seen seen;
  std::set<std::string, std::less<>> runner_names;
  std::vector<Test> harness;
  for (std::string_view raw : output_lines(output)) {
    const std::string_view line = base::trim_unicode_space(raw);
    std::string runner_name;
    if (auto t = runner_line(line, runner_name)) {
      runner_names.insert(std::move(runner_name));
      seen.record(std::move(*t));
    } else if (auto h = harness_line(line)) {
      harness.push_back(std::move(*h));
    }
  }
  // A harness prints no binary name, so its names are checked against the runner names without
  // their first word. Doing this inside the loop would miss a runner line that comes later.
  for (Test& t : harness)
    if (!runner_names.contains(t.name)) seen.record(std::move(t));
  return std::move(seen.tests);
}

bool test_names_match(std::string_view full, std::string_view short_name) {
  auto spelled = [](std::string_view s) {
    std::string out;
    for (char c : base::trim_unicode_space(s)) {
      if (c == ' ') out += "::";
      else out.push_back(c);
    }
    return out;
  };
  const std::string f = spelled(full), s = spelled(short_name);
  // The "::" before the short name keeps the match on whole segments: "adds" matches "pkg
  // tests::adds" but not "pkg tests::readds". An empty short name matches nothing.
  return !s.empty() && (f == s || f.ends_with("::" + s));
}

std::vector<std::string> per_test_rows_since(const std::optional<std::string>& output,
                                             const std::vector<std::string>& labels) {
  // Without an output there are no rows, and each label goes through the fallback below.
  const std::vector<OutputRow> rows = output ? read_output_rows(*output) : std::vector<OutputRow>{};
  std::vector<std::string> out;
  for (const std::string& label : labels) {
    std::string_view name;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const OutputRow& r) { return r.label == label; });
    if (row != rows.end()) {
      name = row->key;
      if (name.starts_with("row ")) name.remove_prefix(4);
    } else {
      name = base::trim_unicode_space(label);
      if (name.starts_with("row ")) name.remove_prefix(4);
      // Up to its first white space: nothing when it begins with some.
      const std::vector<std::string_view> words = base::unicode_words(name, 1);
      // The label is already trimmed, so leading space here means that more than one space
      // followed "row"; such a label gives no name.
      const bool leading_space = base::trim_unicode_space_start(name).size() != name.size();
      name = words.empty() || leading_space ? std::string_view() : words.front();
    }
    // `name` only views a row or a label, so it is copied into `out` when kept; the search there
    // drops repeats and keeps the first position.
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.emplace_back(name);
  }
  return out;
}

std::string describe_prior_runs(const Prior& prior) {
  if (prior.runs == 0) return "no earlier runs";
  if (prior.fails > 0) return fmt::format("failed {} of {} before", prior.fails, prior.runs);
  // The wording takes it that the run being described failed, since the earlier ones hold no
  // failure.
  return fmt::format("passed {}/{} before; first failure here", prior.runs, prior.runs);
}

Result<Test> read_test(std::string_view json) { return base::from_json<Test>(json); }
std::string write_test(const Test& test) { return base::to_json(test); }
Result<Prior> read_prior(std::string_view json) { return base::from_json<Prior>(json); }
std::string write_prior(const Prior& prior) { return base::to_json(prior); }

}  // namespace halvorix::core
