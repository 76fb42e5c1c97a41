#pragma once
// A workflow's `on:`: which of its triggers concern the target branch, the
// events they become, and a report line for every trigger and top-level key.

#include <string_view>
#include <vector>

#include "base/yaml_read.hpp"
#include "importer/expression.hpp"
#include "importer/source_report.hpp"

namespace halvorix::importer {

// The workflow's events in the order its triggers are written.
std::vector<ImportEvent> map_triggers(const base::YamlValue& workflow, SourceReport& r, std::string_view target);
// Whether a trigger configured so runs for the target; reports its filters.
// `word` is "pull requests" or "pushes".
bool trigger_allows_target(const base::YamlValue* config, SourceReport& r, std::string_view target,
                           std::string_view word);
// `env`, `permissions`, `concurrency` and `run-name` at the top level.
void report_top_level_keys(const base::YamlValue& workflow, SourceReport& r);

}  // namespace halvorix::importer
