/*
 * Decides which failures in a check's output count against a run, using sets of known failures and
 * earlier measurements of the same rows, and builds the texts that report them. failure_counts
 * judges one name at a time from sets and row texts the caller has prepared.
 * compare_rows_with_earlier works on whole outputs instead, and own_row_failures reduces its
 * result to keys. Both judge a changed value through ratchet_row. split_standing and
 * focused_row_excerpt take a set of such keys to sort rows or pick lines, with is_known_failure
 * letting a row stand for its sub-rows.
 */
#include "core/own_failures.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/check_output.hpp"
#include "core/output_compare.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_own_failures {

constexpr std::string_view kRow = "row ";

struct ExcerptEntry {
  std::string key;
  std::string_view first;
  std::optional<std::string_view> second;
};

// The ratchet of one row against earlier values, in order: the first it is
// worse than gives "rose"; when it beats none and differs from the first,
// it "improved".
struct Ratchet {
  std::optional<std::string> rose;
  std::optional<std::string> improved;
};
// Lower-better 12 against earlier 15 and 10 passes 15 and stops at 10, giving rose 10 → 12.
// Against 15 and 13 nothing earlier is better, so the result is improved 15 → 12. For a
// higher-better row a lower value is the worse one.
Ratchet ratchet_row(std::string_view name, double value, double ceiling, bool higher_better,
                    const std::vector<double>& earlier) {
  Ratchet out;
  for (double e : earlier) {
    if (higher_better ? value < e : value > e) {
      out.rose = fmt::format("{} rose {} → {} (ceiling {})", name, real_text(e), real_text(value), real_text(ceiling));
      return out;
    }
  }
  if (!earlier.empty() && value != earlier.front())
    out.improved = fmt::format("{}: improved {} → {} (ceiling {})", name, real_text(earlier.front()),
                               real_text(value), real_text(ceiling));
  return out;
}

bool holds(const std::set<std::string>* set, std::string_view name) {
  return set && set->contains(std::string(name));
}

std::optional<RowReading> reading_in(const RowTexts* rows, std::string_view name) {
  if (!rows) return std::nullopt;
  auto it = rows->find(name);
  if (it == rows->end()) return std::nullopt;
  return read_row(it->second);
}

}  // namespace detail_own_failures

std::optional<RowReading> read_row(std::string_view text) {
  const auto vc = value_ceiling(text);
  if (!vc) return std::nullopt;
  const std::vector<std::string_view> fields = tab_fields(text);
  // The flag needs the whole third field to match once trimmed; a row with fewer fields is
  // lower-better.
  return RowReading{vc->value, vc->ceiling, fields.size() > 2 && base::trim_unicode_space(fields[2]) == "higher-better"};
}

RowTexts output_row_texts(std::string_view output) {
  TableRows table = read_table_rows(output);
  RowTexts out(std::make_move_iterator(table.plain.begin()), std::make_move_iterator(table.plain.end()));
  // An indented row replaces a plain row of the same name.
  for (auto& [name, row] : table.indented) out.insert_or_assign(name, std::move(row.text));
  return out;
}

// The steps run in order and the first that decides returns, so their order sets which rule wins.
// Texts are added to said only by steps 2 and 5.
bool failure_counts(std::string_view name, const FailureCounting& c, FailureCountTexts& said) {
  using namespace detail_own_failures;
  // 1. A name settled beforehand.
  if (holds(c.settled, name)) return holds(c.settled_counts, name);
  const bool row = name.starts_with(kRow);
  const std::string_view r = row ? name.substr(kRow.size()) : std::string_view();
  // 2. A timing check's row against the target measured beside it.
  if (row && c.timing) {
    const auto here = reading_in(c.here, r);
    const auto there = reading_in(c.beside, r);
    // Without a reading on both sides the row falls through to the general steps. With both, the
    // result is final: a row within the tolerance does not count even when the target is not red
    // on it.
    if (here && there) {
      const double v = here->value, w = there->value;
      const double tolerance = 1.0 + kTimingTolerancePercent / 100.0;
      // Were the tolerance 10 percent, a lower-better row at 111 against 100 would be worse, being
      // above 110, and a higher-better one at 90 would be worse, since 90 times 1.1 is 99 and
      // below 100.
      const bool worse = here->higher_better ? v * tolerance < w : v > w * tolerance;
      std::string text =
          fmt::format("{} {} → {} on this machine (ceiling {}; {} {}%)", r, real_text(w), real_text(v),
                      real_text(here->ceiling), worse ? "worse by more than" : "within", kTimingTolerancePercent);
      (worse ? said.failures : said.notes).push_back(std::move(text));
      return worse;
    }
  }
  // 3.-4. Not red on the target, or counted whatever the target gives.
  if (!holds(c.on_target, name) && !holds(c.on_target_with_rules, name)) return true;
  if (holds(c.always, name)) return true;
  // 5. A row red on the target too whose value rose against an earlier
  // measurement.
  if (row) {
    if (const auto now = reading_in(c.rows, r)) {
      std::vector<double> values;
      for (const RowTexts& e : c.earlier)
        if (const auto then = reading_in(&e, r)) values.push_back(then->value);
      Ratchet ratchet = ratchet_row(r, now->value, now->ceiling, now->higher_better, values);
      if (ratchet.rose) {
        said.failures.push_back(std::move(*ratchet.rose));
        return true;
      }
      if (ratchet.improved) said.improved.push_back(std::move(*ratchet.improved));
    }
  }
  return false;
}

