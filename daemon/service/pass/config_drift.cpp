/*
 * Compares the branch files on a repo's config branch with the .ci/ on its targets, by the blob
 * each path holds. say_config_drift gathers one entry per differing target, turns them into a
 * single piece of advice in the store, closes it once nothing differs, and keeps the entries in
 * the repo tables. retire_config_branch handles the opposite case: when the governing files are
 * all on their targets, it switches the registry entry to reading from the targets. For a repo
 * switched that way say_config_drift gathers no items, so advice still open is closed.
 */
#include "daemon/service/pass/config_drift.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::daemon {

namespace detail_config_drift {

// The `.ci/` branch files at a commit, by path.
std::map<std::string, std::string> ci_paths(TenantService& service, const Repo& repo,
                                            const std::filesystem::path& mirror, std::string_view commit) {
  // Names come without directory or ending: build becomes .ci/build.yaml, the form in which
  // retire_config_branch builds its own keys.
  std::map<std::string, std::string> out;
  for (auto& [name, blob] : ci_entries_at(service, repo, mirror, commit)) out.emplace(".ci/" + name + ".yaml", blob);
  return out;
}

std::optional<std::string> head_of(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                   std::string_view branch) {
  auto head = branch_head_sha(service, repo.repo, mirror, branch);
  // A failed lookup and a branch without a head both come out as none, so callers treat them
  // alike.
  if (!head || !*head) return std::nullopt;
  return **head;
}

void print_unsaid(const Repo& repo, const Error& error) {
  std::fprintf(stderr, "%s: config drift not said: %s\n", repo.repo.c_str(), error.to_string().c_str());
}

}  // namespace detail_config_drift

// The files of all entries are merged into one sorted set, so a file that differs on two targets
// is listed once in the item. The from field carries the same key by which say_config_drift reads
// and closes the advice. drift_items gives every entry the same config branch, so the first one
// stands for all.
Work config_drift_work(std::string_view repo, const std::vector<DriftEntry>& items, uint64_t now) {
  std::set<std::string> files;
  for (const DriftEntry& d : items) files.insert(d.files.begin(), d.files.end());
  Work w;
  w.whose = core::Whose::yours;
  w.kind = core::WorkKind::advice;
  w.repo = std::string(repo);
  w.from = std::string(kConfigDriftKey);
  w.to = items.empty() ? std::string() : items.front().config_branch;
  w.at = now;
  core::WorkItem item;
  item.repo = std::string(repo);
  item.to = w.to;
  item.check = "config-drift";
  item.repro = "Branch files differ between the config branch and the repo's .ci/";
  item.excerpt = config_drift_text(repo, items);
  item.changed.assign(files.begin(), files.end());
  w.items.push_back(std::move(item));
  return w;
}

std::string config_drift_text(std::string_view repo, const std::vector<DriftEntry>& items) {
  std::vector<std::string> notes;
  for (const DriftEntry& d : items) notes.push_back(config_drift_note(d));
  return fmt::format(
      "{}: {}. Changes are checked against the {} branch's files, not the ones in the repo. Make them the same, or "
      "read branch files from the target (`config: target`) so the repo's own .ci/ is the only copy",
      repo, core::joined(notes, "; "), items.empty() ? "config" : items.front().config_branch);
}

std::string config_drift_note(const DriftEntry& drift) {
  return fmt::format("the branch files Halvorix reads ({} branch) differ from the .ci/ in {}: {}", drift.config_branch,
                     drift.branch, core::joined(drift.files, ", "));
}

// Takes one ls-tree line, with a tab before the path: "100644 blob abc123", a tab and
// ".ci/build.yaml" give the pair .ci/build.yaml and abc123. A path in a deeper directory, such as
// .ci/old/build.yaml, gives none, and so does another ending.
std::optional<std::pair<std::string, std::string>> ci_listing_entry(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view path = line.substr(tab + 1);
  if (!path.starts_with(".ci/") || !path.ends_with(".yaml") || path.substr(4).find('/') != std::string_view::npos)
    return std::nullopt;
  const std::vector<std::string_view> words = base::unicode_words(line.substr(0, tab));
  if (words.size() < 3) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(path), std::string(words[2])};
}

