#include "importer/github_actions.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "config/branch_forms.hpp"
#include "config/branch_load.hpp"
#include "core/text_helpers.hpp"
#include "importer/check_names.hpp"
#include "importer/jobs.hpp"
#include "importer/source_report.hpp"
#include "importer/steps_script.hpp"
#include "importer/substitution.hpp"
#include "importer/triggers.hpp"
#include "importer/yaml_texts.hpp"

namespace halvorix::importer {

std::string no_move_error(std::string_view target) {
  return fmt::format(
      "no job runs on pull_request into {}: a PR would merge untested (import a workflow that does, or add a check "
      "under `on.move`)",
      target);
}

namespace detail_github_actions {

// The file name of a source without its directory and extension.
std::string source_stem(std::string_view name) {
  return base::utf8_lossy(std::filesystem::path(std::string(name)).stem().string());
}

// One line of the header: a line break in a name would end the comment.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// A YAML single-quoted scalar.
std::string single_quote_yaml(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace detail_github_actions

Result<ImportResult> import_github_actions(const std::vector<WorkflowSource>& sources, std::string_view to) {
  using namespace detail_github_actions;
  // 1: the target.
  const std::string target(base::trim_unicode_space(to));
  if (target.empty()) return fail("name the target branch (`--to main`)");
  // 2-3: the file's env, and every workflow read before any is converted.
  std::map<std::string, std::string> file_env{{"CI", "true"}};
  std::vector<base::YamlValue> workflows;
  for (const WorkflowSource& s : sources) {
    auto value = base::yaml_value_from_text(s.text);
    if (!value) return fail(std::move(value).error().context(s.name));
    workflows.push_back(std::move(*value));
  }
  // 4: what every workflow's `env` sets alike.
  std::map<std::string, std::string> common;
  for (size_t i = 0; i < workflows.size(); ++i) {
    const auto entries = yaml_text_entries(yaml_get(&workflows[i], "env"));
    if (i == 0) {
      for (const auto& [k, v] : entries) common.emplace(k, v);
      continue;
    }
    std::map<std::string, std::string> kept;
    for (const auto& [k, v] : entries)
      if (auto it = common.find(k); it != common.end() && it->second == v) kept.emplace(k, v);
    common = std::move(kept);
  }
  // 5: each source in turn.
  ImportChecks checks;
  std::set<std::string> used;
  EventLists lists;
  std::vector<ImportLine> lines;
  for (size_t i = 0; i < sources.size(); ++i) {
    const base::YamlValue& wf = workflows[i].untagged();
    SourceReport report(sources[i].name, sources[i].text);
    const std::vector<ImportEvent> events = map_triggers(wf, report, target);
    report_top_level_keys(wf, report);
    const std::vector<std::pair<std::string, std::string>> env = yaml_text_entries(yaml_get(&wf, "env"));
    FileJobs file{.report = report,
                  .events = events,
                  .target = target,
                  .defaults = read_run_defaults(&wf),
                  .env = env,
                  .common_env = common};
    std::vector<Job> jobs;
    if (const base::YamlValue* map = yaml_get_mapping(&wf, "jobs"))
      for (size_t k = 0; k < map->size(); ++k)
        jobs.push_back({yaml_scalar_text(map->key(k)).value_or(""), &map->value(k).untagged()});
    std::vector<std::string> ids;
    for (const Job& j : jobs) {
      ids.push_back(j.id);
      file.job_ids.insert(j.id);
    }
    file.base_names = base_check_names(ids, source_stem(sources[i].name), used);
    auto ordered = order_jobs(jobs);
    if (!ordered) return fail(std::move(ordered).error().context(sources[i].name));
    for (const Job& j : *ordered) HX_TRY(convert_job(j, file, checks));
    collect_event_lists(file.needs_map, lists);
    for (const auto& [k, v] : env)
      if (auto it = common.find(k); it != common.end() && it->second == v) file_env[k] = v;
    std::stable_sort(report.report.begin(), report.report.end(),
                     [](const ImportLine& a, const ImportLine& b) { return a.line < b.line; });
    lines.insert(lines.end(), std::make_move_iterator(report.report.begin()),
                 std::make_move_iterator(report.report.end()));
  }
  // 6-7: the deadline, and a check that gates a move.
  const uint64_t deadline = std::max<uint64_t>(checks.longest_timeout, 60);
  if (lists.move.empty()) return fail(no_move_error(target));
  // 8: the base record, the target quoted so that it stays one value.
  auto base = config::parse_branch_file(fmt::format("to: {}\nchecks:\n  x: {{ run: 'true' }}\n", single_quote_yaml(target)));
  if (!base) return fail(std::move(base).error());
  // 9-10: the record filled in and written under its header, in its short
  // form: people read and edit this file, so no key holds its default.
  config::BranchFile file = std::move(*base);
  file.deadline = fmt::format("{}m", deadline);
  file.env = std::move(file_env);
  file.checks = std::move(checks.checks);
  if (event_lists_beyond_move(lists)) file.on = on_of_event_lists(lists);
  std::vector<std::string> names;
  for (const WorkflowSource& s : sources) names.push_back(one_line(s.name));
  std::string yaml = fmt::format("# Imported from {} by `halvorix import github`.\n{}", core::joined(names, ", "),
                                 config::short_branch_yaml(file));
  // 11: what is returned always loads.
  auto back = config::parse_branch_file(yaml);
  if (!back) return fail(std::move(back).error().context("the imported file does not parse"));
  return ImportResult{.branch = std::move(*back), .yaml = std::move(yaml), .lines = std::move(lines)};
}

}  // namespace halvorix::importer
