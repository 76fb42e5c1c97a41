/*
 * Searches past runs and a repository's check files for wasted machine time and needless waiting,
 * and returns one JSON entry per finding, the largest saving first. `repo_advice` gathers the
 * records, files and price for a window of days and hands them to `waste_advice`. That derives a
 * median time and red counts per check, then looks for repeated runs, needs without outputs, long
 * test runs and duplicate builds. The last two take their seconds from stored logs. Each finding's
 * savings come from `advice_saves`, per move and scaled to a month of 30 days.
 */
#include "daemon/costs/waste_advice.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "config/branch_load.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/costs/cost_report.hpp"
#include "daemon/costs/price_profiles.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_waste_advice {

// Halves go away from zero: 2.25 to one decimal becomes 2.3.
double rounded(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// Decides which runs feed the medians, the red rates and the search for repeats: those that ended
// green or red. Hits, agent runs and records already marked as waste would distort those figures.
bool qualifies(const core::Record& r) {
  return r.kind != core::RunKind::hit && r.kind != core::RunKind::agent && !r.waste &&
         (r.outcome == core::RunOutcome::green || r.outcome == core::RunOutcome::red);
}

// Recorded seconds win over the two timestamps. The subtraction is unsigned, so an end before the
// start has to give 0 instead of wrapping to a huge number.
uint64_t duration_secs(const core::Record& r) {
  if (r.seconds) return *r.seconds;
  return r.ended >= r.started ? r.ended - r.started : 0;
}

// The text after the last " in " of a "Finished" line, or the inside of
// "Summary [ ... ]", read as seconds.
std::optional<double> seconds_in(std::string_view text) {
  while (!text.empty() && text.back() == 's') text.remove_suffix(1);
  text = base::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  // `strtod` needs a terminated string, which a view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // The number must use up the whole text, so trailing words give none; `inf` and `nan`, which
  // `strtod` accepts, are refused too.
  if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Continues after the inserted text, so a replacement is not itself searched. `what` must not be
// empty, or the loop would not end.
std::string replace_every(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::string joined(const std::vector<std::string>& names) { return core::joined(names, ", "); }

// How a check's `needs` line reads once only the kept names are left; null
// when the line cannot be found or lists its needs without brackets.
nlohmann::json needs_line_diff(std::string_view file_name, std::string_view text, std::string_view check,
                               const std::vector<std::string>& kept) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
    if (end == text.size()) break;
  }
  // Counts leading white space in bytes, which is enough for comparing the depth of lines.
  auto indent_of = [](std::string_view line) { return line.size() - base::trim_unicode_space_start(line).size(); };
  const std::string plain = fmt::format("{}:", check), quoted = fmt::format("\"{}\":", check);
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view body = base::trim_unicode_space_start(lines[i]);
    // A check sits indented under a parent key, so a top-level key of the same name must not
    // match.
    if (indent_of(lines[i]) == 0 || body.size() == lines[i].size()) continue;
    if (body.starts_with(plain) || body.starts_with(quoted)) {
      first = i;
      break;
    }
  }
  if (first == lines.size()) return nullptr;
  const size_t depth = indent_of(lines[first]);
  std::optional<std::string_view> needs;
  // Starts on the check's own line, since `lint: {needs: [a], run: x}` holds everything there.
  // Otherwise the search goes on through deeper lines and stops at the first filled line back at
  // the check's depth, so a neighbour's `needs` is not taken.
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) {
      if (base::trim_unicode_space(lines[i]).empty()) continue;
      if (indent_of(lines[i]) <= depth) break;
    }
    if (lines[i].find("needs:") != std::string_view::npos) {
      needs = lines[i];
      break;
    }
  }
  if (!needs) return nullptr;
  const size_t at = needs->find("needs:");
  const std::string_view prefix = needs->substr(0, at);
  // The list has to close on the same line. What follows the bracket is kept as the suffix, such
  // as `, run: x}`.
  const size_t close = needs->find(']', at);
  if (close == std::string_view::npos) return nullptr;
  const std::string_view suffix = needs->substr(close + 1);
  std::string line = fmt::format("{}needs: [{}]{}", prefix, joined(kept), suffix);
  // An empty list is removed with its comma, so `{needs: [], run: x}` becomes `{run: x}`. When the
  // list was all the line held, the diff only deletes the line.
  if (kept.empty()) {
    line = replace_every(line, "needs: [], ", "");
    line = replace_every(line, ", needs: []", "");
    if (base::trim_unicode_space(line) == "needs: []") return fmt::format("--- .ci/{0}.yaml\n+++ .ci/{0}.yaml\n-{1}\n", file_name, *needs);
  }
  return fmt::format("--- .ci/{0}.yaml\n+++ .ci/{0}.yaml\n-{1}\n+{2}\n", file_name, *needs, line);
}

