// A repo's branch files without touching git: `branch_files` lists them,
// `branch_file` shows one with its report, `branch_file_check` reports on a
// text without saving it and `save_branch_file` checks a text and saves it
// where the repo reads it from. The report says what the file means:
// its target, which checks each event runs, the waves they run in, each
// check's `needs`, `after` and `requires`, the time limit and the approval
// flag; a text that does not parse is reported with the reader's error.

#include <algorithm>
#include "daemon/api/check_rows.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/branch_load.hpp"
#include "daemon/costs/release_series.hpp"
#include "config/events.hpp"
#include "config/repo_file.hpp"
#include "core/text_helpers.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/conflicts/target_save.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "forge/forge.hpp"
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
  for (auto& [name, order] : branch_file_check_orders(file->checks)) checks[name] = std::move(order);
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
  for (std::string& name : config::ci_branch_names(ci_files_on_target(*call.ctx.service, repo)))
    out.push_back(std::move(name));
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

// The name of the file a save is of: `from`, else the `<name>` of a `path`
// `.ci/<name>.yaml`.
Result<std::string> saved_file_name(const nlohmann::json& args) {
  if (auto from = arg_str(args, "from")) return *from;
  auto path = arg_str(args, "path");
  if (!path)
    return fail(op_invalid("`from` is required: the branch the file is for, `default` for `.ci/default.yaml` (or give "
                           "`path`, e.g. `.ci/default.yaml`)"));
  if (path->size() < 9 || !path->starts_with(".ci/") || !path->ends_with(".yaml"))
    return fail(op_invalid(fmt::format("`{}` is not a branch file path; it is `.ci/<name>.yaml` (e.g. `.ci/default.yaml`)",
                                       *path)));
  return path->substr(4, path->size() - 9);
}

// The targets that branch files on the config branch merge into: the saved
// file's own and those of every other file there that parses.
bool config_branch_is_a_target(TenantService& service, const Repo& repo, std::string_view name,
                               const config::BranchFile& saved) {
  if (saved.to == repo.config_branch) return true;
  for (const std::string& path : config::ci_branch_names(ci_files_on_target(service, repo))) {
    if (path == name) continue;
    auto text = read_ci_file_on_target(service, repo, path);
    if (!text) continue;
    auto file = config::parse_branch_file(*text);
    if (file && file->to == repo.config_branch) return true;
  }
  return false;
}

// Commits the file on the config branch through the forge and marks the
// repo due, so its next pass reads the new files at once.
Result<std::string> write_on_config_branch(TenantService& service, const Repo& repo, std::string_view path,
                                           std::string_view text, std::string_view message) {
  HX_ASSIGN(ForgeConnection connection, cached_forge_client(service, repo, repo.shadow));
  HX_ASSIGN(std::string commit, connection.forge->write_file(repo.repo, repo.config_branch, path, text, message));
  events::mark_repo_due(service, repo.repo, "mark");
  return commit;
}

Result<nlohmann::json> save_branch_file_op(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string name, saved_file_name(call.args));
  auto text = arg_str(call.args, "text");
  if (!text) return fail(op_invalid("`text` is required"));
  const std::string message = arg_str(call.args, "message")
                                  ? core::first_chars(*arg_str(call.args, "message"), 2000)
                                  : fmt::format(".ci/{}.yaml: saved by {}", name, call.caller.who);
  const std::string path = fmt::format(".ci/{}.yaml", name);
  const bool on_target = repo.config == ConfigSource::target;

  if (name == "repo") {
    HX_TRY(config::parse_repo_file(*text));
    if (on_target) {
      HX_ASSIGN(std::string target, conflicts::repo_default_branch(service, repo));
      if (auto checked = check_branch_name(target); !checked) return fail(op_invalid(checked.error().message()));
      return conflicts::save_branch_into_target(service, repo, target, path, *text, message, call.caller);
    }
    HX_ASSIGN(std::string commit, write_on_config_branch(service, repo, path, *text, message));
    return nlohmann::json{{"commit", commit}};
  }

  if (!check_branch_name(name)) return fail(op_invalid(fmt::format("`{}` is not a branch name", name)));
  HX_ASSIGN(config::BranchFile file, config::parse_branch_file(*text));
  if (on_target) {
    if (!check_branch_name(file.to)) return fail(op_invalid(fmt::format("`{}` is not a branch name", file.to)));
    return conflicts::save_branch_into_target(service, repo, file.to, path, *text, message, call.caller);
  }
  if (config_branch_is_a_target(service, repo, name, file))
    return fail(op_invalid(fmt::format("{} is a branch PRs merge into; branch files live on their own branch",
                                       repo.config_branch)));
  HX_ASSIGN(std::string commit, write_on_config_branch(service, repo, path, *text, message));
  return nlohmann::json{{"commit", commit}, {"to", file.to}};
}

// The release step of a branch file (`on: landed: - release:`).
const config::Release* release_step(const config::BranchFile& file) {
  if (!file.on) return nullptr;
  for (const config::Hook& hook : file.on->landed)
    if (hook.step)
      if (const auto* release = std::get_if<config::Release>(&*hook.step)) return release;
  return nullptr;
}

// Starts a new release series: one line of the branch file rewritten, then
// saved as `save_branch_file` saves it, by the same caller.
Result<nlohmann::json> release_series_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  auto text = read_ci_file_on_target(*call.ctx.service, repo, from);
  if (!text) return fail(op_invalid(fmt::format("{} has no branch file `.ci/{}.yaml`", repo.repo, from)));
  HX_ASSIGN(config::BranchFile file, config::parse_branch_file(*text));
  const config::Release* release = release_step(file);
  if (!release) return fail(op_invalid(fmt::format(".ci/{}.yaml has no release step", from)));
  const std::string was = release->series;
  std::string series;
  if (auto given = arg_str(call.args, "series")) {
    series = *given;
  } else if (auto step = arg_str(call.args, "step")) {
    HX_ASSIGN(series, next_release_series(was, *step));
  } else {
    return fail(op_invalid("`step` (minor or major) or `series`"));
  }
  HX_ASSIGN(std::string rewritten, set_release_series_line(*text, series));
  const nlohmann::json save_args{
      {"repo", repo.repo},
      {"from", from},
      {"text", std::move(rewritten)},
      {"message", fmt::format(".ci/{}.yaml: release series {}, starting at {}.0 (by {})", from, series, series,
                              call.caller.who)}};
  HX_ASSIGN(nlohmann::json saved, call_op(call.ctx, call.caller, "save_branch_file", save_args));
  return nlohmann::json{
      {"series", series}, {"was", was}, {"next_version", fmt::format("{}.0", series)}, {"save", std::move(saved)}};
}

constexpr OpArm kArms[] = {
    {"branch_files", branch_files_op},
    {"branch_file", branch_file_op},
    {"branch_file_check", branch_file_check_op},
    {"save_branch_file", save_branch_file_op},
    {"release_series", release_series_op},
};

}  // namespace detail_branch_file_ops

std::span<const OpArm> branch_file_op_arms() { return detail_branch_file_ops::kArms; }

}  // namespace halvorix::daemon