std::vector<std::string> ci_dir_listing(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                        std::string_view commit) {
  // A failed query comes back as an empty list, the same as a commit without .ci/.
  auto out = zazo_store_query(service, repo, mirror, {"ls-tree", std::string(commit), "--", ".ci/"});
  if (!out) return {};
  std::vector<std::string> lines;
  for (std::string_view line : core::output_lines(*out)) lines.emplace_back(line);
  return lines;
}

std::map<std::string, std::string> ci_listing_of(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines)
    if (auto entry = ci_listing_entry(line)) out[std::move(entry->first)] = std::move(entry->second);
  return out;
}

// A target with {a: 1, b: 2} against a config branch with {a: 1, b: 3, c: 4} gives the files b and
// c: b for its other blob, c because only the config branch has it. The first loop finds files
// that differ or exist only on the target, the second those only on the config branch.
std::optional<DriftEntry> config_drift_entry(const DriftProbes& probes, std::string_view config_branch,
                                             std::string_view config_head, std::string_view branch) {
  const std::optional<std::string> head = probes.branch_head(branch);
  if (!head) return std::nullopt;
  const std::map<std::string, std::string> own = ci_listing_of(probes.listing(*head));
  // A target without branch files of its own holds no second copy that could drift, so it gives no
  // entry.
  if (own.empty()) return std::nullopt;
  const std::map<std::string, std::string> config = ci_listing_of(probes.listing(config_head));
  std::set<std::string> differ;
  for (const auto& [path, blob] : own)
    if (auto it = config.find(path); it == config.end() || it->second != blob) differ.insert(path);
  for (const auto& [path, blob] : config)
    if (!own.contains(path)) differ.insert(path);
  if (differ.empty()) return std::nullopt;
  return DriftEntry{std::string(config_branch), std::string(branch), {differ.begin(), differ.end()}};
}

std::optional<DriftEntry> config_drift_entry(TenantService& service, const Repo& repo,
                                             const std::filesystem::path& mirror, std::string_view config_head,
                                             std::string_view branch) {
  DriftProbes probes{
      [&](std::string_view b) { return detail_config_drift::head_of(service, repo, mirror, b); },
      [&](std::string_view commit) { return ci_dir_listing(service, repo, mirror, commit); },
  };
  return config_drift_entry(probes, repo.config_branch, config_head, branch);
}

std::vector<DriftEntry> drift_items(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                    std::string_view config_head) {
  // A set, so a target named by two files is compared once and the entries come out in name order.
  // The advice text follows that order, and say_config_drift would take a changed order for
  // changed advice.
  std::set<std::string> targets;
  for (const auto& [name, file] : branch_files_at(service, repo, mirror, config_head))
    if (!file.to.empty() &&
        (repo.targets.empty() || std::find(repo.targets.begin(), repo.targets.end(), file.to) != repo.targets.end()))
      targets.insert(file.to);
  std::vector<DriftEntry> out;
  for (const std::string& t : targets)
    if (auto entry = config_drift_entry(service, repo, mirror, config_head, t)) out.push_back(std::move(*entry));
  return out;
}

void say_config_drift(TenantService& service, const Repo& repo, const std::filesystem::path& mirror) {
  namespace d = detail_config_drift;
  std::vector<DriftEntry> items;
  if (repo.config == ConfigSource::branch)
    if (auto head = d::head_of(service, repo, mirror, repo.config_branch))
      items = drift_items(service, repo, mirror, *head);
  const seam::TenantStore store = service.tenant_store();
  auto present = read_open_work(store, repo.repo, kConfigDriftKey);
  // A failed read counts as nothing present: differing items are then written anew, and nothing is
  // closed.
  const bool has = present && *present;
  if (items.empty()) {
    if (has)
      if (auto closed = close_open_work(store, repo.repo, kConfigDriftKey); !closed) d::print_unsaid(repo, closed.error());
  } else {
    Work advice = config_drift_work(repo.repo, items, 0);
    // Written again only when what it says changed: its items field by field
    // (stamped when it is written).
    const bool same = has && (*present)->items == advice.items;
    if (!same) {
      advice.at = service.now_secs();
      if (auto written = write_open_work(store, advice); !written) d::print_unsaid(repo, written.error());
    }
  }
  // Done whether or not the store calls above succeeded, since their failures are only printed.
  bound::put_or_erase(repo_tables(service).config_drift_items, repo.repo, items.empty() ? nullptr : &items);
}

