/*
 * Offers each log line to three readers in a fixed order: nextest status lines, libtest lines,
 * then tab-separated rows. Each reader fills its own map keyed by test name, which sorts the
 * results and folds repeated lines. Nextest entries build up over several lines, as a retry can
 * change an outcome, while in the other two maps the last line for a name replaces earlier ones.
 * Libtest results are returned only when no nextest result was found; rows are added in either
 * case.
 */
#include "exec/test_results.hpp"

#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"

namespace halvorix::exec {

namespace detail_test_results {

// A signal name means the test process died of it, hence "crash". A line whose word is not in this
// table is dropped by the main loop.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kStatusWords{{
    {"PASS", "pass"},
    {"FAIL", "fail"},
    {"SKIP", "skip"},
    {"LEAK", "leak"},
    {"LEAK-FAIL", "fail"},
    {"FLAKY", "flaky"},
    {"TIMEOUT", "timeout"},
    {"ABORT", "crash"},
    {"SIGSEGV", "crash"},
    {"SIGABRT", "crash"},
    {"SIGBUS", "crash"},
    {"SIGILL", "crash"},
    {"SIGFPE", "crash"},
    {"SIGKILL", "crash"},
    {"SIGTERM", "crash"},
}};

std::optional<std::string_view> status_outcome(std::string_view word) {
  for (const auto& [status, outcome] : kStatusWords)
    if (status == word) return outcome;
  return std::nullopt;
}

// A nextest line as read, before its status word is looked up.
struct StatusLine {
  std::string_view status;
  std::optional<uint32_t> attempt;
  std::string_view name;
  std::string_view bracket;
};

// "TRY 2 FAIL [   0.004s] (1/9) pkg tests::a" gives status FAIL, attempt 2, the text between the
// brackets, and the name "pkg tests::a".
std::optional<StatusLine> nextest_line(std::string_view line) {
  size_t open = line.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  StatusLine out;
  out.bracket = line.substr(open + 1, close - open - 1);
  auto words = base::unicode_words(line.substr(0, open));
  size_t first = 0;
  // Three words are required, so that a status word is left after the prefix.
  if (words.size() >= 3 && words[0] == "TRY") {
    out.attempt = read_u32(words[1]);
    first = 2;
  }
  const size_t left = words.size() - first;
  if (left == 1) {
    out.status = words[first];
  } else if (left == 2 && words[first + 1].find('/') != std::string_view::npos) {
    out.status = words[first];
    std::string_view second = words[first + 1];
    // "FLAKY 2/3 [...]" gives attempt 2; an unreadable number leaves the attempt as it was.
    if (auto n = read_u32(second.substr(0, second.find('/')))) out.attempt = n;
  } else {
    return std::nullopt;
  }
  // Keeps out ordinary text that happens to hold brackets: "note [x] y" fails on its small
  // letters.
  for (char c : out.status)
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return std::nullopt;
  std::string_view rest = base::trim_unicode_space(line.substr(close + 1));
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '(') {
    size_t counter_end = rest.find(')');
    if (counter_end == std::string_view::npos) return std::nullopt;
    rest = base::trim_unicode_space(rest.substr(counter_end + 1));
    if (rest.empty()) return std::nullopt;
  }
  out.name = rest;
  return out;
}

struct NextestEntry {
  TestResult result;
  uint32_t attempts = 1;
};

void apply_nextest(std::map<std::string, NextestEntry>& results, const StatusLine& line, std::string_view outcome,
                   bool summary) {
  auto [it, fresh] = results.try_emplace(std::string(line.name));
  NextestEntry& entry = it->second;
  if (fresh) {
    entry.result.name = std::string(line.name);
    entry.result.from = "nextest";
  }
  // The summary repeats tests already reported, so reading its times would count an attempt twice.
  // Only the flaky mark is taken from it.
  if (summary) {
    if (line.status == "FLAKY") entry.result.outcome = "flaky";
    return;
  }
  // A pass after a failed attempt makes the test flaky, and later passes keep it so: FAIL then
  // PASS gives "flaky". In the remaining cases the latest line wins.
  std::string& current = entry.result.outcome;
  if (line.status == "FLAKY") current = "flaky";
  else if (line.status == "PASS" && (current == "fail" || current == "crash" || current == "timeout")) current = "flaky";
  else if (line.status == "PASS" && current == "flaky") {
  } else current = std::string(outcome);

  if (auto ms = read_duration_ms(line.bracket)) {
    entry.result.ms = ms;
    // Skipped and flaky lines may set ms but are not timed attempts of their own.
    if (line.status != "SKIP" && line.status != "FLAKY") entry.result.try_ms.push_back(*ms);
  }
  // The highest attempt seen is kept, so a line without a number, counted as 1, cannot lower it.
  entry.attempts = std::max(entry.attempts, line.attempt.value_or(1));
  if (entry.attempts >= 2) entry.result.tries = entry.attempts;
}

