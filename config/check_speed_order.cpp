/*
 * Estimates how long each check takes and orders the checks by it. order_entry takes the caller's
 * recorded time or else the guess of speed_class, and order_entries does so for a whole map in
 * name order. Both implicit_compile_probe and order_checks build on those entries; the probe is
 * returned rather than added, so the caller must insert it into the file's checks before ordering
 * them. explain_order_entry then words the reason from the class kept in the entry.
 */
#include "config/check_speed_order.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <set>
#include <span>

#include <fmt/core.h>

#include "config/branch_queries.hpp"
#include "core/error_records.hpp"

namespace halvorix::config {

namespace detail_check_speed_order {

// A plain, case-sensitive substring search without word boundaries: "lint" is also found in
// "eslint" and "splinter". Keep that in mind when adding short words to the lists below.
bool holds_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

constexpr std::array<std::string_view, 7> kSlowWords{"nextest", "cargo test", "--release", "bench",
                                                     "pytest",  "npm test",   "e2e"};
constexpr std::array<std::string_view, 7> kFastWords{"cargo check", "clippy", "lint", "tsc",
                                                     "typecheck",   "ruff",   "eslint"};
// Commands that already bring compile errors to light; implicit_compile_probe looks for them,
// speed_class does not. "cargo build" is thus a compile command here, yet its speed is untold.
constexpr std::array<std::string_view, 4> kCompileWords{"cargo check", "cargo clippy", "cargo build", "cargo rustc"};

std::string_view trim_leading_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  return s;
}

}  // namespace detail_check_speed_order

// Slow words are tested first and win: "cargo clippy --release" holds words of both lists and gets
// 900 seconds, not 30.
std::pair<SpeedClass, double> speed_class(std::string_view run) {
  using namespace detail_check_speed_order;
  if (holds_any(run, kSlowWords)) return {SpeedClass::slow, kSlowCheckSecs};
  if (run.find("fmt") != run.npos || holds_any(run, kFastWords)) return {SpeedClass::fast, kFastCheckSecs};
  return {SpeedClass::untold, kUntoldCheckSecs};
}

OrderEntry order_entry(std::string_view name, const Check& check, const DurationLookup& lookup) {
  OrderEntry e;
  e.name = std::string(name);
  e.needs = check.needs;
  e.always = check.always;
  // The lookup itself may be empty, and calling an empty std::function throws, hence the test
  // before the call.
  if (auto secs = lookup ? lookup(name) : std::nullopt) {
    e.class_ = SpeedClass::measured;
    e.secs = *secs;
  } else {
    std::tie(e.class_, e.secs) = speed_class(check.run);
  }
  return e;
}

// Gives a probe when a slow check is expected and no quick compile check exists. With "cargo
// nextest run" alone and no history, the guess of 900 passes the 180 limit and a probe is
// returned; adding "cargo clippy", guessed at 30 and so within 120, prevents it.
std::optional<std::pair<std::string, Check>> implicit_compile_probe(const BranchFile& file, bool has_cargo_toml,
                                                                    bool has_cargo_lock, const DurationLookup& lookup) {
  using namespace detail_check_speed_order;
  if (!has_cargo_toml || !file.compile_probe || file.checks.contains(std::string(kCompileProbeName)))
    return std::nullopt;
  for (const auto& [name, check] : file.checks) {
    if (check.run.find("cargo") == std::string::npos) continue;
    // One cargo check that is not plain rules the probe out for the whole file: "cd sub && cargo
    // test" mentions cargo but does not start with it.
    const bool plain = trim_leading_space(check.run).starts_with("cargo ") && !check.image &&
                       check_requirements(check).empty();
    if (!plain) return std::nullopt;
  }
  double largest = 0;
  const std::vector<OrderEntry> entries = order_entries(file.checks, lookup, false);
  size_t at = 0;
  for (const auto& [name, check] : file.checks) {
    // The entries come from the same map in the same order, so the index must advance once for
    // every check, with no `continue` before it.
    const OrderEntry& e = entries[at++];
    if (holds_any(check.run, kCompileWords) && e.secs <= 120) return std::nullopt;
    // Untold checks are left out because their placeholder of 300 seconds would pass the 180 limit
    // without any evidence of slowness.
    if (e.class_ != SpeedClass::untold) largest = std::max(largest, e.secs);
  }
  if (!(largest >= 180)) return std::nullopt;
  std::string run(kCompileProbeRun);
  // Appended at the end, so the command still begins with kCompileProbeRun, by which order_entries
  // recognises it. With --locked, cargo fails instead of changing the lock file.
  if (has_cargo_lock) run += " --locked";
  return std::pair{std::string(kCompileProbeName), check_from_run(run)};
}