// The key is the minutes a finding saves per move, waiting and machine minutes alike, so findings
// of different kinds can be sorted together.
struct Keyed {
  double key;
  nlohmann::json entry;
};

}  // namespace detail_waste_advice

// Takes micro-dollars per machine minute, moves a month (`n`), seconds of waiting a move (`w`) and
// machine minutes a move (`m`). With 4000, 300, 120 and 5, a move saves 120 s, 5 minutes and
// $0.02; a month saves 1500 minutes, $6 and 10 hours of waiting. The monthly figures use the
// unrounded inputs, so they can differ from the rounded figures multiplied out.
nlohmann::json advice_saves(uint64_t price_micros, double n, double w, double m) {
  using detail_waste_advice::rounded;
  const double p = static_cast<double>(price_micros);
  return {{"per_move",
           {{"wall_secs", rounded(w, 0)}, {"machine_minutes", rounded(m, 1)}, {"dollars", rounded(m * p / 1e6, 2)}}},
          {"per_month",
           {{"moves", rounded(n, 0)},
            {"machine_minutes", rounded(n * m, 0)},
            {"dollars", rounded(n * m * p / 1e6, 2)},
            {"waiting_hours", rounded(n * w / 3600, 1)}}}};
}

// Walks from the back, so the records must be ordered oldest first. Hits are passed over, and so
// are records without a key, as the key is what finds the log. A run whose log is gone does not
// end the search: the next older one is tried.
std::optional<std::string> newest_check_log(const std::vector<core::Record>& records, const seam::TenantStore& store,
                                            std::string_view check) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->check != check || it->kind == core::RunKind::hit || !it->key) continue;
    if (auto log = store::read_run_log(store, *it->key)) return log;
  }
  return std::nullopt;
}

// Adds up all matching lines, since one log can hold several builds: "Finished" lines ending in "
// in 41.2s" and " in 3.8s" make 45 s of build. "Summary [ 12.5s]" adds 12.5 s of tests. A log
// without such lines gives zeros, which the callers take as nothing measured.
std::pair<double, double> log_build_and_test_secs(std::string_view log) {
  using detail_waste_advice::seconds_in;
  double build = 0, test = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (line.size() <= 8) continue;
    if (line.starts_with("Finished ")) {
      // The last " in " is the one before the time; earlier words of the line may contain it too.
      const size_t in = line.rfind(" in ");
      if (in == std::string_view::npos) continue;
      if (auto v = seconds_in(line.substr(in + 4))) build += *v;
    } else if (line.starts_with("Summary [")) {
      std::string_view inside = line.substr(9);
      const size_t close = inside.find(']');
      if (close == std::string_view::npos) continue;
      if (auto v = seconds_in(inside.substr(0, close))) test += *v;
    }
  }
  return {build, test};
}

