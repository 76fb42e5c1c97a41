#include "daemon/service/judging/check_selections.hpp"

#include <algorithm>

#include "config/branch_queries.hpp"
#include "exec/environment_fingerprint.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

std::vector<std::pair<std::string, std::optional<std::string>>> toolchain_files_at(
    const std::filesystem::path& mirror, std::string_view revision) {
  const std::vector<std::string> names = exec::fingerprint_files();
  std::vector<std::optional<std::string>> texts = zazo::git_show_files(mirror, revision, names);
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    out.emplace_back(names[i], i < texts.size() ? std::move(texts[i]) : std::nullopt);
  return out;
}

std::vector<std::string> all_requirements(const config::Check& check) {
  std::vector<std::string> out = config::check_requirements(check);
  for (const std::string& c : check.commands)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

}  // namespace halvorix::daemon
