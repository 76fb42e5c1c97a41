/*
 * Turns a run's selection into an ordered step list, reading the branch file from the mirror at
 * the revision. The flow goes one way: settle the file name, load and parse its text, refuse
 * misplaced words, close the selection over `needs`, then walk the check order and keep what was
 * selected. Nothing is kept between calls, but the stages depend on their order: the step building
 * counts on the word check having passed.
 */
#include "daemon/runs/run_steps.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "config/branch_load.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_run_steps {

// The names of `.ci/<name>.yaml` files at the revision, nested ones
// ("release/next") included; a git error lists none.
std::vector<std::string> branch_file_names(const std::filesystem::path& mirror, std::string_view revision) {
  auto listed = zazo::run_git(mirror, {"ls-tree", "-r", "--name-only", std::string(revision), ".ci/"});
  if (!listed) return {};
  return config::ci_paths_branch_names(*listed);
}

}  // namespace detail_run_steps

Result<BranchFileSteps> run_steps_from_branch_file(const std::filesystem::path& mirror, std::string_view revision,
                                                   std::string_view branch, const RunSelection& selection,
                                                   const std::vector<std::string>& words) {
  using namespace detail_run_steps;
  const std::vector<std::string> listed = branch_file_names(mirror, revision);
  const auto is_listed = [&](std::string_view n) { return std::find(listed.begin(), listed.end(), n) != listed.end(); };
  // 2. The file.
  std::vector<std::string> wanted;
  std::string file;
  // A lone name that matches a listed file picks that whole file: with `.ci/nightly.yaml` present,
  // `nightly` alone means all its checks, and clearing `wanted` says so. Words given along with it
  // are then refused in step 4, since no single step is named.
  if (const auto* named = std::get_if<NamedSteps>(&selection)) {
    wanted = named->names;
    if (named->file) {
      file = *named->file;
    } else if (named->names.size() == 1 && is_listed(named->names.front())) {
      file = named->names.front();
      wanted.clear();
    }
  }
  if (file.empty()) file = is_listed(branch) ? std::string(branch) : "default";
  // 3. Its text at the revision.
  std::optional<std::string> text = zazo::git_show_file(mirror, revision, fmt::format(".ci/{}.yaml", file));
  if (!text) return fail("no .ci/{}.yaml (the .ci files: {})", file, fmt::join(listed, ", "));
  HX_ASSIGN(config::BranchFile parsed,
            with_context(config::parse_branch_file(*text), fmt::format(".ci/{}.yaml", file)));
  // 4. Words go to exactly one step.
  if (!words.empty() && wanted.size() != 1)
    return fail("`args` go to one step: name exactly one of .ci/{}.yaml's steps", file);
  // 5. The selection with every check it needs.
  std::set<std::string> selected;
  if (wanted.empty()) {
    for (const auto& [name, check] : parsed.checks) selected.insert(name);
  } else {
    std::vector<std::string> names;
    for (const auto& [name, check] : parsed.checks) names.push_back(name);
    // A stack of names still to visit. For `test` needing `build`, it pops `test`, pushes `build`,
    // pops that, and ends with both selected. Skipping names already selected covers shared needs
    // and also ends the loop on a cycle.
    std::vector<std::string> todo = wanted;
    while (!todo.empty()) {
      const std::string name = todo.back();
      todo.pop_back();
      if (selected.contains(name)) continue;
      auto it = parsed.checks.find(name);
      if (it == parsed.checks.end())
        return fail(".ci/{}.yaml has no step `{}` (its steps: {})", file, name, fmt::join(names, ", "));
      selected.insert(name);
      for (const std::string& need : it->second.needs) todo.push_back(need);
    }
  }
  // 6.-7. In the file's check order.
  HX_ASSIGN(config::CheckOrder order, config::check_order(parsed));
  BranchFileSteps out;
  for (const auto& level : order)
    for (const std::string& name : level) {
      if (!selected.contains(name)) continue;
      const config::Check& check = parsed.checks.at(name);
      RunStep step;
      step.name = name;
      step.needs = check.needs;
      // Step 4 lets words through only with exactly one wanted name, so testing `words` first
      // keeps `front()` off an empty list. Checks pulled in by `needs` keep their own command.
      step.run = !words.empty() && name == wanted.front() ? command_with_args(check.run, words) : check.run;
      out.steps.push_back(std::move(step));
    }
  // 8. The file's deadline.
  HX_ASSIGN(out.deadline_secs, config::branch_file_deadline_secs(parsed));
  out.file = std::move(file);
  out.parsed = std::move(parsed);
  return out;
}

}  // namespace halvorix::daemon