std::vector<nlohmann::json> waste_advice(const std::vector<std::pair<std::string, std::string>>& files,
                                         const std::vector<core::Record>& records, std::string_view repo,
                                         const CheckLogLookup& newest_log, double days, uint64_t price_micros) {
  using namespace detail_waste_advice;
  std::set<std::string> distinct_moves;
  std::map<std::string, std::vector<uint64_t>> durations;
  std::map<std::string, std::pair<uint64_t, uint64_t>> red_counts;  // reds, runs
  for (const core::Record& r : records) {
    // Counted before the filter, so a move served only by hits still adds to the monthly rate.
    distinct_moves.insert(r.move);
    if (!qualifies(r)) continue;
    durations[r.check].push_back(duration_secs(r));
    auto& [reds, runs] = red_counts[r.check];
    reds += r.outcome == core::RunOutcome::red;
    ++runs;
  }
  const double moves = static_cast<double>(distinct_moves.size());
  // 45 moves in 15 days make 90 a month. Without a positive number of days the monthly savings are
  // 0.
  const double monthly = days > 0 ? moves * 30 / days : 0;
  std::map<std::string, uint64_t> medians;
  for (auto& [check, secs] : durations) {
    std::sort(secs.begin(), secs.end());
    // The lower middle for an even count: 10, 20, 30, 40 gives index 1, so 20. A list here has at
    // least one entry, so the index cannot wrap.
    medians[check] = secs[(secs.size() - 1) / 2];
  }
  auto median_of = [&](const std::string& check) -> std::optional<uint64_t> {
    auto it = medians.find(check);
    if (it == medians.end()) return std::nullopt;
    return it->second;
  };
  auto saves = [&](double w, double m) { return advice_saves(price_micros, monthly, w, m); };
  std::vector<Keyed> out;

  // The same check on the same inputs again in one move.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  uint64_t repeats = 0, repeat_minutes = 0;
  for (const core::Record& r : records) {
    if (!qualifies(r) || !r.key) continue;
    // The first run of a move, check and key enters the set; each further one is a repeat, so
    // three equal runs count as two. The same key in another move is not counted.
    if (!seen.emplace(r.move, r.check, *r.key).second) {
      ++repeats;
      repeat_minutes += r.minutes;
    }
  }
  if (repeats > 0 && moves > 0) {
    // Spread over all moves, not just those with repeats: 30 repeated minutes over 60 moves save
    // 0.5 a move.
    const double per_move = static_cast<double>(repeat_minutes) / moves;
    out.push_back({per_move,
                   {{"repo", std::string(repo)},
                    {"kind", "identical_rerun"},
                    {"title", "the same check ran again on the same inputs"},
                    {"measured", fmt::format("{} runs ({} machine-min) repeated a result the same PR already had",
                                             repeats, repeat_minutes)},
                    {"saves", saves(0, per_move)},
                    {"automatic", "yes: Halvorix reuses the result it holds (same inputs, same check result); never "
                                  "billed"},
                    {"diff", nullptr}}});
  }

  for (const auto& [file_name, text] : files) {
    auto parsed = config::parse_branch_file(text);
    // A file that does not parse is passed over, so the others still get their advice.
    if (!parsed) continue;
    const config::BranchFile& file = *parsed;

    // Needs whose checks make nothing the waiting check could use.
    for (const auto& [name, check] : file.checks) {
      std::vector<std::string> unused;
      for (const std::string& need : check.needs) {
        auto it = file.checks.find(need);
        // A need not defined in this file is left alone, because its outputs are unknown here.
        if (it != file.checks.end() && it->second.outputs.empty()) unused.push_back(need);
      }
      if (unused.empty() || medians.empty()) continue;
      uint64_t wait = 0, reds = 0, total = 0;
      for (const std::string& need : unused) {
        // The slowest unused need sets the wait, not the sum, as needs can run side by side. One
        // without a measured run counts as 0.
        wait = std::max(wait, median_of(need).value_or(0));
        if (auto it = red_counts.find(need); it != red_counts.end()) {
          reds += it->second.first;
          total += it->second.second;
        }
      }
      // With no measured wait there is nothing to promise.
      if (wait == 0) continue;
      // The cost of not waiting: the check now also runs when a need is red. With a median of 600
      // s and 3 reds in 20 runs that is 10 x 0.15 = 1.5 machine minutes a move.
      const double extra = static_cast<double>(median_of(name).value_or(0)) / 60 *
                           (total == 0 ? 0.0 : static_cast<double>(reds) / static_cast<double>(total));
      std::vector<std::string> kept;
      for (const std::string& need : check.needs)
        if (std::find(unused.begin(), unused.end(), need) == unused.end()) kept.push_back(need);
      // Dropping a need must not lose the order it carried, so its own needs take its place: if
      // `test` needs `lint` and `lint` needs `gen`, `test` is left with `gen`. The check itself
      // and names already kept are not added. `at` cannot throw, since only checks found in this
      // file were put in `unused`.
      for (const std::string& need : unused)
        for (const std::string& further : file.checks.at(need).needs)
          if (further != name && std::find(kept.begin(), kept.end(), further) == kept.end()) kept.push_back(further);
      out.push_back(
          {static_cast<double>(wait) / 60,
           {{"repo", std::string(repo)},
            {"file", file_name},
            {"check", name},
            {"kind", "needs_unused"},
            {"title", fmt::format("`{}` waits for {} but uses nothing it makes", name, joined(unused))},
            {"measured", fmt::format("{} takes p50 {} s and declares no outputs; `{}` starts that much sooner without "
                                     "the wait",
                                     joined(unused), wait, name)},
            {"saves", saves(static_cast<double>(wait), 0)},
            {"tradeoff", fmt::format("when {} is red, `{}` runs anyway: +{:.1f} machine-min a move at the measured red "
                                     "rate ({} of {}), and the red reports everything in one round",
                                     joined(unused), name, extra, reds, total)},
            {"automatic", "no: the order is the customer's (fail first, or everything at once)"},
            {"diff", needs_line_diff(file_name, text, name, kept)}}});
    }

    // Long test runs in one process.
    for (const auto& [name, check] : file.checks) {
      const auto median = median_of(name);
      // Only checks with a median of five minutes or more are looked at; a command with
      // `--partition` is split already.
      if (!median || *median < 300 || check.run.find("test") == std::string::npos ||
          check.run.find("--partition") != std::string::npos)
        continue;
      // Asked for after the cheap tests, because a lookup may read from the store.
      auto log = newest_log(name);
      if (!log) continue;
      const auto [build, test] = log_build_and_test_secs(*log);
      if (test <= 0) continue;
      // Three partitions leave a third of the test time, so two thirds are saved: 900 s of tests
      // give 600 s, a key of 10. The machine minutes saved are 0, as the same tests still run.
      out.push_back({(2 * test / 3) / 60,
                     {{"repo", std::string(repo)},
                      {"file", file_name},
                      {"check", name},
                      {"kind", "split_tests"},
                      {"title", fmt::format("`{}` runs its tests in one process for {:.0f} s", name, test)},
                      {"measured", fmt::format("p50 {} s: build {:.0f} s and test run {:.0f} s in its latest log; three "
                                               "partitions on one build cut the run to about a third (the slowest "
                                               "single test is the floor)",
                                               *median, build, test)},
                      {"saves", saves(2 * test / 3, 0)},
                      {"automatic", "planned: build once, test many (`split: auto`), the same tests and the same "
                                    "check result"},
                      {"diff", nullptr}}});
    }

    // The same workspace built by several checks.
    std::vector<std::string> builders;
    double sum = 0, largest = 0;
    for (const auto& [name, check] : file.checks) {
      auto log = newest_log(name);
      if (!log) continue;
      const double build = log_build_and_test_secs(*log).first;
      // A check whose log shows no build time is not a builder.
      if (build <= 0) continue;
      builders.push_back(name);
      sum += build;
      largest = std::max(largest, build);
    }
    // One build has to remain, and the longest is taken for it: 300, 240 and 180 s sum to 720, so
    // sharing saves 420 s, or 7 machine minutes. A single builder has nothing to share.
    if (builders.size() >= 2) {
      out.push_back({(sum - largest) / 60,
                     {{"repo", std::string(repo)},
                      {"file", file_name},
                      {"kind", "duplicate_builds"},
                      {"title", fmt::format("{} checks each build the same workspace again", builders.size())},
                      {"measured", fmt::format("{} build {:.0f} s between them in their latest logs; one shared build "
                                               "per move leaves {:.0f} s",
                                               joined(builders), sum, largest)},
                      {"saves", saves(0, (sum - largest) / 60)},
                      {"automatic", "yes, with shared build layers per move (#54): the same inputs give the same "
                                    "artifacts"},
                      {"diff", nullptr}}});
    }
  }

  // `strong_order` ranks all doubles, even a NaN, which would break a plain `>` as a sort rule.
  // Equal keys stay in the order they were found.
  std::stable_sort(out.begin(), out.end(), [](const Keyed& a, const Keyed& b) {
    return std::strong_order(a.key, b.key) == std::strong_ordering::greater;
  });
  std::vector<nlohmann::json> entries;
  entries.reserve(out.size());
  for (Keyed& k : out) entries.push_back(std::move(k.entry));
  return entries;
}