bool unmet_need(std::string_view need, std::span<const std::map<std::string, bool, std::less<>>> records) {
  // A need is met once one record holds it as true; a false entry is the same as none, and with no
  // records each need is unmet.
  return std::none_of(records.begin(), records.end(), [&](const auto& record) {
    auto it = record.find(need);
    return it != record.end() && it->second;
  });
}

std::optional<std::string> needs_note(std::string_view check, const std::vector<std::string>& needs,
                                      std::span<const std::map<std::string, bool, std::less<>>> records) {
  std::vector<std::string> unmet;
  for (const std::string& need : needs)
    if (unmet_need(need, records)) unmet.push_back(need);
  // When each need is met, the note lists them all, so null means the check has no needs. With
  // needs x and y and only x met, the note for check c reads "c (needs y)".
  if (unmet.empty()) unmet = needs;
  if (unmet.empty()) return std::nullopt;
  return fmt::format("{} (needs {})", check, joined(unmet, ", "));
}

bool is_known_failure(const std::set<std::string>& set, std::string_view key) {
  if (set.contains(std::string(key))) return true;
  if (!key.starts_with(detail_own_failures::kRow)) return false;
  std::string_view name = key.substr(detail_own_failures::kRow.size());
  // Only the part before the first slash is tried: "row a/b/c" matches a set holding "row a", but
  // not one holding just "row a/b".
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return set.contains("row " + std::string(name.substr(0, slash)));
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_standing(
    std::string_view output, const std::set<std::string>& own) {
  std::vector<std::string> mine, standing;
  std::set<std::string> reported;
  for (auto& row : read_output_rows(output)) {
    // Marks each ancestor as reported: the key "row a/b/c" adds "row a" and "row a/b", so an own
    // failure of either is not listed again below.
    for (size_t s = row.key.find('/'); s != std::string::npos; s = row.key.find('/', s + 1))
      reported.insert(row.key.substr(0, s));
    reported.insert(row.key);
    if (is_known_failure(own, row.key)) mine.push_back(std::move(row.label));
    else standing.push_back(std::move(row.label));
  }
  // Own failures the output has no row for still go to mine, by bare name.
  for (const auto& id : own) {
    if (reported.contains(id)) continue;
    std::string_view shown = id;
    if (shown.starts_with(detail_own_failures::kRow)) shown.remove_prefix(detail_own_failures::kRow.size());
    mine.emplace_back(shown);
  }
  return {std::move(mine), std::move(standing)};
}

std::optional<RowComparison> compare_rows_with_earlier(std::string_view output,
                                                       std::span<const std::string> earlier) {
  TableRows now = read_table_rows(output);
  if (now.indented.empty() || earlier.empty()) return std::nullopt;
  std::vector<TableRows> before;
  before.reserve(earlier.size());
  for (const auto& text : earlier) {
    before.push_back(read_table_rows(text));
    // One earlier output without indented rows voids the whole comparison instead of being
    // skipped.
    if (before.back().indented.empty()) return std::nullopt;
  }
  auto plain_lookup = [](const TableRows& t, std::string_view name) -> std::optional<std::string_view> {
    auto it = t.plain.find(name);
    if (it == t.plain.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  auto indented_lookup = [](const TableRows& t, std::string_view name) -> std::optional<std::string_view> {
    auto it = t.indented.find(name);
    if (it == t.indented.end()) return std::nullopt;
    return std::string_view(it->second.text);
  };

  RowComparison out;
  std::set<std::string_view> parents;
  for (const auto& [name, row] : now.indented)
    if (row.parent) parents.insert(*row.parent);
  for (const auto& [name, text] : now.plain) {
    if (!parents.contains(name)) continue;
    std::string key = "row " + name;
    out.current.insert(key);
    if (first_field(text) == "FAIL" && !all_lines_fail(before, [&](const TableRows& t) { return plain_lookup(t, name); }))
      out.new_failures.insert(key);
  }

  for (const auto& [name, row] : now.indented) {
    std::string key = "row " + name;
    out.current.insert(key);
    if (first_field(row.text) != "FAIL") continue;
    if (!all_lines_fail(before, [&](const TableRows& t) { return indented_lookup(t, name); })) {
      out.new_failures.insert(key);
      continue;
    }
    auto cur = value_ceiling(row.text);
    if (!cur) continue;
    std::vector<double> values;
    for (const auto& t : before) {
      auto it = t.indented.find(name);
      if (it == t.indented.end()) continue;
      if (auto v = value_ceiling(it->second.text)) values.push_back(v->value);
    }
    if (values.empty()) continue;
    // Here the marker may stand anywhere in the row's name or text, unlike in read_row.
    bool higher_better = name.find("higher-better") != std::string::npos ||
                         row.text.find("higher-better") != std::string::npos;
    detail_own_failures::Ratchet ratchet =
        detail_own_failures::ratchet_row(name, cur->value, cur->ceiling, higher_better, values);
    if (ratchet.rose) out.regressions.push_back(RowRegression{key, std::move(*ratchet.rose)});
    else if (ratchet.improved) out.notes.push_back(std::move(*ratchet.improved));
  }
  return out;
}

std::set<std::string> own_row_failures(const std::optional<RowComparison>& result) {
  std::set<std::string> keys;
  if (!result) return keys;
  keys = result->new_failures;
  for (const auto& r : result->regressions) keys.insert(r.key);
  return keys;
}

std::optional<std::string> focused_row_excerpt(std::string_view output, const std::set<std::string>* own) {
  using detail_own_failures::ExcerptEntry;
  auto ids = parse_test_output(output);
  if (ids.empty()) return std::nullopt;
  // One failure that is not a table row rules the excerpt out, since the lines gathered below
  // would not show it.
  for (const auto& id : ids)
    if (!id.starts_with(detail_own_failures::kRow)) return std::nullopt;

  std::vector<ExcerptEntry> entries;
  std::string_view header;
  for (std::string_view line : output_lines(output, true)) {
    if (line.starts_with('\t')) {
      auto fields = tab_fields(line.substr(1));
      if (fields.size() >= 2 && fields[1] == "FAIL")
        entries.push_back({"row " + std::string(fields[0]), header, line});
      continue;
    }
    std::string_view t = base::trim_unicode_space(line);
    size_t tab = t.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = t.substr(0, tab);
    if (name.find(' ') != std::string_view::npos) continue;
    // Passing rows become the header too, so a failing sub-row can be shown under its parent line.
    header = line;
    if (t.substr(tab + 1).starts_with("FAIL")) entries.push_back({"row " + std::string(name), line, {}});
  }

  std::vector<const ExcerptEntry*> chosen;
  if (own)
    for (const auto& e : entries)
      if (is_known_failure(*own, e.key)) chosen.push_back(&e);
  // Without own keys, or when none of them matches, the excerpt falls back to all failing rows.
  if (chosen.empty())
    for (const auto& e : entries) chosen.push_back(&e);

  std::vector<std::string_view> gathered;
  std::set<std::string_view> seen;
  auto gather = [&](std::string_view l) {
    // Lines are told apart by their text: a parent that heads two failing sub-rows is printed
    // once, before the first.
    if (seen.insert(l).second) gathered.push_back(l);
  };
  for (const auto* e : chosen) {
    gather(e->first);
    if (e->second) gather(*e->second);
  }

  std::string out;
  // At most 60 lines are kept, and a longer line is cut by characters, not bytes, so no UTF-8
  // sequence is split.
  size_t count = std::min<size_t>(gathered.size(), 60);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('\n');
    if (char_count(gathered[i]) > 400) out += first_chars(gathered[i], 400) + "…";
    else out += gathered[i];
  }
  return out;
}

}  // namespace halvorix::core
