#pragma once
// A workflow's jobs: their order by `needs`, and each job converted into
// checks over its matrix rows and the workflow's events.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/yaml_read.hpp"
#include "config/check.hpp"
#include "importer/check_names.hpp"
#include "importer/expression.hpp"
#include "importer/source_report.hpp"
#include "importer/steps_script.hpp"

namespace halvorix::importer {

// One entry of a workflow's `jobs`.
struct Job {
  std::string id;
  const base::YamlValue* value = nullptr;  // should be a mapping
};

// The jobs in the order they are converted: file order wherever `needs`
// allow; fails with "the jobs' `needs` form a cycle".
Result<std::vector<Job>> order_jobs(const std::vector<Job>& jobs);

// What one file's jobs share while they are converted.
struct FileJobs {
  SourceReport& report;
  const std::vector<ImportEvent>& events;
  std::string target;
  RunDefaults defaults;                                     // the workflow's
  std::vector<std::pair<std::string, std::string>> env;     // the workflow's `env` texts
  const std::map<std::string, std::string>& common_env;     // what every workflow sets alike
  std::set<std::string> job_ids{};                          // the file's
  std::map<std::string, std::string> base_names{};          // job id -> base check name
  NeedsMap needs_map{};
};

// What the whole import gathers.
struct ImportChecks {
  std::map<std::string, config::Check> checks;
  uint64_t longest_timeout = 0;  // minutes
};

// The job's checks added to `out` and its lines to the report; fails, and so
// stops the import, only when its matrix holds values that cannot be named.
Status convert_job(const Job& job, FileJobs& file, ImportChecks& out);

}  // namespace halvorix::importer
