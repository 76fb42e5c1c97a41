// Reading a repo's branch files without touching git: `branch_files` lists
// them, `branch_file` shows one with its report and `branch_file_check`
// reports on a text without saving it. The report says what the file means:
// its target, which checks each event runs, the waves they run in, each
// check's `needs`, `after` and `requires`, the time limit and the approval
// flag; a text that does not parse is reported with the reader's error.

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/branch_load.hpp"
#include "config/events.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_branch_file_ops {

nlohmann::json names(const std::vector<std::string>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& n : list) out.push_back(n);
  return out;
}

// Each check by name with the events that run it, in the order of the
// events and their entries; a file without `on:` runs every check on a move.
nlohmann::json event_matrix(const config::BranchFile& file) {
  nlohmann::json matrix = nlohmann::json::object();
  for (const auto& [name, check] : file.checks) matrix[name] = nlohmann::json::array();
  if (!file.on) {
    for (auto& [name, events] : matrix.items()) events.push_back("move");
    return matrix;
  }
  for (config::EventKind kind : config::kEventKinds) {
    const std::string event(config::event_name(kind));
    for (const config::Hook& hook : file.on->of(kind))
      for (const std::string& name : hook.checks) {
        nlohmann::json& events = matrix[name];
        if (!events.is_array()) events = nlohmann::json::array();
        if (std::find(events.begin(), events.end(), event) == events.end()) events.push_back(event);
      }
  }
  return matrix;
}

nlohmann::json branch_file_report(std::string_view text) {
  auto file = config::parse_branch_file(text);
  if (!file) return {{"ok", false}, {"error", file.error().to_string()}};
  nlohmann::json checks = nlohmann::json::object();
  for (const auto& [name, check] : file->checks)
    checks[name] = {{"needs", names(check.needs)}, {"after", names(check.after)},
                    {"requires", names(check.requires_)}};
  nlohmann::json waves = nlohmann::json::array();
  if (auto order = config::check_order(*file))
    for (const auto& wave : *order) waves.push_back(names(wave));
  return {{"ok", true},        {"error", nullptr},          {"to", file->to},
          {"matrix", event_matrix(*file)}, {"waves", std::move(waves)}, {"checks", std::move(checks)},
          {"deadline", file->deadline}, {"approve", file->approve}};
}

Result<nlohmann::json> branch_files_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  nlohmann::json out = nlohmann::json::array();
  for (std::string_view path : ci_files_on_target(*call.ctx.service, repo)) {
    if (!path.starts_with(".ci/") || !path.ends_with(".yaml")) continue;
    path.remove_prefix(4);
    path.remove_suffix(5);
    if (path != "repo") out.push_back(std::string(path));
  }
  return out;
}

Result<nlohmann::json> branch_file_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  auto text = read_ci_file_on_target(*call.ctx.service, repo, from);
  if (!text) return nlohmann::json{{"text", nullptr}};
  nlohmann::json out = branch_file_report(*text);
  out["text"] = std::move(*text);
  return out;
}

Result<nlohmann::json> branch_file_check_op(const OpCall& call) {
  HX_ASSIGN(std::string text, arg_required_str(call.args, "text"));
  return branch_file_report(text);
}

constexpr OpArm kArms[] = {
    {"branch_files", branch_files_op},
    {"branch_file", branch_file_op},
    {"branch_file_check", branch_file_check_op},
};

}  // namespace detail_branch_file_ops

std::span<const OpArm> branch_file_op_arms() { return detail_branch_file_ops::kArms; }

}  // namespace halvorix::daemon
