#include "daemon/service/judging/branch_file_at.hpp"

#include <fmt/core.h>

#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "core/error_records.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

Result<std::optional<std::pair<std::string, std::string>>> branch_file_text_at(const std::filesystem::path& mirror,
                                                                               std::string_view revision,
                                                                               std::string_view branch) {
  for (const std::string& path : {fmt::format(".ci/{}.yaml", branch), std::string(".ci/default.yaml")}) {
    HX_ASSIGN(std::optional<std::string> text, zazo::git_show_file_if_present(mirror, revision, path));
    if (text) return std::optional<std::pair<std::string, std::string>>(std::pair{path, std::move(*text)});
  }
  return std::optional<std::pair<std::string, std::string>>();
}

Result<LoadedBranchFile> load_branch_file_at(const std::filesystem::path& mirror, std::string_view branch,
                                             std::string_view repo, std::string_view revision, std::string_view label,
                                             const config::Event& event) {
  HX_ASSIGN(auto found, branch_file_text_at(mirror, revision, branch));
  if (!found)
    return core::fail_with(core::Config{fmt::format("{} has no .ci/{}.yaml and no .ci/{}.yaml", repo, branch, "default")});
  auto parsed = config::parse_branch_file(found->second);
  if (!parsed)
    return core::fail_with(core::Config{fmt::format("{}: {}", found->first, parsed.error().to_string())});
  LoadedBranchFile out;
  out.where = fmt::format("{}:{}", label, found->first);
  out.path = std::move(found->first);
  out.text = std::move(found->second);
  out.file = config::branch_file_for_event(*parsed, event);
  return out;
}

std::optional<std::pair<std::string, std::string>> branch_file_parse_error_at(const std::filesystem::path& mirror,
                                                                              std::string_view revision,
                                                                              std::string_view branch) {
  for (const std::string& path : {fmt::format(".ci/{}.yaml", branch), std::string(".ci/default.yaml")}) {
    std::optional<std::string> text = zazo::git_show_file(mirror, revision, path);
    if (!text) continue;
    auto parsed = config::parse_branch_file(*text);
    if (parsed) return std::nullopt;
    return std::pair{path, fmt::format("your {} doesn't parse: {}", path, parsed.error().to_string())};
  }
  return std::nullopt;
}

LoadedBranchFile rules_at_merge_base(const std::filesystem::path& mirror, LoadedBranchFile loaded,
                                     std::string_view branch, std::string_view repo, std::string_view target,
                                     std::string_view change, std::string_view revision, const config::Event& event) {
  if (revision != target) return loaded;
  auto tip = zazo::rev_parse_commit(mirror, target);
  if (!tip) tip = zazo::run_git(mirror, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/HEAD^{commit}"});
  if (!tip || tip->empty()) return loaded;
  auto base = zazo::run_git(mirror, {"merge-base", *tip, std::string(change)});
  if (!base || base->empty() || *base == *tip) return loaded;
  auto again = load_branch_file_at(mirror, branch, repo, *base, fmt::format("{}@{}", target, base->substr(0, 10)), event);
  if (!again || again->path != loaded.path) return loaded;
  return std::move(*again);
}

}  // namespace halvorix::daemon
