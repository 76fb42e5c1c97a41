/*
 * Answers separate questions the judging has about a check: whether its host is quiet enough to
 * time on, what the toolchain files held at a revision, what it requires, which paths it selects,
 * and which checks still run after a red. Each function works from its arguments plus, where
 * needed, the machine's load or the repo's mirror, and keeps no state. They do not call one
 * another and need no order.
 */
#include "daemon/service/judging/check_selections.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "config/glob.hpp"
#include "core/error_records.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/wait_texts.hpp"
#include "exec/environment_fingerprint.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

Status wait_for_quiet_host(std::string_view backend, std::string_view check, const config::Backend& entry,
                           bool measures_time, const LoadReader& read) {
  if (!measures_time || entry.kind != config::Kind::local) return {};
  const std::optional<exec::MachineLoadSample> sample = read ? read() : exec::sample_machine_load();
  if (exec::host_is_quiet(sample)) return {};
  const std::string label = backend_label(backend, &entry);
  const std::optional<std::string> why = exec::busy_reason(*sample);
  // The first text carries the reason, the second leaves it out and so stays the same while the
  // reason changes.
  return std::unexpected(core::error_from(waiting_for_backend(
      backend, fmt::format("environment: {} measures time, and {} is not quiet: {}; it starts once the host is", check,
                           label, why.value_or("busy")),
      fmt::format("environment: {} measures time, and {} is not quiet; it starts once it is", check, label))));
}

std::vector<std::pair<std::string, std::optional<std::string>>> toolchain_files_at(
    const std::filesystem::path& mirror, std::string_view revision) {
  const std::vector<std::string> names = exec::fingerprint_files();
  std::vector<std::optional<std::string>> texts = zazo::git_show_files(mirror, revision, names);
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(names.size());
  // A text list shorter than the names is padded with none, so each name keeps its place.
  for (size_t i = 0; i < names.size(); ++i)
    out.emplace_back(names[i], i < texts.size() ? std::move(texts[i]) : std::nullopt);
  return out;
}

std::vector<std::string> all_requirements(const config::Check& check) {
  std::vector<std::string> out = config::check_requirements(check);
  // The search covers what was just added too: requirements {a} with commands {b, a, b} give {a,
  // b}.
  for (const std::string& c : check.commands)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

Result<std::vector<std::string>> paths_for_check(const config::Check& check, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  if (check.rules.empty()) return out;
  HX_ASSIGN(config::GlobSet set, config::compile_path_globs(check.rules));
  for (const std::string& p : paths)
    if (set.matches(p)) out.push_back(p);
  return out;
}

std::vector<std::string> checks_still_running(const config::BranchFile& file,
                                              const std::map<std::string, bool>& decided, bool complete_red) {
  auto order = config::check_order(file);
  if (!order) return {};
  std::vector<std::string> kept;
  std::set<std::string> running;
  for (const std::vector<std::string>& wave : *order)
    for (const std::string& name : wave) {
      auto check = file.checks.find(name);
      if (check == file.checks.end() || decided.contains(name)) continue;
      // With `complete_red` off, an `always` check whose undecided need is not itself `always` is
      // dropped below, since that need never enters `running`.
      if (!complete_red && !check->second.always) continue;
      // A decided need counts by its result, an undecided one only if already kept, so needs must
      // come earlier in the order. With build passed and unit failed, a check needing build is
      // kept, one needing unit is dropped, and so is whatever needs the dropped one.
      const bool needs_met = std::all_of(check->second.needs.begin(), check->second.needs.end(), [&](const auto& need) {
        auto d = decided.find(need);
        return d != decided.end() ? d->second : running.contains(need);
      });
      if (!needs_met) continue;
      running.insert(name);
      kept.push_back(name);
    }
  return kept;
}

}  // namespace halvorix::daemon
