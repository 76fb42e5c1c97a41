#pragma once
// The order in which a branch file's checks run: a check only after every
// check its `needs` names; among the checks free to run, the one expected to
// finish soonest first, so a cheap failure comes back before an expensive
// check starts. The expected time is the median of a check's recorded runs
// (the caller's lookup), else a guess from the words of its command. For a
// Rust workspace a compile probe ("cargo check") may join ahead of slow
// checks. Pure rules: the branch file is only read.
//
// Callers (the move judge, the branch-order answer): learn whether the tree
// holds Cargo.toml and Cargo.lock, ask implicit_compile_probe and insert what
// it gives into the file's checks, then order_checks, then (to show it)
// explain_order_entry for positions 1, 2, 3...

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"

namespace halvorix::config {

// Why a check has the expected time it has.
enum class SpeedClass : uint8_t { measured, fast, slow, untold };

inline constexpr double kFastCheckSecs = 30;
inline constexpr double kSlowCheckSecs = 900;
inline constexpr double kUntoldCheckSecs = 300;
inline constexpr std::string_view kCompileProbeName = "compile-probe";
inline constexpr std::string_view kCompileProbeRun = "cargo check --workspace --all-targets";

struct OrderEntry {
  std::string name;
  std::vector<std::string> needs;
  double secs = 0;
  bool always = false;
  bool implicit_probe = false;
  SpeedClass class_ = SpeedClass::untold;  // "class"
  friend bool operator==(const OrderEntry&, const OrderEntry&) = default;
};

// A check's expected seconds by its name, when it has recorded runs.
using DurationLookup = std::function<std::optional<double>(std::string_view name)>;

// The class a command's words tell (never measured) and its seconds.
std::pair<SpeedClass, double> speed_class(std::string_view run);
OrderEntry order_entry(std::string_view name, const Check& check, const DurationLookup& lookup);
// One entry per check in name order. With `mark_probe` an entry's
// implicit_probe is set for the check named "compile-probe" whose command
// begins with kCompileProbeRun; without it the mark is always clear.
std::vector<OrderEntry> order_entries(const std::map<std::string, Check>& checks, const DurationLookup& lookup,
                                      bool mark_probe);
// The compile probe to add, or none.
std::optional<std::pair<std::string, Check>> implicit_compile_probe(const BranchFile& file, bool has_cargo_toml,
                                                                    bool has_cargo_lock, const DurationLookup& lookup);
// Every check in run order; "the checks' `needs` form a cycle" when some
// check can never run (a cycle, a check that needs itself, a need that
// names no check).
Result<std::vector<OrderEntry>> order_checks(const BranchFile& file, const DurationLookup& lookup);
// "{position}. {name}: {reason}" and its additions.
std::string explain_order_entry(const OrderEntry& entry, size_t position);

}  // namespace halvorix::config
