#include "cli/arms.hpp"
#include "cli/login.hpp"
#include "cli/runs.hpp"

namespace halvorix::cli {

namespace detail_runs_arms {

Result<OpCall> target_call(const std::optional<std::string>& tenant, bool operator_) {
  return runs_target(tenant, operator_, !operator_ && is_host_mode());
}

}  // namespace detail_runs_arms

using namespace detail_runs_arms;

void add_runs_arms(HandlerTable& table) {
  table["run"] = [](const Cli& cli) -> Outcome {
    const auto& run = std::get<cmd::Run>(cli.command);
    HX_ASSIGN(OpCall call, target_call(run.tenant, run.operator_));
    // An interrupt while it follows the run stops the run as well.
    const StopAsked stop = run.detach ? StopAsked() : stop_on_interrupt();
    return end_with(run_command(run, call, stdout, stderr, sleep_pause, stop));
  };
  table["runs"] = [](const Cli& cli) -> Outcome {
    const auto& runs = std::get<cmd::Runs>(cli.command);
    HX_ASSIGN(OpCall call, target_call(runs.tenant, runs.operator_));
    HX_TRY(runs_command(runs, call, stdout));
    return true;
  };
  table["logs"] = [](const Cli& cli) -> Outcome {
    const auto& logs = std::get<cmd::Logs>(cli.command);
    HX_ASSIGN(OpCall call, target_call(logs.tenant, logs.operator_));
    return end_with(logs_command(logs, call, stdout, stderr, sleep_pause));
  };
  table["cancel"] = [](const Cli& cli) -> Outcome {
    const auto& cancel = std::get<cmd::Cancel>(cli.command);
    HX_ASSIGN(OpCall call, target_call(cancel.tenant, cancel.operator_));
    HX_TRY(cancel_command(cancel, call, stdout));
    return true;
  };
  table["watch"] = [](const Cli& cli) -> Outcome {
    const auto& watch = std::get<cmd::Watch>(cli.command);
    HX_TRY(cli_watch(watch.tenant, watch.json || cli.json));
    return true;
  };
}

}  // namespace halvorix::cli
