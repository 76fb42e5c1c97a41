/*
 * Reads branch files out of a repo's mirror with git and picks, for each target branch, the first
 * one that has steps to run after a merge. landed_targets builds a fingerprint of the refs its
 * answer depends on and reads the files again only when that text differs from the cached one;
 * landed_branch_files lists and parses `.ci/` at one ref. Two guarded containers, shared by the
 * whole process, hold the cached answers and the broken files already reported. Failed git reads
 * turn into empty text or skipped files, so callers see a shorter list and no error.
 */
#include "daemon/service/landed/landed_targets.hpp"

#include <map>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "bound/guarded.hpp"
#include "config/branch_load.hpp"
#include "config/event_checks.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/forge_state.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/service.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_landed_targets {

// One repo's answer with the fingerprint it was computed under; it holds as long as a freshly
// built fingerprint is the same text.
struct CachedTargets {
  std::string fingerprint;
  std::vector<LandedTarget> targets;
};

// One map serves the whole process, so its keys carry the service's home and tenant besides the
// repo.
bound::Guarded<std::map<std::string, CachedTargets>>& targets_cache() {
  static bound::Guarded<std::map<std::string, CachedTargets>> cache{bound::leaf_lock_level};
  return cache;
}

// Entries are "cache key|blob id" and are not removed, so a report is not repeated while the
// process lives.
bound::Guarded<std::set<std::string>>& reported_broken() {
  static bound::Guarded<std::set<std::string>> set{bound::leaf_lock_level};
  return set;
}

// A failed command and one that prints nothing look the same here; use it where both mean "nothing
// found".
std::string git_or_empty(const std::filesystem::path& mirror, const std::vector<std::string>& args) {
  auto out = zazo::run_git(mirror, args);
  return out ? *out : std::string();
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// `on` is optional and must be tested before it is read.
bool has_landed_steps(const config::BranchFile& file) {
  return file.on && !config::landed_steps(*file.on).empty();
}

std::string_view config_word(ConfigSource source) { return source == ConfigSource::target ? "target" : "branch"; }

}  // namespace detail_landed_targets

std::vector<config::BranchFile> landed_branch_files(TenantService& service, const Repo& repo,
                                                    const std::filesystem::path& mirror, std::string_view cache_key,
                                                    std::string_view ref) {
  using namespace detail_landed_targets;
  std::vector<config::BranchFile> files;
  // The trailing slash makes git list the entries inside the directory instead of the directory
  // itself. A missing ref gives an empty listing.
  const std::string listing = git_or_empty(mirror, {"ls-tree", "--name-only", std::string(ref), ".ci/"});
  for (const std::string& name : config::ci_branch_names(listing)) {
    const std::string path = fmt::format(".ci/{}.yaml", name);
    // "ref:path" reads the file straight from the commit, with no checkout. A file that cannot be
    // read is skipped without a report, unlike one that does not parse.
    auto text = zazo::run_git(mirror, {"show", fmt::format("{}:{}", ref, path)});
    if (!text) continue;
    auto parsed = config::parse_branch_file(*text);
    if (parsed) {
      files.push_back(std::move(*parsed));
      continue;
    }
    // The blob id follows the content: new commits that leave a broken file alone stay quiet,
    // while an edit that is still broken is reported again.
    const std::string blob = git_or_empty(mirror, {"rev-parse", fmt::format("{}:{}", ref, path)});
    const std::string once = fmt::format("{}|{}", cache_key, blob);
    if (reported_broken().lock()->insert(once).second)
      service_failed_heal(service, "landed.config", fmt::format("{} {}", repo.repo, path),
                          fmt::format("at {}, its on.landed steps are not run: {}", ref, parsed.error().to_string()));
  }
  return files;
}

