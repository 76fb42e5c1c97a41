#pragma once
// The checks a job becomes: named per job, per matrix row and per group of
// events with the same script; which check names each (job, event) produced,
// for the jobs that need it; and the branch file's event lists.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/check.hpp"
#include "config/events.hpp"
#include "importer/expression.hpp"

namespace halvorix::importer {

// The text split at "-", empty parts dropped, joined with "-".
std::string collapse_dashes(std::string_view text);
// A name the import may give: every character other than an ASCII letter,
// digit, "-", "." or "_" becomes "-", then runs of dashes collapse
// ("Build & Test" is "Build-Test").
std::string import_name(std::string_view text);

// Job id -> base check name: the id, or "{stem}-{id}" when an earlier file
// already took the id. Adds the names to `used`.
std::map<std::string, std::string> base_check_names(const std::vector<std::string>& job_ids, std::string_view stem,
                                                    std::set<std::string>& used);
// One name per row: the base name and the row's axis values; every key's
// values when two rows would share a name.
std::vector<std::string> row_names(std::string_view base, const std::vector<std::string>& axis_keys,
                                   const std::vector<MatrixRow>& rows);

// The combinations of one row that make the same check.
struct CheckVariant {
  std::string script;
  std::vector<std::string> requires_;
  std::vector<std::string> needs;
  std::vector<ImportEvent> events;
};
void add_variant(std::vector<CheckVariant>& variants, std::string script, std::vector<std::string> requires_,
                 std::vector<std::string> needs, const ImportEvent& event);

// (job id, event) -> the check names the job produced for that event.
using NeedsMap = std::map<std::pair<std::string, ImportEvent>, std::vector<std::string>>;

// A row's variants as checks; returns how many it made.
size_t emit_checks(std::string_view row_name, const std::vector<CheckVariant>& variants, const std::string& job_id,
                   bool after, NeedsMap& needs_map, std::map<std::string, config::Check>& checks);

// The check names each event runs, over every file of the import.
struct EventLists {
  std::vector<std::string> move, push, landed, manual;
  std::map<std::vector<std::string>, std::vector<std::string>> tag;
  std::map<std::string, std::vector<std::string>> schedule;
};
void collect_event_lists(const NeedsMap& needs_map, EventLists& lists);
// Whether some event other than `move` runs a check, or a tag or schedule
// entry exists.
bool event_lists_beyond_move(const EventLists& lists);
config::On on_of_event_lists(const EventLists& lists);

// One schedule entry per (cron, checks), in the map's order: its checks and
// cron, no tags, no from, no step, blocks false.
config::Hooks schedule_entries(const std::map<std::string, std::vector<std::string>>& schedules);

// A condition's terms, a term being a text or a group of terms.
struct ConditionTerm {
  std::string text;
  std::vector<ConditionTerm> group;  // a group when not empty
};
// The texts of the terms in order, each group expanded in place, depth first.
std::vector<std::string> flatten_condition_terms(const std::vector<ConditionTerm>& terms);

}  // namespace halvorix::importer
