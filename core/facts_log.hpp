#pragma once
// A tenant's append-only facts log: one JSON line per fact in
// "facts/<day>.ndjson" of the fact's UTC day (and of its known day when that
// differs), with old days compacted into "facts/<day>.ndjson.gz".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "core/named_lock.hpp"
#include "seam/store.hpp"

namespace halvorix::core {

// "facts/<day>.ndjson" and "facts/<day>.ndjson.gz".
std::string facts_day_key(std::string_view day);
std::string facts_compacted_key(std::string_view day);

// The lock of one day's plain file: named "<tenant>/facts/<day>.ndjson".
NamedLock fact_day_lock(const seam::TenantId& tenant, std::string_view day);

// Appends the fact's line to the file of its day and, when its known day
// differs, to that day's file too (one lock at a time). A failure of the
// second copy is returned; the first stays.
Status append_fact(const seam::TenantStore& store, const Fact& fact);
// The same with the fact's line already written (`line` is the fact's line).
Status append_fact_line(const seam::TenantStore& store, const Fact& fact, std::string_view line);
// Appends the fact's line to the file of one day only (its day or its known
// day), under that day's lock: for a caller that finds one copy already
// there.
Status append_fact_to_day(const seam::TenantStore& store, const Fact& fact, std::string_view day);
// Whether the text holds a whole line of the fact with this id (one that
// reads as a fact to its end: a line cut short by a kill or a full disk
// holds only a prefix of its record and does not count).
bool text_holds_fact(std::string_view text, std::string_view id);
// Appends a fact of a stable id that its writer may make again (after a
// kill, or when what it writes after the fact failed) to each of its day
// files (its day, and its known day when that differs) whose plain file
// does not hold it whole yet; the look and the append under the day's lock.
Status append_fact_once(const seam::TenantStore& store, const Fact& fact);
// The same for several facts, in order, with one append per day file they go
// to (the lines of one day land together); the first failure ends it.
Status append_facts(const seam::TenantStore& store, const std::vector<Fact>& facts);

// What `append_new_facts` did.
struct NewFacts {
  size_t appended = 0;
  size_t skipped = 0;
  friend bool operator==(const NewFacts&, const NewFacts&) = default;
};
// Appends the facts whose id is not stored yet: a fact whose id the file of
// its day holds (or, with `since`, the file of any day from the day of
// `since` to its own), or that an earlier fact of the call added, is
// skipped. Every day is looked up before anything is appended; then each
// day's lines go in one append under its lock, days ascending.
Result<NewFacts> append_new_facts(const seam::TenantStore& store, const std::vector<Fact>& facts,
                                  std::optional<uint64_t> since = std::nullopt);

// The facts of one day and its distinct unreadable lines, each in first-seen
// order: the plain file's first, then the compacted file's.
struct FactsDay {
  std::vector<Fact> facts;
  std::vector<std::string> unreadable;
};
Result<FactsDay> read_facts_day(const seam::TenantStore& store, std::string_view day);
// The facts of a plain file's lines alone (what `parse_facts_day` takes from
// the plain file).
FactsDay parse_facts_lines(std::string_view plain);
// The same with the plain file's bytes already read (none: no plain file).
Result<FactsDay> parse_facts_day(const seam::TenantStore& store, std::string_view day,
                                 std::optional<std::string_view> plain);

// The days that have a facts file, ascending, each once.
Result<std::vector<std::string>> list_fact_days(const seam::TenantStore& store);

// True when the line holds nothing but white space (Unicode's, not only ASCII).
bool is_blank_text(std::string_view line);

}  // namespace halvorix::core
