#pragma once
// A job's steps, for one combination, turned into one check script: what the
// steps expect exported, each step with its interpreter, directory and
// environment, and GitHub's rules of step conditions and continue-on-error.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/yaml_read.hpp"
#include "importer/expression.hpp"
#include "importer/source_report.hpp"
#include "importer/substitution.hpp"

namespace halvorix::importer {

// The `run` mapping under `defaults`.
struct RunDefaults {
  std::optional<std::string> shell;
  std::optional<std::string> working_directory;
};
RunDefaults read_run_defaults(const base::YamlValue* owner);

using EnvPieces = std::vector<std::pair<std::string, Pieces>>;

struct StepRecord {
  std::string name;
  std::string script;
  EnvPieces env;
  std::optional<std::string> shell;
  std::optional<Pieces> working_directory;
  bool continue_on_error = false;
  StatusGate gate = StatusGate::success;
};

struct StepsOut {
  std::vector<StepRecord> records;
  std::vector<std::string> requires_;  // each once, in order
};

// The steps of one combination; on the job's first combination the steps are
// located in the file (moving the cursor) and reported.
StepsOut steps_to_records(const base::YamlValue* steps, const EvalContext& ctx, const RunDefaults& defaults,
                          SourceReport& r, bool first);
// The check's script: exports, the check's env, then each step.
std::string build_check_script(const ImportEvent& event, std::string_view target, const EnvPieces& env,
                               const std::vector<StepRecord>& records);
// Whether a one-line script runs in the check's own shell as it stands.
bool simple_script(std::string_view script);

}  // namespace halvorix::importer