// Proves first, then switches: each governing file on the config branch must have the same blob on
// the target it names, and a single missing or different one ends the call with nothing changed.
// If build.yaml goes to main and docs.yaml to dev, build.yaml is looked up on main only and
// docs.yaml on dev only. Further files on a target do not matter.
void retire_config_branch(TenantService& service, const Repo& repo, const std::filesystem::path& mirror) {
  namespace d = detail_config_drift;
  if (repo.config != ConfigSource::branch) return;
  // This one commit serves both reads of the config branch below and is what the registry keeps as
  // retired, so a branch that moves meanwhile cannot mix two states.
  const std::optional<std::string> tip = d::head_of(service, repo, mirror, repo.config_branch);
  if (!tip) return;
  const std::map<std::string, std::string> files = d::ci_paths(service, repo, mirror, *tip);
  if (files.empty()) return;
  // The branch files (not the repo file) that govern a registered target.
  std::map<std::string, std::string> parsed_to;  // ".ci/<name>.yaml" -> its target
  for (const auto& [name, file] : branch_files_at(service, repo, mirror, *tip))
    parsed_to.emplace(".ci/" + name + ".yaml", file.to);
  std::vector<std::pair<std::string, std::string>> kept;  // (path, target)
  for (const auto& [path, blob] : files) {
    if (path == ".ci/repo.yaml") continue;
    auto it = parsed_to.find(path);
    if (it == parsed_to.end()) continue;
    if (!repo.targets.empty() && std::find(repo.targets.begin(), repo.targets.end(), it->second) == repo.targets.end())
      continue;
    kept.emplace_back(path, it->second);
  }
  // A branch none of whose files governs a registered target proves
  // nothing about the targets: it stays.
  if (kept.empty()) return;
  // Each target's files are fetched once and kept, since several branch files may name the same
  // target.
  std::map<std::string, std::map<std::string, std::string>> on_target;
  for (const auto& [path, target] : kept) {
    auto listed = on_target.find(target);
    if (listed == on_target.end()) {
      const std::optional<std::string> head = d::head_of(service, repo, mirror, target);
      if (!head) return;
      listed = on_target.emplace(target, d::ci_paths(service, repo, mirror, *head)).first;
    }
    auto there = listed->second.find(path);
    if (there == listed->second.end() || there->second != files.at(path)) return;
  }
  std::set<std::string> target_set;
  for (const auto& [path, target] : kept) target_set.insert(target);
  const std::vector<std::string> targets(target_set.begin(), target_set.end());
  const seam::TenantStore store = service.tenant_store();
  Status written = ok();
  {
    // The mirror reads above run without the lock, so the registry is loaded afresh here and the
    // entry checked again: the repo may have been removed, switched or given another config branch
    // meanwhile. The lock spans load to save so that an edit made under it elsewhere is not
    // overwritten.
    auto guard = registry_lock().lock();
    auto reg = load_registry(store);
    if (!reg) return;
    auto it = std::find_if(reg->repos.begin(), reg->repos.end(), [&](const Repo& r) { return r.repo == repo.repo; });
    if (it == reg->repos.end() || it->config != ConfigSource::branch || it->config_branch != repo.config_branch) return;
    it->config = ConfigSource::target;
    it->retired = Retired{repo.config_branch, *tip, targets, service.now_secs()};
    written = save_registry(store, *reg);
  }
  if (!written) {
    service_failed_heal(service, "config.retired", repo.repo, written.error().to_string());
    return;
  }
  service_heal(service, "config.retired", repo.repo,
               fmt::format("every file on {} is on its target ({}): branch files are read from each target from now "
                           "on, and {} is no longer read",
                           repo.config_branch, core::joined(targets, ", "), repo.config_branch));
  // Reached only once the registry is saved, so the repo is marked due with the new setting
  // already in place.
  events::mark_repo_due(service, repo.repo, "mark");
}

}  // namespace halvorix::daemon
