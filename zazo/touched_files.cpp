#include "zazo/touched_files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zazo/hardened.hpp"

namespace halvorix::zazo {

std::optional<std::vector<core::FileTouch>> touched_files(const std::filesystem::path& mirror, std::string_view base,
                                                          std::string_view head) {
  const std::string range = fmt::format("{}...{}", base, head);
  auto diff = [&](std::string a, std::string b) {
    return hardened_git_text(mirror, {"-c", "core.quotePath=false", "diff", "--no-renames", "--no-ext-diff", std::move(a),
                            std::move(b), range});
  };
  auto names = diff("--name-status", "-z");
  if (!names) return std::nullopt;
  auto counts = diff("--numstat", "-z");
  if (!counts) return std::nullopt;
  auto patch = diff("--no-color", "-U0");
  if (!patch) return std::nullopt;
  return core::collect_touches(*names, *counts, *patch);
}

nlohmann::json commit_times(const std::filesystem::path& mirror, std::string_view revision) {
  auto shown = hardened_git_text(mirror, {"show", "-s", "--format=%at %ct %P", std::string(revision)});
  if (!shown) return nullptr;
  return core::commit_times_json(*shown);
}

}  // namespace halvorix::zazo
