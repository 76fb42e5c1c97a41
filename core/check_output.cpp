/*
 * Reads a check's log line by line and draws from it failure identifiers, labelled rows, passed
 * tests, a run count and a short excerpt. parse_test_output tries several line shapes in a fixed
 * order and merges the finds into one set. read_output_rows reads the table rows itself, to give
 * them richer labels, and takes the other failures from parse_test_output. For the excerpt,
 * is_build_noise first thins the log and is_mark then picks the lines to show. No state is kept
 * between calls.
 */
#include "core/check_output.hpp"

#include <array>
#include <map>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_check_output {

constexpr std::string_view kBoxTee = "\xE2\x94\x9C";   // U+251C
constexpr std::string_view kBoxBar = "\xE2\x94\x82";   // U+2502
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Lower-case letters and most punctuation are refused, so that ordinary prose before a " [" is not
// taken for a status.
bool status_chars_ok(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' ||
              c == '/';
    if (!ok) return false;
  }
  return true;
}

enum class RunnerVerdict { none, failed, passed };

RunnerVerdict runner_verdict(std::string_view status) {
  // A retry prefix is cut before the status is judged: "TRY 2 FAIL" loses "TRY ", then "2", then
  // the space, and is judged as "FAIL".
  if (status.starts_with("TRY ")) {
    status.remove_prefix(4);
    while (!status.empty() && status.front() >= '0' && status.front() <= '9') status.remove_prefix(1);
    status = base::trim_unicode_space_start(status);
  }
  static constexpr std::array<std::string_view, 9> failures{
      "FAIL", "TMT", "FL+LK", "ABORT", "XFAIL", "LKFAIL", "TIMEOUT", "LEAK-FAIL", "FAIL + LEAK"};
  for (auto w : failures)
    if (status == w) return RunnerVerdict::failed;
  // These are matched by their start because more text follows: "SIGSEGV" and "FLKY-FL 2/3" are
  // failures, while "FLAKY 2/3" below is a pass.
  if (status.starts_with("SIG") || status.starts_with("ABORT SIG ") || status.starts_with("FLKY-FL "))
    return RunnerVerdict::failed;
  if (status == "PASS" || status == "LEAK" || status == "TMPASS" || status == "TIMEOUT-PASS" ||
      status.starts_with("FLAKY "))
    return RunnerVerdict::passed;
  return RunnerVerdict::none;
}

struct RunnerLine {
  std::string_view name;
  RunnerVerdict verdict = RunnerVerdict::none;
};

// "<STATUS> [<time>] (<progress>) <name>", or nothing.
std::optional<RunnerLine> runner_line(std::string_view line) {
  // For "FAIL [ 0.5s] (3/9) pkg tests::a" the status is "FAIL", the time and the progress are
  // skipped, and the name is "pkg tests::a". The progress may be missing, but one that is opened
  // and not closed rejects the line.
  size_t open = line.find(" [");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view status = base::trim_unicode_space(line.substr(0, open));
  if (status.empty() || !status_chars_ok(status)) return std::nullopt;
  size_t close = line.find(']', open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view name = base::trim_unicode_space(line.substr(close + 1));
  if (name.starts_with('(')) {
    size_t paren = name.find(')');
    if (paren == std::string_view::npos) return std::nullopt;
    name = base::trim_unicode_space(name.substr(paren + 1));
  }
  if (name.empty()) return std::nullopt;
  RunnerVerdict v = runner_verdict(status);
  // A status that runner_verdict does not know makes this no runner line, and parse_test_output
  // goes on to try its other shapes.
  if (v == RunnerVerdict::none) return std::nullopt;
  return RunnerLine{name, v};
}

bool has_space(std::string_view s) { return s.find(' ') != std::string_view::npos; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_mark(std::string_view line) {
  std::string_view s = base::trim_unicode_space_start(line);
  std::string l = ascii_lower(s);
  // Matching is uneven on purpose of the code below: "error" is known in two spellings at the
  // start of the line, "failed" in any case at the start, and "assertion" in any case anywhere.
  if (s.size() >= 5 && (s.starts_with("error") || s.starts_with("Error"))) return true;
  if (s.size() >= 6 && l.starts_with("failed")) return true;
  if (s.find("FAILED") != std::string_view::npos || s.find("panicked at") != std::string_view::npos ||
      l.find("assertion") != std::string::npos)
    return true;
  if (s.starts_with("thread '") || s.starts_with("-->") || s.starts_with("test result: FAILED"))
    return true;
  return base::trim_unicode_space_end(s).ends_with(" FAIL");
}

std::string join_driver_lines(const std::vector<std::string_view>& pieces, size_t last) {
  // Keeps the last pieces: 70 pieces with a limit of 60 start at index 10. The comparison keeps
  // the unsigned subtraction from wrapping when there are fewer.
  size_t from = pieces.size() > last ? pieces.size() - last : 0;
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out.push_back('\n');
    out += pieces[i];
  }
  return out;
}

}  // namespace detail_check_output

