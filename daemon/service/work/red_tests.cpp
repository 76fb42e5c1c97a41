/*
 * Answers, from a verdict and the stored run logs, which tests a red check failed and whether
 * every red is confirmed as the move's own. `own_reds_confirmed` passes each red check to
 * `check_confirmed`, which weighs the notes first and the log last, and stops at the first that
 * fails. The `red_tests` lookups all ask `from_item` first and differ only in the log or text they
 * fall back to. They share no state and only read the store.
 */
#include "daemon/service/work/red_tests.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "core/check_output.hpp"
#include "exec/output_cap.hpp"
#include "exec/run_endings.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_red_tests {

// The texts after the prefix, split at every ", " (an empty rest is
// one empty name).
std::vector<std::string> split_own(std::string_view rest) {
  std::vector<std::string> out;
  for (;;) {
    // At the last name the search gives npos and `substr(0, npos)` takes all that is left, so "a,
    // b" yields "a" and then "b". A comma without a space after it stays inside the name.
    const size_t comma = rest.find(", ");
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 2);
  }
}

// Every gap in the evidence answers false: no such note, a disputing note, no run key, an
// unreadable log or a name the log lacks. The note is what claims the reds, and the log has to
// bear it out.
bool check_confirmed(const core::MoveVerdict& verdict, const seam::TenantStore& store, const std::string& check) {
  const std::string own_prefix = fmt::format("\u2717 {}: red on {} too, but this move's own: ", check, verdict.to);
  const auto note = std::find_if(verdict.notes.begin(), verdict.notes.end(),
                                 [&](const std::string& n) { return n.starts_with(own_prefix); });
  if (note == verdict.notes.end()) return false;
  const std::vector<std::string> own = split_own(std::string_view(*note).substr(own_prefix.size()));
  const std::string failed_prefix = fmt::format("\u2717 {}: ", check);
  const std::string arms_prefix = fmt::format("~ {}: this move arms ", check);
  // Test names are looked up in the "arms" notes as plain substrings, so a note arming
  // `io.read_all` also disputes `io.read`. Such an extra match can only turn the answer to false.
  for (const std::string& n : verdict.notes) {
    if (n.starts_with(failed_prefix) && n.find(" rose ") != std::string::npos) return false;
    if (n.starts_with(arms_prefix) &&
        std::any_of(own.begin(), own.end(), [&](const std::string& t) { return n.find(t) != std::string::npos; }))
      return false;
  }
  const auto run = std::find_if(verdict.keys.begin(), verdict.keys.end(),
                                [&](const auto& k) { return std::get<0>(k) == check; });
  if (run == verdict.keys.end() || std::get<2>(*run).empty()) return false;
  const std::optional<std::string> log = halvorix::store::read_run_log(store, std::get<2>(*run));
  // `!log` has to come first, since the other two tests dereference it. A cut or killed run may
  // lack names that a whole one would show.
  if (!log || exec::cut_marker_in_log(*log) || exec::outside_kill_reason(false, 0, *log)) return false;
  const std::set<std::string> named = core::parse_test_output(*log);
  return std::all_of(own.begin(), own.end(), [&](const std::string& t) { return named.contains(t); });
}

// The work item's lists when it names failed tests.
std::optional<RedTests> from_item(const core::MoveVerdict& verdict, std::string_view check) {
  // Only the check's first item is looked at. When it names no failed test the answer is none, and
  // its standing tests are dropped with it.
  const auto item = std::find_if(verdict.items.begin(), verdict.items.end(),
                                 [&](const core::WorkItem& i) { return i.check == check; });
  if (item == verdict.items.end() || item->failed.empty()) return std::nullopt;
  return RedTests{item->failed, item->standing};
}

// Output alone does not tell standing tests apart, so the second list stays empty.
RedTests from_log(const std::optional<std::string>& log) {
  if (!log) return {};
  return RedTests{core::parsed_output_rows(*log), {}};
}

}  // namespace detail_red_tests

bool own_reds_confirmed(const core::MoveVerdict& verdict, const seam::TenantStore& store) {
  if (verdict.green || verdict.notes.empty()) return false;
  // Without `any`, a verdict that is not green but has no red check would pass the loop untouched
  // and count as confirmed.
  bool any = false;
  for (const auto& [check, outcome] : verdict.checks) {
    if (outcome != "red") continue;
    any = true;
    if (!detail_red_tests::check_confirmed(verdict, store, check)) return false;
  }
  return any;
}

RedTests red_tests(const core::MoveVerdict& verdict, std::string_view check) {
  return detail_red_tests::from_item(verdict, check).value_or(RedTests{});
}

RedTests red_tests_by_run_key(const core::MoveVerdict& verdict, std::string_view check,
                              const std::optional<std::string>& run_key, const seam::TenantStore& store) {
  if (auto given = detail_red_tests::from_item(verdict, check)) return std::move(*given);
  if (!run_key) return {};
  return detail_red_tests::from_log(halvorix::store::read_run_log(store, *run_key));
}

RedTests red_tests_by_text(const core::MoveVerdict& verdict, std::string_view check, std::string_view output) {
  if (auto given = detail_red_tests::from_item(verdict, check)) return std::move(*given);
  return RedTests{core::parsed_output_rows(output), {}};
}

RedTests red_tests_by_verdict_key(const core::MoveVerdict& verdict, std::string_view check,
                                  const seam::TenantStore& store) {
  if (auto given = detail_red_tests::from_item(verdict, check)) return std::move(*given);
  const auto run = std::find_if(verdict.keys.begin(), verdict.keys.end(),
                                [&](const auto& k) { return std::get<0>(k) == check; });
  if (run == verdict.keys.end()) return {};
  // The key is the entry's second text, not the third that `check_confirmed` reads, so the two may
  // look at different logs.
  return detail_red_tests::from_log(halvorix::store::read_run_log(store, std::get<1>(*run)));
}

}  // namespace halvorix::daemon
