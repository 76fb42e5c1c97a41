/*
 * Decides from labels and path globs whether a change must land by itself. check_alone_paths
 * refuses bad globs up front; alone_reason then weighs labels before paths and words the first
 * match as text. The schema describes the same two lists for the configuration documents.
 */
#include "config/alone.hpp"

#include <nlohmann/json.hpp>

#include "config/glob.hpp"

namespace halvorix::config {

Status check_alone_paths(const Alone& alone) {
  for (const auto& p : alone.paths) {
    auto g = Glob::compile(p);
    if (!g) return fail(std::move(g.error()).context(fmt::format("`alone.paths`: `{}` is not a glob", p)));
  }
  return ok();
}

std::optional<std::string> alone_reason(const Alone& alone, std::span<const std::string> labels,
                                        std::span<const std::string> touched) {
  // The change's own labels drive the outer loop, so their order, not the branch file's, picks the
  // label reported.
  for (const auto& l : labels) {
    if (l == kAloneLabel) return fmt::format("labelled `{}`", l);
    for (const auto& own : alone.labels)
      if (l == own) return fmt::format("labelled `{}`", l);
  }
  if (alone.paths.empty()) return std::nullopt;
  // The paths passed check_alone_paths when the branch file was read; one
  // that does not compile now matches nothing.
  std::vector<Glob> globs;
  // Compiled once here, then reused for every touched path.
  for (const auto& p : alone.paths)
    if (auto g = Glob::compile(p)) globs.push_back(std::move(*g));
  // The first touched path that some glob matches is the one named.
  for (const auto& path : touched)
    for (const auto& g : globs)
      if (g.matches(path)) return fmt::format("it touches `{}`", path);
  return std::nullopt;
}

nlohmann::json alone_schema() {
  auto list = [](const char* description) {
    return nlohmann::json{{"type", "array"},
                          {"items", {{"type", "string"}}},
                          {"description", description}};
  };
  return nlohmann::json{
      {"type", "object"},
      {"additionalProperties", false},
      {"description", "A branch file's `alone:`: which of its changes land alone."},
      {"properties",
       {{"labels", list("Labels that make a change land alone (beside `alone`, which always does).")},
        {"paths", list("Globs over the tree: a change that touches a matching path lands alone.")}}}};
}

}  // namespace halvorix::config