Result<std::vector<nlohmann::json>> repo_advice(TenantService& service, const Repo& repo, uint64_t days) {
  // 0 and 1 both mean one day, so the monthly scaling does not divide by zero.
  const uint64_t d = days < 2 ? 1 : days;
  const auto [from, to] = cost_window(d, core::now_unix_secs());
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(auto all, core::read_usage_records(store, from, to));
  all = core::fold_usage_records(std::move(all));
  // All machine minutes are valued at the reference price of `large`, whatever size the run had.
  const uint64_t price = reference_price_micros(builtin_profiles(), "large");
  std::vector<core::Record> records;
  // Moves the matching records out, so `all` must not be used after this loop.
  for (core::Record& r : all)
    if (r.repo == repo.repo) records.push_back(std::move(r));
  std::vector<std::pair<std::string, std::string>> files;
  HX_ASSIGN(std::vector<std::string> listed, list_ci_files_on_target(service, repo));
  // A file whose text cannot be read is left out, while a failed listing above ends the whole
  // call.
  for (const std::string& name : config::ci_branch_names(listed))
    if (auto text = read_ci_file_on_target(service, repo, name)) files.emplace_back(name, std::move(*text));
  // Sees only records of this repository within the window, so older logs are not considered. It
  // holds references to locals and must not outlive this call.
  auto newest = [&](std::string_view check) { return newest_check_log(records, store, check); };
  return waste_advice(files, records, repo.repo, newest, static_cast<double>(d), price);
}

}  // namespace halvorix::daemon
