/*
 * Reads a repo's `.ci/` files out of its bare mirror with git commands and turns them into parsed
 * branch files. Two routes exist: by name at the configuration revision, which the explain answer
 * uses, and by blob id from a listing the caller made at a given commit. Both fall back to the
 * `default` file when the branch has none of its own. The explain route goes on to order the
 * file's checks and say why each stands where it does.
 */
#include "daemon/service/forge/branch_files.hpp"

#include <system_error>

#include <fmt/core.h>

#include "base/text.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "config/check_speed_order.hpp"
#include "config/event_checks.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "store/series.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

std::string config_revision(const Repo& repo) {
  if (repo.config == ConfigSource::target) return "HEAD";
  // The full ref name keeps git from resolving a tag of the same name instead: a configuration
  // branch `ci` gives `refs/heads/ci`.
  return "refs/heads/" + repo.config_branch;
}

std::optional<std::string> config_source_problem(const Repo& repo, const std::map<std::string, std::string>& heads) {
  // Only a repo that reads from a configuration branch can have this problem, and only while that
  // branch is missing from the heads.
  if (repo.config != ConfigSource::branch || heads.contains(repo.config_branch)) return std::nullopt;
  return fmt::format(
      "its branch files cannot be read: its configuration branch `{}` is not on the forge (push that branch with the "
      "repo's .ci/ files, or register the repo with the branch that holds them or with `config: target`)",
      repo.config_branch);
}

Result<std::string> read_ci_file_on_target(TenantService& service, const Repo& repo, std::string_view name) {
  const auto mirror = repo_mirror_path(service, repo.repo);
  // For the name `main` and a repo configured from its target, git is asked for the blob
  // `HEAD:.ci/main.yaml`.
  return zazo::hardened_git_whole(mirror, {"cat-file", "blob", fmt::format("{}:.ci/{}.yaml", config_revision(repo), name)});
}

Result<std::vector<std::string>> list_ci_files_on_target(TenantService& service, const Repo& repo) {
  const auto mirror = repo_mirror_path(service, repo.repo);
  std::error_code ec;
  if (!std::filesystem::exists(mirror / "HEAD", ec)) return std::vector<std::string>{};  // not fetched yet: none
  // The trailing slash makes git list the folder's entries instead of the folder itself. They come
  // back as paths such as `.ci/main.yaml`, not as the bare stems that branch_file_at looks up.
  auto listed = zazo::hardened_git_text(mirror, {"ls-tree", "--name-only", config_revision(repo), ".ci/"});
  if (!listed)
    return fail(std::move(listed.error()).context("listing the .ci/ files of {} at {}", repo.repo, config_revision(repo)));
  std::vector<std::string> out;
  for (std::string_view line : base::split_at(*listed, '\n'))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

std::vector<std::string> ci_files_on_target(TenantService& service, const Repo& repo) {
  // For callers that can treat a failed listing like an empty one; the error is dropped here.
  return list_ci_files_on_target(service, repo).value_or(std::vector<std::string>{});
}

Result<BranchFileAt> branch_file_at(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                    std::string_view branch, std::string_view commit,
                                    const std::map<std::string, std::string>& listing) {
  (void)service;
  (void)repo;
  // The stem follows the file really used, so the label stays true after the fallback. With only
  // `default` listed, branch `release` at commit `abc` gets the label `abc:.ci/default.yaml`.
  std::string stem(branch);
  auto it = listing.find(stem);
  if (it == listing.end()) {
    stem = "default";
    it = listing.find(stem);
  }
  if (it == listing.end()) return fail("{} has no .ci/{}.yaml and no .ci/{}.yaml", commit, branch, "default");
  BranchFileAt out;
  out.label = fmt::format("{}:.ci/{}.yaml", commit, stem);
  auto text = zazo::hardened_git_text(mirror, {"cat-file", "blob", it->second});
  if (!text) return fail("reading {}", out.label);
  out.text = std::move(*text);
  auto parsed = config::parse_branch_file(out.text);
  if (!parsed) return fail(std::move(parsed.error()).context(out.label));
  // The text above stays whole while the parsed file is cut down to the move event, so the two
  // need not describe the same set of checks.
  out.file = config::branch_file_for_event(*parsed, config::Event::move());
  return out;
}

Result<nlohmann::json> explain_from(TenantService& service, const Repo& repo, std::string_view from) {
  std::string stem(from);
  auto text = read_ci_file_on_target(service, repo, stem);
  // Any failure of the first read leads here, not just a missing file. The assignment inside the
  // call also renames the stem, so a parse error below names the file that was read.
  if (!text) text = read_ci_file_on_target(service, repo, stem = "default");
  if (!text) return fail("{} has no branch file for {}", repo.repo, from);
  auto parsed = config::parse_branch_file(*text);
  if (!parsed) return fail(std::move(parsed.error()).context("{}:.ci/{}.yaml", config_revision(repo), stem));
  config::BranchFile file = std::move(*parsed);
  // The order a move's checks run in: by needs, the fastest first, with a
  // Rust workspace's compile probe when the target's tree calls for one.
  const seam::TenantStore store = service.tenant_store();
  // Holds the store and the file by reference and reads the target name when called, so it must
  // not outlive this function.
  const config::DurationLookup recorded = [&](std::string_view name) {
    return recent_speed_lookup(store, hashed_run_key(repo.repo, file.to, name));
  };
  const auto mirror = repo_mirror_path(service, repo.repo);
  auto holds = [&](std::string_view path) {
    auto has = zazo::hardened_git_command(mirror, {"cat-file", "-e", fmt::format("{}:{}", config_revision(repo), path)});
    // Both parts matter: git has to have run, and it has to have found the object. A command that
    // could not run counts as the path being absent.
    return has && has->ok;
  };
  // The probe joins the checks before they are ordered, so it gets a place and a reason like the
  // others.
  if (holds("Cargo.toml"))
    if (auto probe = config::implicit_compile_probe(file, true, holds("Cargo.lock"), recorded))
      file.checks.insert(std::move(*probe));
  HX_ASSIGN(std::vector<config::OrderEntry> entries, config::order_checks(file, recorded));
  nlohmann::json order = nlohmann::json::array();
  nlohmann::json why = nlohmann::json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    order.push_back(entries[i].name);
    // Positions in the explanations count from 1.
    why.push_back(config::explain_order_entry(entries[i], i + 1));
  }
  return nlohmann::json{{"from", std::string(from)}, {"order", order}, {"why", why}, {"fail_fast", kFailFastText}};
}

}  // namespace halvorix::daemon
