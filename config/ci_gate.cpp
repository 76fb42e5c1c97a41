/*
 * Works out which checks a change to the branch files runs, and which of them must go without
 * secrets. The gate starts from the target's current file, applies the checks the change removes,
 * adds or alters, compares the remaining settings, and only then copies the change's run settings
 * in. The name lists filled on the way decide which checks get the withheld-secrets note, and the
 * describing functions read the same lists afterwards. Nothing is kept between calls.
 */
#include "config/ci_gate.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/text_helpers.hpp"
#include "config/branch_queries.hpp"

namespace halvorix::config {

namespace detail_ci_gate {

// The settings outside the checks that the gate compares, in byte order of
// their written names, each with whether the two files differ in it.
// (`screen` is listed but stays the target's; the rest are run settings.)
std::vector<std::string> altered_settings(const BranchFile& a, const BranchFile& b) {
  std::vector<std::string> out;
  if (a.compile_probe != b.compile_probe) out.emplace_back("compile_probe");
  if (a.complete_red != b.complete_red) out.emplace_back("complete_red");
  if (a.deadline != b.deadline) out.emplace_back("deadline");
  if (a.env != b.env) out.emplace_back("env");
  if (a.guarded != b.guarded) out.emplace_back("guarded");
  if (a.promote != b.promote) out.emplace_back("promote");
  if (a.screen != b.screen) out.emplace_back("screen");
  if (a.setup != b.setup) out.emplace_back("setup");
  return out;
}

// Counts only files directly under `.ci/`: `.ci/main.yaml` leaves `main.yaml` and passes, while
// `.ci/sub/main.yaml` leaves a slash and does not.
bool other_branch_file(std::string_view path) {
  if (!path.starts_with(".ci/")) return false;
  const std::string_view rest = path.substr(4);
  return rest.find('/') == std::string_view::npos && rest.size() >= 5 && rest.ends_with(".yaml");
}

}  // namespace detail_ci_gate

PathChange path_change_of_letter(std::string_view letter) {
  if (letter == "A") return PathChange::added;
  if (letter == "D") return PathChange::deleted;
  return PathChange::modified;
}

GatedBranchFile gate_ci_change(const BranchFile& current, const BranchFile& base, const BranchFile& proposed,
                               std::string_view own_path, const std::vector<ChangedPath>& changed, bool approved) {
  using namespace detail_ci_gate;
  GatedBranchFile g;
  g.effective = current;
  for (const auto& [name, check] : current.checks)
    if (!proposed.checks.contains(name)) {
      g.removes.push_back(name);
      g.effective.checks.erase(name);
    }
  for (const auto& [name, check] : proposed.checks) {
    // Edits are judged against `base`, not `current`, so a check the change left alone keeps its
    // `current` form even where those two differ.
    auto in_base = base.checks.find(name);
    if (in_base == base.checks.end()) {
      g.adds.push_back(name);
      g.effective.checks.insert_or_assign(name, check);
    } else if (!(in_base->second == check)) {
      g.changes.push_back(name);
      g.effective.checks.insert_or_assign(name, check);
    } else if (!current.checks.contains(name)) {
      // Unedited against `base` yet gone from `current`: the change would bring it back, so it
      // counts as added.
      g.adds.push_back(name);
      g.effective.checks.insert_or_assign(name, check);
    }
  }
  // Must come before the copying below, while `effective` still holds the target's settings;
  // afterwards only `screen` could differ.
  g.setup_changes = altered_settings(g.effective, proposed);
  for (const ChangedPath& c : changed) {
    if (c.path == own_path) continue;
    // A new helper such as `.ci/tool.sh` is not listed, but an added `.ci/other.yaml` is, and so
    // is any helper modified or deleted.
    if (other_branch_file(c.path) || c.status != PathChange::added) g.setup_changes.push_back(c.path);
  }
  if (!g.setup_changes.empty()) {
    g.effective.deadline = proposed.deadline;
    g.effective.guarded = proposed.guarded;
    g.effective.setup = proposed.setup;
    g.effective.env = proposed.env;
    g.effective.promote = proposed.promote;
    g.effective.compile_probe = proposed.compile_probe;
    g.effective.complete_red = proposed.complete_red;
  }
  if (!approved) {
    std::vector<std::string> affected;
    if (!g.setup_changes.empty()) {
      // A setup change can alter how every check runs, so all of them are affected, not just the
      // edited ones.
      for (const auto& [name, check] : g.effective.checks) affected.push_back(name);
    } else {
      affected = g.adds;
      affected.insert(affected.end(), g.changes.begin(), g.changes.end());
    }
    for (const std::string& name : affected) {
      auto it = g.effective.checks.find(name);
      if (it == g.effective.checks.end()) continue;
      // The note goes into the effective copy only; a check that already counts as withholding
      // secrets gets no second one.
      if (!summary_withholds_secrets(it->second)) it->second.inputs.emplace_back(kWithheldSecretsNote);
    }
  }
  return g;
}

bool gate_lists_anything(const GatedBranchFile& g) {
  return !g.adds.empty() || !g.removes.empty() || !g.changes.empty() || !g.setup_changes.empty();
}

// With all four lists empty only the prefix is left, so gate_lists_anything should be asked first.
std::string describe_branch_file_change(const GatedBranchFile& g) {
  std::vector<std::string> parts;
  if (!g.adds.empty()) parts.push_back("adds " + core::joined(g.adds, ", "));
  if (!g.removes.empty()) parts.push_back("removes " + core::joined(g.removes, ", "));
  if (!g.changes.empty()) parts.push_back("changes " + core::joined(g.changes, ", "));
  if (!g.setup_changes.empty()) parts.push_back(fmt::format("changes setup ({})", core::joined(g.setup_changes, ", ")));
  return "changes checks: " + core::joined(parts, " / ");
}

std::vector<std::string> checks_touched_by_change(const GatedBranchFile& g, const BranchFile& file) {
  std::vector<std::string> out;
  if (!g.setup_changes.empty()) {
    for (const auto& [name, check] : file.checks) out.push_back(name);
    return out;
  }
  out = g.adds;
  out.insert(out.end(), g.changes.begin(), g.changes.end());
  return out;
}

}  // namespace halvorix::config
