#pragma once
// Before a check runs on a backend: the gates that make sure the backend has
// the tools the check's environment names and the commands it runs (a check
// whose tool or command is missing does not run red: the move waits until
// the backend has it), the check's script, and the job context that goes
// with its run. Used on the judging's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/branch_file.hpp"
#include "core/usage_parts.hpp"
#include "daemon/service/judging/check_job_context.hpp"
#include "exec/command_lookup.hpp"

namespace halvorix::daemon {

// Per judgement, per backend: whether the backend was found to have each
// command asked about.
using KnownCommands = std::map<std::string, std::map<std::string, bool>>;

// What the gates of one judgement know and may ask.
struct GateContext {
  // The judge knows the environment measured for these inputs, and the
  // tools it provides.
  bool environment_measured = false;
  std::set<std::string> environment_tools;
  // The commands of every check of the judgement, as the judge lists them.
  std::vector<std::string> all_commands;
  // Asks a backend which of the commands it lacks, and its PATH.
  std::function<Result<exec::CommandLookup>(std::string_view backend, const std::vector<std::string>& commands)>
      lookup;
  KnownCommands known;
  std::map<std::string, std::string> paths;  // the PATH each backend reported
};

// What a check brings to its gate.
struct GatedCheck {
  std::string name;
  std::vector<std::string> tools;     // its tool list
  std::vector<std::string> commands;  // those listed for the backend entry and for the check
};

// The check's tools that the measured environment does not provide.
std::vector<std::string> missing_tools(const GateContext& ctx, const GatedCheck& check);

// Passes, or waits (a `Waiting` error) until the backend has what the check
// calls; a failed lookup is the answer.
Status environment_gate(GateContext& ctx, const GatedCheck& check, std::string_view backend);

// The check's script: the prefix and the command joined, run inside its
// image when it names one (the environment's names passed in).
std::string check_script_text(const config::Check& check, std::string_view prefix, std::string_view command,
                              const std::map<std::string, std::string>& env = {});

// What the judgement knows for the job contexts of its runs.
struct JudgementRun {
  seam::TenantId tenant = seam::install_tenant();
  std::string repo;
  std::string move;
  std::string config;
  std::string head;
  std::map<std::string, config::Backend> backends;  // the judgement's backends by name
  std::string backend;                              // the one this run goes to
  std::optional<core::Placement> placed;
  std::string picker;
  std::vector<std::string> cargo_aliases;
};

// The job context of one run of `check` (named `name` in `file`): who, what,
// where, at what price; its tools, capabilities and commands. Fails when the
// backend is not among the judgement's.
Result<CheckJobContext> build_job_context(const JudgementRun& run, const config::BranchFile& file,
                                          std::string_view name, std::string_view result_key,
                                          const std::vector<std::string>& tools, std::string_view commit,
                                          uint64_t start, bool pass_on);

}  // namespace halvorix::daemon