std::vector<OrderEntry> order_entries(const std::map<std::string, Check>& checks, const DurationLookup& lookup,
                                      bool mark_probe) {
  std::vector<OrderEntry> out;
  out.reserve(checks.size());
  for (const auto& [name, check] : checks) {
    OrderEntry e = order_entry(name, check, lookup);
    // Name and command must both match, so a file's own "compile-probe" check with another command
    // is not marked.
    e.implicit_probe = mark_probe && name == kCompileProbeName && check.run.starts_with(kCompileProbeRun);
    out.push_back(std::move(e));
  }
  return out;
}

// Each round places the quickest check whose needs are all placed. With fmt at 30, build at 300
// and a test at 10 that needs build, the order is fmt, build, test: a short time never overrides a
// need.
Result<std::vector<OrderEntry>> order_checks(const BranchFile& file, const DurationLookup& lookup) {
  std::vector<OrderEntry> remaining = order_entries(file.checks, lookup, true);
  std::set<std::string, std::less<>> placed;
  std::vector<OrderEntry> out;
  out.reserve(remaining.size());
  while (!remaining.empty()) {
    auto best = remaining.end();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      const bool ready =
          std::all_of(it->needs.begin(), it->needs.end(), [&](const std::string& n) { return placed.contains(n); });
      if (!ready) continue;
      // The strict comparison keeps the earlier entry on a tie, and erasing preserves the order of
      // the rest, so equal times stay in name order. strong_order ranks all doubles, NaN included.
      if (best == remaining.end() || std::strong_order(it->secs, best->secs) < 0) best = it;
    }
    if (best == remaining.end()) return core::fail_with(core::Config{"the checks' `needs` form a cycle"});
    // The name is copied into the set before the move takes it from the entry; the erase comes
    // last because it invalidates `best`.
    placed.insert(best->name);
    out.push_back(std::move(*best));
    remaining.erase(best);
  }
  return out;
}

std::string explain_order_entry(const OrderEntry& entry, size_t position) {
  std::string reason;
  switch (entry.class_) {
    case SpeedClass::measured:
      // The unit changes at 90 seconds: 89 gives "about 89s", 200 gives "about 3m".
      reason = entry.secs < 90 ? fmt::format("about {:.0f}s (median of its recorded runs)", entry.secs)
                               : fmt::format("about {:.0f}m (median of its recorded runs)", entry.secs / 60);
      break;
    case SpeedClass::fast:
      reason = "expected fast (its command is a format, compile check or lint; no history yet)";
      break;
    case SpeedClass::slow:
      reason = "expected slow (its command is a test, release build or bench; no history yet)";
      break;
    case SpeedClass::untold:
      reason = "no history and no telling command: config order";
      break;
  }
  std::string line = fmt::format("{}. {}: {}", position, entry.name, reason);
  if (!entry.needs.empty()) {
    line += "; after ";
    for (size_t i = 0; i < entry.needs.size(); ++i) line += (i ? ", " : "") + entry.needs[i];
  }
  if (entry.implicit_probe)
    line += "; implicit probe: a compile error comes back before the slow checks start (`compile_probe: false` turns "
            "it off)";
  if (entry.always) line += "; `always`: runs even when the move is already doomed";
  return line;
}

}  // namespace halvorix::config