std::set<std::string> parse_test_output(std::string_view text) {
  using namespace detail_check_output;
  std::set<std::string> out;
  std::map<std::string, bool, std::less<>> runner;  // name -> failed on its last line
  std::vector<std::string_view> plain_failures;
  bool inside_error = false;
  for (std::string_view raw : output_lines(text)) {
    std::string_view line = base::trim_unicode_space(raw);
    // Remembers whether the latest diagnostic heading was an error, because an ID line counts only
    // under one. Lines without such a heading leave the flag as it is.
    if (line.starts_with("error[")) inside_error = true;
    else if (line.starts_with("warning[") || line.starts_with("note[") || line.starts_with("help["))
      inside_error = false;

    std::string_view rest = line;
    // Strips the drawn frame in front of the text, with spaces, tees and bars in any order and
    // number, so that an ID line is found at any depth of the tree.
    for (;;) {
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      else if (rest.starts_with(kBoxTee)) rest.remove_prefix(kBoxTee.size());
      else if (rest.starts_with(kBoxBar)) rest.remove_prefix(kBoxBar.size());
      else break;
    }
    if (rest.size() >= 4 && rest.starts_with("ID: ") && inside_error) {
      std::string_view id = rest.substr(4);
      if (!id.empty() && !has_space(id)) out.insert("advisory " + std::string(id));
      continue;
    }

    if (auto r = runner_line(line)) {
      // The last line of a name wins: a test that fails on its first try and passes on the second
      // ends as passed.
      auto it = runner.find(r->name);
      bool failed = r->verdict == RunnerVerdict::failed;
      if (it == runner.end()) runner.emplace(std::string(r->name), failed);
      else it->second = failed;
      continue;
    }

    // 16 is the length of "test " (5) plus " ... FAILED" (11). Without the size test, "test ...
    // FAILED", with 15 bytes, would match both ends through their shared space and the length
    // below would wrap.
    if (line.size() >= 16 && line.starts_with("test ") && line.ends_with(" ... FAILED")) {
      plain_failures.push_back(base::trim_unicode_space(line.substr(5, line.size() - 5 - 11)));
      continue;
    }

    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = line.substr(0, tab);
    if (first_field(line.substr(tab + 1)) == "FAIL" && !name.empty() && !has_space(name))
      out.insert("row " + std::string(name));
  }

  // Collects what follows each space in a runner's names, so "pkg tests::a" gives "tests::a". A
  // plain failure equal to such a tail is taken as the same test, and the runner's last verdict
  // decides, even when it is a pass. The views point into the keys of runner, which must not
  // change while they are in use.
  std::set<std::string_view> suffixes;
  for (const auto& [name, failed] : runner) {
    std::string_view n = name;
    for (size_t sp = n.find(' '); sp != std::string_view::npos; sp = n.find(' ', sp + 1))
      suffixes.insert(n.substr(sp + 1));
  }
  for (std::string_view p : plain_failures)
    if (!suffixes.contains(p)) out.insert(std::string(p));
  for (const auto& [name, failed] : runner)
    if (failed) out.insert(name);
  return out;
}

std::vector<OutputRow> read_output_rows(std::string_view text) {
  struct Taken {
    std::string_view name;
    std::string suffix;
  };
  std::vector<Taken> indented, plain;
  for (std::string_view line : output_lines(text)) {
    // The leading tab tells an indented row from a plain one, so it is tested on the untrimmed
    // line. Its fields are name, status and value, and the value may be missing.
    if (line.starts_with('\t')) {
      std::string_view rest = line.substr(1);
      size_t t1 = rest.find('\t');
      if (t1 == std::string_view::npos) continue;
      std::string_view name = rest.substr(0, t1);
      std::string_view after = rest.substr(t1 + 1);
      size_t t2 = after.find('\t');
      std::string_view status = after.substr(0, t2);
      std::string_view value = t2 == std::string_view::npos ? std::string_view() : after.substr(t2 + 1);
      if (status != "FAIL") continue;
      // The status is put back in front of the value, so that ratio_field gets the same shape as
      // for a plain row.
      indented.push_back({name, ratio_field("FAIL\t" + std::string(value))});
      continue;
    }
    std::string_view t = base::trim_unicode_space(line);
    size_t tab = t.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = t.substr(0, tab);
    std::string_view rest = t.substr(tab + 1);
    if (first_field(rest) != "FAIL" || name.empty() || detail_check_output::has_space(name)) continue;
    plain.push_back({name, ratio_field(rest)});
  }

  // Each part of a name before a slash is a group: "a/b/c" gives "a" and "a/b". A plain row with
  // one of these names is left out below.
  std::set<std::string_view> groups;
  for (const auto& r : indented)
    for (size_t s = r.name.find('/'); s != std::string_view::npos; s = r.name.find('/', s + 1))
      groups.insert(r.name.substr(0, s));

  std::vector<OutputRow> rows;
  std::set<std::string> labels;
  // Rows are unique by label, not by key, and the first one stays, so the order of the three loops
  // below is also their precedence.
  auto add = [&](std::string key, std::string label) {
    if (labels.insert(label).second) rows.push_back(OutputRow{std::move(key), std::move(label)});
  };
  for (const auto& r : indented) {
    // The label shows "a/b" as "a b", while the key keeps the slash.
    std::string shown(r.name);
    for (char& c : shown)
      if (c == '/') c = ' ';
    add("row " + std::string(r.name), shown + r.suffix);
  }
  for (const auto& r : plain)
    if (!groups.contains(r.name)) add("row " + std::string(r.name), std::string(r.name) + r.suffix);
  for (const auto& id : parse_test_output(text))
    if (!id.starts_with("row ")) add(id, id);
  return rows;
}

