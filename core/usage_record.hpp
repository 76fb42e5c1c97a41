#pragma once
// The usage record of one job: a check run, a reused result, an agent's
// attempt, a bisection step, a flake rerun, a shadow run, a skipped check, or
// a correction of an earlier record. Each is one compact JSON line of its
// tenant's usage ledger, keys in the order of the fields below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/record_members.hpp"
#include "core/stamp.hpp"
#include "core/usage_parts.hpp"
#include "core/usage_words.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::core {

struct Record {
  HALVORIX_MEMBERS_OUT_OF_LINE(Record);

  std::string id;  // a unique id; corrections name records by it
  seam::TenantId tenant = seam::install_tenant();
  std::string repo;
  std::string move;   // the move, or "issue #{}" for an agent's work on an issue
  std::string check;
  RunKind kind = RunKind::run;
  std::string backend;  // may be empty: no backend ran it
  BackendOwner backend_owner = BackendOwner::tenant;
  SizeClass size = SizeClass::small;
  uint64_t started = 0;  // the ledger files the record under this time's day
  uint64_t ended = 0;
  uint64_t minutes = 0;        // run seconds rounded up to whole minutes
  uint64_t saved_minutes = 0;
  uint64_t cost_actual = 0;    // micro-dollars
  RunOutcome outcome = RunOutcome::green;
  std::optional<Waste> waste;
  std::optional<nlohmann::json> agent;
  std::string engine;
  std::string config;
  std::optional<std::string> corrects;  // set: a correction of that record
  std::optional<Placement> placed;
  std::optional<Job> job;
  std::optional<uint64_t> seconds;
  std::optional<std::string> key;
  std::optional<std::string> picker;
  std::optional<bool> speculative;
  std::optional<uint64_t> price_ceiling;
  std::optional<BuildCache> build;
  std::optional<Cpu> cpu;
  std::optional<Life> life;
  std::optional<std::string> rekeyed;
  std::optional<std::string> commit;
  std::optional<std::string> head;
  std::optional<TreeKind> tree;
  std::optional<SupersededBy> superseded_by;
  std::vector<DirUse> caches;
  std::optional<std::string> source;  // "run" for a run asked for on demand
  std::optional<Used> used;

  friend bool operator==(const Record&, const Record&) = default;
};

// The record's compact JSON text (no newline).
std::string write_usage_record(const Record& r);
// One ledger line back into a record (the whole-document reader: only white
// space after the value), or the JSON reader's error.
Result<Record> usage_record_from_json(std::string_view line);
// The records of a day file's text, one a line (lines end at "\n"): an empty
// line is passed over, a line that does not read as a record (a torn last
// line) is skipped without a word.
std::vector<Record> usage_lines(std::string_view text);

// Machine minutes of a run: its seconds, at least the billed minimum, rounded
// up to whole minutes (61 s count 2).
uint64_t billed_minutes(uint64_t run_secs, uint64_t min_billed_secs);
// Dollars reported by an agent, in micro-dollars rounded to the nearest
// (halves away from zero); 0 for a negative or non-finite amount.
uint64_t micro_dollars(double dollars);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::Record> {
  using R = core::Record;
  static constexpr std::string_view name = "Record";
  static constexpr auto keys = key_list_cat(usage_identity_keys<R>(), KeyList{
      key("minutes", &R::minutes, must),
      key("saved_minutes", &R::saved_minutes, must),
      key("cost_actual", &R::cost_actual, must),
      key("outcome", &R::outcome, must),
      key("waste", &R::waste, omit_empty),
      key("agent", &R::agent, omit_empty),
      key("engine", &R::engine, must),
      key("config", &R::config, must),
      key("corrects", &R::corrects, omit_empty),
      key("placed", &R::placed, omit_empty),
      key("job", &R::job, omit_empty),
      key("seconds", &R::seconds, omit_empty),
      key("key", &R::key, omit_empty),
      key("picker", &R::picker, omit_empty),
      key("speculative", &R::speculative, omit_empty),
      key("price_ceiling", &R::price_ceiling, omit_empty),
      key("build", &R::build, omit_empty),
      key("cpu", &R::cpu, omit_empty),
      key("life", &R::life, omit_empty),
      key("rekeyed", &R::rekeyed, omit_empty),
      key("commit", &R::commit, omit_empty),
      key("head", &R::head, omit_empty),
      key("tree", &R::tree, omit_empty),
      key("superseded_by", &R::superseded_by, omit_empty),
      key("caches", &R::caches, omit_empty),
      key("source", &R::source, omit_empty),
      key("used", &R::used, omit_empty)});
};

}  // namespace halvorix::base