// The caller has checked for "test ", whose length is the 5 used here. "test a::b ... ok <0.004s>"
// gives the name a::b, "pass" and 4 ms.
bool read_libtest(std::map<std::string, TestResult>& results, std::string_view line) {
  constexpr std::string_view sep = " ... ";
  size_t at = line.find(sep, 5);
  if (at == std::string_view::npos) return false;
  std::string_view name = base::trim_unicode_space(line.substr(5, at - 5));
  std::string_view tail = line.substr(at + sep.size());
  std::string_view status;
  std::optional<uint64_t> ms;
  size_t lt = tail.find('<');
  if (lt != std::string_view::npos) {
    status = base::trim_unicode_space(tail.substr(0, lt));
    // Without the closing bracket the status still counts and the time stays unset.
    if (tail.ends_with('>') && lt + 1 < tail.size()) {
      std::string_view inside = tail.substr(lt + 1);
      inside.remove_suffix(1);
      ms = read_duration_ms(inside);
    }
  } else {
    status = base::trim_unicode_space(tail);
  }
  std::string_view outcome;
  // "ok" must match exactly, while the other two match by prefix because more text may follow, as
  // in "ignored, slow".
  if (status == "ok") outcome = "pass";
  else if (status.size() >= 6 && status.starts_with("FAILED")) outcome = "fail";
  else if (status.size() >= 7 && status.starts_with("ignored")) outcome = "skip";
  else return false;
  results[std::string(name)] = TestResult{std::string(name), std::string(outcome), "libtest", ms, std::nullopt, {}};
  return true;
}

// The name is the first field that is not blank and the verdict the first field equal to PASS or
// FAIL: "parse", "12", "PASS" split by tabs records parse as passed.
void read_row(std::map<std::string, TestResult>& results, std::string_view line) {
  auto fields = core::tab_fields(line);
  if (fields.size() < 2) return;
  std::string_view name;
  for (std::string_view field : fields) {
    std::string_view trimmed = base::trim_unicode_space(field);
    if (!trimmed.empty()) {
      name = trimmed;
      break;
    }
  }
  if (name.empty()) return;
  size_t verdict = fields.size();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "PASS" || fields[i] == "FAIL") {
      verdict = i;
      break;
    }
  }
  // A row whose first filled field is the verdict has no name to record.
  if (verdict == fields.size() || verdict == 0 || name == "PASS" || name == "FAIL") return;
  results[std::string(name)] =
      TestResult{std::string(name), fields[verdict] == "PASS" ? "pass" : "fail", "row", std::nullopt, std::nullopt, {}};
}

}  // namespace detail_test_results

std::optional<uint64_t> read_duration_ms(std::string_view text) {
  text = base::trim_unicode_space(text);
  while (!text.empty() && text.front() == '>') text.remove_prefix(1);
  text = base::trim_unicode_space(text);
  if (!text.ends_with('s')) return std::nullopt;
  text.remove_suffix(1);
  auto secs = core::read_real(base::trim_unicode_space(text));
  if (!secs) return std::nullopt;
  double ms = std::round(*secs * 1000.0);
  if (std::isnan(ms) || ms <= 0) return 0;
  // As a double this constant is 2^64, and converting that or more to uint64_t is undefined, so it
  // is capped first.
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

std::vector<TestResult> read_test_results(std::string_view log) {
  using namespace detail_test_results;
  std::map<std::string, NextestEntry> nextest;
  std::map<std::string, TestResult> libtest;
  std::map<std::string, TestResult> rows;
  bool summary = false;
  for (std::string_view raw : core::output_lines(log)) {
    std::string_view line = base::trim_unicode_space(raw);
    if (line.starts_with("Summary [")) {
      summary = true;
      continue;
    }
    if (auto status = nextest_line(line)) {
      auto outcome = status_outcome(status->status);
      if (outcome) apply_nextest(nextest, *status, *outcome, summary);
      // Skips the other readers even for an unknown status word, so a line of this shape is not
      // read again as a row.
      continue;
    }
    if (line.starts_with("test ")) {
      // The result is ignored on purpose: a "test " line that does not parse is dropped, not tried
      // as a row.
      read_libtest(libtest, line);
      continue;
    }
    read_row(rows, line);
  }

  std::vector<TestResult> out;
  if (!nextest.empty()) {
    for (auto& [name, entry] : nextest) {
      // A single time is already in ms, so the list is kept only when it can show a difference
      // between attempts.
      if (entry.result.try_ms.size() < 2) entry.result.try_ms.clear();
      out.push_back(std::move(entry.result));
    }
  } else {
    for (auto& [name, result] : libtest) out.push_back(std::move(result));
  }
  for (auto& [name, result] : rows) out.push_back(std::move(result));
  return out;
}

}  // namespace halvorix::exec