std::vector<std::string> parsed_output_rows(std::string_view text) {
  std::vector<std::string> labels;
  for (auto& r : read_output_rows(text)) labels.push_back(std::move(r.label));
  return labels;
}

bool is_build_noise(std::string_view line) {
  static constexpr std::array<std::string_view, 20> prefixes{
      "Compiling ",
      "Checking ",
      "Documenting ",
      "Downloading ",
      "Downloaded ",
      "Updating ",
      "Locking ",
      "Adding ",
      "Blocking waiting",
      "Fresh ",
      "Finished ",
      "info: syncing channel updates",
      "info: latest update on",
      "info: downloading",
      "info: installing component",
      "info: default toolchain",
      "info: using existing install",
      "info: you may opt out",
      "warn: the missing active toolchain",
      "warn: this might cause rustup",
  };
  // Indentation is dropped first, so "   Compiling x" matches as well.
  std::string_view s = base::trim_unicode_space_start(line);
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

std::string output_excerpt(std::string_view text) {
  using namespace detail_check_output;
  struct Kept {
    // The line's index in the whole log, not among the kept lines, so that the gap test below also
    // sees where noise was removed.
    size_t number;
    std::string_view line;
  };
  std::vector<Kept> kept;
  auto lines = output_lines(text);
  for (size_t i = 0; i < lines.size(); ++i)
    if (!is_build_noise(lines[i])) kept.push_back({i, lines[i]});

  std::vector<bool> selected(kept.size(), false);
  bool any = false;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!is_mark(kept[i].line)) continue;
    any = true;
    // Selects two lines before the mark and one after it, counted among the kept lines: a mark at
    // 5 selects 3 to 6. Overlapping ranges merge, as they set the same flags.
    for (size_t j = i >= 2 ? i - 2 : 0; j <= i + 1 && j < kept.size(); ++j) selected[j] = true;
  }
  std::vector<std::string_view> pieces;
  if (any) {
    std::optional<size_t> previous;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!selected[i]) continue;
      if (previous && kept[i].number > *previous + 1) pieces.push_back(kEllipsis);
      pieces.push_back(kept[i].line);
      previous = kept[i].number;
    }
  } else {
    // Without a mark all kept lines go on, and the cut below leaves the end of the log.
    for (const auto& k : kept) pieces.push_back(k.line);
  }
  // Ellipsis lines count towards the 60, and the cut drops the earliest pieces.
  return join_driver_lines(pieces, 60);
}

std::set<std::string> passed_test_names(std::string_view text) {
  std::set<std::string> out;
  for (std::string_view raw : output_lines(text)) {
    std::string_view line = base::trim_unicode_space(raw);
    // The line must begin with the bare status, so a pass reported as "TRY 2 PASS [" or "FLAKY 2/3
    // [" is not listed.
    if (line.size() < 6 || !line.starts_with("PASS [")) continue;
    size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    std::string_view name = base::trim_unicode_space(line.substr(close + 1));
    if (name.starts_with('(')) {
      size_t paren = name.find(')');
      if (paren == std::string_view::npos) continue;
      name = base::trim_unicode_space(name.substr(paren + 1));
    }
    if (!name.empty()) out.insert(std::string(name));
  }
  return out;
}

std::optional<uint64_t> tests_run_from_summary(std::string_view text) {
  for (std::string_view raw : output_lines(text)) {
    std::string_view line = base::trim_unicode_space(raw);
    if (line.size() < 9 || !line.starts_with("Summary [")) continue;
    size_t close = line.find(']', 9);
    if (close == std::string_view::npos) continue;
    std::string_view rest = base::trim_unicode_space(line.substr(close + 1));
    // Takes the first word after the bracket: "Summary [ 1.2s] 12 tests run" gives "12".
    size_t end = 0;
    while (end < rest.size() && base::unicode_space_at(rest, end) == 0) ++end;
    std::string_view word = rest.substr(0, end);
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) continue;
    uint64_t v = 0;
    bool ok = true;
    for (char c : word) {
      // A word such as "12/20" is not a number; the line is passed over and the search goes on to
      // a later summary.
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, since v * 10 + digit fits exactly when v is at most (UINT64_MAX
      // - digit) / 10.
      if (v > (UINT64_MAX - digit) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + digit;
    }
    if (ok) return v;
  }
  return std::nullopt;
}

}  // namespace halvorix::core
