#pragma once
// A tenant's usage ledger: every job's usage record as one JSON line of
// "usage/<day>.ndjson", the day that of the record's `started`. The ledger is
// only appended to; a later record naming an earlier one in `corrects`
// replaces its waste, and readers apply corrections and drop repeats.
//
// Writers: the train step, the check-job runner, the move judge, booking, the
// op layer and tasks. Readers: the service, the op layer, tasks and the cost
// rollups. After a record is stored, its facts (core/usage_facts.hpp) go to
// the tenant's facts log.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "core/usage_record.hpp"
#include "seam/store.hpp"

namespace halvorix::core {

// "usage/<day>.ndjson".
std::string usage_day_key(std::string_view day);

// Stores the record as one line of its day's file in the meter (the tenant's
// store), then appends its facts; a fact that fails is dropped. A record of
// another tenant is refused with "a record of tenant {} in {}'s meter" and
// nothing is written.
Status append_usage_record(const seam::TenantStore& meter, const Record& record);

// The records of one day's file in file order, with one message
// "t/<tenant>/<key>:<line>: <error>" per line that does not read.
struct UsageDay {
  std::vector<Record> records;
  std::vector<std::string> skipped;
};
Result<UsageDay> read_usage_day(const seam::TenantStore& store, std::string_view day);
// The same without the messages.
Result<std::vector<Record>> read_usage_day_records(const seam::TenantStore& store, std::string_view day);
// The days that have a file, ascending (byte order).
Result<std::vector<std::string>> list_usage_days(const seam::TenantStore& store);
// The days from `from` to `to` (both included, compared as bytes; "9999-12-31"
// is open), in day order and file order. The first day that fails to read
// fails the whole read.
Result<UsageDay> read_usage_span(const seam::TenantStore& store, std::string_view from, std::string_view to);
// The span's records sorted by id (stable); each distinct skip message is
// printed once per process on standard error.
Result<std::vector<Record>> read_usage_records(const seam::TenantStore& store, std::string_view from,
                                               std::string_view to);

// Corrections applied (a corrected record takes the waste of the last
// correction naming it; corrections themselves are dropped) and repeats
// dropped (the first reuse of one key, the first moot stop of one head), order
// kept.
std::vector<Record> fold_usage_records(std::vector<Record> records);

// The corrections the facts log holds: corrected id to waste word, the last
// "usage_correction" fact of an id winning.
std::map<std::string, std::string> usage_corrections_from_facts(const std::vector<Fact>& facts);

// Totals by repo, owner word ("platform" or "tenant") and size word.
struct UsageTotals {
  uint64_t minutes = 0;
  uint64_t saved_minutes = 0;
  uint64_t cost = 0;            // sum of cost_actual
  uint64_t wasted_minutes = 0;  // minutes of records with a waste
  uint64_t hits = 0;
  uint64_t agent_runs = 0;
  uint64_t runs = 0;  // run, bisect, flake_rerun and shadow
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};
using UsageTotalsKey = std::tuple<std::string, std::string, std::string>;
std::map<UsageTotalsKey, UsageTotals> usage_totals(const std::vector<Record>& records);

}  // namespace halvorix::core
