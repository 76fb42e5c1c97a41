#pragma once
// Folding the facts of the log to one per id, and compacting old days: each
// day's plain file folded into its gzipped file, then removed.

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "seam/store.hpp"

namespace halvorix::core {

// One fact per id, sorted by `at` and then id. Of two facts with one id the
// one kept has the smaller `at`, then the smaller known time, then the
// `data` object with more keys, then the smaller JSON line; the choice does
// not depend on the order of the input.
std::vector<Fact> fold_facts(const std::vector<Fact>& facts);

// Folds every day before `cutoff_day` ("YYYY-MM-DD") that still has a plain
// file into "facts/<day>.ndjson.gz" (its facts folded, then its distinct
// unreadable lines) and removes the plain file unless it changed meanwhile.
// The first failure ends the run; the days before it stay compacted.
Status compact_facts(const seam::TenantStore& store, std::string_view cutoff_day);

}  // namespace halvorix::core