std::vector<LandedTarget> landed_targets(TenantService& service, const Repo& repo) {
  using namespace detail_landed_targets;
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  const std::string key = fmt::format("{}|{}|{}", service.home.string(), service.tenant, repo.repo);
  // Whatever the answer depends on must go into this text, or a stale answer is served. The mode
  // and config branch come first, so switching either one misses the cache.
  std::string fingerprint = fmt::format("{} {}\n", config_word(repo.config), repo.config_branch);
  // The branches as the repo's last pass found them after its fetch (the
  // snapshot the train reads its tips from); git only when there is none.
  const std::shared_ptr<const MirrorRefs> refs = stored_mirror_refs(service, repo.repo);
  if (repo.config == ConfigSource::target) {
    // The listed order counts too, because it decides the order of the result.
    fingerprint += joined(repo.targets, " ") + "\n";
    if (refs) {
      for (const auto& [name, id] : refs->heads) fingerprint += fmt::format("{} {}\n", id, name);
    } else {
      fingerprint += git_or_empty(mirror, {"for-each-ref", "--format=%(objectname) %(refname:short)", "refs/heads/"});
    }
  } else if (refs) {
    const auto it = refs->heads.find(repo.config_branch);
    // A config branch that is absent adds nothing, so its later appearance changes the
    // fingerprint.
    fingerprint += it == refs->heads.end() ? std::string() : it->second + "\n";
  } else {
    fingerprint += git_or_empty(mirror, {"rev-parse", "-q", "--verify", "refs/heads/" + repo.config_branch});
  }
  {
    // The lock covers just the lookup and is gone before git runs below. Two callers may then
    // compute the same answer side by side, and the later one to finish overwrites the entry.
    auto cache = targets_cache().lock();
    if (auto hit = cache->find(key); hit != cache->end() && hit->second.fingerprint == fingerprint)
      return hit->second.targets;
  }

  // The files are read after the fingerprint was taken. If a branch moves in between, newer files
  // are stored under the older fingerprint, and the next call that sees the move reads them again.
  std::vector<LandedTarget> found;
  // Takes a file only if it has steps and no earlier file claimed the same `to`; the first one
  // wins.
  auto keep = [&](config::BranchFile file) {
    if (!has_landed_steps(file)) return;
    for (const auto& t : found)
      if (t.to == file.to) return;
    std::string to = file.to;
    found.push_back(LandedTarget{std::move(to), std::move(file)});
  };
  if (repo.config == ConfigSource::branch) {
    for (auto& file : landed_branch_files(service, repo, mirror, key, "refs/heads/" + repo.config_branch))
      keep(std::move(file));
  } else {
    std::vector<std::string> branches = repo.targets;
    if (branches.empty()) {
      // Dropping two path parts keeps slashes in the branch name: "refs/heads/release/1.2" gives
      // "release/1.2".
      const std::string listed = git_or_empty(mirror, {"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads/"});
      size_t at = 0;
      // The last line may lack a newline, and blank lines are skipped. "main\ndev" gives "main"
      // from 0 to 4, then "dev" from 5 to 8, and `at` becomes 9, which ends the loop.
      while (at < listed.size()) {
        size_t end = listed.find('\n', at);
        if (end == std::string::npos) end = listed.size();
        if (end > at) branches.push_back(listed.substr(at, end - at));
        at = end + 1;
      }
    }
    // In this mode a branch speaks for itself alone: a file on `dev` whose `to` is `main` is
    // dropped.
    for (const std::string& branch : branches) {
      // Every file of the branch that names it is offered: one without
      // steps (a `default.yaml` sorting first) must not hide one with them.
      for (auto& file : landed_branch_files(service, repo, mirror, key, "refs/heads/" + branch))
        if (file.to == branch) keep(std::move(file));
    }
  }
  (*targets_cache().lock())[key] = CachedTargets{fingerprint, found};
  return found;
}

std::string describe_step_progress(const Landing& landing, uint64_t now) {
  const std::string short_tip = landing.tip.substr(0, 12);
  for (const StepRun& s : landing.steps)
    if (s.state == kStepWaiting) return fmt::format("at {}, `{}` waits: {}", short_tip, s.step, s.detail);
  // The seconds count from the record's own time and are 0 when the clock is behind it: `at` 100
  // and `now` 130 give 30.
  for (const StepRun& s : landing.steps)
    if (s.state == kStepRunning)
      return fmt::format("at {}, `{}` running for {} s: {}", short_tip, s.step, now > landing.at ? now - landing.at : 0,
                         s.detail);
  // Only the first failed step is described, followed by the steps it kept from running, as in
  // "failed (attempt 2): denied; not run: deploy a, notify b".
  for (const StepRun& s : landing.steps) {
    if (s.state != kStepFailed) continue;
    std::vector<std::string> not_run;
    for (const StepRun& other : landing.steps)
      if (other.state == kStepNotRun) not_run.push_back(other.step);
    return fmt::format("at {}, `{}` failed (attempt {}): {}{}", short_tip, s.step, landing.attempts, s.detail,
                       not_run.empty() ? std::string() : "; not run: " + detail_landed_targets::joined(not_run, ", "));
  }
  // A record without steps ends here as well.
  return fmt::format("at {}: every step ran", short_tip);
}

std::string describe_step_progress(const Landing& landing) {
  return describe_step_progress(landing, core::now_unix_secs());
}

Error no_check_error(std::string_view check) { return core::error_from(core::Config{fmt::format("no check `{}`", check)}); }

Error no_hook_error(std::string_view hook) {
  return core::error_from(core::Config{fmt::format("no hook `{}` in the hooks file", hook)});
}

}  // namespace halvorix::daemon
